#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>

#include "app/iic_dialog.h"
#include "app/terminal/posix_terminal.h"
#include "app/terminal/terminal_front_end.h"
#include "app/terminal/unit_choice.h"

int main() {
  if (!PosixTerminal::Available()) {
    std::cerr << "voxalon-update-terminal: standard input and output must be a terminal; for "
                 "scripts and pipes use the command-line front end, voxalon-update\n";
    return 2;
  }
  UnitChoice unit;
  std::string error;
  if (!unit.Choose(std::getenv("VOXALON_UNIT"), std::getenv("VOXALON_TIME"), error)) {
    std::cerr << "voxalon-update-terminal: " << error << "\n";
    return 2;
  }
  int result = -1;
  try {
    const std::string notice = unit.Attach();
    if (!notice.empty()) std::cout << notice << "\n";
    {
      PosixTerminal terminal;
      TerminalFrontEnd frontEnd(terminal);
      frontEnd.SetNotice(notice);
      platform::SetFrontEnd(&frontEnd);
      result = RunUpdateDialog(nullptr);
      platform::SetFrontEnd(nullptr);
    }
    std::cout << unit.Detach();
  } catch (const std::exception& failure) {
    platform::SetFrontEnd(nullptr);
    std::cerr << "voxalon-update-terminal: " << failure.what() << "\n";
    return 1;
  }
  return result;
}
