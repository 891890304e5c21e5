#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "app/cli/command_line.h"
#include "app/cli/command_line_front_end.h"
#include "app/cli/many_units.h"
#include "operations/eeprom_backup.h"
#include "app/file_checks.h"
#include "app/cli/traffic_trace.h"
#include "app/iic_dialog.h"
#include "app/unit_choice.h"
#include "device/channel.h"
#include "operations/eeprom_update.h"
#include "operations/run_state.h"
#include "platform/diagnostics.h"

namespace {

CommandLineFrontEnd* progressFrontEnd = nullptr;

void ToFrontEnd(const ProgressReport& report) {
  if (progressFrontEnd) progressFrontEnd->Progress(report);
}

// Whole lines of ours while the dialog runs: after the front end's open line, never inside one.
void Say(std::ostream& stream, const std::string& text) {
  if (progressFrontEnd) {
    progressFrontEnd->Print(stream, text);
  } else {
    stream << text << std::flush;
  }
}

void OnInterrupt(int signal) {
  // The job ends at its next wait; a second signal ends the program at once.
  interruptRequested = true;
  std::signal(signal, SIG_DFL);
}

// The low layers speak through the front end while it lives, so that what they say never
// lands inside a line it has open; stderr again after.
class DiagnosticsThrough {
 public:
  explicit DiagnosticsThrough(CommandLineFrontEnd& frontEnd) {
    platform::SetDiagnosticSink(
        [&frontEnd](const std::string& message) { frontEnd.Diagnostic(message); });
  }
  ~DiagnosticsThrough() { platform::SetDiagnosticSink(nullptr); }
  DiagnosticsThrough(const DiagnosticsThrough&) = delete;
  DiagnosticsThrough& operator=(const DiagnosticsThrough&) = delete;
};

bool AskAtTerminal(const std::string&) {
  // Waits in slices so that Ctrl-C at the question answers No at once.
  pollfd input{STDIN_FILENO, POLLIN, 0};
  while (!interruptRequested && poll(&input, 1, 100) == 0) {
  }
  std::string reply;
  if (interruptRequested || !std::getline(std::cin, reply)) reply.clear();
  const bool yes = !reply.empty() && (reply[0] == 'y' || reply[0] == 'Y');
  std::cout << (interruptRequested ? "\n" : "") << "  -> " << (yes ? "Yes" : "No") << '\n'
            << std::flush;
  return yes;
}

std::string JobWords(const Job& job) {
  switch (job.kind) {
    case Job::Kind::Eprom: return "eprom " + job.name;
    case Job::Kind::Flash: return "flash " + job.name;
    case Job::Kind::Cancel: return "cancel";
  }
  return {};
}

// Where the update's backup went, whatever -q says: a backup is there to be found again.
void SayBackup(const BackupReport& report) {
  if (!report.path.empty()) {
    Say(std::cout, BackupLines(report));
  } else if (forceRequested) {
    Say(std::cerr, "voxalon-update: the EEPROM's content could not be saved before writing: " +
                       report.error + "; --force: writing without a backup\n");
  } else {
    Say(std::cerr, "  note: --force writes without a backup\n");
  }
}

int BackUpOnDemand(const CommandLine& line, UnitChoice& unit) {
  const std::filesystem::path target(line.backupFile);
  std::error_code exists;
  if (std::filesystem::exists(target, exists) && !line.force) {
    std::cerr << "voxalon-update: backup: " << line.backupFile
              << " is there already; --force replaces it\n";
    return kExitFailed;
  }
  // Checked before the unit is read; the folder is the user's to make.
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  if (!std::filesystem::is_directory(folder, exists)) {
    std::cerr << "voxalon-update: backup: there is no folder " << folder.string()
              << "; nothing was read\n";
    return kExitFailed;
  }
  unit.Attach(std::cout);
  std::cout.flush();
  EepromContent content;
  std::string error;
  const BackupResult result = ReadEepromContent(content, error);
  unit.Detach(std::cout);
  if (result == BackupResult::NoUnit) {
    std::cerr << "***Error: Voxalon USB driver cannot be found.\n";
    return kExitNoUnit;
  }
  // Only a whole content reaches the file, which keeps what it held until then.
  if (result == BackupResult::Done && !WriteBackup(content, line.backupFile, line.force, error)) {
    error = "cannot write " + line.backupFile + ": " + error;
  } else if (result == BackupResult::Done) {
    error.clear();
  }
  if (!error.empty()) {
    std::cerr << "voxalon-update: backup: " << error << "\n";
    return interruptRequested ? kExitInterrupted : kExitFailed;
  }
  std::cout << "EEPROM content saved (" << content.bytes.size() << " bytes) to "
            << line.backupFile << "\n";
  const std::string name = target.filename().string();
  if (LowerCased(name) != name || name.find(".iic") == std::string::npos) {
    std::cout << "  note: \"eprom NAME\" writes it back only under a name in lower case that "
                 "contains \".iic\" (the dialog's rules): rename it\n";
  }
  if (!WritesBackWithoutForce(content)) {
    std::cout << "  note: it holds no boot image the checks take as it stands: \"--force eprom "
                 "NAME\" writes it back\n";
  }
  return kExitSucceeded;
}

}  // namespace

static int RunCommandLine(int argc, char** argv) {
  CommandLine line;
  std::string error;
  if (!ParseCommandLine(argc, argv, line, error)) {
    std::cerr << "voxalon-update: " << error << "\nTry 'voxalon-update --help' for more.\n";
    return kExitUsage;
  }
  if (line.command == CommandLine::Command::Help) {
    std::cout << HelpText();
    return kExitSucceeded;
  }
  if (line.command == CommandLine::Command::Version) {
    std::cout << VersionText("voxalon-update");
    return kExitSucceeded;
  }
  UnitChoice unit;
  if (!unit.FromEnvironment(error)) {
    std::cerr << "voxalon-update: " << error << "\n";
    return kExitUsage;
  }
  if (line.allUnits || line.units.size() > 1) return RunOnManyUnits(argc, argv, line, unit);
  if (!line.units.empty()) unit.Select(line.units.front());

  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
  // A reader that went away (| head) must not end a job halfway: its output is dropped instead.
  std::signal(SIGPIPE, SIG_IGN);
  if (line.command == CommandLine::Command::Backup) {
    if (const int refused = unit.Resolve(std::cerr)) return refused;
    return BackUpOnDemand(line, unit);
  }
  if (line.command == CommandLine::Command::List) {
    return unit.List(std::cout) ? kExitSucceeded : kExitNoUnit;
  }

  // Everything that would refuse a job or go unused is said before anything runs.
  const bool interactive = isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
  bool refused = false;
  for (const std::string& warning : UnusedWords(line, interactive)) {
    std::cerr << "voxalon-update: warning: " << warning << "; nothing was run\n";
    refused = true;
  }
  for (const Job& job : line.jobs) {
    const std::optional<Refusal> refusal = CheckBeforeRun(job);
    if (refusal && (!refusal->forceable || !line.force)) {
      std::cerr << "voxalon-update: " << JobWords(job).substr(0, 60) << ": " << refusal->reason
                << (refusal->forceable ? " (--force writes it anyway)" : "")
                << "; nothing was run\n";
      refused = true;
    }
  }
  if (refused) return kExitFailed;
  if (const int unchosen = unit.Resolve(std::cerr)) return unchosen;

  imageForced = line.force;  // the dialog's own image check lets it through too
  CommandLineFrontEnd frontEnd(std::cout, std::cerr);
  const DiagnosticsThrough diagnostics(frontEnd);
  frontEnd.SetJobs(line.jobs, line.answers);
  frontEnd.SetQuiet(line.quiet);
  frontEnd.SetProgressStyle(isatty(STDOUT_FILENO), line.verbosity > 0);
  if (interactive) frontEnd.SetAsker(AskAtTerminal);
  frontEnd.SetAfterPress([&](const Job& job, PressOutcome outcome) {
    if (outcome != PressOutcome::Refused) return;
    const std::string why = WhyNotUsable(JobFile(job));
    if (!why.empty()) frontEnd.Print(std::cerr, "  note: " + why + "\n");
  });

  TrafficTrace trace;
  if (!line.traceFile.empty() && !trace.OpenPcap(line.traceFile, error)) {
    std::cerr << "voxalon-update: cannot write the trace " << line.traceFile << ": " << error
              << "\n";
    return kExitFailed;
  }
  if (line.verbosity >= 2) trace.PrintRequests(&std::cerr);
  const bool tracing = !line.traceFile.empty() || line.verbosity >= 2;
  if (tracing) drivers::SetTrafficObserver(&trace);

  unit.Attach(std::cout);
  std::cout.flush();
  progressFrontEnd = &frontEnd;
  progressSink = ToFrontEnd;
  forceRequested = line.force;
  backupSink = SayBackup;
  platform::SetFrontEnd(&frontEnd);
  RunUpdateDialog(nullptr);  // the dialog's own result is always 0
  platform::SetFrontEnd(nullptr);
  backupSink = nullptr;
  progressSink = nullptr;
  progressFrontEnd = nullptr;
  std::ostringstream dropped;  // quiet: no summary of the unit
  unit.Detach(line.quiet ? static_cast<std::ostream&>(dropped) : std::cout);
  drivers::SetTrafficObserver(nullptr);
  const bool traceWritten = trace.Close();

  for (const Job& job : frontEnd.UnusedJobs()) {
    std::cerr << "voxalon-update: warning: not run, the run had ended: " << JobWords(job) << "\n";
  }
  int status = frontEnd.ExitStatus();
  if (!traceWritten) {
    std::cerr << "voxalon-update: the trace " << line.traceFile << " could not be written whole\n";
    if (status == kExitSucceeded) status = kExitFailed;
  } else if (!line.traceFile.empty() && !line.quiet) {
    std::cout << "USB traffic written to " << line.traceFile << "\n";
  }
  if (status == kExitInterrupted) {
    std::cerr << "voxalon-update: interrupted"
              << (halfDoneNote[0] ? std::string(": ") + halfDoneNote
                                  : std::string("; nothing was left half-done"))
              << "\n";
  }
  return status;
}

int main(int argc, char** argv) {
  FollowParentRun();
  try {
    return RunCommandLine(argc, argv);
  } catch (const std::exception& failure) {
    // A unit that cannot be made (a state folder it cannot use) or a file that cannot be
    // written: said plainly, never an abort.
    std::cerr << "voxalon-update: " << failure.what() << "\n";
    return kExitFailed;
  }
}
