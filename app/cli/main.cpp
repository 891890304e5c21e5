#include <unistd.h>

#include <csignal>
#include <cstring>
#include <iostream>
#include <string>

#include "app/cli/command_line.h"
#include "app/cli/command_line_front_end.h"
#include "app/cli/file_checks.h"
#include "app/cli/traffic_trace.h"
#include "app/iic_dialog.h"
#include "app/unit_choice.h"
#include "operations/run_state.h"

namespace {

CommandLineFrontEnd* progressFrontEnd = nullptr;

void ToFrontEnd(const ProgressReport& report) {
  if (progressFrontEnd) progressFrontEnd->Progress(report);
}

void OnInterrupt(int signal) {
  // The job ends at its next wait; a second signal ends the program at once.
  interruptRequested = true;
  std::signal(signal, SIG_DFL);
}

bool AskAtTerminal(const std::string&) {
  std::cout << "  [y/N] " << std::flush;
  std::string reply;
  if (!std::getline(std::cin, reply)) reply.clear();
  const bool yes = !reply.empty() && (reply[0] == 'y' || reply[0] == 'Y');
  std::cout << "  -> " << (yes ? "Yes" : "No") << '\n' << std::flush;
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

}  // namespace

int main(int argc, char** argv) {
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
    std::cout << VersionText();
    return kExitSucceeded;
  }
  UnitChoice unit;
  if (!unit.FromEnvironment(error)) {
    std::cerr << "voxalon-update: " << error << "\n";
    return kExitUsage;
  }

  // Everything that would refuse a job or go unused is said before anything runs.
  const bool interactive = isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
  bool refused = false;
  for (const std::string& warning : UnusedWords(line, interactive)) {
    std::cerr << "voxalon-update: warning: " << warning << "; nothing was run\n";
    refused = true;
  }
  for (const Job& job : line.jobs) {
    if (const std::optional<std::string> refusal = CheckBeforeRun(job, line.force)) {
      std::cerr << "voxalon-update: " << JobWords(job).substr(0, 60) << ": " << *refusal
                << "; nothing was run\n";
      refused = true;
    }
  }
  if (refused) return kExitFailed;

  CommandLineFrontEnd frontEnd(std::cout, std::cerr);
  frontEnd.SetJobs(line.jobs, line.answers);
  frontEnd.SetQuiet(line.quiet);
  frontEnd.SetProgressStyle(isatty(STDOUT_FILENO), line.verbosity > 0);
  if (interactive) frontEnd.SetAsker(AskAtTerminal);
  frontEnd.SetBeforePress([&](const Job& job) {
    const std::optional<std::uint64_t> size = RegularFileSize(JobFile(job));
    frontEnd.SetJobTotal(size ? *size : 0);
  });
  frontEnd.SetAfterPress([&](const Job& job, PressOutcome outcome) {
    if (outcome != PressOutcome::Refused) return;
    const std::string why = WhyNotUsable(JobFile(job));
    if (!why.empty()) std::cerr << "  note: " << why << "\n" << std::flush;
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

  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
  unit.Attach(std::cout);
  std::cout.flush();
  progressFrontEnd = &frontEnd;
  progressSink = ToFrontEnd;
  platform::SetFrontEnd(&frontEnd);
  RunUpdateDialog(nullptr);  // the dialog's own result is always 0
  platform::SetFrontEnd(nullptr);
  progressSink = nullptr;
  progressFrontEnd = nullptr;
  unit.Detach(std::cout);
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
              << (halfDoneNote[0] ? std::string(": ") + halfDoneNote : std::string()) << "\n";
  }
  return status;
}
