#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "app/iic_dialog.h"
#include "app/terminal/posix_terminal.h"
#include "app/terminal/terminal_front_end.h"
#include "app/unit_choice.h"

int main() {
  if (!PosixTerminal::Available()) {
    std::cerr << "voxalon-update-terminal: standard input and output must be a terminal; for "
                 "scripts and pipes use the command-line front end, voxalon-update\n";
    return 2;
  }
  UnitChoice unit;
  std::string error;
  if (!unit.FromEnvironment(error)) {
    std::cerr << "voxalon-update-terminal: " << error << "\n";
    return 2;
  }
  // Which unit is attached is said before the dialog and kept in sight under it.
  std::ostringstream notice;
  unit.Attach(notice);
  std::cout << notice.str() << std::flush;
  std::string noticeLine = notice.str();
  while (!noticeLine.empty() && noticeLine.back() == '\n') noticeLine.pop_back();
  int result = -1;
  try {
    PosixTerminal terminal;
    TerminalFrontEnd frontEnd(terminal);
    frontEnd.SetNotice(noticeLine);
    platform::SetFrontEnd(&frontEnd);
    result = RunUpdateDialog(nullptr);
    platform::SetFrontEnd(nullptr);
  } catch (const std::exception& failure) {
    platform::SetFrontEnd(nullptr);
    std::cerr << "voxalon-update-terminal: " << failure.what() << "\n";
  }
  unit.Detach(std::cout);
  return result < 0 ? 1 : result;
}
