/*
 * Turns argv into a CommandLine and foretells which of its words the run would never use.
 * ParseCommandLine lets CLI11 part the options from the plain words, checks which options may
 * stand together, then reads the words from left to right as list, backup or a row of jobs.
 * UnusedWords walks the parsed jobs and answers in that same order, as the dialog would take them,
 * without touching a unit. HelpText is fixed text around a wrapped list of module names.
 */
#include "app/cli/command_line.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>


// The options are bound straight to the fields of line, and jobs and answers are appended, so line
// should come in freshly made. After a false return it may be partly filled and only error is of
// use.
bool ParseCommandLine(int argc, const char* const* argv, CommandLine& line, std::string& error) {
  CLI::App app("voxalon-update");
  // Without this call CLI11 keeps its own -h,--help, which would clash with the flag of that name
  // added below.
  app.set_help_flag();  // our own help text, below
  bool help = false;
  bool version = false;
  std::vector<std::string> words;
  app.add_flag("-h,--help", help);
  app.add_flag("--version", version);
  app.add_flag("-q,--quiet", line.quiet);
  // Bound to an int, the flag counts its occurrences: -v gives 1, -vv or -v -v gives 2.
  app.add_flag("-v,--verbose", line.verbosity);
  app.add_flag("--force", line.force);
  app.add_option("--trace", line.traceFile);
  app.add_flag("--json", line.json);
  app.add_flag("--dry-run", line.dryRun);
  app.add_flag("--plain", line.plain);
  app.add_flag("--no-bell", line.noBell);
  // One selector an occurrence, so that the jobs after it stay jobs.
  app.add_option("--unit", line.units)->allow_extra_args(false);
  app.add_flag("--all", line.allUnits);
  // Neither answer flag is bound to a variable. A count for each would lose how they were mixed,
  // so only the option pointers are kept, to be compared with the parse order below.
  CLI::Option* yes = app.add_flag("-y,--yes");
  CLI::Option* no = app.add_flag("-n,--no");
  // The positional list takes each plain word wherever it stands between the options: "--yes flash
  // a.bin --no flash b.bin" leaves flash, a.bin, flash, b.bin.
  app.add_option("words", words);
  try {
    app.parse(argc, const_cast<char**>(argv));
  } catch (const CLI::ParseError& failure) {
    error = failure.what();
    return false;
  }
  // Help, then version, win over all the checks below, so "--help --all --unit x" still shows the
  // help. An option CLI11 does not know has already failed above, even beside --help.
  if (help) {
    line.command = CommandLine::Command::Help;
    return true;
  }
  if (version) {
    line.command = CommandLine::Command::Version;
    return true;
  }
  if (line.allUnits && !line.units.empty()) {
    error = "--all and --unit do not go together";
    return false;
  }
  // An empty selector, as a quoted but unset shell variable gives, is stopped here instead of
  // going on as a unit's name.
  for (const std::string& unit : line.units) {
    if (unit.empty()) {
      error = "--unit needs the name of a unit (voxalon-update list shows them)";
      return false;
    }
  }
  if (line.quiet && line.verbosity > 0) {
    error = "-q and -v do not go together";
    return false;
  }
  // The answers are taken in the order they were given.
  for (const CLI::Option* option : app.parse_order()) {
    // An option stands in the parse order once per occurrence, so "--yes --no --yes" becomes true,
    // false, true.
    if (option == yes) line.answers.push_back(true);
    if (option == no) line.answers.push_back(false);
  }
  // This comes after help and version because those two need no words.
  if (words.empty()) {
    error = "nothing to do";
    return false;
  }
  // list and backup count as commands only in first place; the job loop below refuses them further
  // on.
  if (words[0] == "list" || words[0] == "backup") {
    const bool backup = words[0] == "backup";
    // The size includes the command word itself: "backup old.iic" has 2 words and passes, "backup
    // a b" has 3 and is refused.
    if (words.size() != (backup ? 2u : 1u)) {
      error = backup ? "backup takes one file name and no job beside it"
                     : "list takes nothing after it and no job beside it";
      return false;
    }
    if (line.dryRun && backup) {
      // The read itself loads the EEPROM loader into the controller.
      error = "--dry-run is for jobs, not backup";
      return false;
    }
    line.command = backup ? CommandLine::Command::Backup : CommandLine::Command::List;
    if (backup) line.backupFile = words[1];
    return true;
  }
  // An index is used because eprom and flash also consume the word after them. In "flash a.bin
  // cancel", i goes from 0 to 1 with the name, and the loop goes on at 2 with cancel.
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    Job job;
    if (word == "eprom" || word == "flash") {
      if (i + 1 >= words.size()) {
        error = word + " needs a file name" + (word == "flash" ? " or a command" : "");
        return false;
      }
      job.kind = word == "eprom" ? Job::Kind::Eprom : Job::Kind::Flash;
      // The word after eprom or flash is taken as a name whatever it says, so "flash cancel" is
      // one job on a file called cancel, not two jobs.
      job.name = words[++i];
    } else if (word == "cancel") {
      job.kind = Job::Kind::Cancel;
    } else if (word == "list" || word == "backup") {
      // Only a later word gets here, as in "eprom a.iic list", since a first word list or backup
      // has returned above.
      error = word + " goes on its own, without jobs";
      return false;
    } else {
      error = "unknown job \"" + word + "\": use eprom NAME, flash NAME or cancel";
      return false;
    }
    line.jobs.push_back(job);
  }
  return true;
}

// Plays the run through on paper. The walk stops at the first job that is refused or cuts others
// off, and spare answers are reported only if nothing else was, so the result holds at most one
// warning.
std::vector<std::string> UnusedWords(const CommandLine& line, bool askAtTerminal) {
  std::vector<std::string> warnings;
  std::size_t answers = line.answers.size();
  // Index of the next unused answer; each module download takes one while there are any.
  std::size_t answerAt = 0;
  // The earlier job after which the dialog would refuse an EEPROM update: a module download
  // starts flash programming; {bootstrap} holds until {reset} or {leave}.
  std::string flashBegunBy;
  std::string bootstrapBy;
  for (std::size_t i = 0; i < line.jobs.size(); ++i) {
    const Job& job = line.jobs[i];
    // The lowered copy serves the comparisons only; the warnings quote the name as it was typed.
    const std::string lower = LowerCased(job.name);
    // "--yes flash a.bin eprom b.iic" is caught here at the second job. Without --yes and without
    // a terminal, the flash job has already ended the walk with the other warning.
    if (job.kind == Job::Kind::Eprom && (!flashBegunBy.empty() || !bootstrapBy.empty())) {
      warnings.push_back("eprom " + job.name + " could not run after " +
                         (flashBegunBy.empty() ? bootstrapBy : flashBegunBy) +
                         ": the dialog refuses an EEPROM update once flash programming or "
                         "{bootstrap} has begun in the run; put the eprom job first");
      break;
    }
    if (job.kind == Job::Kind::Flash && !IsMaintenanceCommand(lower)) {
      flashBegunBy = "flash " + job.name;
    } else if (job.kind == Job::Kind::Flash && lower == "{bootstrap}") {
      bootstrapBy = "flash " + job.name;
    } else if (job.kind == Job::Kind::Flash && (lower == "{reset}" || lower == "{leave}")) {
      // Only the bootstrap mark is cleared. Once a module download has begun flash programming, no
      // later command in the run makes an eprom job possible again.
      bootstrapBy.clear();
    }
    // Stays empty as long as the run may go on past this job.
    std::string endsBecause;
    if (job.kind == Job::Kind::Eprom) {
      endsBecause = "an EEPROM update (eprom " + job.name + ") always ends the run";
    } else if (job.kind == Job::Kind::Cancel) {
      endsBecause = "cancel ends the run";
    } else if (!IsMaintenanceCommand(lower)) {
      // A module download asks whether another module follows; No ends the run.
      if (answerAt < answers) {
        // The answer is used up whether it is Yes or No; a Yes lets the walk go on to the next
        // job.
        if (!line.answers[answerAt++]) {
          endsBecause = "the answer --no after flash " + job.name + " ends the run";
        }
      } else if (!askAtTerminal) {
        // With no answer left and nobody to ask, the question is answered No. At a terminal the
        // person may say Yes, so nothing is foretold there.
        endsBecause = "flash " + job.name +
                      " ends the run unless --yes answers its question about another module";
      }
    }
    // A last job that ends the run leaves nothing unused and gives no warning. With 4 jobs and the
    // second ending the run, i is 1 and 4 - 1 - 1 = 2 jobs are reported.
    if (!endsBecause.empty() && i + 1 < line.jobs.size()) {
      warnings.push_back(std::to_string(line.jobs.size() - i - 1) + " job(s) after it would not run: " +
                         endsBecause);
      break;
    }
  }
  // "--yes --no flash a.bin" uses only the Yes, so 1 answer is reported here.
  if (answerAt < answers && warnings.empty()) {
    warnings.push_back(std::to_string(answers - answerAt) +
                       " answer(s) --yes/--no would answer no question (only a module download "
                       "asks one)");
  }
  return warnings;
}

// Nothing here is drawn from the options registered in ParseCommandLine, so a changed option needs
// its text changed by hand. The module names do come from kModuleNames.
std::string HelpText() {
  std::string modules;
  // Where the current output line begins within modules, after its two-space indent, so that size
  // minus lineStart is the width used so far. The first line's indent is in the fixed text
  // instead.
  std::size_t lineStart = 0;
  for (const char* name : kModuleNames) {
    // The comma goes on before the width is measured, so it stays at the end of the old line when
    // the name moves to a new one.
    if (!modules.empty()) modules += ",";
    // Neither the indent, the space before the name nor a comma after it is counted. With 62
    // characters used, a name of 12 makes 74 and still fits; printed, that line is 2 + 62 + 1 + 12
    // + 1 = 78 columns wide.
    if (modules.size() - lineStart + std::strlen(name) > 74) {
      modules += "\n  ";
      lineStart = modules.size();
    } else if (!modules.empty()) {
      modules += " ";
    }
    modules += name;
  }
  return std::string(
             "Usage: voxalon-update [OPTION]... JOB...\n"
             "  or:  voxalon-update list\n"
             "  or:  voxalon-update backup FILE\n"
             "Update the Voxalon USB speech synthesizer: write the boot image of its USB\n"
             "controller into the EEPROM, download speech language modules into its flash, run\n"
             "its maintenance commands. Each job is one press of the update dialog, in order.\n"
             "\n"
             "Jobs:\n"
             "  eprom NAME     \"Update Eprom\": write the boot image NAME (a .iic file) into\n"
             "                 the EEPROM; what the EEPROM held is saved to a backup first;\n"
             "                 nothing is written when the EEPROM holds NAME already\n"
             "  flash NAME     \"Update Flash\": download the module file NAME into the\n"
             "                 synthesizer's flash, or run the maintenance command NAME\n"
             "  cancel         press \"Cancel\"\n"
             "  list           show each attached unit, where it is and whether this user\n"
             "                 may open it\n"
             "  backup FILE    read the EEPROM's content into FILE (a new file; --force\n"
             "                 replaces one); \"eprom FILE\" writes it back\n"
             "\n"
             "Module files the flash job knows:\n  ") +
         modules +
         "\n  (bootmon.bin, the boot monitor, only after {bootstrap})\n"
         "\n"
         "Maintenance commands (flash job):\n"
         "  {normal}       return the synthesizer from its boot monitor to normal\n"
         "                 operation\n"
         "  {bootstrap}    load bootinit.b and bootmon.b through the bootstrap loader\n"
         "                 (needs the board's jumpers set for it)\n"
         "  {reset}        pulse the synthesizer's reset line\n"
         "  {leave}        make the controller itself tell the boot monitor to leave\n"
         "\n"
         "Options:\n"
         "  -y, --yes, -n, --no\n"
         "                 answer the Yes/No questions in order; with none left, a\n"
         "                 question is asked at a terminal [y/N] and answered No\n"
         "                 elsewhere\n"
         "  --force        go on with a file the checks before the unit is touched refuse\n"
         "                 (empty, not a boot image, larger than a flash module), or when\n"
         "                 the EEPROM's backup cannot be made\n"
         "  -q, --quiet    show only errors and the final result\n"
         "  -v, --verbose  a line at each phase's start and end, with its duration;\n"
         "                 twice (-vv), also each driver request decoded\n"
         "  --trace FILE   write the run's USB traffic to FILE (pcap, Linux usbmon format)\n"
         "  --json         one JSON document on stdout (each unit, each job, its outcome,\n"
         "                 status, messages, bytes and CRC-32 written, times); every line\n"
         "                 for a person goes to stderr\n"
         "  --dry-run      every check and the unit found, what would be written; nothing\n"
         "                 is sent to the unit (it is only opened)\n"
         "  --plain        progress as whole lines, never redrawn, for a screen reader\n"
         "                 (taken by itself when TERM=dumb)\n"
         "  --no-bell      no terminal bell where the dialog beeps\n"
         "  -h, --help     show this help and exit\n"
         "  --version      show the version, the commit and the preload tables' digests\n"
         "\n"
         "Progress:\n"
         "  Long work shows its phase, bytes done and total, percentage, rate and time\n"
         "  left: redrawn in place on a terminal, else whole lines. A dot is a beep of the\n"
         "  dialog, its only sign of life during the long waits; on a terminal the bell\n"
         "  rings with it (not with -q or --no-bell), as the unit, its user's voice, is\n"
         "  silent while it is updated.\n"
         "\n"
         "Environment:\n"
         "  VOXALON_UNIT    unset: a real unit through libusb; \"virtual\": a fresh\n"
         "                  virtual unit; \"virtual:FOLDER\": a virtual unit kept in\n"
         "                  FOLDER between runs, several of them separated by commas;\n"
         "                  \"test\": the test unit, which only records what reaches it\n"
         "  VOXALON_TIME    \"fast\": every wait runs in virtual time, at once\n"
         "  XDG_STATE_HOME  where EEPROM backups are kept (voxalon-update/ below it;\n"
         "                  default ~/.local/state)\n"
         "\n"
         "Exit status:\n"
         "  0    every job succeeded\n"
         "  1    a job failed or was refused, or jobs or answers would go unused\n"
         "  2    usage error, or several units attached and none chosen\n"
         "  3    no unit could be opened\n"
         "  130  interrupted (Ctrl-C, a termination signal)\n"
         "  On several units, the worst of theirs: 130, then 3, then 2, then 1.\n"
         "\n"
         "Examples:\n"
         "  voxalon-update eprom voxalon.iic\n"
         "  voxalon-update --no flash vxuuseng.bin\n"
         "  voxalon-update --yes --no flash vxuuseng.bin flash vxugermn.bin\n"
         "  voxalon-update --dry-run --json eprom voxalon.iic\n"
         "  voxalon-update flash {bootstrap} --no flash bootmon.bin\n"
         "  VOXALON_UNIT=virtual:unit voxalon-update eprom voxalon.iic\n";
}
