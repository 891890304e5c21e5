// What the command line asks for, read with CLI11: the jobs in order, the answers to the
// Yes/No questions in order, and the options around them.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "app/front_end_common.h"



struct CommandLine {
  enum class Command { Jobs, List, Backup, Help, Version } command = Command::Jobs;
  std::vector<Job> jobs;
  std::deque<bool> answers;  // true: Yes
  std::string backupFile;
  std::string traceFile;
  int verbosity = 0;  // -v once: phases; twice: each driver request
  bool quiet = false;
  bool force = false;
  bool json = false;     // one JSON document on stdout, every human line on stderr
  bool dryRun = false;   // every check, nothing sent that changes the unit
  bool plain = false;    // progress as whole lines, never redrawn (also taken for TERM=dumb)
  bool noBell = false;   // no terminal bell where the dialog beeps
  // --unit, in order (several: a run per unit), and --all.
  std::vector<std::string> units;
  bool allUnits = false;
};

// Reads argv; false with a message in error for a usage error.
bool ParseCommandLine(int argc, const char* const* argv, CommandLine& line, std::string& error);


// Warnings for words that would never be used: jobs after the one that ends the run, an eprom
// job the dialog would refuse after an earlier job (a module download, {bootstrap}), answers no
// question would take. Empty when every word is used. askAtTerminal: a question with no
// answer left is asked at the terminal, so later jobs may still run.
std::vector<std::string> UnusedWords(const CommandLine& line, bool askAtTerminal);

std::string HelpText();
