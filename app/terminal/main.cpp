#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/iic_dialog.h"
#include "app/terminal/posix_terminal.h"
#include "app/terminal/terminal_front_end.h"
#include "app/front_end_common.h"
#include "app/unit_choice.h"
#include "operations/run_state.h"
#include "platform/diagnostics.h"

namespace {
TerminalFrontEnd* progressFrontEnd = nullptr;
void ToFrontEnd(const ProgressReport& report) {
  if (progressFrontEnd) progressFrontEnd->Progress(report);
}
// Where the update's backup went, said once the dialog is gone, beside its last message.
std::string backupLines;
void KeepBackup(const BackupReport& report) { backupLines = BackupLines(report); }

// While the terminal is taken, what the low layers say is held for stderr (written on the
// alternate screen it would be lost with it); while the dialog lives, it is also shown in it.
// Only sink calls touch held, one at a time.
class DiagnosticsShownIn {
 public:
  // The sink keeps references to both arguments, so they must outlive it; the destructor replaces
  // it before frontEnd goes.
  DiagnosticsShownIn(TerminalFrontEnd& frontEnd, std::vector<std::string>& held) : held_(held) {
    platform::SetDiagnosticSink([&frontEnd, &held](const std::string& message) {
      held.push_back(message);
      frontEnd.Diagnostic(message);
    });
  }
  // The replacement sink captures the vector itself and not this object, because it stays
  // installed after this object is gone.
  ~DiagnosticsShownIn() {
    std::vector<std::string>& held = held_;
    platform::SetDiagnosticSink([&held](const std::string& message) { held.push_back(message); });
  }
  DiagnosticsShownIn(const DiagnosticsShownIn&) = delete;
  DiagnosticsShownIn& operator=(const DiagnosticsShownIn&) = delete;

 private:
  std::vector<std::string>& held_;
};
}  // namespace

constexpr const char* kHelp =
    "Usage: voxalon-update-terminal\n"
    "Show the update dialog of the Voxalon USB firmware update utility in the terminal and\n"
    "work it with the keyboard: type a file name or a maintenance command, choose \"Update\n"
    "Eprom\" or \"Update Flash\" with Up/Down (or Alt-E/Alt-F), Enter presses \"DownLoad\",\n"
    "Escape \"Cancel\"; Ctrl-C during a job asks it to stop at its next wait. Standard\n"
    "input and output must be a terminal of at least 74x20; for scripts and pipes use\n"
    "voxalon-update.\n"
    "\n"
    "Options:\n"
    "  -h, --help     show this help and exit\n"
    "  --version      show the version, the commit and the preload tables' digests\n"
    "\n"
    "Environment:\n"
    "  VOXALON_UNIT   as for voxalon-update: unset (a real unit), \"virtual\",\n"
    "                 \"virtual:FOLDER\" or \"test\"\n"
    "  VOXALON_TIME   \"fast\": every wait runs in virtual time\n"
    "\n"
    "Exit status:\n"
    "  0    every job succeeded\n"
    "  1    a job failed or was refused\n"
    "  2    usage error, or no terminal\n"
    "  3    no unit could be opened\n"
    "  130  interrupted (Ctrl-C during a job, a termination signal)\n";

int main(int argc, char** argv) {
  PosixTerminal::CatchCloseSignals();
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::cout << kHelp;
    return kExitSucceeded;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::cout << VersionText("voxalon-update-terminal");
    return kExitSucceeded;
  }
  if (argc > 1) {
    std::cerr << "voxalon-update-terminal: unknown argument: " << argv[1]
              << "\nTry 'voxalon-update-terminal --help' for more.\n";
    return kExitUsage;
  }
  if (!PosixTerminal::Available()) {
    std::cerr << "voxalon-update-terminal: standard input and output must be a terminal; for "
                 "scripts and pipes use the command-line front end, voxalon-update\n";
    return kExitUsage;
  }
  UnitChoice unit;
  std::string error;
  if (!unit.FromEnvironment(error)) {
    std::cerr << "voxalon-update-terminal: " << error << "\n";
    return kExitUsage;
  }
  // Several units and none chosen: said before the dialog opens, as by the command line.
  if (const int unchosen = unit.Resolve(std::cerr, "voxalon-update-terminal")) return unchosen;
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
  std::vector<std::string> held;
  platform::SetDiagnosticSink([&held](const std::string& message) { held.push_back(message); });
  try {
    PosixTerminal terminal;
    TerminalFrontEnd frontEnd(terminal);
    const DiagnosticsShownIn shown(frontEnd, held);
    frontEnd.SetNotice(noticeLine);
    platform::SetFrontEnd(&frontEnd);
    progressFrontEnd = &frontEnd;
    progressSink = ToFrontEnd;
    backupSink = KeepBackup;
    const int result = RunUpdateDialog(nullptr);
    progressSink = nullptr;
    backupSink = nullptr;
    progressFrontEnd = nullptr;
    platform::SetFrontEnd(nullptr);
    status = result < 0 ? kExitFailed : frontEnd.ExitStatus();
    lastResult = frontEnd.LastResult();
  } catch (const std::exception& failure) {
    progressSink = nullptr;
    backupSink = nullptr;
    progressFrontEnd = nullptr;
    platform::SetFrontEnd(nullptr);
    std::cerr << "voxalon-update-terminal: " << failure.what() << "\n";
  }
  // The terminal is back: nothing said meanwhile is lost.
  platform::SetDiagnosticSink(nullptr);
  for (const std::string& message : held) std::cerr << message << "\n";
  std::cerr << std::flush;
  unit.Detach(std::cout);
  // The dialog is gone with the alternate screen: its last word stays on the normal one.
  if (!lastResult.empty()) {
    std::string shown = lastResult;
    for (std::size_t at = shown.find('\n'); at != std::string::npos; at = shown.find('\n', at + 2))
      shown.replace(at, 1, "\n  ");
    std::cout << "Last message: " << shown << "\n";
  }
  std::cout << backupLines;
  if (status == kExitInterrupted) {
    std::cout << "Interrupted"
              << (halfDoneNote[0] ? std::string(": ") + halfDoneNote
                                  : std::string("; nothing was left half-done"))
              << "\n";
  }
  std::cout << std::flush;
  return status;
}
