// Choosing units on the command line and summing up the runs on several: the words each
// unit's run gets, the worst status, the message a run ends with, the table.
#include <gtest/gtest.h>

#include <sstream>

#include "app/cli/command_line.h"
#include "app/cli/many_units.h"
#include "app/front_end_common.h"

namespace {

// Parses whole command lines and compares the units, the --all flag and the number of jobs; a
// second list holds lines that must be refused.
TEST(UnitOptions, EachUnitOnceAndTheJobsStayJobs) {
  struct Case {
    std::vector<const char*> words;
    std::vector<std::string> units;
    bool all;
    std::size_t jobs;
  };
  // The second case mixes "--unit a" with "--unit=b" and names a third unit after the job, yet
  // counts one job. In the third, --yes is no job, while "flash vxuuseng.bin" and "cancel" make
  // two.
  const Case cases[] = {
      {{"--unit", "1-4.2", "eprom", "a.iic"}, {"1-4.2"}, false, 1},
      {{"--unit", "a", "--unit=b", "flash", "{reset}", "--unit", "c"}, {"a", "b", "c"}, false, 1},
      {{"--all", "--yes", "flash", "vxuuseng.bin", "cancel"}, {}, true, 2},
  };
  for (const Case& c : cases) {
    // The cases leave out the program's name; it is put in front because the parser expects argv
    // as main receives it.
    std::vector<const char*> argv = c.words;
    argv.insert(argv.begin(), "voxalon-update");
    CommandLine line;
    std::string error;
    ASSERT_TRUE(ParseCommandLine(static_cast<int>(argv.size()), argv.data(), line, error)) << error;
    EXPECT_EQ(line.units, c.units);
    EXPECT_EQ(line.allUnits, c.all);
    EXPECT_EQ(line.jobs.size(), c.jobs);
  }
  // Refused are --all together with a named unit, an empty unit name, and a --unit at the end with
  // no name after it.
  const std::vector<std::vector<const char*>> refused = {
      {"voxalon-update", "--all", "--unit", "a", "list"},
      {"voxalon-update", "--unit", "", "list"},
      {"voxalon-update", "eprom", "a.iic", "--unit"},
  };
  // The failure text prints argv[1] and argv[2], so a new row needs at least three words.
  for (const auto& argv : refused) {
    CommandLine line;
    std::string error;
    EXPECT_FALSE(ParseCommandLine(static_cast<int>(argv.size()), argv.data(), line, error))
        << argv[1] << " " << argv[2];
  }
}

TEST(ManyUnits, EachRunGetsItsOwnUnitAndEveryOtherWordAsItWas) {
  struct Case {
    std::vector<const char*> argv;
    std::vector<std::string> run;
  };
  // The choice of unit is taken out wherever it stands and "--unit X" is put straight after the
  // program's name. In the second case both "--unit a" and "--unit=b" go, while --force and --no
  // keep their order.
  const Case cases[] = {
      {{"voxalon-update", "--all", "-v", "eprom", "boot.iic"},
       {"voxalon-update", "--unit", "X", "-v", "eprom", "boot.iic"}},
      {{"voxalon-update", "--unit", "a", "--force", "--unit=b", "--no", "flash", "f.bin"},
       {"voxalon-update", "--unit", "X", "--force", "--no", "flash", "f.bin"}},
      // After "--" every word is a job's, even one that looks like an option.
      {{"voxalon-update", "--all", "eprom", "--", "--all"},
       {"voxalon-update", "--unit", "X", "eprom", "--", "--all"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(UnitRunArguments(static_cast<int>(c.argv.size()), c.argv.data(), "X"), c.run);
}

// A finished run with just its status and signal; a signal of 0 means that it exited by itself.
UnitRun Ended(int status, int signal = 0) {
  UnitRun run;
  run.status = status;
  run.signal = signal;
  return run;
}

TEST(ManyUnits, TheStatusIsTheWorstOfTheRuns) {
  struct Case {
    std::vector<int> statuses;
    int worst;
  };
  // From worst to best: interrupted, no unit, usage, failed, succeeded. A plain maximum would not
  // do, as it would give 4 for {0, 4} and 0 for {0, -1}, where both must count as failed.
  const Case cases[] = {
      {{0, 0, 0}, kExitSucceeded},
      {{0, 1, 0}, kExitFailed},
      {{1, 3, 0}, kExitNoUnit},
      {{3, 130, 1}, kExitInterrupted},
      {{2, 1}, kExitUsage},
      {{0, 3, 2}, kExitNoUnit},
      // A status of no known kind, or a run that never ended, is a failure.
      {{0, 4}, kExitFailed},
      {{0, -1}, kExitFailed},
  };
  for (const Case& c : cases) {
    std::vector<UnitRun> runs;
    for (int status : c.statuses) runs.push_back(Ended(status));
    EXPECT_EQ(WorstStatus(runs), c.worst) << ::testing::PrintToString(c.statuses);
  }
}

TEST(ManyUnits, TheMessageIsTheLastBoxRefusalOrInterruption) {
  struct Case {
    std::vector<std::string> lines;
    std::string message;
  };
  // A box starts with its caption in brackets and a refusal with the program's name; both prefixes
  // are cut off. In the first case the indented second line of the box and the unit's summary
  // after it are passed over. An interruption replaces an earlier box, but a warning does not, as
  // the third case shows.
  const Case cases[] = {
      {{"Virtual unit attached (kept in a): no hardware is used.",
        "[Voxalon USB Firmware Download Utility] Firmware downloaded successfully.",
        "  Make sure to turn your Voxalon USB off and then back on before restarting this utility.",
        "Virtual unit in a (loaded from it):", "  jumpers: normal"},
       "Firmware downloaded successfully."},
      {{"[Voxalon USB Firmware Download Utility] Voxalon USB has been reset.",
        "voxalon-update: interrupted; nothing was left half-done"},
       "interrupted; nothing was left half-done"},
      {{"[Caption] ***Error: The file id.iic was not downloaded successfully.",
        "voxalon-update: warning: not run, the run had ended: cancel"},
       "***Error: The file id.iic was not downloaded successfully."},
      {{"voxalon-update: eprom x.iic: the file is empty; nothing was run"},
       "eprom x.iic: the file is empty; nothing was run"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    UnitRun run;
    run.lines = c.lines;
    EXPECT_EQ(LastMessage(run), c.message);
  }
}

TEST(ManyUnits, TableHasARowAUnitInColumns) {
  UnitRun a = Ended(0);
  a.unit = "1-4.2";
  a.jobs = "eprom boot.iic";
  a.seconds = 12.34;
  a.lines = {"[C] Firmware downloaded successfully."};
  // Both a status and a signal are set: the signal decides the outcome column, which names SIGTERM
  // by its number, 15.
  UnitRun b = Ended(130, SIGTERM);
  b.unit = "/srv/units/b";
  b.jobs = "eprom boot.iic";
  b.seconds = 0.5;
  std::ostringstream out;
  // Each column is as wide as its longest entry plus two spaces, so "/srv/units/b" sets the first.
  // 12.34 seconds are shown as 12.3, and the run without a message ends its row at the time, with
  // no trailing spaces.
  SummariseUnitRuns({a, b}, out);
  EXPECT_EQ(out.str(),
            "Unit          Job             Outcome             Time    Message\n"
            "1-4.2         eprom boot.iic  ok                  12.3 s  Firmware downloaded successfully.\n"
            "/srv/units/b  eprom boot.iic  ended by signal 15  0.5 s\n");
}

}  // namespace
