#include <cstdlib>
#include <cstring>
#include <iostream>

#include "app/cli/command_line_front_end.h"
#include "app/iic_dialog.h"
#include "drivers/testing/recording_driver.h"

int main(int argc, char** argv) {
  CommandLineFrontEnd frontEnd(std::cout);
  std::string error;
  if (!frontEnd.Parse(argc, argv, error)) {
    std::cerr << "voxalon-update: " << error << "\n" << kCommandLineUsage;
    return 2;
  }
  const char* unitChoice = std::getenv("VOXALON_UNIT");
  testdrivers::RecordingUnit testUnit;
  const bool useTestUnit = unitChoice && std::strcmp(unitChoice, "test") == 0;
  if (useTestUnit) {
    std::cout << "Test unit attached: it keeps what request 0xA9 writes, accepts every other "
                 "request and shows what reached it.\n";
    testUnit = testdrivers::RegisterRecordingUnit();
    auto eeprom = std::make_shared<testdrivers::EepromStandIn>();
    testUnit.product->SetAnswer(testdrivers::EepromLoaderAnswer(eeprom));
    testUnit.generic->SetAnswer(testdrivers::EepromLoaderAnswer(eeprom));
  } else if (unitChoice && *unitChoice) {
    std::cerr << "voxalon-update: unknown unit \"" << unitChoice << "\" (only \"test\" so far)\n";
    return 2;
  }
  platform::SetFrontEnd(&frontEnd);
  const int result = RunUpdateDialog(nullptr);
  platform::SetFrontEnd(nullptr);
  if (useTestUnit) {
    std::cout << "What reached the test unit:\n" << testUnit.log->Describe();
  }
  return result;
}
