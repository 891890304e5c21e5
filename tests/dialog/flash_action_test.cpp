/*
 * Drives the update dialog's flash path with a scripted user and a scripted synthesizer, then
 * checks what reached the device, what the user saw or heard, and when. A test writes its image
 * files, queues typed names and button presses, runs the dialog, and afterwards reads the device
 * log and the front end's records. The keywords {reset}, {normal} and {bootstrap} are covered
 * beside module images, whose path runs from boot monitor entry through header and blocks to the
 * return to normal. Tests that loop over cases register a new recording unit and front end for
 * each pass, and install these before the dialog runs. Timings are compared to the millisecond, so
 * changing a pause or reordering two steps in the dialog breaks expectations here.
 */
#include <string>

#include "operations/module_download.h"
#include "operations/run_state.h"
#include "app/tests/dialog_harness.h"
#include "app/tests/scripted_synthesizer.h"

namespace {

using testdrivers::DeviceEvent;
using Kind = platform::ScriptRecord::Kind;
using Texts = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;

// Asked after a module has been downloaded: Yes leads back to the dialog for another file name, No
// starts the return to normal operation.
const char* const kAnother = "Would you like to download another language module?";
// Closing message after an ordinary module; a run that loaded bootmon.bin in bootstrap mode ends
// with kJumpers in its place.
const char* const kPowerCycle =
    "Please be sure to turn your Voxalon unit off and then back on for normal operation.";
const char* const kJumpers = "Make sure to position jumpers towards crystal for normal operation.";

// Fixture that puts a ScriptedSynthesizer behind the product device. Tests change its behaviour
// through flags such as answersProbe before Run(), and read back what it received afterwards.
// GoogleTest builds a new fixture object for each test, so neither the flags nor the received
// bytes carry over.
class FlashActionTest : public DialogTest {
 protected:
  void SetUp() override {
    DialogTest::SetUp();
    unit.product->SetAnswer(synthesizer.Answer());
  }
  // A file whose bytes never look like a request.
  void WriteQuietFile(const std::string& name, std::size_t size) {
    // Mode "wb" truncates, so writing the same name again replaces the old contents, and size 0
    // leaves an empty file that still exists.
    FILE* file = std::fopen(name.c_str(), "wb");
    // A failed ASSERT returns from this helper but does not by itself stop the test that called
    // it.
    ASSERT_NE(file, nullptr);
    // The bytes cycle through 0x55, 0x56, 0x57, so none equals the 0x01 or 0x02 that begins a
    // request. A two-byte file therefore shows up in the sequences below as d55, d56.
    for (std::size_t i = 0; i < size; ++i) std::fputc(0x55 + static_cast<int>(i % 3), file);
    std::fclose(file);
  }
  // Line commands with the time each was sent, as "command@ms".
  std::vector<std::string> TimedCommands() const {
    std::vector<std::string> sent;
    // For a bulk write, input[0] selects the pipe and data[0] is the command byte, so command 7
    // sent at 100 ms becomes "7@100". Data bytes and blocks go to another pipe and are left out.
    for (const auto& event : unit.log->Requests())
      if (event.code == kIoctlBulkWrite && event.input[0] == CommandPipe)
        sent.push_back(std::to_string(event.data[0]) + "@" + std::to_string(event.timeMs));
    return sent;
  }
  // Exactly one close is required, so a handle closed twice fails the check just as a leaked one
  // does.
  bool DeviceClosed() const { return unit.log->CloseCount() == 1; }
  std::size_t Beeps() const { return user.BeepCount(); }

  ScriptedSynthesizer synthesizer;
};

TEST_F(FlashActionTest, FirstPressLoadsTheControllerProgramThenStartsThePausedThread) {
  user.CheckFlash().Type("{reset}").PressDownLoad().PressCancel();
  EXPECT_EQ(Run(), 0);
  const auto requests = unit.log->Requests();
  // Stops the test before requests[3] is read from a log that is too short. The four expected
  // entries are the hold, two program records and the release, in that order.
  ASSERT_GE(requests.size(), 4u) << Explain();
  EXPECT_EQ(testdrivers::Hex(requests[0].data), "01");  // hold
  EXPECT_EQ(requests[1].code, kIoctlRamDownload);
  EXPECT_EQ(testdrivers::Hex(requests[3].data), "00");  // release, after the fixture's 2 records
  EXPECT_EQ(TimedCommands(), std::vector<std::string>{"7@100"})
      << "100 ms for the program to start; {reset} sends only the reset";
  EXPECT_EQ(user.MessageTexts(), Texts{"Voxalon USB has been reset."});
}

// Expected for a refused hold and for a refused release alike, since in both cases the controller
// program cannot be relied on to run.
const char* const kNotStarted =
    "***Error: The Voxalon USB controller program could not be started.\nNothing was sent to the "
    "synthesizer.";
// Refuses the write of value to the CPU control register (1 holds the 8051, 0 releases it).
testdrivers::Answer RefuseHold(std::uint8_t value) {
  // value is captured by copy because the returned function is called long after RefuseHold has
  // returned.
  return [value](const DeviceEvent& r, std::uint8_t* out, DWORD* returned) {
    // Bytes 6 and 7 hold the register address low byte first: 0x92, 0x7F is 0x7F92. The length
    // test comes first in the chain, so a shorter request is never indexed out of range.
    const bool hold = r.code == kIoctlVendorRequest && r.input.size() == 10 && r.input[4] == 0xA0 &&
                      r.input[6] == 0x92 && r.input[7] == 0x7F && r.outSize == 1;
    // out[0] is looked at only once the request has matched with outSize 1, so there is a byte to
    // read. RefuseHold(1) fails the hold and lets the release through; RefuseHold(0) does the
    // reverse.
    if (hold && out[0] == value) return FALSE;
    return testdrivers::AcceptAll(r, out, returned);
  };
}

TEST_F(FlashActionTest, SetUpFailuresEndTheRun) {
  // One way for set-up to fail. closes is 0 where the device was never opened and 1 where it was,
  // so the table also checks that a failure after opening gives the handle back.
  struct Case {
    const char* name;
    std::function<void(testdrivers::RecordingUnit&)> arrange;
    std::string message;
    std::size_t closes;
  };
  const std::vector<Case> cases = {
      {"no product driver", [](testdrivers::RecordingUnit& u) { u.product->FailOpens(true); },
       "***Error: Voxalon USB driver cannot be found.\nUpdate Eprom image before attempting flash "
       "download.",
       0},
      {"controller program refused",
       [](testdrivers::RecordingUnit& u) {
         // Replaces the unit's whole answer: the RAM download is refused while the hold before it
         // still succeeds, so the run fails at the first record.
         u.product->SetAnswer([](const DeviceEvent& r, std::uint8_t* out, DWORD* returned) {
           return r.code == kIoctlRamDownload ? FALSE : testdrivers::AcceptAll(r, out, returned);
         });
       },
       "***Error: Firmware preload record Dezur_Or cannot be downloaded.", 1},
      {"no thread", [](testdrivers::RecordingUnit&) { platform::testing::FailNextCreateThread(); },
       "***Error: Unable to initiate index thread.", 1},
      // The hold's and the release's own results: a program loaded into a running 8051, or
      // one never released, must not go on to a success.
      {"hold refused", [](testdrivers::RecordingUnit& u) { u.product->SetAnswer(RefuseHold(1)); },
       kNotStarted, 1},
      {"release refused", [](testdrivers::RecordingUnit& u) { u.product->SetAnswer(RefuseHold(0)); },
       kNotStarted, 1},
  };
  for (const auto& c : cases) {
    // A new unit for each case starts with an empty log; otherwise the closes of earlier cases
    // would add up in CloseCount().
    auto run = testdrivers::RegisterRecordingUnit();
    c.arrange(run);
    platform::ScriptedFrontEnd person;
    platform::SetFrontEnd(&person);
    // No cancel is scripted, because the failure has to end the run without further input from the
    // user. The valid keyword must not produce a second message.
    person.CheckFlash().Type("{normal}").PressDownLoad();
    EXPECT_EQ(RunUpdateDialog(nullptr), 0) << c.name;
    EXPECT_EQ(person.MessageTexts(), Texts{c.message}) << c.name;
    EXPECT_EQ(run.log->CloseCount(), c.closes) << c.name;
    EXPECT_TRUE(person.Problems().empty()) << c.name << ": " << person.Problems();
  }
}

TEST_F(FlashActionTest, NormalInCapitalsRunsItsTimedSequence) {
  user.CheckFlash().Type("{NORMAL}").PressDownLoad().PressCancel();
  Run();
  // The dialog starts at 100 ms. Boot speed and a 400 ms pause bring the "N" request to 500,
  // another 1000 brings the reset to 1500, and 2000 more brings normal speed to 3500.
  EXPECT_EQ(TimedCommands(), (std::vector<std::string>{"4@100", "7@1500", "5@3500"}));
  EXPECT_EQ(synthesizer.dataBytes, (Bytes{0x01, 0x02, 'N'}));
  EXPECT_EQ(user.MessageTexts(), Texts{"Voxalon USB reset to normal mode."});
  // The last text written to the field must be the empty one, set 400 ms after the final command:
  // 3500 + 400 = 3900. Times are recorded in nanoseconds, hence the division.
  const auto cleared = user.RecordsOf(Kind::TextSet);
  ASSERT_FALSE(cleared.empty());
  EXPECT_EQ(cleared.back().text, "");
  EXPECT_EQ(cleared.back().timeNs / 1000000, 3900u);
}

// A keyword counts only when it is the whole text. The trailing blank is kept as part of the name,
// which is why the expected message has two spaces before "could".
TEST_F(FlashActionTest, KeywordWithAnythingAfterItIsAFileName) {
  user.CheckFlash().Type("{normal} ").PressDownLoad().PressCancel();
  Run();
  EXPECT_EQ(user.MessageTexts(), Texts{"The file {normal}  could not be found."});
  EXPECT_TRUE(TimedCommands().empty());
}

// Size of bootinit.b and the beeps expected while it is being sent, which is size / 500 rounded
// down: 499 gives 0, 501 gives 1, 1001 gives 2.
struct BootFileCase {
  std::size_t size;
  std::size_t progressBeeps;
};

class BootstrapTest : public FlashActionTest, public ::testing::WithParamInterface<BootFileCase> {};

TEST_P(BootstrapTest, BootFilesGoOutByteByByteWithABeepEvery500Reads) {
  WriteQuietFile("bootinit.b", GetParam().size);
  // Empty but present: a missing bootmon.b would end the run with an error, while an empty one
  // adds no bytes, so the byte count below depends on bootinit.b alone.
  WriteQuietFile("bootmon.b", 0);
  user.CheckFlash().Type("{bootstrap}").PressDownLoad().PressCancel();
  Run();
  EXPECT_EQ(user.MessageTexts(), Texts{"Boot monitor and initialization files downloaded successfully."})
      << Explain();
  EXPECT_EQ(synthesizer.dataBytes.size(), 1 + GetParam().size) << "the probe, then every byte";
  EXPECT_EQ(Beeps(), GetParam().progressBeeps + 1) << "and one beep after bootinit.b";
  // Set by a successful bootstrap; it is what later allows bootmon.bin to be downloaded.
  EXPECT_TRUE(bootstrapMode);
}

// The sizes sit on both sides of the 500-byte step, and the empty file shows that no progress beep
// comes before a byte has been read.
INSTANTIATE_TEST_SUITE_P(Sizes, BootstrapTest,
                         ::testing::Values(BootFileCase{0, 0}, BootFileCase{499, 0},
                                           BootFileCase{500, 1}, BootFileCase{501, 1},
                                           BootFileCase{1001, 2}));

// An unanswered probe is a refusal the user can recover from by moving the jumpers and trying
// again. The dialog stays open, the second attempt uses the handle already open (one open in all),
// and each attempt waits its full time: 2 x 49 = 98 beeps.
TEST_F(FlashActionTest, UnansweredProbeKeepsTheConnectionAndCanBeRepeated) {
  synthesizer.answersProbe = false;
  user.CheckFlash().Type("{bootstrap}").PressDownLoad().Type("{bootstrap}").PressDownLoad()
      .PressCancel();
  Run();
  const std::string refusal =
      "***Error: Unable to enter boot strap mode. \nMake sure jumpers are positioned correctly on "
      "circuit board.";
  EXPECT_EQ(user.MessageTexts(), (Texts{refusal, refusal}));
  EXPECT_EQ(unit.log->OpenCount(), 1u);
  EXPECT_EQ(Beeps(), 98u) << "49 a wait";
  EXPECT_FALSE(bootstrapMode);
}

TEST_F(FlashActionTest, MissingBootFilesEndTheRun) {
  for (bool initPresent : {false, true}) {
    auto run = testdrivers::RegisterRecordingUnit();
    ScriptedSynthesizer fresh;
    run.product->SetAnswer(fresh.Answer());
    // Clears away a copy left by an earlier test, so the first pass really runs without
    // bootinit.b.
    std::filesystem::remove("bootinit.b");
    if (initPresent) WriteQuietFile("bootinit.b", 10);
    platform::ScriptedFrontEnd person;
    platform::SetFrontEnd(&person);
    person.CheckFlash().Type("{bootstrap}").PressDownLoad();
    EXPECT_EQ(RunUpdateDialog(nullptr), 0);
    EXPECT_EQ(person.MessageTexts(),
              Texts{initPresent ? "***Error: Unable to open bootmon.b file."
                                : "***Error: Unable to open bootinit.b file."});
    EXPECT_EQ(run.log->CloseCount(), 1u);
    // The files are opened one after the other, not checked beforehand: without bootinit.b only
    // the probe has gone out, and with it the probe plus its 10 bytes, 11 in all, before bootmon.b
    // is found missing.
    EXPECT_EQ(fresh.dataBytes.size(), initPresent ? 11u : 1u);
    // A run that ends on an error must also release what it opened or created, not just the
    // device.
    EXPECT_EQ(platform::testing::OpenHandleCount(), 0u);
  }
}

// Matching ignores case and starts at the first character, so a folder prefix fails with -1.
// "vxuuseng.bin" fills all twelve characters, so a suffix such as ".old" is ignored. "bootmon.bin"
// has eleven, so its end is compared too and "bootmon.bin1" is rejected.
TEST(ClassifyModuleName, RecognisesTheTableByTheFirstTwelveCharacters) {
  const std::vector<std::pair<const char*, int>> cases = {
      {"bootmon.bin", 0},         {"vxuuseng.bin", 1},  {"vxuukeng.bin", 2},
      {"vxucspan.bin", 3},        {"vxulspan.bin", 4},  {"vxufrnch.bin", 5},
      {"vxugermn.bin", 6},        {"VXUUSENG.BIN", 1},  {"vxuuseng.bin.old", 1},
      {"bootmon.bin1", -1},       {"bootmon.bi", -1},   {"dir/vxuuseng.bin", -1},
      {"", -1},                   {"vxuuseng.bi", -1},
  };
  for (const auto& [name, index] : cases) EXPECT_EQ(ClassifyModuleName(name), index) << name;
}

// Three refusals in the order of the checks: vxuuseng.bin is a known name but was not written,
// notes.txt exists but is not in the table, and bootmon.bin passes both but needs bootstrap mode.
// After each one the dialog takes the next name.
TEST_F(FlashActionTest, ChecksBeforeTheExchangeSendNothing) {
  WriteQuietFile("bootmon.bin", 10);
  WriteQuietFile("notes.txt", 10);
  user.CheckFlash()
      .Type("vxuuseng.bin").PressDownLoad()
      .Type("notes.txt").PressDownLoad()
      .Type("bootmon.bin").PressDownLoad()
      .PressCancel();
  Run();
  EXPECT_EQ(user.MessageTexts(),
            (Texts{"The file vxuuseng.bin could not be found.",
                   "***Error: File is not a valid speech module image.\nMake sure image file is in "
                   "the same folder where this utility resides.",
                   "***Error: Bootmon.bin file may only be downloaded while in bootstrap mode."}));
  EXPECT_TRUE(synthesizer.dataBytes.empty());
  EXPECT_TRUE(TimedCommands().empty());
  EXPECT_FALSE(flashStarted);
}

TEST_F(FlashActionTest, ModuleDownloadFromEntryToTheReturnToNormal) {
  // 65 bytes is the smallest size that needs a second block. The name carries a suffix and is
  // typed in capitals, yet must still be announced as index 1.
  WriteQuietFile("vxuuseng.bin.new", 65);
  user.CheckFlash().Type("VXUUSENG.BIN.NEW").PressDownLoad().AnswerNo();
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(user.MessageTexts(), (Texts{"File downloaded successfully.", kAnother, kPowerCycle}))
      << Explain();
  // Entry at 100 ms: ClearReceive, 10 ms, request, beep, 2000, reset, 2000, boot speed, 500,
  // ClearReceive; then after the download the two resets of the return to normal.
  const auto commands = TimedCommands();
  ASSERT_EQ(commands.size(), 6u) << Explain();
  EXPECT_EQ(commands[0], "6@100");
  EXPECT_EQ(commands[1], "7@2110");
  EXPECT_EQ(commands[2], "4@4110");
  EXPECT_EQ(commands[3], "6@4610");
  EXPECT_EQ(synthesizer.announcedSize, 65u);
  EXPECT_EQ(synthesizer.announcedIndex, 1);
  EXPECT_EQ(synthesizer.blockSizes, (std::vector<std::size_t>{64, 1}));
  EXPECT_EQ(synthesizer.module.size(), 65u);
  // The final data bytes show that the request for normal mode follows the module and that no
  // further data comes after it.
  const Bytes tail(synthesizer.dataBytes.end() - 3, synthesizer.dataBytes.end());
  EXPECT_EQ(tail, (Bytes{0x01, 0x02, 'N'}));
  // Only the command is compared for these two, since their times depend on how long the download
  // and the wait for programming took.
  EXPECT_EQ(commands[4].substr(0, 2), "7@");
  EXPECT_EQ(commands[5].substr(0, 2), "7@");
  EXPECT_TRUE(flashStarted);
  EXPECT_TRUE(DeviceClosed());
  EXPECT_EQ(platform::testing::OpenHandleCount(), 0u);
}

TEST_F(FlashActionTest, BlockSizesFollowTheFileSize) {
  // A file is cut into blocks of 64 with the remainder last and unpadded, so 65 gives 64 and 1. An
  // empty file is still announced, with size 0, but sends no block.
  const std::vector<std::pair<std::size_t, std::vector<std::size_t>>> cases = {
      {0, {}}, {63, {63}}, {64, {64}}, {65, {64, 1}}, {128, {64, 64}}};
  for (const auto& [size, blocks] : cases) {
    auto run = testdrivers::RegisterRecordingUnit();
    ScriptedSynthesizer fresh;
    run.product->SetAnswer(fresh.Answer());
    WriteQuietFile("vxufrnch.bin", size);
    platform::ScriptedFrontEnd person;
    platform::SetFrontEnd(&person);
    person.CheckFlash().Type("vxufrnch.bin").PressDownLoad().AnswerNo();
    RunUpdateDialog(nullptr);
    EXPECT_EQ(fresh.announcedSize, size);
    EXPECT_EQ(fresh.announcedIndex, 5);
    EXPECT_EQ(fresh.blockSizes, blocks) << size << " bytes";
  }
}

// A run's timed sequences from a moment on, each entry "what@ms" counted from that moment:
// what the unit got (line commands "cN", data bytes "dXX", blocks "blockN" of N bytes; polls
// left out), and what the user got (beeps and message boxes).
std::vector<std::string> TimedRequests(const testdrivers::DeviceLog& log,
                                       std::uint64_t fromMs = 0) {
  std::vector<std::string> sent;
  char what[16];
  for (const auto& event : log.Requests()) {
    // Skipping earlier events also keeps the unsigned subtraction below from wrapping round.
    if (event.code != kIoctlBulkWrite || event.timeMs < fromMs) continue;
    if (event.input[0] == CommandPipe) {
      std::snprintf(what, sizeof what, "c%u", event.data[0]);
    } else if (event.input[0] == DataPipe && event.data.size() == 1) {
      // Single bytes are told from blocks by length alone, so a module whose last block is one
      // byte long would show here as "dXX" and not as "block1".
      std::snprintf(what, sizeof what, "d%02X", event.data[0]);
    } else if (event.input[0] == DataPipe) {
      std::snprintf(what, sizeof what, "block%zu", event.data.size());
    } else {
      continue;
    }
    // The parentheses make the right side a std::string first; a char array cannot be added to a
    // string literal.
    sent.push_back(what + ("@" + std::to_string(event.timeMs - fromMs)));
  }
  return sent;
}
// Of the user's records from..until (indices into Records()).
std::vector<std::string> TimedSignals(const platform::ScriptedFrontEnd& person,
                                      std::size_t from = 0, std::size_t until = SIZE_MAX,
                                      std::uint64_t fromMs = 0) {
  std::vector<std::string> shown;
  const auto& records = person.Records();
  for (std::size_t i = from; i < records.size() && i < until; ++i) {
    // Unlike TimedRequests there is no filter on time here. The difference is unsigned, so the
    // caller must choose from such that the beeps and boxes shown are not earlier than fromMs.
    const std::string at = "@" + std::to_string(records[i].timeNs / 1000000 - fromMs);
    if (records[i].kind == Kind::Beep) shown.push_back("beep" + at);
    if (records[i].kind == Kind::MessageBox) shown.push_back("box" + at);
  }
  return shown;
}
// The index in Records() of the first record of that kind from `after` on.
std::size_t RecordIndex(const platform::ScriptedFrontEnd& person, Kind kind,
                        std::size_t after = 0) {
  const auto& records = person.Records();
  for (std::size_t i = after; i < records.size(); ++i)
    if (records[i].kind == kind) return i;
  // Returning the size means "not found". It can be passed on, even plus one, as the start of
  // another search, which then finds nothing either, so callers need to test only the final index.
  return records.size();
}

using Sequence = std::vector<std::string>;

TEST_F(FlashActionTest, MaintenanceCommandsRunTheirPausesInOrder) {
  struct Case {
    const char* press;
    Sequence requests;
    Sequence signals;
  };
  const Case cases[] = {
      // Boot speed, 400, "N", 1000, reset, 2000, normal speed, 400, the message.
      {"{normal}",
       {"c4@100", "d01@500", "d02@500", "d4E@500", "c7@1500", "c5@3500"},
       {"box@3900"}},
      // Boot speed, 400, reset, 2000, probe, 100, the wait's first read finds ":", bootinit.b,
      // beep, 1000, bootmon.b, the check that the controller still serves (its poll's 1 ms,
      // seen at the dialog's next 1 ms look), the message.
      {"{bootstrap}", {"c4@100", "c7@500", "d61@2500", "d55@2600", "d56@2600", "d55@3600"},
       {"beep@2600", "box@3602"}},
  };
  // The sizes differ so that the two files can be told apart in the sequence: bootinit.b is d55,
  // d56 at 2600 and bootmon.b the lone d55 at 3600.
  WriteQuietFile("bootinit.b", 2);
  WriteQuietFile("bootmon.b", 1);
  for (const Case& c : cases) {
    auto run = testdrivers::RegisterRecordingUnit();
    ScriptedSynthesizer fresh;
    run.product->SetAnswer(fresh.Answer());
    platform::ScriptedFrontEnd person;
    platform::SetFrontEnd(&person);
    person.CheckFlash().Type(c.press).PressDownLoad().PressCancel();
    // Taken just before each run, because the expected times count from the start of that run and
    // not from the start of the test. The first command still falls at 100, after set-up.
    const std::uint64_t start = platform::NowNs() / 1000000;
    RunUpdateDialog(nullptr);
    EXPECT_EQ(TimedRequests(*run.log, start), c.requests)
        << c.press << "\n" << run.log->Describe();
    EXPECT_EQ(TimedSignals(person, 0, SIZE_MAX, start), c.signals)
        << c.press << "\n" << person.Format();
  }
}

TEST_F(FlashActionTest, ReturnToNormalAfterTheLastModuleRunsItsPausesInOrder) {
  WriteQuietFile("vxuuseng.bin", 10);
  user.CheckFlash().Type("vxuuseng.bin").PressDownLoad().AnswerNo();
  Run();
  // The first box reports the successful download and the second asks about another module, so the
  // search is repeated from one past the first hit.
  const std::size_t question =
      RecordIndex(user, Kind::MessageBox, RecordIndex(user, Kind::MessageBox) + 1);
  ASSERT_LT(question, user.Records().size()) << Explain();
  ASSERT_EQ(user.Records()[question].text, kAnother);
  // From the answer No: reset, 2000, beep, "N", 750, beep, reset, 2000, the closing message.
  const std::uint64_t answered = user.Records()[question].timeNs / 1000000;
  EXPECT_EQ(TimedRequests(*unit.log, answered),
            (std::vector<std::string>{"c7@0", "d01@2000", "d02@2000", "d4E@2000", "c7@2750"}))
      << Explain();
  // Starting after the question leaves out its own box, which would otherwise appear as "box@0".
  EXPECT_EQ(TimedSignals(user, question + 1, SIZE_MAX, answered),
            (std::vector<std::string>{"beep@2000", "beep@2750", "box@4750"}))
      << Explain();
}

TEST_F(FlashActionTest, BootMonitorEntryBeepsAfterTheFirstRequestAndAfterTheLast) {
  WriteQuietFile("vxuuseng.bin", 10);
  user.CheckFlash().Type("vxuuseng.bin").PressDownLoad().AnswerNo();
  Run();
  // Up to the download header: ClearReceive, 10 ms, request, beep, 2000, reset, 2000, boot
  // speed, 500, ClearReceive, 10, request, 400, beep; the wait's first read finds 0x02.
  const auto requests = TimedRequests(*unit.log);
  ASSERT_GE(requests.size(), 14u) << Explain();
  // The request 01 02 42 ("B") goes out twice, at 110 before the reset and at 4620 after the
  // change to boot speed. The pauses add up as 110 + 2000 + 2000 + 500 + 10 = 4620, and 400 more
  // puts the header at 5020. The rest of the header is not compared.
  EXPECT_EQ(std::vector<std::string>(requests.begin(), requests.begin() + 14),
            (std::vector<std::string>{"c6@100", "d01@110", "d02@110", "d42@110", "c7@2110",
                                      "c4@4110", "c6@4610", "d01@4620", "d02@4620", "d42@4620",
                                      "d01@5020", "d02@5020", "d44@5020", "d0A@5020"}))
      << Explain();
  // The field is cleared right after the header, before the stream.
  const std::size_t cleared =
      RecordIndex(user, Kind::TextSet, RecordIndex(user, Kind::DialogOpened));
  // The search for the cleared field begins at DialogOpened, so a text set before that cannot end
  // the range too early.
  EXPECT_EQ(TimedSignals(user, 0, cleared), (std::vector<std::string>{"beep@110", "beep@5020"}))
      << "the entry's two beeps, and none from the wait\n" << Explain();
}

TEST_F(FlashActionTest, FileOfWholeBlocksEndsWithoutAnEmptyTransfer) {
  for (std::size_t size : {0u, 64u, 128u}) {
    auto run = testdrivers::RegisterRecordingUnit();
    ScriptedSynthesizer fresh;
    run.product->SetAnswer(fresh.Answer());
    WriteQuietFile("vxuukeng.bin", size);
    platform::ScriptedFrontEnd person;
    platform::SetFrontEnd(&person);
    person.CheckFlash().Type("vxuukeng.bin").PressDownLoad().AnswerNo();
    RunUpdateDialog(nullptr);
    std::vector<DWORD> blocks;
    // Reads outSize directly, so an empty transfer would appear as a 0 in the list. Leaving out
    // size 1 drops the requests and header bytes, which go out singly; the sizes tested here have
    // no one-byte remainder.
    for (const auto& event : run.log->Requests())
      if (event.code == kIoctlBulkWrite && event.input[0] == DataPipe && event.outSize != 1)
        blocks.push_back(event.outSize);
    // Round brackets give size / 64 copies of the value 64: none for 0, one for 64, two for 128.
    EXPECT_EQ(blocks, std::vector<DWORD>(size / 64, 64))
        << size << " bytes: one 64-byte transfer per block and no empty one after the last";
    EXPECT_EQ(person.MessageTexts().front(), "File downloaded successfully.") << size << " bytes";
  }
}

// bootmon.bin serves as the detector: it is refused unless bootstrap mode is on, so the refusal
// after {reset}, or after a failed second {bootstrap}, shows that the mode set by the first one
// has ended.
TEST_F(FlashActionTest, BootstrapModeEndsWithResetAndWithASecondBootstrapNotAnswered) {
  WriteQuietFile("bootinit.b", 3);
  WriteQuietFile("bootmon.b", 3);
  WriteQuietFile("bootmon.bin", 3);
  const std::string refused =
      "***Error: Bootmon.bin file may only be downloaded while in bootstrap mode.";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"{reset}", "Voxalon USB has been reset."},
      {"{bootstrap}",
       "***Error: Unable to enter boot strap mode. \nMake sure jumpers are positioned correctly "
       "on circuit board."},
  };
  for (const auto& [press, message] : cases) {
    auto run = testdrivers::RegisterRecordingUnit();
    ScriptedSynthesizer fresh;
    // The loader answers the first probe only.
    int probes = 0;
    // fresh and probes are captured by reference and so must outlive the run; both are locals of
    // this loop pass, as is the unit.
    run.product->SetAnswer([&fresh, &probes, answer = fresh.Answer()](
                               const DeviceEvent& r, std::uint8_t* out, DWORD* returned) {
      // The flag is set before the synthesizer's own answer is called, so it already applies to
      // this probe: the first makes probes 1 and is answered, the second makes it 2 and is not.
      if (r.code == kIoctlBulkWrite && r.input[0] == DataPipe && r.outSize == 1 &&
          out[0] == BootstrapProbe)
        fresh.answersProbe = ++probes == 1;
      return answer(r, out, returned);
    });
    platform::ScriptedFrontEnd person;
    platform::SetFrontEnd(&person);
    person.CheckFlash().Type("{bootstrap}").PressDownLoad()
        .Type(press).PressDownLoad()
        .Type("bootmon.bin").PressDownLoad()
        .PressCancel();
    RunUpdateDialog(nullptr);
    EXPECT_EQ(person.MessageTexts(),
              (Texts{"Boot monitor and initialization files downloaded successfully.", message,
                     refused}))
        << "after " << press << ":\n" << person.Format();
    EXPECT_EQ(fresh.announcedIndex, -1) << "after " << press << ": no download began";
  }
}


// The boot monitor is already known to listen after the first module, so the second needs only the
// request that follows the speed change. The reset is repeated for every module.
TEST_F(FlashActionTest, SecondModuleAfterYesSkipsTheFirstRequestButResetsAgain) {
  WriteQuietFile("vxuuseng.bin", 10);
  WriteQuietFile("vxugermn.bin", 10);
  user.CheckFlash()
      .Type("vxuuseng.bin").PressDownLoad().AnswerYes()
      .Type("vxugermn.bin").PressDownLoad().AnswerNo();
  Run();
  EXPECT_EQ(user.MessageTexts(),
            (Texts{"File downloaded successfully.", kAnother, "File downloaded successfully.",
                   kAnother, kPowerCycle}));
  std::size_t requests = 0;
  // Slides a three-byte window over the data and counts 1, 2, 'B'. Starting at 2 keeps i - 2 in
  // range, and fewer than three bytes simply count as none.
  for (std::size_t i = 2; i < synthesizer.dataBytes.size(); ++i)
    requests += synthesizer.dataBytes[i - 2] == 1 && synthesizer.dataBytes[i - 1] == 2 &&
                synthesizer.dataBytes[i] == 'B';
  EXPECT_EQ(requests, 3u) << "two for the first module, one for the second";
  std::vector<std::uint8_t> commands;
  for (const auto& c : synthesizer.lineCommands) commands.push_back(c);
  // Reads as 6, 7, 4, 6 for the first entry, 7, 4, 6 for the second without its leading
  // ClearReceive, and 7, 7 for the return to normal after No.
  EXPECT_EQ(commands, (Bytes{6, 7, 4, 6, 7, 4, 6, 7, 7}));
}

TEST_F(FlashActionTest, BootMonitorImageAfterBootstrapTakesTheShortEntry) {
  WriteQuietFile("bootinit.b", 3);
  WriteQuietFile("bootmon.b", 3);
  WriteQuietFile("bootmon.bin", 3);
  user.CheckFlash().Type("{bootstrap}").PressDownLoad()
      .Type("bootmon.bin").PressDownLoad().AnswerNo();
  Run();
  EXPECT_EQ(user.MessageTexts(),
            (Texts{"Boot monitor and initialization files downloaded successfully.",
                   "File downloaded successfully.", kAnother, kJumpers}))
      << Explain();
  EXPECT_EQ(synthesizer.announcedIndex, 0);
  // 4 and 7 belong to {bootstrap} and the final 7, 7 to the return to normal, which leaves a
  // single 6, the ClearReceive, for the entry itself.
  EXPECT_EQ(synthesizer.lineCommands, (Bytes{4, 7, 6, 7, 7})) << "no reset, no speed change";
}

// Without an answer from the boot monitor no module may be started, so flashStarted stays false.
// The error ends the run, unlike an unanswered bootstrap probe, which leaves the dialog open.
TEST_F(FlashActionTest, SilentBootMonitorEndsTheRunAfterItsWait) {
  synthesizer.answersMonitor = false;
  WriteQuietFile("vxuuseng.bin", 10);
  user.CheckFlash().Type("vxuuseng.bin").PressDownLoad();
  Run();
  EXPECT_EQ(user.MessageTexts(), Texts{"***Error: Unable to verify boot monitor mode."});
  EXPECT_FALSE(flashStarted);
  EXPECT_TRUE(DeviceClosed());
  const auto boxes = user.RecordsOf(Kind::MessageBox);
  ASSERT_EQ(boxes.size(), 1u);
  // The entry ends at 5020 and the wait adds 49 x 200 = 9800, so the box appears at 14820 ms.
  EXPECT_EQ(boxes[0].timeNs / 1000000, 100u + 10 + 2000 + 2000 + 500 + 10 + 400 + 49 * 200)
      << "set-up, the entry, then 49 gaps of 200 ms";
}

// The counterpart of the silent monitor: here the module has gone out and just the final answer is
// lacking, so flashStarted is true when the run gives up.
TEST_F(FlashActionTest, FlashThatNeverFinishesTimesOut) {
  synthesizer.finishesFlash = false;
  WriteQuietFile("vxuuseng.bin", 10);
  user.CheckFlash().Type("vxuuseng.bin").PressDownLoad();
  Run();
  EXPECT_EQ(user.MessageTexts(),
            Texts{"***Error: System timed out waiting for flash programming to complete."});
  EXPECT_TRUE(flashStarted);
  EXPECT_TRUE(DeviceClosed());
}

// Bytes that reach the ring while the module is still on its way (a late second MonitorReady,
// a stray "f" beside it) cannot be the boot monitor's answer to the whole module: only what
// comes after the last block may end the flash wait.
TEST_F(FlashActionTest, StrayFlashDoneDuringTheStreamIsNotTakenForTheEndOfProgramming) {
  // With the real answer switched off, the stray FlashDone sent below is the only one there is. A
  // success message would mean it had been accepted; the timeout shows that it was not.
  synthesizer.finishesFlash = false;
  auto answer = synthesizer.Answer();
  int blocks = 0;
  unit.product->SetAnswer([&](const DeviceEvent& r, std::uint8_t* out, DWORD* returned) {
    const bool block = r.code == kIoctlBulkWrite && r.input[0] == DataPipe && r.outSize > 1;
    // The short circuit means that only blocks are counted. The stray bytes go in at the second of
    // 20 blocks, with 18 still to come, well before the module is complete.
    if (block && ++blocks == 2) {
      synthesizer.SendUnasked(MonitorReady);
      synthesizer.SendUnasked(FlashDone);
    }
    // Stretches the stream to about 20 x 11 = 220 ms, so the stray bytes have time to arrive while
    // blocks are still being sent.
    if (block) Sleep(11);  // 64 bytes on the line at boot speed
    return answer(r, out, returned);
  });
  WriteQuietFile("vxuuseng.bin", 64 * 20);
  user.CheckFlash().Type("vxuuseng.bin").PressDownLoad();
  Run();
  EXPECT_EQ(user.MessageTexts(),
            Texts{"***Error: System timed out waiting for flash programming to complete."})
      << Explain();
}

// A refused block must be reported as such and end the run, with no success message and no
// question about another module.
TEST_F(FlashActionTest, UnitThatStopsTakingBlocksEndsTheRunInsteadOfHanging) {
  synthesizer.takesBlocks = false;
  WriteQuietFile("vxuuseng.bin", 200);
  user.CheckFlash().Type("vxuuseng.bin").PressDownLoad();
  Run();
  EXPECT_EQ(user.MessageTexts(),
            Texts{"***Error: The Voxalon USB stopped taking data.\nThe module was not downloaded."});
  EXPECT_TRUE(DeviceClosed());
}

TEST_F(FlashActionTest, HundredFullBlocksBeepOnlyAfterTheHundredAndFirst) {
  // Each call runs a whole download on a new unit and front end, so the counts it returns do not
  // add up from one size to the next.
  auto beepsFor = [this](std::size_t size) {
    auto run = testdrivers::RegisterRecordingUnit();
    ScriptedSynthesizer fresh;
    run.product->SetAnswer(fresh.Answer());
    WriteQuietFile("vxucspan.bin", size);
    platform::ScriptedFrontEnd person;
    platform::SetFrontEnd(&person);
    person.CheckFlash().Type("vxucspan.bin").PressDownLoad().AnswerNo();
    RunUpdateDialog(nullptr);
    return person.BeepCount();
  };
  // One block gives the beeps of entry and exit alone, so comparing against it isolates the
  // progress beep. 6400 bytes are exactly 100 blocks and add none; 6464 are 101 and add one.
  const std::size_t small = beepsFor(64);
  EXPECT_EQ(beepsFor(6400), small);
  EXPECT_EQ(beepsFor(6464), small + 1);
}

}  // namespace
