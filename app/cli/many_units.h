// Jobs on several units: one run of this program per unit, all at once, started and
// summarised here. The dialog's state belongs to one run, so nothing below the command line
// learns about the other units.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "app/cli/command_line.h"
#include "app/unit_choice.h"

// One unit's run as its parent saw it.
struct UnitRun {
  std::string unit;  // as its --unit names it
  std::string jobs;  // the jobs' words, "eprom boot.iic, flash {reset}"
  std::string out;   // everything the run wrote on stdout
  std::string err;   // and on stderr
  std::vector<std::string> lines;  // both, line by line, in the order they came
  int status = -1;   // its exit status; -1 while it runs
  int signal = 0;    // the signal that ended it, if one did
  double seconds = 0;
};

// Runs line's jobs (argv again, with the one --unit of each) on every unit --unit names or,
// with --all, on every unit the choice reaches; a table of the runs at the end. The worst
// status of the runs.
int RunOnManyUnits(int argc, char** argv, const CommandLine& line, UnitChoice& choice);

// The arguments of the run on unit: argv without its --unit and --all, every other word as it
// was, and "--unit UNIT" first.
std::vector<std::string> UnitRunArguments(int argc, const char* const* argv,
                                          const std::string& unit);

// The worst of the statuses: interrupted, then no unit, then a usage error, then a failure;
// a run ended by a signal counts as failed.
int WorstStatus(const std::vector<UnitRun>& runs);

// The closing table: unit, job, outcome, time and the run's last message.
void SummariseUnitRuns(const std::vector<UnitRun>& runs, std::ostream& out);

// Where the runs' output goes, for a command line that asks another form of it: whether each
// run's lines are shown as they come (else only kept in UnitRun), and what is written once all
// have ended (the table; one document made of each run's out and status for a form that
// wants one).
bool ShowsUnitRunLines(const CommandLine& line);
void ReportUnitRuns(const std::vector<UnitRun>& runs, const CommandLine& line, std::ostream& out);

// The last thing a run said to its user: its last message box, refusal or interruption,
// without the caption or the program's name.
std::string LastMessage(const UnitRun& run);

// In a run started by RunOnManyUnits: ends with its parent, should that go first.
void FollowParentRun();
