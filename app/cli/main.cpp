#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "app/cli/command_line_front_end.h"
#include "app/iic_dialog.h"
#include "drivers/testing/recording_driver.h"
#include "drivers/virtual/virtual_unit.h"
#include "platform/clock.h"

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
  }
  const std::string unit = unitChoice ? unitChoice : "";
  const bool useVirtualUnit = unit == "virtual" || unit.rfind("virtual:", 0) == 0;
  if (!useTestUnit && !useVirtualUnit && !unit.empty()) {
    std::cerr << "voxalon-update: unknown unit \"" << unit
              << "\": use \"virtual\", \"virtual:FOLDER\" or \"test\"\n";
    return 2;
  }
  // Fast time runs the whole job in virtual time: the same waits and beeps, without waiting.
  const char* timeChoice = std::getenv("VOXALON_TIME");
  const bool fastTime = timeChoice && std::strcmp(timeChoice, "fast") == 0;
  std::optional<platform::VirtualTime> virtualTime;
  if (fastTime) virtualTime.emplace();
  if (useVirtualUnit) {
    virtualunit::UnitOptions options;
    if (unit.size() > 8) options.stateFolder = unit.substr(8);
    std::cout << "Virtual unit attached"
              << (options.stateFolder ? " (kept in " + options.stateFolder->string() + ")" : "")
              << ": no hardware is used.\n";
    virtualunit::AttachVirtualUnit(std::make_shared<virtualunit::VirtualUnit>(options));
  }
  platform::SetFrontEnd(&frontEnd);
  const int result = RunUpdateDialog(nullptr);
  platform::SetFrontEnd(nullptr);
  if (useVirtualUnit) virtualunit::DetachVirtualUnit();
  if (useTestUnit) {
    std::cout << "What reached the test unit:\n" << testUnit.log->Describe();
  }
  return result;
}
