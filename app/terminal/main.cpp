#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "app/iic_dialog.h"
#include "app/terminal/posix_terminal.h"
#include "app/terminal/terminal_front_end.h"
#include "app/front_end_common.h"
#include "app/unit_choice.h"
#include "operations/run_state.h"

namespace {
TerminalFrontEnd* progressFrontEnd = nullptr;
void ToFrontEnd(const ProgressReport& report) {
  if (progressFrontEnd) progressFrontEnd->Progress(report);
}
}  // namespace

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
  try {
    unit.Attach(notice);
  } catch (const std::exception& failure) {
    std::cerr << "voxalon-update-terminal: " << failure.what() << "\n";
    return kExitFailed;
  }
  std::cout << notice.str() << std::flush;
  std::string noticeLine = notice.str();
  while (!noticeLine.empty() && noticeLine.back() == '\n') noticeLine.pop_back();
  int status = kExitFailed;
  std::string lastResult;
  try {
    PosixTerminal terminal;
    TerminalFrontEnd frontEnd(terminal);
    frontEnd.SetNotice(noticeLine);
    platform::SetFrontEnd(&frontEnd);
    progressFrontEnd = &frontEnd;
    progressSink = ToFrontEnd;
    const int result = RunUpdateDialog(nullptr);
    progressSink = nullptr;
    progressFrontEnd = nullptr;
    platform::SetFrontEnd(nullptr);
    status = result < 0 ? kExitFailed : frontEnd.ExitStatus();
    lastResult = frontEnd.LastResult();
  } catch (const std::exception& failure) {
    progressSink = nullptr;
    progressFrontEnd = nullptr;
    platform::SetFrontEnd(nullptr);
    std::cerr << "voxalon-update-terminal: " << failure.what() << "\n";
  }
  unit.Detach(std::cout);
  // The dialog is gone with the alternate screen: its last word stays on the normal one.
  if (!lastResult.empty()) {
    std::string shown = lastResult;
    for (std::size_t at = shown.find('\n'); at != std::string::npos; at = shown.find('\n', at + 2))
      shown.replace(at, 1, "\n  ");
    std::cout << "Last message: " << shown << "\n";
  }
  if (status == kExitInterrupted) {
    std::cout << "Interrupted"
              << (halfDoneNote[0] ? std::string(": ") + halfDoneNote
                                  : std::string("; nothing was left half-done"))
              << "\n";
  }
  std::cout << std::flush;
  return status;
}
