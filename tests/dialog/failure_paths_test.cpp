// The paths a firmware tool exists to get right: transfers the unit stops taking, files that
// are not regular or cannot be read, images too large for the unit, an EEPROM write cut off,
// and a user who interrupts the job.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "operations/eeprom_update.h"
#include "operations/module_download.h"
#include "operations/run_state.h"
#include "app/tests/dialog_harness.h"
#include "app/tests/scripted_synthesizer.h"

namespace {

using testdrivers::DeviceEvent;
using Kind = platform::ScriptRecord::Kind;
using Texts = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;

const char* const kEepromSuccess = kEepromUpdated;
const char* const kPartialImage =
    "***Error: The eprom may now hold a partial image. Its first byte is kept erased until the "
    "whole image is in place, so the unit will start with the chip's own identity, as the generic "
    "EZ-USB device.\nRun \"Update Eprom\" again: it reaches the unit through that identity.";
const char* const kWholeButMarker =
    "***Error: The whole image is in the eprom, but its first byte may still be erased: the unit "
    "will start either with the new image or with the chip's own identity, as the generic EZ-USB "
    "device.\nRun \"Update Eprom\" again: it reaches the unit either way.";
const char* const kPartialNote =
    "the EEPROM may now hold a partial image, its first byte kept erased: the unit will start "
    "with the chip's own identity; run \"Update Eprom\" again, which reaches it through that "
    "identity (the generic EZ-USB device)";
const char* const kFirstByteNote =
    "the image is in the EEPROM but its first byte may still be erased: the unit will start "
    "with the new image or the chip's own identity; run \"Update Eprom\" again, which reaches "
    "it either way";
// The first line is the same for each refused transfer; the second says which job was lost, so
// comparing the whole text also proves that the right job reported it.
const char* const kCommandUntaken =
    "***Error: The Voxalon USB stopped taking data.\nThe command was not carried out.";
const char* const kModuleUntaken =
    "***Error: The Voxalon USB stopped taking data.\nThe module was not downloaded.";

// Unlike a filter for one direction, this accepts writes and reads alike, so a test can count
// through a whole update. input[0] tells them apart afterwards: 0 for a write, 1 for a read.
bool IsEepromRequest(const DeviceEvent& event) {
  return event.kind == DeviceEvent::Request && event.code == kIoctlVendorRequest &&
         event.input.size() == 10 && event.input[4] == 0xA9;
}
// Boot file bytes and the probe use the data pipe too, one byte at a time. The size test leaves
// only the blocks of a module. The code is tested first, so input[0] is not read for other kinds
// of event.
bool IsBlock(const DeviceEvent& event) {
  return event.code == kIoctlBulkWrite && event.input[0] == DataPipe && event.outSize > 1;
}
bool IsCommand(const DeviceEvent& event) {
  return event.code == kIoctlBulkWrite && event.input[0] == CommandPipe;
}
// Polls have a pipe of their own, so the index thread's traffic is never taken for a block or a
// command.
bool IsPoll(const DeviceEvent& event) {
  return event.code == kIoctlBulkWrite && event.input[0] == PollPipe;
}

// Takes refusalMs of the driver's time, then refuses.
BOOL RefuseAfter(std::uint64_t refusalMs) {
  // The condition is never true, so the wait runs its full length; the factor turns milliseconds
  // into nanoseconds. With 0 the refusal comes at once.
  if (refusalMs) platform::WaitForDevice([] { return false; }, refusalMs * 1000000);
  return FALSE;
}

// Adds to the dialog fixture a synthesizer behind the product device and a way to step in at a
// chosen request. Tests that loop over cases leave the fixture's unit alone and register one for
// each pass, with a synthesizer of its own.
class FailurePathTest : public DialogTest {
 protected:
  void SetUp() override {
    DialogTest::SetUp();
    // The interrupt flag is a global. It is cleared before and after each test, since one left set
    // would end the next job.
    interruptRequested = false;
  }
  void TearDown() override {
    interruptRequested = false;
    DialogTest::TearDown();
  }
  // The synthesizer stand-in, with a hook that sees every request first: it may refuse it
  // (false) or do something at that moment.
  void AnswerWith(std::function<bool(const DeviceEvent&)> hook) {
    // The hook is copied into the answer, but what it captures by reference is not: such locals
    // must still exist while the dialog runs. A request the hook lets through gets the
    // synthesizer's normal answer, and an empty hook lets everything through.
    unit.product->SetAnswer([this, hook](const DeviceEvent& r, std::uint8_t* out, DWORD* returned) {
      if (hook && !hook(r)) return FALSE;
      return answer(r, out, returned);
    });
  }
  // The bytes cycle through 0x55, 0x56 and 0x57, so offset 4 holds 0x56. Tests rely on no other
  // value turning up, for instance when they wait for a 0x44 on the data pipe. A failed ASSERT
  // here leaves only this helper, not the test that called it.
  void WriteQuietFile(const std::string& name, std::size_t size) {
    FILE* file = std::fopen(name.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    for (std::size_t i = 0; i < size; ++i) std::fputc(0x55 + static_cast<int>(i % 3), file);
    std::fclose(file);
  }
  // Gives the time of the first close, or 0 if there was none. The subtraction in the interrupt
  // test is unsigned, so a missing close wraps to a huge number and fails the limit instead of
  // passing it.
  std::uint64_t CloseTimeMs() const {
    for (const auto& event : unit.log->Events())
      if (event.kind == DeviceEvent::Close) return event.timeMs;
    return 0;
  }
  bool DialogEnded() const { return !user.RecordsOf(Kind::DialogEnded).empty(); }
  std::uint64_t NowMs() const { return platform::NowNs() / 1000000; }

  // Must stay declared before answer, because members are initialized in this order and answer's
  // initializer calls into it.
  ScriptedSynthesizer synthesizer;
  testdrivers::Answer answer = synthesizer.Answer();
};

// --- Transfers the unit stops taking ---------------------------------------------------------

TEST_F(FailurePathTest, UnitThatStopsTakingBlocksEndsFiveSecondsLaterWhateverTheDriversTimeout) {
  // The two passes are a driver that refuses at once and one that spends five seconds on the
  // refusal. In the first the program has to fill the five seconds itself; in the second one
  // refusal uses them up, and no further wait may be added.
  for (std::uint64_t refusalMs : {0u, 5000u}) {
    std::uint64_t firstRefusalMs = 0;
    auto run = testdrivers::RegisterRecordingUnit();
    ScriptedSynthesizer fresh;
    auto freshAnswer = fresh.Answer();
    int blocks = 0;
    run.product->SetAnswer([&](const DeviceEvent& r, std::uint8_t* out, DWORD* returned) {
      // The counter moves only for blocks, so three are taken and the fourth and any later attempt
      // are refused.
      if (IsBlock(r) && ++blocks > 3) {
        // 0 stands for "no refusal yet", so only the first is kept. The time is that of the
        // request's arrival, before the driver's own delay, and the five seconds are measured from
        // there.
        if (!firstRefusalMs) firstRefusalMs = r.timeMs;
        return RefuseAfter(refusalMs);
      }
      return freshAnswer(r, out, returned);
    });
    // 640 bytes are ten blocks of 64, so the refusal falls in the middle of the module. The
    // synthesizer ends up with 3 * 64 = 192 bytes.
    WriteQuietFile("vxuuseng.bin", 640);
    platform::ScriptedFrontEnd person;
    platform::SetFrontEnd(&person);
    person.CheckFlash().Type("vxuuseng.bin").PressDownLoad();
    // The outcome is a global that keeps the result of the last press. Resetting it stops a Failed
    // from the previous pass from satisfying the check below.
    pressOutcome = PressOutcome::None;
    EXPECT_EQ(RunUpdateDialog(nullptr), 0);
    EXPECT_EQ(person.MessageTexts(), Texts{kModuleUntaken}) << "refusals of " << refusalMs << " ms";
    EXPECT_EQ(pressOutcome, PressOutcome::Failed);
    const auto shown = person.RecordsOf(Kind::MessageBox);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].timeNs / 1000000 - firstRefusalMs, 5000u) << "refusals of " << refusalMs << " ms";
    EXPECT_EQ(run.log->CloseCount(), 1u);
    EXPECT_EQ(fresh.module.size(), 3u * 64) << "nothing after the refused block";
  }
}

// Each maintenance command whose bytes cannot be sent ends the run with our error, never with
// its success message, 5 s after its first refused byte.
TEST_F(FailurePathTest, MaintenanceCommandThatCannotBeSentEndsTheRunInsteadOfSucceeding) {
  struct Case {
    const char* command;
    DWORD stalledPipe;
    const char* message;
  };
  // {normal} and {bootstrap} are tried with either pipe stalled, since they send on both. The pipe
  // that is not stalled keeps working, so the job gets as far as its first byte on the stalled
  // one.
  for (const Case& c : {Case{"{normal}", CommandPipe, kCommandUntaken},
                        Case{"{normal}", DataPipe, kCommandUntaken},
                        Case{"{reset}", CommandPipe, kCommandUntaken},
                        Case{"{leave}", CommandPipe, kCommandUntaken},
                        Case{"{bootstrap}", CommandPipe, kCommandUntaken},
                        Case{"{bootstrap}", DataPipe, kCommandUntaken}}) {
    auto run = testdrivers::RegisterRecordingUnit();
    ScriptedSynthesizer fresh;
    auto freshAnswer = fresh.Answer();
    std::uint64_t firstRefusalMs = 0;
    run.product->SetAnswer([&](const DeviceEvent& r, std::uint8_t* out, DWORD* returned) {
      if (r.code == kIoctlBulkWrite && r.input[0] == c.stalledPipe) {
        if (!firstRefusalMs) firstRefusalMs = r.timeMs;
        // One refusal takes the whole five seconds, so the message is due as soon as it returns.
        return RefuseAfter(5000);
      }
      return freshAnswer(r, out, returned);
    });
    platform::ScriptedFrontEnd person;
    platform::SetFrontEnd(&person);
    person.CheckFlash().Type(c.command).PressDownLoad();
    pressOutcome = PressOutcome::None;
    EXPECT_EQ(RunUpdateDialog(nullptr), 0);
    const std::string what = std::string(c.command) + (c.stalledPipe == DataPipe ? " data" : " command");
    EXPECT_EQ(person.MessageTexts(), Texts{c.message}) << what;
    EXPECT_EQ(pressOutcome, PressOutcome::Failed) << what;
    ASSERT_EQ(run.log->CloseCount(), 1u) << what;
    const auto shown = person.RecordsOf(Kind::MessageBox);
    // One box only: a success message after the error would raise the count and fail here.
    ASSERT_EQ(shown.size(), 1u) << what;
    EXPECT_EQ(shown[0].timeNs / 1000000 - firstRefusalMs, 5000u) << what;
    EXPECT_EQ(platform::testing::OpenHandleCount(), 0u) << what << ": no handle, no thread left";
  }
}

// The bytes of a command all go through, then the controller stops serving (a hung 8051: its
// endpoint buffers still take a packet, nothing is answered): the success message would be
// false, so the run ends with our error once the check's poll is refused, or at the check's
// bound when the poll never returns.
TEST_F(FailurePathTest, CommandAfterWhichTheControllerStopsAnsweringIsNoSuccess) {
  struct Case {
    const char* name;
    std::function<void(platform::ScriptedFrontEnd&)> press;
    int lastCommand;   // the controller stops after this many line commands ...
    int lastDataByte;  // ... or after this many data bytes (0: not counted)
    std::uint64_t readMs;  // how long the refused poll's read takes; 0: it never returns
    const char* message;
    std::uint64_t shownAfterMs;  // after the last byte that went through
  };
  const char* const kInDoubt =
      "***Error: The Voxalon USB stopped answering.\nThe command may not have been carried out.";
  auto flash = [](const char* text) {
    return [text](platform::ScriptedFrontEnd& u) { u.CheckFlash().Type(text).PressDownLoad(); };
  };
  // A check asked 100 ms before the pause ends; its poll's write, 1 ms, the read refused after
  // 5000 ms, and the dialog's next 1 ms look; a poll that never returns: the pause and 10.1 s.
  const Case cases[] = {
      {"{normal}", flash("{normal}"), 3, 0, 5000, kInDoubt, 400 - 100 + 1 + 5000 + 1},
      {"{reset}", flash("{reset}"), 1, 0, 5000, kInDoubt, 2000 - 100 + 1 + 5000 + 1},
      {"{reset}, poll never returns", flash("{reset}"), 1, 0, 0, kInDoubt, 2000 + 10100},
      {"{leave}", flash("{leave}"), 2, 0, 5000, kInDoubt, 1000 - 100 + 1 + 5000 + 1},
      {"{bootstrap}", flash("{bootstrap}"), 0, 4, 5000,
       "***Error: The Voxalon USB stopped answering.\nThe boot files may not have been "
       "downloaded.",
       1 + 5000 + 1},
      {"return to normal after a module",
       [](platform::ScriptedFrontEnd& u) { u.CheckFlash().Type("vxuuseng.bin").PressDownLoad().AnswerNo(); },
       6, 0, 5000,
       "***Error: The Voxalon USB stopped answering.\nThe synthesizer may not have been returned "
       "to normal operation: turn your Voxalon unit off and then back on.",
       // The thread polls on its own here: its poll 22 ms after the reset is refused first,
       // and the check's poll follows that one.
       22 + 1 + 5000 + 5 + 1 + 5000 + 1},
  };
  WriteQuietFile("bootinit.b", 2);
  WriteQuietFile("bootmon.b", 1);
  WriteQuietFile("vxuuseng.bin", 10);
  for (const Case& c : cases) {
    auto run = testdrivers::RegisterRecordingUnit();
    ScriptedSynthesizer fresh;
    auto freshAnswer = fresh.Answer();
    int commands = 0, dataBytes = 0;
    std::uint64_t lastByteMs = 0;
    bool hung = false;
    run.product->SetAnswer([&](const DeviceEvent& r, std::uint8_t* out, DWORD* returned) {
      if (hung && r.code == kIoctlBulkRead) {
        if (c.readMs) return RefuseAfter(c.readMs);
        Sleep(100000);
        return FALSE;
      }
      const BOOL ok = freshAnswer(r, out, returned);
      if (IsCommand(r) && ++commands == c.lastCommand) hung = true;
      if (r.code == kIoctlBulkWrite && r.input[0] == DataPipe && r.outSize == 1 &&
          ++dataBytes == c.lastDataByte)
        hung = true;
      if (hung && !lastByteMs) lastByteMs = r.timeMs;
      return ok;
    });
    platform::ScriptedFrontEnd person;
    platform::SetFrontEnd(&person);
    c.press(person);
    pressOutcome = PressOutcome::None;
    EXPECT_EQ(RunUpdateDialog(nullptr), 0);
    Sleep(200000);  // a poll that never returned has come back: the device is closed after it
    const auto texts = person.MessageTexts();
    ASSERT_FALSE(texts.empty()) << c.name;
    EXPECT_EQ(texts.back(), c.message) << c.name << "\n" << person.Format();
    EXPECT_EQ(pressOutcome, PressOutcome::Failed) << c.name;
    EXPECT_EQ(run.log->CloseCount(), 1u) << c.name;
    const auto shown = person.RecordsOf(Kind::MessageBox);
    EXPECT_EQ(shown.back().timeNs / 1000000 - lastByteMs, c.shownAfterMs) << c.name;
    EXPECT_FALSE(bootstrapMode) << c.name;
  }
}

TEST_F(FailurePathTest, BootFilesThatStopBeingTakenAreNotReportedAsDownloaded) {
  WriteQuietFile("bootinit.b", 100);
  WriteQuietFile("bootmon.b", 100);
  int bootBytes = 0;
  AnswerWith([&](const DeviceEvent& r) {
    // The probe is answered; the 50th byte of the first boot file is never taken.
    if (r.code == kIoctlBulkWrite && r.input[0] == DataPipe && !synthesizer.dataBytes.empty() &&
        ++bootBytes >= 50)
      return false;
    return true;
  });
  user.CheckFlash().Type("{bootstrap}").PressDownLoad();
  Run();
  EXPECT_EQ(user.MessageTexts(),
            Texts{"***Error: The Voxalon USB stopped taking data.\nThe boot files were not "
                  "downloaded."});
  // The flag may be set only once both boot files have been sent; here the transfer stops after 49
  // bytes of the first.
  EXPECT_FALSE(bootstrapMode);
  EXPECT_EQ(pressOutcome, PressOutcome::Failed);
  EXPECT_EQ(unit.log->CloseCount(), 1u);
}

// The fourth command's request travels at boot speed, where the boot monitor listens, whatever
// speed the line was at (a new run starts it at normal speed).
TEST_F(FailurePathTest, LeaveSetsBootSpeedBeforeItsRequest) {
  user.CheckFlash().Type("{leave}").PressDownLoad().PressCancel();
  Run();
  EXPECT_EQ(user.MessageTexts(), Texts{"Entering normal mode."});
  std::vector<std::string> commands;
  // Each command is recorded as its first data byte and its time, so "9@500" is byte 9 sent at 500
  // ms. One comparison then checks the order and the 400 ms between the two commands.
  for (const auto& event : unit.log->Requests())
    if (IsCommand(event)) commands.push_back(std::to_string(event.data[0]) + "@" + std::to_string(event.timeMs));
  EXPECT_EQ(commands, (std::vector<std::string>{"4@100", "9@500"}));
  EXPECT_EQ(user.RecordsOf(Kind::MessageBox)[0].timeNs / 1000000, 1500u);
}

// --- Files ------------------------------------------------------------------------------------

class FileShapeTest : public FailurePathTest {
 protected:
  // A directory, a FIFO and a link to /dev/zero, each under the name given.
  void MakeOddFile(const std::string& shape, const std::string& name) {
    // Each shape defeats a different check. A FIFO with no writer would block a plain open for
    // reading, and /dev/zero never reaches an end. /proc/self/mem counts as a regular file, so it
    // passes the type check and fails only when it is read. A shape not listed creates nothing.
    if (shape == "directory") std::filesystem::create_directory(name);
    if (shape == "fifo") {
      ASSERT_EQ(mkfifo(name.c_str(), 0600), 0);
    }
    if (shape == "zero") std::filesystem::create_symlink("/dev/zero", name);
    // A regular file whose read fails (EIO): the process's memory at address 0.
    if (shape == "unreadable") std::filesystem::create_symlink("/proc/self/mem", name);
  }
};

TEST_F(FileShapeTest, OnlyRegularFilesAreOpenedAndAReadErrorIsNeverAnEnd) {
  struct Case {
    const char* shape;
    const char* name;
    bool flash;
    Texts messages;
  };
  const Case cases[] = {
      {"directory", "dir.iic", false,
       {"The file dir.iic could not be found.", "***File Error: dir.iic is not a regular file."}},
      {"fifo", "fifo.iic", false,
       {"The file fifo.iic could not be found.", "***File Error: fifo.iic is not a regular file."}},
      {"zero", "zero.iic", false,
       {"The file zero.iic could not be found.", "***File Error: zero.iic is not a regular file."}},
      {"unreadable", "mem.iic", false,
       {"***Error: The file mem.iic was not downloaded successfully.",
        "***Error: The file mem.iic could not be read.\nNothing was written."}},
      {"directory", "vxuuseng.bin", true,
       {"The file vxuuseng.bin could not be found.",
        "***File Error: vxuuseng.bin is not a regular file."}},
      {"zero", "vxuuseng.bin", true,
       {"The file vxuuseng.bin could not be found.",
        "***File Error: vxuuseng.bin is not a regular file."}},
      {"unreadable", "vxuuseng.bin", true, {"***Error: The file vxuuseng.bin could not be read."}},
  };
  for (const Case& c : cases) {
    testdrivers::FreshCurrentFolder here;
    auto run = testdrivers::RegisterRecordingUnit();
    ScriptedSynthesizer fresh;
    run.product->SetAnswer(fresh.Answer());
    MakeOddFile(c.shape, c.name);
    platform::ScriptedFrontEnd person;
    platform::SetFrontEnd(&person);
    if (c.flash) person.CheckFlash();
    person.Type(c.name).PressDownLoad().PressCancel();
    pressOutcome = PressOutcome::None;
    EXPECT_EQ(RunUpdateDialog(nullptr), 0);
    const std::string what = std::string(c.shape) + " " + c.name;
    EXPECT_EQ(person.MessageTexts(), c.messages) << what;
    EXPECT_EQ(pressOutcome, PressOutcome::Refused) << what;
    EXPECT_TRUE(fresh.dataBytes.empty()) << what << ": nothing reaches the synthesizer";
    if (!c.flash) {
      EXPECT_TRUE(run.log->Events().empty()) << what << ": the unit is not opened";
    }
  }
}

// Unlike the refusals above, a bad boot file ends the run, so the script has no Cancel and the
// unit must be closed once.
TEST_F(FileShapeTest, BootFileThatIsNoRegularFileOrCannotBeReadEndsTheRun) {
  struct Case {
    const char* shape;
    Texts messages;
  };
  for (const Case& c : {Case{"fifo", {"***Error: Unable to open bootinit.b file.",
                                      "***File Error: bootinit.b is not a regular file."}},
                        Case{"unreadable", {"***Error: Unable to read bootinit.b file."}}}) {
    testdrivers::FreshCurrentFolder here;
    auto run = testdrivers::RegisterRecordingUnit();
    ScriptedSynthesizer fresh;
    run.product->SetAnswer(fresh.Answer());
    MakeOddFile(c.shape, "bootinit.b");
    // The second boot file is sound, which leaves bootinit.b as the only cause of the error.
    WriteQuietFile("bootmon.b", 10);
    platform::ScriptedFrontEnd person;
    platform::SetFrontEnd(&person);
    person.CheckFlash().Type("{bootstrap}").PressDownLoad();
    EXPECT_EQ(RunUpdateDialog(nullptr), 0);
    EXPECT_EQ(person.MessageTexts(), c.messages) << c.shape;
    EXPECT_FALSE(bootstrapMode) << c.shape;
    EXPECT_EQ(run.log->CloseCount(), 1u) << c.shape;
  }
}

// The file turns unreadable after the checks: the module stream and the EEPROM write report a
// failure, not a short file.
TEST_F(FileShapeTest, ReadErrorWhileSendingIsAFailure) {
  WriteQuietFile("vxuuseng.bin", 300);
  AnswerWith([](const DeviceEvent& r) {
    if (r.code == kIoctlBulkWrite && r.input[0] == DataPipe && r.data == Bytes{0x44}) {
      std::filesystem::remove("vxuuseng.bin");
      std::filesystem::create_symlink("/proc/self/mem", "vxuuseng.bin");
    }
    return true;
  });
  user.CheckFlash().Type("vxuuseng.bin").PressDownLoad();
  Run();
  EXPECT_EQ(user.MessageTexts(),
            Texts{"***Error: The file vxuuseng.bin could not be read.\nThe module was not downloaded."});
  EXPECT_EQ(pressOutcome, PressOutcome::Failed);
  EXPECT_TRUE(synthesizer.module.empty());

  testdrivers::FreshCurrentFolder here;
  auto run = testdrivers::RegisterRecordingUnit();
  auto memory = std::make_shared<testdrivers::EepromStandIn>();
  auto loader = testdrivers::EepromLoaderAnswer(memory);
  run.product->SetAnswer([&](const DeviceEvent& r, std::uint8_t* out, DWORD* returned) {
    // The loader's release: the file changes between the checks and the write.
    if (r.code == kIoctlVendorRequest && r.data == Bytes{0x00}) {
      std::filesystem::remove("boot.iic");
      std::filesystem::create_symlink("/proc/self/mem", "boot.iic");
    }
    return loader(r, out, returned);
  });
  WriteImage("boot.iic", 100);
  platform::ScriptedFrontEnd person;
  platform::SetFrontEnd(&person);
  person.Type("boot.iic").PressDownLoad();
  RunUpdateDialog(nullptr);
  EXPECT_EQ(person.MessageTexts(),
            (Texts{"***Error: The file boot.iic could not be read.",
                   "***Error: The file boot.iic was not downloaded successfully.",
                   "Nothing was written: the eprom holds what it held before."}));
}

TEST_F(FailurePathTest, ImageOrModuleTooLargeForTheUnitIsRefusedBeforeAnythingIsSent) {
  for (std::size_t size : {std::size_t{kEepromCapacity} + 1, std::size_t{65536} + 1}) {
    WriteImage("big.iic", size);
    user.Type("big.iic").PressDownLoad();
  }
  WriteImage("fits.iic", kEepromCapacity);
  user.Type("fits.iic").PressDownLoad();
  Run();
  const std::string tooLarge =
      "***Error: The file big.iic is larger than the eprom holds (16384 bytes).\nNothing was "
      "written.";
  const std::string notDownloaded = "***Error: The file big.iic was not downloaded successfully.";
  EXPECT_EQ(user.MessageTexts(),
            (Texts{notDownloaded, tooLarge, notDownloaded, tooLarge, kEepromSuccess}));
  EXPECT_EQ(unit.log->OpenCount(), 1u) << "only the image that fits opens the unit";

  testdrivers::FreshCurrentFolder here;
  auto run = testdrivers::RegisterRecordingUnit();
  ScriptedSynthesizer fresh;
  run.product->SetAnswer(fresh.Answer());
  WriteQuietFile("vxuuseng.bin", kModuleCapacity + 1);
  platform::ScriptedFrontEnd person;
  platform::SetFrontEnd(&person);
  person.CheckFlash().Type("vxuuseng.bin").PressDownLoad().PressCancel();
  pressOutcome = PressOutcome::None;
  RunUpdateDialog(nullptr);
  EXPECT_EQ(person.MessageTexts(),
            Texts{"***Error: The file vxuuseng.bin is larger than a flash module holds (2097152 "
                  "bytes)."});
  EXPECT_EQ(pressOutcome, PressOutcome::Refused);
  EXPECT_TRUE(fresh.dataBytes.empty());
}

// --- The EEPROM's first byte ------------------------------------------------------------------

TEST_F(FailurePathTest, BootMarkerIsWrittenLastOnItsOwnAfterTheRestReadsBackErased) {
  WriteImage("boot.iic", 7);
  std::vector<unsigned char> image(7);
  FILE* file = std::fopen("boot.iic", "rb");
  ASSERT_EQ(std::fread(image.data(), 1, image.size(), file), image.size());
  std::fclose(file);
  user.Type("boot.iic").PressDownLoad();
  Run();
  EXPECT_EQ(user.MessageTexts(), Texts{kEepromSuccess});
  std::vector<std::string> sequence;
  for (const auto& r : unit.log->Requests()) {
    if (!IsEepromRequest(r)) continue;
    sequence.push_back(std::string(r.input[0] ? "read " : "write ") + testdrivers::Hex(r.input) +
                       (r.input[0] ? " " + std::to_string(r.outSize) : " [" + testdrivers::Hex(r.data) + "]"));
  }
  std::vector<std::uint8_t> held(image.begin(), image.end());
  held[0] = 0xFF;
  EXPECT_EQ(sequence, (std::vector<std::string>{
                          "read 01 02 00 00 A9 00 00 00 00 00 64",  // the backup: a packet
                          "write 00 02 00 00 A9 00 00 00 00 00 [" + testdrivers::Hex(held) + "]",
                          "read 01 02 00 00 A9 00 00 00 00 00 7",
                          "write 00 02 00 00 A9 00 00 00 00 00 [B0]",
                          "read 01 02 00 00 A9 00 00 00 00 00 1",
                      }));
  EXPECT_EQ(eeprom->memory[0], 0xB0);
}

// A write cut off at any request leaves the first byte erased, so the chip will not boot a
// partial program; the failure is reported.
TEST_F(FailurePathTest, WriteCutOffAnywhereLeavesTheBootMarkerErased) {
  const std::size_t kBackupReads = 3;  // the backup of the image's range before them
  const std::size_t kRequests = 3 + 3 + 2;  // three chunks, their read-back, the marker and its
  for (std::size_t cut = 1; cut <= kRequests; ++cut) {
    auto run = testdrivers::RegisterRecordingUnit();
    auto memory = std::make_shared<testdrivers::EepromStandIn>();
    memory->memory[0] = 0xB0;  // an image of before
    auto loader = testdrivers::EepromLoaderAnswer(memory);
    std::size_t seen = 0;
    run.product->SetAnswer([&](const DeviceEvent& r, std::uint8_t* out, DWORD* returned) {
      if (IsEepromRequest(r) && ++seen == cut + kBackupReads) return FALSE;
      return loader(r, out, returned);
    });
    WriteImage("boot.iic", 2 * 4096 + 100);
    platform::ScriptedFrontEnd person;
    platform::SetFrontEnd(&person);
    person.Type("boot.iic").PressDownLoad();
    pressOutcome = PressOutcome::None;
    RunUpdateDialog(nullptr);
    // The last word says where the EEPROM stands: cut before the marker, a partial image the
    // chip does not boot from; cut at the marker, the whole image, with or without its marker.
    const bool atMarker = cut > 6;
    EXPECT_EQ(person.MessageTexts(),
              (Texts{"Eprom DevicIoCtrl call failed.",
                     "***Error: The file boot.iic was not downloaded successfully.",
                     atMarker ? kWholeButMarker : kPartialImage}))
        << "cut at request " << cut;
    EXPECT_EQ(std::string(halfDoneNote), atMarker ? kFirstByteNote : kPartialNote)
        << "cut at request " << cut << ": an interrupt after the failure says so too";
    EXPECT_EQ(pressOutcome, PressOutcome::Failed);
    // Cut before the first chunk landed, the old image is untouched and whole; after it, the
    // marker is erased until the very last write, whose read-back alone can still fail.
    const std::uint8_t expected = cut == 1 ? 0xB0 : cut == kRequests ? 0xB2 : 0xFF;
    EXPECT_EQ(memory->memory[0], expected) << "cut at request " << cut;
  }
}

// --- Interruption -----------------------------------------------------------------------------

// True at the request that shows the job is in the phase under test.
using Trigger = std::function<bool(const DeviceEvent&, ScriptedSynthesizer&)>;

// One phase of a job to interrupt: what is typed, when the interrupt comes, and the note that must
// be left behind. flash chooses the dialog side and also who answers the unit's requests, the
// synthesizer or the EEPROM loader.
struct InterruptCase {
  const char* name;
  const char* text;  // typed into the field
  bool flash;
  // Makes the trigger afresh for each run of the test: the cases outlive every run (repeats,
  // shuffles), so a trigger that counts must not carry its count from one run to the next.
  std::function<Trigger()> makeTrigger;
  std::string note;
};

class InterruptTest : public FailurePathTest, public ::testing::WithParamInterface<InterruptCase> {};

TEST_P(InterruptTest, InterruptEndsTheJobPromptlyAndSaysWhatWasLeftHalfDone) {
  const InterruptCase c = GetParam();
  WriteImage("boot.iic", 3 * 4096);
  WriteQuietFile("vxuuseng.bin", 64 * 40);
  WriteQuietFile("bootinit.b", 300);
  WriteQuietFile("bootmon.b", 300);
  std::uint64_t interruptMs = 0;
  auto loader = testdrivers::EepromLoaderAnswer(eeprom);
  const Trigger trigger = c.makeTrigger();
  unit.product->SetAnswer([&](const DeviceEvent& r, std::uint8_t* out, DWORD* returned) {
    if (!interruptMs && trigger(r, synthesizer)) {
      interruptRequested = true;
      interruptMs = r.timeMs;
    }
    return c.flash ? answer(r, out, returned) : loader(r, out, returned);
  });
  if (c.flash) user.CheckFlash();
  user.Type(c.text).PressDownLoad();
  EXPECT_EQ(Run(), 0);
  ASSERT_NE(interruptMs, 0u) << "the trigger never fired\n" << Explain();
  EXPECT_EQ(pressOutcome, PressOutcome::Interrupted);
  EXPECT_EQ(std::string(halfDoneNote), c.note);
  EXPECT_TRUE(user.MessageTexts().empty()) << "neither a success nor an error message";
  EXPECT_TRUE(DialogEnded());
  EXPECT_EQ(unit.log->CloseCount(), 1u);
  EXPECT_LE(CloseTimeMs() - interruptMs, 50u) << "ends within one pause slice";
  EXPECT_EQ(platform::testing::OpenHandleCount(), 0u) << "no handle and no thread left";
}

// Counts matching requests from zero in each run; true at the n-th.
std::function<Trigger()> AtNth(bool (*wanted)(const DeviceEvent&), int n) {
  // The outer function makes a new counter each time it is called. The counter is shared by
  // pointer because a std::function copies what it holds, and a plain int would then be counted
  // separately in each copy. With n = 2 the trigger is true at the second match and at no other.
  return [=] {
    auto count = std::make_shared<int>(0);
    return Trigger([=](const DeviceEvent& r, ScriptedSynthesizer&) { return wanted(r) && ++*count == n; });
  };
}
// A trigger that keeps nothing between requests.
std::function<Trigger()> When(Trigger trigger) {
  // Hands out the same trigger each time, so it suits only triggers that keep no count of their
  // own.
  return [=] { return trigger; };
}

const std::string kModuleNote = "module 1 (vxuuseng.bin) was not completely written: download it again";

INSTANTIATE_TEST_SUITE_P(
    Phases, InterruptTest,
    ::testing::Values(
        InterruptCase{"EepromWrite", "boot.iic", false,
                      When([](const DeviceEvent& r, ScriptedSynthesizer&) {
                        return IsEepromRequest(r) && r.input[0] == 0 && r.input[7] == 0x10;
                      }),
                      kPartialNote},
        InterruptCase{"MonitorEntryPause", "vxuuseng.bin", true, AtNth(IsCommand, 2),
                      "the synthesizer may be left in its boot monitor: turn your Voxalon unit "
                      "off and then back on"},
        InterruptCase{"ModuleStream", "vxuuseng.bin", true, AtNth(IsBlock, 10), kModuleNote},
        // The unit refuses the tenth block (its endpoint NAKs); the interrupt comes while the
        // block is being tried again: the module is half-written all the same.
        InterruptCase{"ModuleBlockRefused", "vxuuseng.bin", true,
                      [] {
                        auto blocks = std::make_shared<int>(0);
                        return Trigger([=](const DeviceEvent& r, ScriptedSynthesizer& s) {
                          if (!IsBlock(r)) return false;
                          if (++*blocks == 10) s.takesBlocks = false;
                          return *blocks == 13;
                        });
                      },
                      kModuleNote},
        InterruptCase{"FlashWait", "vxuuseng.bin", true,
                      When([](const DeviceEvent& r, ScriptedSynthesizer& s) {
                        s.finishesFlash = false;
                        return IsPoll(r) && s.module.size() == 64 * 40 && r.timeMs > 10000;
                      }),
                      kModuleNote},
        InterruptCase{"NormalCommand", "{normal}", true, AtNth(IsCommand, 2),
                      "the synthesizer may not be back in normal operation: type {normal} again"},
        InterruptCase{"BootFiles", "{bootstrap}", true,
                      When([](const DeviceEvent&, ScriptedSynthesizer& s) { return s.dataBytes.size() == 100; }),
                      "the boot files were not completely sent: type {bootstrap} again"}),
    [](const ::testing::TestParamInfo<InterruptCase>& test) { return std::string(test.param.name); });

// A Ctrl-C during a request that hangs gives the request up: the job ends as interrupted, with
// the note on the EEPROM, not as a failed request whose end says nothing was left half-done.
TEST_F(FailurePathTest, RequestGivenUpAtAnInterruptEndsTheJobAsInterrupted) {
  WriteImage("boot.iic", 5000);
  auto loader = testdrivers::EepromLoaderAnswer(eeprom);
  int writes = 0;
  unit.product->SetAnswer([&](const DeviceEvent& r, std::uint8_t* out, DWORD* returned) {
    if (IsEepromRequest(r) && r.input[0] == 0 && ++writes == 2) {
      interruptRequested = true;
      return FALSE;
    }
    return loader(r, out, returned);
  });
  user.Type("boot.iic").PressDownLoad();
  Run();
  EXPECT_EQ(pressOutcome, PressOutcome::Interrupted);
  EXPECT_TRUE(user.MessageTexts().empty()) << Explain();
  EXPECT_EQ(std::string(halfDoneNote), kPartialNote);
  EXPECT_EQ(eeprom->memory[0], 0xFF);
}

TEST_F(FailurePathTest, RunAfterAnInterruptedOneWorks) {
  WriteImage("boot.iic", 5000);
  auto loader = testdrivers::EepromLoaderAnswer(eeprom);
  unit.product->SetAnswer([&](const DeviceEvent& r, std::uint8_t* out, DWORD* returned) {
    if (IsEepromRequest(r)) interruptRequested = true;
    return loader(r, out, returned);
  });
  user.Type("boot.iic").PressDownLoad();
  Run();
  EXPECT_EQ(pressOutcome, PressOutcome::Interrupted);
  EXPECT_EQ(eeprom->memory[0], 0xFF);

  interruptRequested = false;
  unit.product->SetAnswer(loader);
  platform::ScriptedFrontEnd person;
  platform::SetFrontEnd(&person);
  person.Type("boot.iic").PressDownLoad();
  RunUpdateDialog(nullptr);
  EXPECT_EQ(person.MessageTexts(), Texts{kEepromSuccess});
  EXPECT_EQ(pressOutcome, PressOutcome::Succeeded);
  EXPECT_EQ(std::string(halfDoneNote), "");
}

// --- Progress ---------------------------------------------------------------------------------

std::vector<ProgressReport> reports;
void Collect(const ProgressReport& report) { reports.push_back(report); }

TEST_F(FailurePathTest, ProgressCarriesRealTotals) {
  reports.clear();
  progressSink = Collect;
  WriteImage("boot.iic", 5000);
  WriteQuietFile("vxuuseng.bin", 700);
  auto loader = testdrivers::EepromLoaderAnswer(eeprom);
  bool eepromDone = false;
  unit.product->SetAnswer([&](const DeviceEvent& r, std::uint8_t* out, DWORD* returned) {
    return eepromDone ? answer(r, out, returned) : loader(r, out, returned);
  });
  user.Type("boot.iic").PressDownLoad();
  Run();
  progressSink = nullptr;
  // The last report of each phase, as "phase done/total".
  auto last = [](const std::string& phase) {
    std::string found;
    for (const auto& r : reports)
      if (phase == r.phase) found = std::to_string(r.done) + "/" + std::to_string(r.total);
    return found;
  };
  EXPECT_EQ(last(kPhaseEepromWrite), "5000/5000");
  EXPECT_EQ(last(kPhaseEepromVerify), "5000/5000");

  reports.clear();
  progressSink = Collect;
  eepromDone = true;
  platform::ScriptedFrontEnd person;
  platform::SetFrontEnd(&person);
  person.CheckFlash().Type("vxuuseng.bin").PressDownLoad().AnswerNo();
  RunUpdateDialog(nullptr);
  progressSink = nullptr;
  EXPECT_EQ(last(kPhaseMonitorWait), "50/50") << "seen: the wait is over";
  EXPECT_EQ(last(kPhaseModuleSend), "700/700");
  std::size_t flashWaits = 0;
  for (const auto& r : reports)
    if (std::string(r.phase) == kPhaseFlashWait) {
      ++flashWaits;
      EXPECT_EQ(r.total, 125550u);
    }
  EXPECT_GT(flashWaits, 0u) << "the flash wait reports in milliseconds of its 125.55 s";
}

}  // namespace
