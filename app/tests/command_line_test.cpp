// The command line's own logic: reading argv, which words would go unused, the checks before a
// unit is touched, the notes on names, the EEPROM's wrap and the progress line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "app/cli/command_line.h"
#include "app/cli/command_line_front_end.h"
#include "operations/eeprom_backup.h"
#include "app/file_checks.h"
#include "platform/clock.h"
#include "platform/diagnostics.h"

namespace {

CommandLine Parsed(std::vector<const char*> words) {
  // Stands in for argv[0], so a case lists just what a user would type after the program's name.
  words.insert(words.begin(), "voxalon-update");
  CommandLine line;
  std::string error;
  // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function that returns void;
  // after a failed parse the caller still gets the line and its own checks run on.
  EXPECT_TRUE(ParseCommandLine(static_cast<int>(words.size()), words.data(), line, error)) << error;
  return line;
}

// True when parsing fails; the parser's message is left in error so that the caller can check
// there was one.
bool Refused(std::vector<const char*> words, std::string& error) {
  words.insert(words.begin(), "voxalon-update");
  CommandLine line;
  return !ParseCommandLine(static_cast<int>(words.size()), words.data(), line, error);
}

TEST(CommandLine, AnswersKeepTheirOrderAmongOtherWords) {
  const CommandLine line = Parsed({"--no", "flash", "a.bin", "--yes", "-v", "--no", "-v"});
  EXPECT_EQ(line.answers, (std::deque<bool>{false, true, false}));
  EXPECT_EQ(line.verbosity, 2);
  ASSERT_EQ(line.jobs.size(), 1u);
  EXPECT_EQ(line.jobs[0].name, "a.bin");
}

TEST(CommandLine, UsageErrors) {
  // Each entry must be refused and must also give a message, so a parser that fails silently does
  // not pass.
  const std::vector<std::vector<const char*>> cases = {
      {},                           // nothing to do
      {"flash"},                    // no name
      {"erase", "all"},             // unknown job
      {"list", "eprom", "a.iic"},   // list goes alone
      {"backup"},                   // backup needs a file
      {"eprom", "a.iic", "backup", "b.iic"},
      {"-q", "-v", "eprom", "a.iic"},
      {"--bogus", "eprom", "a.iic"},
  };
  for (const auto& words : cases) {
    std::string error;
    // The first case has no words at all, so words[0] may be read only after the empty check.
    EXPECT_TRUE(Refused(words, error)) << (words.empty() ? "(none)" : words[0]);
    EXPECT_FALSE(error.empty());
  }
}

TEST(CommandLine, HelpVersionListBackup) {
  EXPECT_EQ(Parsed({"-h"}).command, CommandLine::Command::Help);
  // Help wins even after a complete job, so asking for help never starts an update.
  EXPECT_EQ(Parsed({"eprom", "a.iic", "--help"}).command, CommandLine::Command::Help);
  EXPECT_EQ(Parsed({"--version"}).command, CommandLine::Command::Version);
  EXPECT_EQ(Parsed({"list"}).command, CommandLine::Command::List);
  const CommandLine backup = Parsed({"backup", "old.iic"});
  EXPECT_EQ(backup.command, CommandLine::Command::Backup);
  EXPECT_EQ(backup.backupFile, "old.iic");
}

TEST(CommandLine, WordsThatWouldGoUnused) {
  struct Case {
    std::vector<const char*> words;
    bool askAtTerminal;
    bool unused;
  };
  const std::vector<Case> cases = {
      {{"eprom", "a.iic"}, false, false},
      {{"eprom", "a.iic", "flash", "m.bin"}, false, true},  // the update ends the run
      {{"cancel", "flash", "m.bin"}, false, true},
      {{"flash", "{reset}", "flash", "{normal}", "cancel"}, false, false},
      {{"flash", "m.bin", "flash", "n.bin"}, false, true},  // no answer: No
      {{"flash", "m.bin", "flash", "n.bin"}, true, false},  // asked at the terminal
      {{"--yes", "flash", "m.bin", "flash", "n.bin"}, false, false},
      {{"--no", "flash", "m.bin", "flash", "n.bin"}, true, true},
      {{"--no", "flash", "m.bin"}, false, false},
      {{"--no", "--no", "flash", "m.bin"}, false, true},  // one answer too many
      {{"--yes", "eprom", "a.iic"}, false, true},         // no question at all
      {{"--yes", "flash", "{reset}"}, false, true},
      // An eprom job the dialog would refuse after what ran before it, whatever the answers.
      {{"--yes", "flash", "m.bin", "eprom", "a.iic"}, false, true},
      {{"flash", "m.bin", "eprom", "a.iic"}, true, true},
      {{"flash", "{bootstrap}", "eprom", "a.iic"}, false, true},
      {{"flash", "{bootstrap}", "flash", "{normal}", "eprom", "a.iic"}, false, true},
      {{"flash", "{bootstrap}", "flash", "{reset}", "eprom", "a.iic"}, false, false},
      {{"flash", "{bootstrap}", "flash", "{leave}", "eprom", "a.iic"}, false, false},
      {{"flash", "{normal}", "flash", "{reset}", "eprom", "a.iic"}, false, false},
  };
  for (const Case& c : cases) {
    const CommandLine line = Parsed(c.words);
    EXPECT_EQ(!UnusedWords(line, c.askAtTerminal).empty(), c.unused)
        << c.words[0] << " " << c.words[1] << " ... (" << c.words.size() << " words)";
  }
}

TEST(CommandLine, EpromAfterAModuleDownloadIsRefusedNamingWhatComesFirst) {
  const auto warnings = UnusedWords(Parsed({"--yes", "flash", "m.bin", "eprom", "a.iic"}), false);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "eprom a.iic could not run after flash m.bin: the dialog refuses an EEPROM update "
            "once flash programming or {bootstrap} has begun in the run; put the eprom job first");
}

class FileChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("voxalon-cli-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_ / "Sub");
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(folder_);
    Write("empty.iic", "");
    Write("good.iic", std::string("\xB0\x47\x05\x31\x21\x00\x00", 7));  // the bare chip's id
    Write("foreign.iic", std::string("\xB0\x34\x12\x78\x56\x00\x00", 7));
    // Random bytes behind a load format byte: the chip would load nothing it could run.
    std::string brick = "\xB2";
    for (int i = 1; i < 2000; ++i) brick += static_cast<char>((i * 131 + 17) % 251);
    Write("brick.iic", brick);
    std::filesystem::resize_file(Write("huge.iic", "\xB0"), 16 * 1024 + 1);
    Write("plain.iic", "hello");
    Write("Boot.IIC", "\xB0");
    Write("Sub/Mod.bin", "m");
    Write("small.bin", "m");
    std::filesystem::create_directories("folder.iic");
    std::filesystem::resize_file(Write("full.bin", ""), kFlashModuleCapacity);
    std::filesystem::resize_file(Write("huge.bin", ""), kFlashModuleCapacity + 1);
  }
  void TearDown() override {
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(folder_);
  }
  static std::string Write(const std::string& name, const std::string& bytes) {
    std::ofstream(name, std::ios::binary) << bytes;
    return name;
  }
  std::filesystem::path folder_;
  std::filesystem::path previous_;
};

TEST_F(FileChecks, RefusedBeforeTheUnitIsTouchedUnlessForced) {
  struct Case {
    Job job;
    bool refused;
    bool forceable = true;
  };
  const std::vector<Case> cases = {
      {{Job::Kind::Eprom, "good.iic"}, false},
      {{Job::Kind::Eprom, "GOOD.IIC"}, false},   // the dialog's lower-cased name is checked
      {{Job::Kind::Eprom, "empty.iic"}, true},
      {{Job::Kind::Eprom, "plain.iic"}, true},   // no boot-image format byte
      {{Job::Kind::Eprom, "brick.iic"}, true},
      {{Job::Kind::Eprom, "foreign.iic"}, true},
      {{Job::Kind::Eprom, "huge.iic"}, true, false},  // it cannot be written at all
      {{Job::Kind::Eprom, "missing.iic"}, false},  // the dialog's own message says so
      {{Job::Kind::Flash, "small.bin"}, false},
      {{Job::Kind::Flash, "full.bin"}, false},  // exactly what a flash module holds
      {{Job::Kind::Flash, "huge.bin"}, true},
      {{Job::Kind::Flash, "{reset}"}, false},
      {{Job::Kind::Flash, std::string(255, 'a')}, false},
  };
  for (const Case& c : cases) {
    const std::optional<Refusal> refusal = CheckBeforeRun(c.job);
    EXPECT_EQ(refusal.has_value(), c.refused) << c.job.name;
    if (refusal) {
      EXPECT_EQ(refusal->forceable, c.forceable) << c.job.name;
    }
  }
  // A name the field would cut is refused for good: the cut could name another file.
  const std::optional<Refusal> tooLong = CheckBeforeRun({Job::Kind::Eprom, std::string(256, 'a')});
  ASSERT_TRUE(tooLong.has_value());
  EXPECT_FALSE(tooLong->forceable);
}

TEST_F(FileChecks, ANameIsFoundInWhateverCaseItIsThere) {
  // As Windows finds it: the lower-cased name reaches Boot.IIC and Sub/Mod.bin, so the checks
  // read them and there is nothing to say about their case.
  EXPECT_EQ(RegularFileSize("boot.iic"), std::optional<std::uint64_t>(1));
  EXPECT_EQ(RegularFileSize("sub/mod.bin"), std::optional<std::uint64_t>(1));
  EXPECT_EQ(WhyNotUsable("boot.iic"), "");
  // Two files that differ only in case: neither is the one named, and the checks read none.
  Write("Twice.IIC", "\xB0");
  Write("twice.iic", std::string("\xB0\x47\x05\x31\x21\x00\x00", 7));
  EXPECT_EQ(RegularFileSize("twice.iic"), std::nullopt);
  EXPECT_FALSE(CheckBeforeRun({Job::Kind::Eprom, "TWICE.iic"}).has_value())
      << "left to the dialog, which names both";
}

TEST_F(FileChecks, NotesSayWhyAFileCouldNotBeUsed) {
  EXPECT_NE(WhyNotUsable("folder.iic").find("is a folder"), std::string::npos);
  EXPECT_NE(WhyNotUsable("small.bin/x").find("Not a directory"), std::string::npos);
  EXPECT_EQ(WhyNotUsable("nothing.iic"), "");
  EXPECT_EQ(WhyNotUsable("good.iic"), "");
  if (::geteuid() != 0) {  // root reads every file
    std::filesystem::permissions("good.iic", std::filesystem::perms::none);
    EXPECT_NE(WhyNotUsable("good.iic").find("Permission denied"), std::string::npos);
  }
}

TEST(EepromBackup, SizeIsWhereTheAddressesWrap) {
  std::vector<std::uint8_t> part(16384);
  // i * 7 alone repeats every 256 bytes, which would make 256 the wrap size. Adding i / 256 raises
  // each block by one over the block before, up to 63, so no shorter length repeats within the
  // part.
  for (std::size_t i = 0; i < part.size(); ++i) part[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  std::vector<std::uint8_t> space;
  for (int copy = 0; copy < 4; ++copy) space.insert(space.end(), part.begin(), part.end());
  EXPECT_EQ(WrapSize(space), 16384u);
  // A boot image at the start and erased bytes after it still wraps at the part's size.
  std::vector<std::uint8_t> image(16384, 0xFF);
  // This single byte sets the size: offset 8192 holds 0xFF where offset 0 holds 0xB2, so half the
  // part is not a repeat.
  image[0] = 0xB2;
  space.clear();
  for (int copy = 0; copy < 4; ++copy) space.insert(space.end(), image.begin(), image.end());
  EXPECT_EQ(WrapSize(space), 16384u);
  // A byte that differs in the last copy: no wrap below the whole space.
  space.back() ^= 1;
  // The last byte is now 0xFE, while its counterparts at 16383, 32767 and 49151 are still 0xFF, so
  // neither 16384 nor 32768 fits.
  EXPECT_EQ(WrapSize(space), 65536u);
}

// The name tells when the backup was made, in local time, and whose EEPROM it was; the dialog
// lower-cases every name it is given, so nothing in it may be upper case.
TEST(EepromBackup, NameIsLowerCaseWithTimeAndIdentity) {
  const char* zone = std::getenv("TZ");
  const std::string previous = zone ? zone : "";
  setenv("TZ", "UTC-2", 1);  // two hours ahead of UTC: the local time, not UTC's
  tzset();
  struct Case {
    std::vector<std::uint8_t> bytes;
    bool genericPath;
    const char* name;
  };
  const Case cases[] = {
      // Vendor 0xABCD, product 0x0EEF: letters, a leading zero, the low byte first in the header.
      {{0xB2, 0xCD, 0xAB, 0xEF, 0x0E, 0x01, 0x00}, false, "eeprom-20261221-150509-abcd-0eef.iic"},
      {{0xB0, 0xD0, 0x16, 0x01, 0x20}, true, "eeprom-20261221-150509-16d0-2001.iic"},
      {{0xB2, 0xD0, 0x16, 0x01}, false, "eeprom-20261221-150509-no-boot-image.iic"},  // cut short
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, false, "eeprom-20261221-150509-no-boot-image.iic"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, true, "eeprom-20261221-150509-no-boot-image-generic.iic"},
  };
  for (const Case& c : cases) {
    EepromContent content;
    content.bytes = c.bytes;
    content.genericPath = c.genericPath;
    const std::string name = BackupName(content, 1797858309);  // 2026-12-21 13:05:09 UTC
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(name, LowerCased(name));
  }
  if (zone) setenv("TZ", previous.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST(Progress, LineShowsTotalPercentageRateAndTimeLeft) {
  const ProgressReport half{"Writing EEPROM", 8192, 16384};
  // 4096 bytes since the first report, 2 s ago: 2 KiB/s, 4 s left.
  EXPECT_EQ(ProgressLine(half, 16384, 4096, 2'000'000'000),
            "Writing EEPROM: 8192 B of 16.0 KiB (50%), 2048 B/s, 0:04 left");
  const ProgressReport unknown{"Sending module", 640, 0};
  // With a total of 0 there is no percentage or time left, and with no time elapsed there is no
  // rate, so neither division is made.
  EXPECT_EQ(ProgressLine(unknown, 0, 640, 0), "Sending module: 640 B");
  // The waits count reads and milliseconds, not bytes.
  EXPECT_EQ(ProgressLine({kPhaseMonitorWait, 12, 50}, 50, 0, 1'000'000'000),
            "Waiting for the boot monitor: read 12 of 50");
  // 61'000 ms shows as 1:01, and 125'550 ms, which is 2:05.55, shows as 2:06 rather than being cut
  // to 2:05.
  EXPECT_EQ(ProgressLine({kPhaseFlashWait, 61'000, 125'550}, 125'550, 0, 1'000'000'000),
            "Programming flash: waited 1:01 (at most 2:06)");
}

// Out and err into one stream, as on a terminal; the sink as the program sets it.
class Diagnostics : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink holds this fixture's address, so TearDown must clear it before the fixture is
    // destroyed.
    platform::SetDiagnosticSink([this](const std::string& message) { frontEnd.Diagnostic(message); });
  }
  void TearDown() override { platform::SetDiagnosticSink(nullptr); }
  // As the unit's thread says it.
  static void SayFromAnotherThread(const std::string& message) {
    // Joining at once means the message is fully handled before the test goes on, which keeps the
    // expected order fixed.
    std::thread([message] { platform::Diagnose(message); }).join();
  }

  // Must be declared before frontEnd, which is constructed with references to it.
  std::ostringstream shown;
  CommandLineFrontEnd frontEnd{shown, shown};
};

constexpr const char* kSaveError =
    "virtual unit: cannot write unit/eeprom.bin.new; the unit's folder no longer follows the unit";

TEST_F(Diagnostics, CutAProgressLineRedrawnInPlaceAndItIsDrawnAgainBelow) {
  frontEnd.SetProgressStyle(true, false);
  frontEnd.Progress({kPhaseEepromWrite, 4096, 16384});
  // The carriage return goes back to the line's start and the escape sequence clears what a longer
  // earlier line left behind. No newline follows, so the line stays open.
  const std::string progress = "\rWriting EEPROM: 4096 B of 16.0 KiB (25%)\x1b[K";
  ASSERT_EQ(shown.str(), progress);
  SayFromAnotherThread(kSaveError);
  // The first newline closes the open progress line, the message takes a line of its own, and the
  // same progress is drawn again below.
  EXPECT_EQ(shown.str(), progress + "\n" + kSaveError + "\n" + progress);
  frontEnd.EndBeepLine();
  EXPECT_EQ(shown.str().back(), '\n') << "the redrawn line is still open and ended as before";
}

TEST_F(Diagnostics, EndTheDotsOfBeepsAndAreNotHiddenByQuiet) {
  frontEnd.Beep(0);
  frontEnd.Beep(0);
  SayFromAnotherThread("first");
  frontEnd.Beep(0);
  frontEnd.SetQuiet(true);
  SayFromAnotherThread("second");
  frontEnd.Progress({kPhaseEepromWrite, 4096, 16384});
  SayFromAnotherThread("third\nline two");
  // Each beep leaves a dot on an open line, which the next message ends first. The progress report
  // adds nothing under quiet, so "third" starts without an extra newline, and its second line
  // passes through unchanged.
  EXPECT_EQ(shown.str(), "..\nfirst\n.\nsecond\nthird\nline two\n");
}

TEST_F(Diagnostics, PipedProgressLinesAreWholeAndStayAsTheyAre) {
  frontEnd.SetProgressStyle(false, false);
  frontEnd.Progress({kPhaseEepromWrite, 0, 16384});
  SayFromAnotherThread(kSaveError);
  // The piped line already ended itself, so the message needs no newline before it and nothing is
  // drawn again after it.
  EXPECT_EQ(shown.str(), std::string("Writing EEPROM: 0 B of 16.0 KiB (0%)\n") + kSaveError + "\n");
}

TEST_F(Diagnostics, DuringAQuestionGoOnAndTheQuestionIsAskedAgainBelow) {
  // Lives outside the asker because the destructor of a future from std::async waits for its task.
  // Inside the lambda it would block there and defeat the time limit below.
  std::future<void> said;
  frontEnd.SetAsker([&](const std::string&) {
    said = std::async(std::launch::async, [] { platform::Diagnose(kSaveError); });
    // Bounded, so that a front end that held its lock through the question fails, not hangs.
    EXPECT_EQ(said.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the diagnostic waited for the user";
    return true;
  });
  EXPECT_EQ(frontEnd.MessageBox("Another?", "Voxalon", MB_YESNO), IDYES);
  // The task must have finished before shown is read, even when the wait inside the asker ran out.
  said.wait();
  // The message first ends the open prompt line; afterwards just the "[y/N]" prompt is repeated,
  // not the question's text.
  EXPECT_EQ(shown.str(), std::string("[Voxalon] Another?\n  [y/N] \n") + kSaveError + "\n  [y/N] ");
}

}  // namespace

namespace {

// One EEPROM request takes seconds and nothing reports inside it: the line on a terminal must
// still move while it is under way, and only then.
TEST(Progress, LineMovesWhileOneLongRequestIsUnderWay) {
  std::ostringstream shown;
  CommandLineFrontEnd frontEnd(shown, shown);
  frontEnd.SetProgressStyle(true, false);
  const std::uint64_t start = platform::NowNs();
  frontEnd.Progress({kPhaseEepromWrite, 0, 2431, 2431});
  const std::string first = shown.str();
  frontEnd.Tick(start + 500'000'000);
  EXPECT_EQ(shown.str(), first) << "redrawn before a second had passed";
  frontEnd.Tick(start + 5'000'000'000);
  EXPECT_NE(shown.str().find("2431 B under way for 5.0 s"), std::string::npos) << shown.str();
  EXPECT_EQ(shown.str().find('\n'), std::string::npos) << "redrawn in place";
  frontEnd.Progress({kPhaseEepromWrite, 2431, 2431});
  const std::string done = shown.str();
  frontEnd.Tick(start + 60'000'000'000);
  EXPECT_EQ(shown.str(), done) << "no request is under way any more";
}

}  // namespace
