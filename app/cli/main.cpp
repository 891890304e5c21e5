#include <iostream>
#include <string>

#include "app/cli/command_line_front_end.h"
#include "app/iic_dialog.h"
#include "app/unit_choice.h"

int main(int argc, char** argv) {
  CommandLineFrontEnd frontEnd(std::cout);
  UnitChoice unit;
  std::string error;
  if (!frontEnd.Parse(argc, argv, error) || !unit.FromEnvironment(error)) {
    std::cerr << "voxalon-update: " << error << "\n" << kCommandLineUsage;
    return 2;
  }
  unit.Attach(std::cout);
  platform::SetFrontEnd(&frontEnd);
  const int result = RunUpdateDialog(nullptr);
  platform::SetFrontEnd(nullptr);
  unit.Detach(std::cout);
  return result;
}
