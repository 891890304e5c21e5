#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "app/cli/command_line.h"
#include "app/cli/command_line_front_end.h"
#include "app/cli/json_report.h"
#include "app/cli/many_units.h"
#include "operations/eeprom_backup.h"
#include "app/file_checks.h"
#include "app/cli/traffic_trace.h"
#include "app/iic_dialog.h"
#include "app/unit_choice.h"
#include "device/channel.h"
#include "operations/eeprom_update.h"
#include "operations/run_state.h"
#include "platform/clock.h"
#include "platform/diagnostics.h"
#include "firmware/tables.h"

namespace {

CommandLineFrontEnd* progressFrontEnd = nullptr;
// Where the lines for a person go: stdout, or stderr while stdout carries the JSON document.
std::ostream* human = &std::cout;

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

// Ctrl-C, a termination and a hang-up (a dropped session) each ask the job to stop, from the
// program's first moment on; a parent may have left them blocked.
void CatchInterrupts() {
  sigset_t caught;
  sigemptyset(&caught);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    std::signal(signal, OnInterrupt);
    sigaddset(&caught, signal);
  }
  sigprocmask(SIG_UNBLOCK, &caught, nullptr);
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
  *human << (interruptRequested ? "\n" : "") << "  -> " << (yes ? "Yes" : "No") << '\n'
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
  if (progressFrontEnd) progressFrontEnd->Backup(report);
  if (report.unchanged || !report.path.empty()) {
    Say(*human, BackupLines(report));
  } else if (forceRequested) {
    Say(std::cerr, "voxalon-update: the EEPROM's content could not be saved before writing: " +
                       report.error + "; --force: writing without a backup\n");
  } else {
    Say(std::cerr, "  note: --force writes without a backup\n");
  }
}

int BackUpOnDemand(const CommandLine& line, UnitChoice& unit, std::optional<BackupReport>& saved) {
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
  unit.Attach(*human);
  human->flush();
  EepromContent content;
  std::string error;
  const BackupResult result = ReadEepromContent(content, error);
  unit.Detach(*human);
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
  saved.emplace();
  if (!error.empty()) {
    saved->error = error;
    std::cerr << "voxalon-update: backup: " << error << "\n";
    return interruptRequested ? kExitInterrupted : kExitFailed;
  }
  saved->path = line.backupFile;
  saved->bytes = content.bytes.size();
  saved->writeBackNeedsForce = !WritesBackWithoutForce(content);
  *human << "EEPROM content saved (" << content.bytes.size() << " bytes) to "
         << line.backupFile << "\n";
  const std::string name = target.filename().string();
  if (LowerCased(name) != name || name.find(".iic") == std::string::npos) {
    *human << "  note: \"eprom NAME\" writes it back only under a name in lower case that "
                 "contains \".iic\" (the dialog's rules): rename it\n";
  }
  if (!WritesBackWithoutForce(content)) {
    *human << "  note: it holds no boot image the checks take as it stands: \"--force eprom "
                 "NAME\" writes it back\n";
  }
  return kExitSucceeded;
}

std::string FileFigures(const std::string& name) {
  const auto crc = FileCrc(name);
  if (!crc) return name + " (missing: a real run would fail there)";
  return name + " (" + std::to_string(crc->first) + " bytes, CRC-32 " + crc->second + ")";
}

// What a dry-run press found and what the real press would have done after it.
std::string DryRunLines(const Job& job) {
  const std::string device = dryRunDevice ? dryRunDevice : "";
  const bool product = device == kProductDevicePath;
  std::string found = "  dry run: the unit was found at " + device +
                      (product ? " (the product's identity)"
                               : " (the chip's generic identity)");
  std::string would;
  const std::string lower = LowerCased(job.name);
  if (job.kind == Job::Kind::Eprom) {
    would = "would load the EEPROM loader " + std::string(product ? "Razar_Ud" : "Vend_Ep") +
            ", save a backup of the EEPROM and write " + FileFigures(lower);
  } else if (lower == "{bootstrap}") {
    would = "would load Dezur_Or and run {bootstrap}, sending " + FileFigures("bootinit.b") +
            " and " + FileFigures("bootmon.b");
  } else if (IsMaintenanceCommand(lower)) {
    would = "would load Dezur_Or and run " + lower;
  } else {
    would = "would load Dezur_Or and download " + FileFigures(lower) + " into the flash";
  }
  return found + ";\n  " + would + ";\n  nothing was sent to it\n";
}

// Redraws the progress line while one long request is under way, in real time only (in
// virtual time every request ends at once).
class ProgressTicker {
 public:
  ProgressTicker(CommandLineFrontEnd& frontEnd, bool on) {
    if (!on) return;
    thread_ = std::thread([this, &frontEnd] {
      while (!stop_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        frontEnd.Tick(platform::NowNs());
      }
    });
  }
  ~ProgressTicker() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  ProgressTicker(const ProgressTicker&) = delete;
  ProgressTicker& operator=(const ProgressTicker&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::int64_t NowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::uint64_t SteadyNs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

bool Asked(int argc, char** argv, const char* option) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], option) == 0) return true;
    if (std::strcmp(argv[i], "--") == 0) break;
  }
  return false;
}

}  // namespace

static int RunCommandLine(int argc, char** argv) {
  const std::int64_t startUnixMs = NowUnixMs();
  const std::uint64_t startNs = SteadyNs();
  RunFacts facts;
  facts.startUnixMs = startUnixMs;
  // The document, printed once on stdout, whatever ends the run.
  auto finish = [&](int status) {
    facts.exitStatus = status;
    facts.wallNs = SteadyNs() - startNs;
    return status;
  };
  CommandLine line;
  std::string error;
  if (!ParseCommandLine(argc, argv, line, error)) {
    std::cerr << "voxalon-update: " << error << "\nTry 'voxalon-update --help' for more.\n";
    if (Asked(argc, argv, "--json")) {
      facts.command = "usage";
      facts.errors.push_back(error);
      finish(kExitUsage);
      std::cout << JobsDocument(facts, UnitFacts{}, {}) << std::flush;
    }
    return kExitUsage;
  }
  if (line.json) human = &std::cerr;
  facts.dryRun = line.dryRun;
  facts.command = line.command == CommandLine::Command::List     ? "list"
                  : line.command == CommandLine::Command::Backup ? "backup"
                                                                 : "jobs";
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
    if (line.json) {
      facts.command = "usage";
      facts.errors.push_back(error);
      finish(kExitUsage);
      std::cout << JobsDocument(facts, UnitFacts{}, {}) << std::flush;
    }
    return kExitUsage;
  }
  if (line.allUnits || line.units.size() > 1) return RunOnManyUnits(argc, argv, line, unit);
  if (!line.units.empty()) unit.Select(line.units.front());
  UnitFacts unitFacts{unit.KindWord(), unit.StateFolder()};
  facts.virtualTime = unit.FastTime();

  // A reader that went away (| head) must not end a job halfway: its output is dropped instead.
  std::signal(SIGPIPE, SIG_IGN);
  if (line.command == CommandLine::Command::Backup) {
    if (const int refused = unit.Resolve(std::cerr)) return finish(refused);
    unitFacts.folder = unit.StateFolder();  // the one --unit chose
    std::optional<BackupReport> saved;
    const int status = finish(BackUpOnDemand(line, unit, saved));
    if (line.json) std::cout << BackupDocument(facts, unitFacts, saved) << std::flush;
    return status;
  }
  if (line.command == CommandLine::Command::List) {
    std::vector<ListedUnit> listed;
    const int status = finish(unit.List(*human, &listed) ? kExitSucceeded : kExitNoUnit);
    if (line.json) std::cout << ListDocument(facts, listed) << std::flush;
    return status;
  }
  // Jobs the command line refused before anything ran: none pressed, the refused ones so.
  std::vector<JobRecord> unpressed;
  for (const Job& job : line.jobs) {
    JobRecord record;
    record.job = job;
    unpressed.push_back(record);
  }
  auto refusedDocument = [&](int status) {
    finish(status);
    if (line.json) std::cout << JobsDocument(facts, unitFacts, unpressed) << std::flush;
    return status;
  };

  // Everything that would refuse a job or go unused is said before anything runs.
  const bool interactive = isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
  bool refused = false;
  for (const std::string& warning : UnusedWords(line, interactive)) {
    std::cerr << "voxalon-update: warning: " << warning << "; nothing was run\n";
    facts.errors.push_back(warning);
    refused = true;
  }
  for (std::size_t n = 0; n < line.jobs.size(); ++n) {
    const Job& job = line.jobs[n];
    const std::optional<Refusal> refusal = CheckBeforeRun(job);
    if (refusal && (!refusal->forceable || !line.force)) {
      const std::string said = JobWords(job).substr(0, 60) + ": " + refusal->reason +
                               (refusal->forceable ? " (--force writes it anyway)" : "");
      std::cerr << "voxalon-update: " << said << "; nothing was run\n";
      facts.errors.push_back(said);
      unpressed[n].outcome = PressOutcome::Refused;
      refused = true;
    }
  }
  if (refused) return refusedDocument(kExitFailed);
  if (const int unchosen = unit.Resolve(std::cerr)) return refusedDocument(unchosen);
  unitFacts.folder = unit.StateFolder();  // the one --unit chose

  imageForced = line.force;  // the dialog's own image check lets it through too
  CommandLineFrontEnd frontEnd(*human, std::cerr);
  const DiagnosticsThrough diagnostics(frontEnd);
  frontEnd.SetJobs(line.jobs, line.answers);
  frontEnd.SetQuiet(line.quiet);
  const int humanFd = line.json ? STDERR_FILENO : STDOUT_FILENO;
  const char* term = std::getenv("TERM");
  // A screen reader reads a line redrawn in place again at every redraw.
  const bool plain = line.plain || (term && std::strcmp(term, "dumb") == 0);
  const bool inPlace = isatty(humanFd) && !plain;
  frontEnd.SetProgressStyle(inPlace, line.verbosity > 0);
  frontEnd.SetBell(isatty(humanFd) && !line.quiet && !line.noBell);
  if (interactive) frontEnd.SetAsker(AskAtTerminal);
  frontEnd.SetAfterPress([&](const Job& job, PressOutcome outcome) {
    if (outcome == PressOutcome::DryRun && !line.quiet) frontEnd.Print(*human, DryRunLines(job));
    if (outcome != PressOutcome::Refused) return;
    const std::string why = WhyNotUsable(JobFile(job));
    if (!why.empty()) frontEnd.Print(std::cerr, "  note: " + why + "\n");
  });

  TrafficTrace trace;
  if (!line.traceFile.empty() && !trace.OpenPcap(line.traceFile, error)) {
    std::cerr << "voxalon-update: cannot write the trace " << line.traceFile << ": " << error
              << "\n";
    facts.errors.push_back("cannot write the trace " + line.traceFile + ": " + error);
    return refusedDocument(kExitFailed);
  }
  if (line.verbosity >= 2) trace.PrintRequests(&std::cerr);
  const bool tracing = !line.traceFile.empty() || line.verbosity >= 2;
  if (tracing) drivers::SetTrafficObserver(&trace);

  unit.Attach(*human);
  human->flush();
  progressFrontEnd = &frontEnd;
  progressSink = ToFrontEnd;
  forceRequested = line.force;
  dryRun = line.dryRun;
  backupSink = SayBackup;
  platform::SetFrontEnd(&frontEnd);
  {
    const ProgressTicker ticker(frontEnd, inPlace && !unit.FastTime());
    RunUpdateDialog(nullptr);  // the dialog's own result is always 0
  }
  platform::SetFrontEnd(nullptr);
  backupSink = nullptr;
  dryRun = false;
  progressSink = nullptr;
  progressFrontEnd = nullptr;
  std::ostringstream dropped;  // quiet: no summary of the unit
  unit.Detach(line.quiet ? static_cast<std::ostream&>(dropped) : *human);
  drivers::SetTrafficObserver(nullptr);
  const bool traceWritten = trace.Close();

  for (const Job& job : frontEnd.UnusedJobs()) {
    std::cerr << "voxalon-update: warning: not run, the run had ended: " << JobWords(job) << "\n";
    facts.errors.push_back("not run, the run had ended: " + JobWords(job));
  }
  int status = frontEnd.ExitStatus();
  if (!traceWritten) {
    std::cerr << "voxalon-update: the trace " << line.traceFile << " could not be written whole\n";
    facts.errors.push_back("the trace " + line.traceFile + " could not be written whole");
    if (status == kExitSucceeded) status = kExitFailed;
  } else if (!line.traceFile.empty() && !line.quiet) {
    *human << "USB traffic written to " << line.traceFile << "\n";
  }
  if (status == kExitInterrupted) {
    const std::string said = std::string("interrupted") +
                             (halfDoneNote[0] ? std::string(": ") + halfDoneNote
                                              : std::string("; nothing was left half-done"));
    std::cerr << "voxalon-update: " << said << "\n";
    facts.errors.push_back(said);
  }
  finish(status);
  if (line.json) std::cout << JobsDocument(facts, unitFacts, frontEnd.Records()) << std::flush;
  return status;
}

int main(int argc, char** argv) {
  CatchInterrupts();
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
