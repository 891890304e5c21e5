#include "operations/eeprom_update.h"

#include <dirent.h>

#include "contract/boot_image.h"
#include "firmware/boot_image/boot_image.h"
#include "firmware/tables.h"
#include "operations/actions.h"
#include "operations/run_state.h"
#include "app/tests/dialog_harness.h"
#include "app/tests/close_watch.h"
#include "app/tests/scripted_synthesizer.h"

namespace {

using testdrivers::DeviceEvent;
using testdrivers::Hex;
using Kind = platform::ScriptRecord::Kind;
using Texts = std::vector<std::string>;

// Shown when the requests succeed but the bytes read back differ; a request that fails outright
// has another text.
const char* const kVerifyFailed =
    "***Error: Eprom verification failed.\nThe eprom does not hold what was written to it.";
// The name boot.iic is part of the text, so a test that types another name has to spell the
// message out itself.
const char* const kNotDownloaded = "***Error: The file boot.iic was not downloaded successfully.";
// Expected last, after the cause and the file's name, once a write has been tried. A refusal
// before the first write ends with "Nothing was written." instead.
const char* const kPartial =
    "***Error: The eprom may now hold a partial image. Its first byte is kept erased until the "
    "whole image is in place, so the unit will start with the chip's own identity, as the generic "
    "EZ-USB device.\nRun \"Update Eprom\" again: it reaches the unit through that identity.";
const char* const kSuccess = kEepromUpdated;

// The request's value field, low byte first: input bytes 6 and 7 of 92 7F give 0x7F92. For EEPROM
// requests it is the address, so the second chunk has 0x1000.
std::uint16_t ValueOf(const DeviceEvent& event) {
  return static_cast<std::uint16_t>(event.input[6] | (event.input[7] << 8));
}

// Counts the entries of /proc/self/fd, which include "." and ".." and the descriptor opendir
// itself holds. The number is therefore meaningful as a difference between two calls, not as a
// count of files. It needs Linux; where the folder cannot be opened the result is 0.
std::size_t OpenFileCount() {
  std::size_t count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir)) ++count;
    closedir(dir);
  }
  return count;
}

class UpdateEpromTest : public DialogTest {
 protected:
  std::vector<DeviceEvent> EepromWrites() const { return Matching(IsEepromWrite); }
  std::vector<DeviceEvent> EepromReads() const { return Matching(IsEepromRead); }
  // Takes a plain function pointer, so the harness's predicates can be passed as they are. The
  // copies keep the log's order, which the tests rely on when they index into them.
  std::vector<DeviceEvent> Matching(bool (*wanted)(const DeviceEvent&)) const {
    std::vector<DeviceEvent> found;
    for (const auto& event : unit.log->Requests())
      if (wanted(event)) found.push_back(event);
    return found;
  }
  // A missing file gives an empty vector.
  std::vector<unsigned char> FileBytes(const std::string& name) const {
    std::vector<unsigned char> bytes;
    FILE* file = std::fopen(name.c_str(), "rb");
    // The character stays an int until it has been compared with EOF; narrowed earlier, a 0xFF
    // byte, which images do contain, could end the loop.
    for (int c; file && (c = std::fgetc(file)) != EOF;) bytes.push_back(static_cast<unsigned char>(c));
    if (file) std::fclose(file);
    return bytes;
  }
};

// An empty image leaves just the loader's own traffic, so the whole log can be compared. 01 to
// 0x7F92 holds the controller, three records of 16, 4 and 2 bytes go to addresses 0x0000, 0x0010
// and 0x0100, and 00 to 0x7F92 lets it run. The close comes at 400 ms because the loader is given
// that time to start.
TEST_F(UpdateEpromTest, FullSequenceThroughTheProductDriver) {
  imageForced = true;  // an empty file, as the user may insist on
  WriteFile("image.iic", 0);
  user.Type("image.iic").PressDownLoad();
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(user.MessageTexts(), Texts{kSuccess});
  EXPECT_EQ(unit.log->Describe(),
            "     0 ms open  \\\\.\\dadar-0 #1\n"
            "     0 ms code 00222059 in [00 02 00 00 A0 00 92 7F 00 00] out 1 [01]\n"
            "     0 ms code 0022206D in [00 00] out 16 [10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F]\n"
            "     0 ms code 0022206D in [10 00] out 4 [20 21 22 23]\n"
            "     0 ms code 0022206D in [00 01] out 2 [22 80]\n"
            "     0 ms code 00222059 in [00 02 00 00 A0 00 92 7F 00 00] out 1 [00]\n"
            "   400 ms close \\\\.\\dadar-0 #1\n")
      << "an empty image sends no 0xA9 at all";
  EXPECT_EQ(unit.generic->LastOpen().path, "") << "the generic driver is never tried";
  const auto ended = user.RecordsOf(Kind::DialogEnded);
  // One record means that the dialog ended by itself, once, after the success message; the script
  // has no Cancel.
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].result, 0);
}

// The name reaches its file as Windows finds it: in whatever case it is there. Two files that
// differ only in case are both named, and the unit is never opened for either.
TEST_F(UpdateEpromTest, ANameReachesItsFileInWhateverCaseItIsThere) {
  // The file's name and the typed one differ in case on purpose: an exact lookup on a
  // case-sensitive file system would miss it.
  WriteImage("Voxalon.IIC", 300);
  user.Type("voxalon.iic").PressDownLoad();
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(user.MessageTexts(), Texts{kSuccess});
  EXPECT_EQ(unit.log->OpenCount(), 1u);
}

TEST_F(UpdateEpromTest, TwoFilesThatDifferOnlyInCaseAreBothNamedAndNeitherWritten) {
  WriteImage("Voxalon.IIC", 300);
  WriteImage("voxalon.iic", 300);
  // The typed spelling matches neither file exactly, so neither can win by an exact match. The
  // dialog stays open after the refusal, which is why Cancel follows.
  user.Type("VOXALON.iic").PressDownLoad().PressCancel();
  EXPECT_EQ(Run(), 0);
  // The messages show the name in lower case, not as it was typed. The general "could not be
  // found" comes first and the reason after it.
  EXPECT_EQ(user.MessageTexts(),
            (Texts{"The file voxalon.iic could not be found.",
                   "***File Error: voxalon.iic names more than one file, which differ only in "
                   "case: Voxalon.IIC, voxalon.iic.\nRename all but one of them; nothing was "
                   "opened."}));
  EXPECT_EQ(unit.log->OpenCount(), 0u);
}

// With the product driver failing, the same press must reach the generic one and load a different,
// shorter loader: hold, a single record, release make the three requests.
TEST_F(UpdateEpromTest, GenericDriverGetsItsOwnLoader) {
  unit.product->FailOpens(true);
  imageForced = true;
  WriteFile("image.iic", 0);
  user.Type("image.iic").PressDownLoad();
  Run();
  EXPECT_EQ(user.MessageTexts(), Texts{kSuccess});
  const auto requests = unit.log->Requests();
  ASSERT_EQ(requests.size(), 3u) << Explain();
  EXPECT_EQ(Hex(requests[1].input), "00 00");
  EXPECT_EQ(Hex(requests[1].data), "02 00 40 00 00");
  // A failed open leaves no event, so the first event in the log is already the generic driver's
  // open.
  EXPECT_EQ(unit.log->Events().front().path, "\\\\.\\ezusb-0");
}

// The chunks listed leave out the last write, the single first byte, which the test adds itself.
struct ChunkCase {
  std::size_t fileSize;
  std::vector<std::pair<std::uint16_t, std::size_t>> chunks;  // value, length
};

class ChunkTest : public UpdateEpromTest, public ::testing::WithParamInterface<ChunkCase> {};

// The image goes out with its first byte held back as an erased byte; that byte is written on
// its own, last.
TEST_P(ChunkTest, ImageGoesOutIn4096ByteChunksValuedByTheirOffset) {
  const ChunkCase c = GetParam();
  WriteImage("boot.iic", c.fileSize);
  user.Type("boot.iic").PressDownLoad();
  Run();
  EXPECT_EQ(user.MessageTexts(), Texts{kSuccess});
  const auto writes = EepromWrites();
  // One more than the chunks: a file of 4097 bytes gives writes of 4096 and 1, then the first byte
  // on its own, 3 in all. ASSERT stops here on a mismatch, as the loop below indexes by the
  // expected count.
  ASSERT_EQ(writes.size(), c.chunks.size() + 1) << Explain();
  auto file = FileBytes("boot.iic");
  const unsigned char first = file[0];
  // From here the vector holds what the chunks should carry, with address 0 erased. The true value
  // is kept in first for the final write.
  file[0] = 0xFF;
  std::size_t offset = 0;
  for (std::size_t i = 0; i < c.chunks.size(); ++i) {
    EXPECT_EQ(ValueOf(writes[i]), c.chunks[i].first) << "chunk " << i;
    ASSERT_EQ(writes[i].data.size(), c.chunks[i].second) << "chunk " << i;
    EXPECT_TRUE(std::equal(writes[i].data.begin(), writes[i].data.end(), file.begin() + static_cast<long>(offset)))
        << "chunk " << i << " does not hold the file's bytes";
    EXPECT_EQ(writes[i].timeMs, 400u) << "the loader gets 400 ms, then the chunks follow at once";
    offset += writes[i].data.size();
  }
  // This write makes the image bootable. Until it arrives address 0 reads as erased, so an update
  // cut short leaves no image the chip would try to load.
  EXPECT_EQ(ValueOf(writes.back()), 0u);
  EXPECT_EQ(writes.back().data, std::vector<std::uint8_t>{first});
  EXPECT_EQ(eeprom->memory[0], first);
}

// The sizes sit on the edges: exactly one chunk with no empty one after it, one byte over, and the
// full 16384 bytes the EEPROM holds.
INSTANTIATE_TEST_SUITE_P(Sizes, ChunkTest,
                         ::testing::Values(ChunkCase{4096, {{0x0000, 4096}}},
                                           ChunkCase{4097, {{0x0000, 4096}, {0x1000, 1}}},
                                           ChunkCase{16384, {{0x0000, 4096}, {0x1000, 4096},
                                                             {0x2000, 4096}, {0x3000, 4096}}}));

TEST_F(UpdateEpromTest, WrittenImageIsReadBackInTheSameChunksBeforeSuccess) {
  // 8202 bytes make chunks of 4096, 4096 and 10, so the short last chunk is read back as well.
  WriteImage("boot.iic", 2 * 4096 + 10);
  user.Type("boot.iic").PressDownLoad();
  Run();
  EXPECT_EQ(user.MessageTexts(), Texts{kSuccess});
  const auto writes = EepromWrites();
  auto reads = EepromReads();
  // Three reads are the backup's, three check the chunks and one checks the first byte.
  ASSERT_EQ(reads.size(), 3u + 4u) << Explain();
  reads.erase(reads.begin(), reads.begin() + 3);  // the backup's of the image's range
  ASSERT_EQ(writes.size(), 4u) << Explain();
  for (std::size_t i = 0; i < reads.size(); ++i) {
    // Cutting two hex digits drops the request's first byte, where a read and a write may differ.
    // What is left must be equal, address included, so each read covers the range of its write.
    EXPECT_EQ(Hex(reads[i].input).substr(2), Hex(writes[i].input).substr(2)) << "read " << i;
    EXPECT_EQ(reads[i].outSize, writes[i].data.size()) << "read " << i;
  }
  // Three chunks, their read-back, then the first byte alone and its own read-back.
  std::string order;
  for (const auto& request : unit.log->Requests()) {
    if (IsEepromWrite(request)) order += "W";
    if (IsEepromRead(request)) order += "R";
  }
  // Read the letters as backup, chunks, their check, first byte, its check. The chunks are checked
  // before the first byte goes out, so an image that did not arrive whole is not made bootable.
  EXPECT_EQ(order, "RRRWWWRRRWR");
}

TEST_F(UpdateEpromTest, EepromThatKeepsNothingIsNeverReportedAsUpdated) {
  eeprom->writeProtected = true;
  WriteImage("boot.iic", 100);
  user.Type("boot.iic").PressDownLoad();
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(user.MessageTexts(), (Texts{kVerifyFailed, kNotDownloaded, kPartial}));
  EXPECT_EQ(unit.log->CloseCount(), 1u);
}

TEST_F(UpdateEpromTest, FailedReadBackIsAFailedRequest) {
  // Reads fail once a write has been seen, not before. The backup reads the EEPROM first, and a
  // failure there would end the update with another message and no write at all.
  bool written = false;
  unit.product->SetAnswer([&](const DeviceEvent& request, std::uint8_t* out, DWORD* returned) {
    written = written || IsEepromWrite(request);
    if (written && IsEepromRead(request)) return FALSE;
    return testdrivers::EepromLoaderAnswer(eeprom)(request, out, returned);
  });
  WriteImage("boot.iic", 100);
  user.Type("boot.iic").PressDownLoad();
  Run();
  EXPECT_EQ(user.MessageTexts(), (Texts{"Eprom DevicIoCtrl call failed.", kNotDownloaded, kPartial}));
}

TEST_F(UpdateEpromTest, FailedThirdChunkShowsBothMessagesAndClosesTheFile) {
  int writes = 0;
  unit.product->SetAnswer([&](const DeviceEvent& request, std::uint8_t* out, DWORD* returned) {
    // The counter moves on EEPROM writes alone, as && skips it for other requests. The third
    // chunk, at 0x2000, is the one that fails.
    if (IsEepromWrite(request) && ++writes == 3) return FALSE;
    return testdrivers::AcceptAll(request, out, returned);
  });
  WriteImage("big.iic", 4 * 4096);
  // Taken before the run and compared after it, so that an image file left open on the failure
  // path shows as one descriptor more.
  const std::size_t filesBefore = OpenFileCount();
  user.Type("big.iic").PressDownLoad();
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(user.MessageTexts(),
            (Texts{"Eprom DevicIoCtrl call failed.",
                   "***Error: The file big.iic was not downloaded successfully.", kPartial}));
  // The failed write is logged too. The fourth chunk and the final first byte must not follow it,
  // so address 0 stays erased.
  EXPECT_EQ(EepromWrites().size(), 3u);
  EXPECT_EQ(unit.log->CloseCount(), 1u);
  EXPECT_EQ(OpenFileCount(), filesBefore);
}

TEST_F(UpdateEpromTest, ChecksBeforeTheDeviceIsOpenedLeaveTheDialogOpen) {
  WriteFile("image.bin", 10);
  // The name missing.bin fails both checks, being absent and no .iic, so the message it gets shows
  // which check runs first.
  user.Type("missing.bin").PressDownLoad()  // existence is tested before the name
      .Type("image.bin").PressDownLoad()
      .PressCancel();
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(user.MessageTexts(),
            (Texts{"The file missing.bin could not be found.",
                   "***File Error: File is not an eprom image file (.IIC)."}));
  EXPECT_TRUE(unit.log->Events().empty()) << Explain();
}

TEST_F(UpdateEpromTest, IicAnywhereInTheNamePasses) {
  // 12 bytes are the smallest image that starts a program: a 7-byte header and the 5-byte start
  // record. The name typed is in capitals, so the test for .iic must ignore case as well.
  WriteImage("a.iic.old", 12);
  user.Type("A.IIC.OLD").PressDownLoad();
  Run();
  EXPECT_EQ(user.MessageTexts(), Texts{kSuccess});
  EXPECT_EQ(EepromWrites().size(), 2u) << "the image, then its first byte";
}

// Unlike a bad file name, a missing driver ends the dialog: the script holds no Cancel and the
// front end still reports no problem.
TEST_F(UpdateEpromTest, NoDriverEndsTheRunWithNothingToClose) {
  unit.product->FailOpens(true);
  unit.generic->FailOpens(true);
  WriteImage("image.iic", 12);
  user.Type("image.iic").PressDownLoad();
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(user.MessageTexts(), Texts{"***Error: Voxalon USB driver cannot be found."});
  EXPECT_TRUE(unit.log->Events().empty());
  EXPECT_TRUE(user.Problems().empty()) << user.Problems();
}

TEST_F(UpdateEpromTest, FailedLoaderDownloadNamesItsTable) {
  // Each pass goes through one driver. Both get an answer that fails the loader's records, so the
  // table named in the message shows which loader was chosen.
  for (bool product : {true, false}) {
    auto run = testdrivers::RegisterRecordingUnit(product, true);
    run.product->SetAnswer([](const DeviceEvent& r, std::uint8_t* out, DWORD* returned) {
      return r.code == kIoctlRamDownload ? FALSE : testdrivers::AcceptAll(r, out, returned);
    });
    run.generic->SetAnswer([](const DeviceEvent& r, std::uint8_t* out, DWORD* returned) {
      return r.code == kIoctlRamDownload ? FALSE : testdrivers::AcceptAll(r, out, returned);
    });
    WriteImage("image.iic", 12);
    // A fresh front end per pass keeps the first pass's messages out of the second's comparison.
    platform::ScriptedFrontEnd person;
    platform::SetFrontEnd(&person);
    person.Type("image.iic").PressDownLoad();
    EXPECT_EQ(RunUpdateDialog(nullptr), 0);
    EXPECT_EQ(person.MessageTexts(),
              Texts{product ? "***Error: Firmware preload record Razar_Ud cannot be downloaded."
                            : "***Error: Firmware preload record Vend_Ep cannot be downloaded."});
    EXPECT_EQ(run.log->CloseCount(), 1u);
    EXPECT_EQ(run.log->Requests().size(), 2u) << "hold, then the failed first record; never released";
  }
}

// Calls UpdateEprom directly with the flags set by hand, one at a time, to show that either is
// enough for a refusal. No dialog runs here, so the file name is put into fileText instead of
// being typed.
TEST_F(UpdateEpromTest, RefusedOnceFlashProgramHasBegun) {
  WriteImage("image.iic", 12);
  for (int flag = 0; flag < 2; ++flag) {
    bootstrapMode = flag == 0;
    flashStarted = flag == 1;
    std::snprintf(fileText, sizeof fileText, "image.iic");
    UpdateEprom(nullptr);
  }
  // The flags are cleared again, or the next update in this process would be refused as well.
  bootstrapMode = flashStarted = false;
  const std::string refusal =
      "***Error: You may not update eprom once flash program has been initiated.\n"
      "If you wish to update eprom, restart this utility.";
  EXPECT_EQ(user.MessageTexts(), (Texts{refusal, refusal}));
  EXPECT_TRUE(unit.log->Events().empty());
  // A refusal must not end the dialog, so that the user can still turn to another job.
  EXPECT_TRUE(user.RecordsOf(Kind::DialogEnded).empty());
}

TEST_F(UpdateEpromTest, OpenFlashConnectionIsEndedBeforeTheDeviceIsOpenedAgain) {
  WriteImage("image.iic", 12);
  // The flash job connects before it finds that {none} is no file, and the connection stays open.
  // That gives the EEPROM job a handle it has to close first.
  user.CheckFlash().Type("{none}").PressDownLoad().Wait(500)
      .CheckEprom().Type("image.iic").PressDownLoad();
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(user.MessageTexts(), (Texts{"The file {none} could not be found.", kSuccess}));
  const auto events = unit.log->Events();
  std::vector<std::string> lifecycle;
  for (const auto& event : events) {
    if (event.kind == DeviceEvent::Open) lifecycle.push_back("open #" + std::to_string(event.handleSerial));
    if (event.kind == DeviceEvent::Close) lifecycle.push_back("close #" + std::to_string(event.handleSerial));
  }
  // The serials show the order: #1 is closed before #2 is opened, so the two jobs never hold the
  // device at the same time.
  EXPECT_EQ(lifecycle, (std::vector<std::string>{"open #1", "close #1", "open #2", "close #2"}))
      << Explain();
  EXPECT_EQ(platform::testing::OpenHandleCount(), 0u) << "no handle and no thread left behind";
}

// A synthesizer behind the product device that also answers the EEPROM loader's requests.
testdrivers::Answer SynthesizerAndEeprom(ScriptedSynthesizer& synthesizer,
                                         std::shared_ptr<testdrivers::EepromStandIn> eeprom) {
  // Both jobs use one device, so the answer is chosen by request code. Vendor requests go to the
  // EEPROM loader's answer, which includes the hold and the release of the controller; the rest,
  // the flash link's traffic among them, goes to the synthesizer.
  return [link = synthesizer.Answer(), loader = testdrivers::EepromLoaderAnswer(eeprom)](
             const DeviceEvent& request, std::uint8_t* out, DWORD* returned) {
    return request.code == kIoctlVendorRequest ? loader(request, out, returned)
                                               : link(request, out, returned);
  };
}

TEST_F(UpdateEpromTest, PollingFlashConnectionIsStoppedBeforeItsDeviceIsClosed) {
  ScriptedSynthesizer synthesizer;
  synthesizer.answersProbe = false;  // the connection stays open, and polling
  unit.product->SetAnswer(SynthesizerAndEeprom(synthesizer, eeprom));
  auto watch = std::make_shared<CloseWatch>(unit.product);
  // The watch takes the product driver's place under its path, so the opens and closes of both
  // jobs pass through it. It has to be registered before Run.
  platform::RegisterDevice(kProductDevicePath, watch);
  WriteImage("image.iic", 12);
  user.CheckFlash().Type("{bootstrap}").PressDownLoad().Wait(500)
      .CheckEprom().Type("image.iic").PressDownLoad();
  EXPECT_EQ(Run(), 0);
  // Only the last message is compared, as the flash part may show messages of its own before it.
  EXPECT_EQ(user.MessageTexts().back(), kSuccess) << Explain();
  EXPECT_EQ(watch->Closes(), 2u) << "the connection's device, then the loader's";
  EXPECT_EQ(watch->Surplus(), "");
  EXPECT_EQ(platform::testing::OpenHandleCount(), 0u);
}

// A check that refuses the EEPROM job must come before the flash connection is given up. Every
// case connects first, is then refused, waits a second and cancels; the log has to show one open
// device that is still polled after the refusal.
TEST_F(UpdateEpromTest, ChecksThatFailLeaveAPollingFlashConnectionAsItWas) {
  WriteImage("image.iic", 12);
  WriteFile("image.bin", 3);
  WriteFile("vxuuseng.bin", 3);
  struct Case {
    const char* name;
    std::function<void(platform::ScriptedFrontEnd&)> connect;  // leaves the thread polling
    const char* image;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"refusal after a module download",
       [](platform::ScriptedFrontEnd& u) {
         // Goes through a real module download, after which the flash program counts as begun and
         // the EEPROM job is refused for that reason.
         u.CheckFlash().Type("vxuuseng.bin").PressDownLoad().AnswerYes();
       },
       "image.iic",
       "***Error: You may not update eprom once flash program has been initiated.\n"
       "If you wish to update eprom, restart this utility."},
      {"missing file",
       [](platform::ScriptedFrontEnd& u) { u.CheckFlash().Type("{bootstrap}").PressDownLoad(); },
       "missing.iic", "The file missing.iic could not be found."},
      {"not an image",
       [](platform::ScriptedFrontEnd& u) { u.CheckFlash().Type("{bootstrap}").PressDownLoad(); },
       "image.bin", "***File Error: File is not an eprom image file (.IIC)."},
  };
  for (const Case& c : cases) {
    auto run = testdrivers::RegisterRecordingUnit();
    ScriptedSynthesizer synthesizer;
    synthesizer.answersProbe = false;
    run.product->SetAnswer(synthesizer.Answer());
    platform::ScriptedFrontEnd person;
    platform::SetFrontEnd(&person);
    c.connect(person);
    person.CheckEprom().Type(c.image).PressDownLoad().Wait(1000).PressCancel();
    RunUpdateDialog(nullptr);
    const auto boxes = person.RecordsOf(Kind::MessageBox);
    ASSERT_FALSE(boxes.empty()) << c.name;
    EXPECT_EQ(boxes.back().text, c.message) << c.name << "\n" << person.Format();
    // Message boxes are stamped in nanoseconds and device events in milliseconds; they are brought
    // to one unit before they are compared.
    const std::uint64_t refusedAt = boxes.back().timeNs / 1000000;
    std::size_t pollsAfter = 0;
    std::uint64_t closedAt = 0;
    for (const auto& event : run.log->Events()) {
      if (event.kind == DeviceEvent::Close) closedAt = event.timeMs;
      // A poll is a bulk write whose first input byte is the poll pipe. Polls at the very
      // millisecond of the refusal are left out, as they may have come before it.
      if (event.kind == DeviceEvent::Request && event.code == kIoctlBulkWrite &&
          event.input[0] == PollPipe && event.timeMs > refusedAt)
        ++pollsAfter;
    }
    EXPECT_EQ(run.log->OpenCount(), 1u) << c.name << ": the connection's device is kept";
    // The script waits 1000 ms between the refusal and Cancel, so an earlier close would be the
    // check's doing. If the device were not closed at all, closedAt would still be 0 and this
    // would fail too.
    EXPECT_GE(closedAt, refusedAt + 1000) << c.name << ": closed by the check, not by Cancel";
    EXPECT_GT(pollsAfter, 0u) << c.name << ": the index thread stopped polling";
  }
}

// --- The image, read as the controller will, before anything is opened ----------------------

using Bytes = std::vector<std::uint8_t>;

// Builds the 7 bytes that open an image. Vendor and product go low byte first, so 0547:2131
// becomes 47 05 31 21; load records, in contrast, store their numbers high byte first.
Bytes Header(std::uint8_t format, std::uint16_t vendor, std::uint16_t product) {
  return {format,
          static_cast<std::uint8_t>(vendor & 0xFF), static_cast<std::uint8_t>(vendor >> 8),
          static_cast<std::uint8_t>(product & 0xFF), static_cast<std::uint8_t>(product >> 8),
          0x01, 0x00};
}
Bytes Joined(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}
const Bytes kProduct = Header(0xB2, VOXALON_VENDOR_ID, VOXALON_PRODUCT_ID);
// The 5-byte record that writes 0 to 0x7F92 and so lets the processor run; a program image has to
// end with it.
const Bytes kStart(std::begin(bootimage::kStartRecord), std::end(bootimage::kStartRecord));
// Builds an ordinary load record: length and address, high byte first, then the fill. Keep length
// at 1023 or less, as bits 6 to 2 of the first byte are ignored by the controller and bit 7 marks
// the last record.
Bytes Record(std::uint16_t length, std::uint16_t address, std::uint8_t fill = 0x5A) {
  Bytes record = {static_cast<std::uint8_t>(length >> 8),
                  static_cast<std::uint8_t>(length & 0xFF),
                  static_cast<std::uint8_t>(address >> 8),
                  static_cast<std::uint8_t>(address & 0xFF)};
  record.resize(record.size() + length, fill);
  return record;
}
// Bytes no tool made, behind a load format byte: what bricked a unit.
Bytes Brick() {
  Bytes bytes = {0xB2};
  // A fixed seed gives the same bytes in every run. The table depends on that, since its message
  // quotes the byte after the 7-byte header, 0x1D. The arithmetic is unsigned, so its overflow is
  // well defined.
  std::uint32_t state = 12345;
  for (int i = 1; i < 3000; ++i) {
    state = state * 1103515245 + 12345;
    bytes.push_back(static_cast<std::uint8_t>(state >> 16));
  }
  return bytes;
}

// One image and the verdict it should get. RefusedBeforeTheUnitIsOpenedWithWhy goes through every
// row; the forced test skips the rows that are taken anyway.
struct ImageCase {
  const char* name;
  Bytes image;
  // Fills the gap in "The file boot.iic ... .\nNothing was written.", so it starts with a verb and
  // has no full stop.
  std::string why;  // empty: written
  // False for the image larger than the EEPROM, which --force cannot make fit.
  bool forceable = true;
};

// The table's images: what the tools write is taken; each way the chip would not load it, not
// start it or not be found again is refused with why; what the EEPROM cannot hold, even forced.
std::vector<ImageCase> ImageCases() {
  const std::string notLoaded = "is no boot image the controller would load: ";
  char ramEnd[8];
  // The end of the RAM comes from the constant, but the row past it quotes the address 0x1B01,
  // which is kLoadRamEnd - 0x3E. A change of the constant therefore means changing that text too.
  std::snprintf(ramEnd, sizeof ramEnd, "0x%04X", unsigned{bootimage::kLoadRamEnd});
  // The finished text has 158 characters and its terminator, so the buffer has one byte to spare.
  // Enlarge it with the wording, as snprintf would silently cut the expected message.
  char foreign[160];
  std::snprintf(foreign, sizeof foreign,
                "gives the identity 1234:5678, by which this utility would not find the unit "
                "again (it finds the product's, %04x:%04x, and the chip's, 0547:2131 and "
                "0547:1002)",
                unsigned{VOXALON_VENDOR_ID}, unsigned{VOXALON_PRODUCT_ID});
  Bytes huge = Joined({kProduct, Record(1000, 0), kStart});
  // One byte over the capacity, behind an otherwise good image and erased fill, so that size is
  // the sole ground for refusal.
  huge.resize(kEepromCapacity + 1, 0xFF);
  // 7 bytes of header, 4 of record header and 100 of data make 111. The cut copy ends at 101, ten
  // bytes inside the data. The whole one is a row too, refused because no last record follows.
  const Bytes uncut = Joined({kProduct, Record(100, 0x0000)});
  const Bytes cut(uncut.begin(), uncut.begin() + 101);
  Bytes fullSize = Joined({kProduct, Record(1000, 0), kStart});
  // Filled to exactly the capacity, this one is accepted: erased bytes after the image are taken,
  // while other bytes there are refused.
  fullSize.resize(kEepromCapacity, 0xFF);
  // Two rows mark the RAM's edge: 64 bytes at 0x1B00 end on its last byte, 0x1B3F, and are taken;
  // the same record one address higher is refused. Offsets in the messages count from the file's
  // start, so bytes after a header and start record begin at 7 + 5 = 12.
  return {
      {"factory image",
       bootimage::BootImageFrom(Dezur_Or, VOXALON_VENDOR_ID, VOXALON_PRODUCT_ID, 1), ""},
      {"identity only, the product's", Header(0xB0, VOXALON_VENDOR_ID, VOXALON_PRODUCT_ID), ""},
      {"identity only, the bare chip's", Header(0xB0, 0x0547, 0x2131), ""},
      {"identity only, the generic loader's", Header(0xB0, 0x0547, 0x1002), ""},
      {"erased fill after the image, up to the EEPROM's size", fullSize, ""},
      {"a record that ends at the RAM's last byte",
       Joined({kProduct, Record(0x40, bootimage::kLoadRamEnd - 0x3F), kStart}), ""},
      {"empty", {}, "is empty: the controller would find no boot image in the eprom"},
      {"no format byte", {0x02, 0x10, 0x20},
       "is no boot image: its first byte is 0x02, not 0xB0 or 0xB2, so the controller would "
       "not boot from it"},
      {"random bytes behind 0xB2", Brick(),
       notLoaded + "the length of load record 1 starts with 0x1D, whose bits 6 to 2 the "
                   "controller ignores"},
      {"cut inside the identity", {0xB0, 0x47, 0x05},
       "is no boot image: it ends inside the 7 bytes of its header (format byte and identity)"},
      {"cut inside a record", cut,
       notLoaded + "it ends after 101 bytes, before its last load record has ended, so the "
                   "controller would read on into whatever the eprom holds after it"},
      {"no last record", Joined({kProduct, Record(100, 0x0000)}),
       notLoaded + "it ends after 111 bytes, before its last load record has ended, so the "
                   "controller would read on into whatever the eprom holds after it"},
      {"a record past the RAM",
       Joined({kProduct, Record(0x40, bootimage::kLoadRamEnd - 0x3E), kStart}),
       notLoaded + "load record 1 puts 64 bytes at 0x1B01, past the controller's program RAM "
                   "(0x0000 to " + ramEnd + ")"},
      {"a record in the endpoint buffers", Joined({kProduct, Record(16, 0x7E00), kStart}),
       notLoaded + "load record 1 puts 16 bytes at 0x7E00, past the controller's program RAM "
                   "(0x0000 to " + ramEnd + ")"},
      {"last record loads RAM, nothing starts",
       Joined({kProduct, Record(16, 0x0000), {0x80, 0x10, 0x00, 0x00}, Bytes(16, 0x11)}),
       "would not start a program: its last load record (16 bytes at 0x0000) is not the write "
       "of 0 to the CPU control register (0x7F92) that lets the controller's processor run"},
      {"last record holds the processor", Joined({kProduct, {0x80, 0x01, 0x7F, 0x92, 0x01}}),
       "would not start a program: its last load record (1 bytes at 0x7F92) is not the write "
       "of 0 to the CPU control register (0x7F92) that lets the controller's processor run"},
      {"bytes after the last record", Joined({kProduct, kStart, {0x12, 0x34}}),
       "has 2 bytes after the end of its boot image (from byte 12 on) that the controller "
       "would never read"},
      {"identity only, then more", Joined({Header(0xB0, 0x0547, 0x2131), {0xB2}}),
       "has 1 bytes after the end of its boot image (from byte 7 on) that the controller would "
       "never read"},
      {"a foreign identity", Header(0xB0, 0x1234, 0x5678), foreign},
      {"a foreign program", Joined({Header(0xB2, 0x1234, 0x5678), kStart}), foreign},
      {"larger than the EEPROM", huge, "is larger than the eprom holds (16384 bytes)", false},
  };
}

class ImageCheckTest : public UpdateEpromTest {
 protected:
  // Always writes boot.iic, the name that kNotDownloaded and the expected refusals contain, and so
  // replaces the image of the row before.
  void Write(const Bytes& image) { WriteBytes("boot.iic", Bytes(image.begin(), image.end())); }
};

TEST_F(ImageCheckTest, RefusedBeforeTheUnitIsOpenedWithWhy) {
  for (const ImageCase& c : ImageCases()) {
    auto run = testdrivers::RegisterRecordingUnit();
    // A new memory for each row, so that an image written by an earlier row cannot satisfy the
    // comparison below.
    auto memory = std::make_shared<testdrivers::EepromStandIn>();
    run.product->SetAnswer(testdrivers::EepromLoaderAnswer(memory));
    Write(c.image);
    platform::ScriptedFrontEnd person;
    platform::SetFrontEnd(&person);
    person.Type("boot.iic").PressDownLoad();
    // A refusal leaves the dialog open and needs Cancel to end it; after a success it has ended by
    // itself and no press may be left over.
    if (!c.why.empty()) person.PressCancel();
    // The variable outlives a run, so the Refused of one row could otherwise pass for the next
    // row's.
    pressOutcome = PressOutcome::None;
    EXPECT_EQ(RunUpdateDialog(nullptr), 0) << c.name;
    if (c.why.empty()) {
      EXPECT_EQ(person.MessageTexts(), Texts{kSuccess}) << c.name;
      // Compares as many bytes as the image has, the first included, so it also shows that the
      // held-back byte was put in at the end.
      EXPECT_TRUE(std::equal(c.image.begin(), c.image.end(), memory->memory.begin())) << c.name;
      continue;
    }
    EXPECT_EQ(person.MessageTexts(),
              (Texts{kNotDownloaded,
                     "***Error: The file boot.iic " + c.why + ".\nNothing was written."}))
        << c.name;
    EXPECT_EQ(pressOutcome, PressOutcome::Refused) << c.name;
    // No event at all, not even an open, proves that the image was judged from the file alone.
    EXPECT_TRUE(run.log->Events().empty()) << c.name << ": the unit was opened";
    EXPECT_EQ(person.Problems(), "") << c.name << ": the dialog stays open for Cancel";
  }
}

// A front end whose user insists (the command line's --force) writes what the chip would not
// boot or find again; what the EEPROM cannot hold is refused still.
TEST_F(ImageCheckTest, ForcedImageIsWrittenUnlessTheEepromCannotHoldIt) {
  for (const ImageCase& c : ImageCases()) {
    if (c.why.empty()) continue;
    auto run = testdrivers::RegisterRecordingUnit();
    auto memory = std::make_shared<testdrivers::EepromStandIn>();
    run.product->SetAnswer(testdrivers::EepromLoaderAnswer(memory));
    Write(c.image);
    platform::ScriptedFrontEnd person;
    platform::SetFrontEnd(&person);
    person.Type("boot.iic").PressDownLoad();
    // The oversized image is still refused when forced, so that dialog stays open and has to be
    // cancelled.
    if (!c.forceable) person.PressCancel();
    // Set just around the run, so that the flag does not reach other tests, which expect unforced
    // images to be refused.
    imageForced = true;
    RunUpdateDialog(nullptr);
    imageForced = false;
    if (c.forceable) {
      EXPECT_EQ(person.MessageTexts(), Texts{kSuccess}) << c.name;
      EXPECT_TRUE(std::equal(c.image.begin(), c.image.end(), memory->memory.begin())) << c.name;
    } else {
      // Compares the last message, the one with the reason; that the unit stayed unopened is
      // checked on its own below.
      EXPECT_EQ(person.MessageTexts().back(),
                "***Error: The file boot.iic " + c.why + ".\nNothing was written.")
          << c.name;
      EXPECT_TRUE(run.log->Events().empty()) << c.name;
    }
  }
}

}  // namespace
