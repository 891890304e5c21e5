// The backup that "Update Eprom" makes before it writes: read through the loader that then
// writes, saved whole or not at all, and what is kept restores every byte the write changes.
#include "operations/update_backup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/tests/dialog_harness.h"
#include "operations/eeprom_update.h"
#include "operations/run_state.h"

namespace {

namespace fs = std::filesystem;
using testdrivers::DeviceEvent;
using Texts = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;

const char* const kSuccess = kEepromUpdated;
bool IsHold(const DeviceEvent& event) {
  return event.kind == DeviceEvent::Request && event.code == kIoctlVendorRequest &&
         event.input.size() == 10 && event.input[4] == kRamLoadRequest &&
         (event.input[6] | (event.input[7] << 8)) == kCpuControlRegister;
}

Bytes FileBytes(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), {});
}

std::vector<BackupReport> reports;
void Keep(const BackupReport& report) { reports.push_back(report); }

class EepromBackupTest : public DialogTest {
 public:
  // An answer that is the loader's except where change says otherwise (returns true then,
  // with the result in answered); reads are counted from 1.
  void Answer(std::function<bool(int read, const DeviceEvent&, std::uint8_t*, DWORD*, BOOL&)> change) {
    auto reads = std::make_shared<int>(0);
    auto loader = testdrivers::EepromLoaderAnswer(eeprom);
    unit.product->SetAnswer([=](const DeviceEvent& r, std::uint8_t* out, DWORD* returned) {
      BOOL answered = FALSE;
      if (IsEepromRead(r) && change(++*reads, r, out, returned, answered)) return answered;
      return loader(r, out, returned);
    });
  }
  testdrivers::EepromStandIn& Memory() { return *eeprom; }
  void Hold(const Bytes& bytes) { std::copy(bytes.begin(), bytes.end(), eeprom->memory.begin()); }

 protected:
  void SetUp() override {
    DialogTest::SetUp();
    reports.clear();
    backupSink = Keep;
    // An EEPROM that holds a boot image of two full records and something other than erased
    // fill in every byte after it, so that a read past the image shows.
    for (std::size_t i = 0; i < eeprom->memory.size(); ++i)
      eeprom->memory[i] = static_cast<std::uint8_t>(i * 11 + i / 256);
    Hold(ImageBytes(kHeldImage));
  }
  void TearDown() override {
    backupSink = nullptr;
    forceRequested = false;
    interruptRequested = false;
    DialogTest::TearDown();
  }

  // The bytes WriteImage gives an image of size bytes.
  Bytes ImageBytes(std::size_t size) {
    WriteImage("held.iic", size);
    const Bytes bytes = FileBytes("held.iic");
    fs::remove("held.iic");
    return bytes;
  }

  // The held image: header, two records of 1023 bytes, the start record.
  static constexpr std::size_t kHeldImage = 7 + 2 * (4 + 1023) + 5;

  // The EEPROM's first bytes as they were before the run.
  Bytes Before(std::size_t size) const {
    return Bytes(eeprom->memory.begin(), eeprom->memory.begin() + static_cast<long>(size));
  }
  std::vector<fs::path> Backups() const {
    std::vector<fs::path> found;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(state.Backups(), ignored))
      found.push_back(entry.path());
    return found;
  }
  std::vector<DeviceEvent> Matching(bool (*wanted)(const DeviceEvent&)) const {
    std::vector<DeviceEvent> found;
    for (const auto& event : unit.log->Requests())
      if (wanted(event)) found.push_back(event);
    return found;
  }
};

TEST_F(EepromBackupTest, ReadThroughTheLoaderThatWritesBeforeItsFirstWrite) {
  const Bytes before = Before(kHeldImage);
  WriteImage("boot.iic", 300);
  user.Type("boot.iic").PressDownLoad();
  Run();
  EXPECT_EQ(user.MessageTexts(), Texts{kSuccess}) << "no box of its own";
  EXPECT_EQ(unit.log->OpenCount(), 1u);
  EXPECT_EQ(Matching(IsHold).size(), 2u) << "one hold and one release: one loader\n" << Explain();
  std::vector<std::string> order;
  for (const auto& r : unit.log->Requests()) {
    if (IsEepromRead(r) && order.size() < 5)
      order.push_back("read " + std::to_string(r.outSize) + " at " + std::to_string(r.timeMs) + " ms");
    if (IsEepromWrite(r) && order.size() < 5) order.push_back("write");
  }
  // The image's range, then the held image record by record: the rest of the first and the
  // second's header, the second and the start record's header, the start record's byte.
  EXPECT_EQ(order, (std::vector<std::string>{"read 300 at 400 ms", "read 738 at 400 ms",
                                             "read 1027 at 400 ms", "read 1 at 400 ms", "write"}));
  const auto saved = Backups();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(FileBytes(saved[0]), before) << "the backup is the image the EEPROM held";
  struct stat info {};
  ASSERT_EQ(::stat(state.Backups().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].path, saved[0].string());
  EXPECT_EQ(reports[0].bytes, kHeldImage);
  EXPECT_FALSE(reports[0].alreadySaved);
  EXPECT_FALSE(reports[0].writeBackNeedsForce) << "a whole boot image is taken back as it stands";
  EXPECT_EQ(pressOutcome, PressOutcome::Succeeded);
}

struct ExtentCase {
  const char* name;
  std::function<void(EepromBackupTest&)> arrange;  // what the EEPROM holds, over the fixture's
  std::size_t imageSize;
  std::size_t kept;  // the backup's bytes, from address 0
  std::vector<std::pair<std::size_t, std::size_t>> reads;  // address and size; empty: any
};

class BackupExtentTest : public EepromBackupTest, public ::testing::WithParamInterface<ExtentCase> {};

// The backup reads the addresses the write changes and the image the EEPROM holds, nothing
// more, and keeps them from address 0 in one file.
TEST_P(BackupExtentTest, ReadsWhatTheWriteChangesAndTheHeldImage) {
  const ExtentCase& c = GetParam();
  c.arrange(*this);
  const Bytes before = Before(c.kept);
  WriteImage("boot.iic", c.imageSize);
  user.Type("boot.iic").PressDownLoad();
  Run();
  ASSERT_EQ(user.MessageTexts(), Texts{kSuccess});
  std::vector<std::pair<std::size_t, std::size_t>> reads;
  for (const auto& r : unit.log->Requests()) {
    if (IsEepromWrite(r)) break;
    if (IsEepromRead(r)) reads.emplace_back(r.input[6] | r.input[7] << 8, r.outSize);
  }
  std::size_t end = 0;
  for (const auto& [at, size] : reads) {
    EXPECT_EQ(at, end) << "each read goes on where the last ended";
    end = at + size;
  }
  EXPECT_LT(end - c.kept, 64u) << "read past what is kept: " << end;
  if (!c.reads.empty()) {
    EXPECT_EQ(reads, c.reads);
  }
  const auto saved = Backups();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(FileBytes(saved[0]), before);
}

Bytes Filled(std::uint8_t value) { return Bytes(16384, value); }

INSTANTIATE_TEST_SUITE_P(
    Contents, BackupExtentTest,
    ::testing::Values(
        ExtentCase{"HeldImageLongerThanTheImage", [](EepromBackupTest&) {}, 300, 2066,
                   {{0, 300}, {300, 738}, {1038, 1027}, {2065, 1}}},
        ExtentCase{"ImageLongerThanTheHeldImage", [](EepromBackupTest&) {}, 3000, 3000, {{0, 3000}}},
        ExtentCase{"ImageOfManyChunks", [](EepromBackupTest&) {}, 10000, 10000,
                   {{0, 4096}, {4096, 4096}, {8192, 1808}}},
        // No boot image: only the image's range (a packet at least, to see that it answers).
        ExtentCase{"Erased", [](EepromBackupTest& test) { test.Hold(Filled(0xFF)); }, 300, 300, {{0, 300}}},
        ExtentCase{"OneValue", [](EepromBackupTest& test) { test.Hold(Filled(0x5A)); }, 300, 300, {{0, 300}}},
        ExtentCase{"ImageShorterThanAPacket", [](EepromBackupTest& test) { test.Hold(Filled(0xFF)); },
                   10, 10, {{0, 64}}},
        // A cut update left its first byte erased: the chip reads no image there.
        ExtentCase{"FirstByteErased", [](EepromBackupTest& test) { test.Memory().memory[0] = 0xFF; },
                   300, 300, {{0, 300}}},
        ExtentCase{"IdentityOnly",
                   [](EepromBackupTest& test) { test.Memory().memory[0] = bootimage::kIdOnlyFormat; }, 8,
                   8, {{0, 64}}},
        // Records that never end are read as the chip would, up to what an image of ours holds.
        ExtentCase{"NoLastRecord",
                   [](EepromBackupTest& test) {
                     for (std::size_t at = 7; at + 4 <= 16384; at += 4 + 1023) {
                       test.Memory().memory[at] = 0x03;
                       test.Memory().memory[at + 1] = 0xFF;
                     }
                   },
                   300, 16384, {}}),
    [](const ::testing::TestParamInfo<ExtentCase>& param) { return std::string(param.param.name); });

struct UnsavedCase {
  const char* name;
  // Changes the run: a loader's read answered otherwise (see Answer), or the folder.
  std::function<void(EepromBackupTest&)> arrange;
  std::string reason;
};

class UnsavedBackupTest : public EepromBackupTest, public ::testing::WithParamInterface<UnsavedCase> {
 protected:
  // The reason, with "{here}" the run's folder.
  std::string Reason() const {
    std::string reason = GetParam().reason;
    const std::size_t at = reason.find("{here}");
    if (at != std::string::npos) reason.replace(at, 6, fs::current_path().string());
    return reason;
  }
};

// Nothing is written unless the backup was saved whole; --force writes all the same, and the
// front end learns why there is no backup.
// An image whose range the backup reads in 4096, 4096 and 300 bytes.
constexpr std::size_t kUnsavedImage = 2 * 4096 + 300;

TEST_P(UnsavedBackupTest, NothingIsWrittenWithoutForce) {
  const UnsavedCase& c = GetParam();
  c.arrange(*this);
  WriteImage("boot.iic", kUnsavedImage);
  user.Type("boot.iic").PressDownLoad();
  Run();
  EXPECT_EQ(user.MessageTexts(),
            Texts{"***Error: The eprom's content could not be saved before writing: " + Reason() +
                  ".\nNothing was written."});
  EXPECT_TRUE(Matching(IsEepromWrite).empty()) << Explain();
  EXPECT_EQ(pressOutcome, PressOutcome::Failed);
  EXPECT_EQ(unit.log->CloseCount(), 1u);
  EXPECT_EQ(user.RecordsOf(platform::ScriptRecord::Kind::DialogEnded).size(), 1u);
  EXPECT_TRUE(Backups().empty()) << "what was read is no backup";
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].path, "");
  EXPECT_EQ(reports[0].error, Reason());
}

TEST_P(UnsavedBackupTest, ForceWritesWithoutIt) {
  const UnsavedCase& c = GetParam();
  c.arrange(*this);
  forceRequested = true;
  WriteImage("boot.iic", kUnsavedImage);
  user.Type("boot.iic").PressDownLoad();
  Run();
  EXPECT_EQ(user.MessageTexts(), Texts{kSuccess});
  EXPECT_FALSE(Matching(IsEepromWrite).empty());
  EXPECT_TRUE(Backups().empty());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].error, Reason());
}

INSTANTIATE_TEST_SUITE_P(
    Reads, UnsavedBackupTest,
    ::testing::Values(
        UnsavedCase{"ReadFails",
                    [](EepromBackupTest& test) {
                      test.Answer(
                          [](int read, const DeviceEvent&, std::uint8_t*, DWORD*, BOOL& answered) {
                            answered = FALSE;
                            return read == 2;
                          });
                    },
                    "the EEPROM could not be read at 0x1000"},
        // Success reported, fewer bytes returned: the rest of the chunk is no EEPROM byte.
        UnsavedCase{"ReadComesBackShort",
                    [](EepromBackupTest& test) {
                      test.Answer(
                          [](int read, const DeviceEvent&, std::uint8_t* out, DWORD* returned,
                             BOOL& answered) {
                            if (read != 2) return false;
                            std::fill(out, out + 4000, 0x42);
                            *returned = 4000;
                            answered = TRUE;
                            return true;
                          });
                    },
                    "the loader gave 4000 of 4096 bytes at 0x1000"},
        // No EEPROM answered: every packet is the loader's filler (its first byte may differ).
        UnsavedCase{"OnlyFiller",
                    [](EepromBackupTest& test) {
                      test.Answer(
                          [](int read, const DeviceEvent& r, std::uint8_t* out, DWORD* returned,
                             BOOL& answered) {
                            if (read > 1) return false;  // the backup's first read
                            std::fill(out, out + r.outSize, 0xCD);
                            for (DWORD at = 0; at < r.outSize; at += 64) out[at] = 0x00;
                            *returned = r.outSize;
                            answered = TRUE;
                            return true;
                          });
                    },
                    "no EEPROM answered the loader's read at 0x0000"},
        UnsavedCase{"OnePacketOfFiller",
                    [](EepromBackupTest& test) {
                      for (int i = 1; i < 64; ++i) test.Memory().memory[0x2040 + i] = 0xCD;
                    },
                    "no EEPROM answered the loader's read at 0x2040"},
        // The last packet of the image's range, 44 bytes, is filler all the same.
        UnsavedCase{"ShortPacketOfFiller",
                    [](EepromBackupTest& test) {
                      for (int i = 1; i < 44; ++i) test.Memory().memory[0x2100 + i] = 0xCD;
                    },
                    "no EEPROM answered the loader's read at 0x2100"},
        UnsavedCase{"NoFolder",
                    [](EepromBackupTest&) {
                      std::ofstream("state");  // a file where the state folder would be
                    },
                    "cannot make the folder {here}/state/voxalon-update: Not a directory"}),
    [](const ::testing::TestParamInfo<UnsavedCase>& param) { return std::string(param.param.name); });

// The hold and the release of the controller are looked at: a loader written into a
// controller that runs, or one that never runs, must not be taken for one that works.
TEST_F(EepromBackupTest, HoldOrReleaseThatFailsEndsTheUpdateBeforeAnythingIsWritten) {
  struct Case {
    int failing;  // which hold request fails, from 1
    std::string message;
    bool preloaded;
  };
  const std::vector<Case> cases = {
      {1, "***Error: The controller could not be held to take the eprom loader.\nNothing was written.", false},
      {2, "***Error: The controller could not be let run with the eprom loader.\nNothing was written.", true},
  };
  WriteImage("boot.iic", 300);
  for (const Case& c : cases) {
    auto run = testdrivers::RegisterRecordingUnit();
    int holds = 0;
    run.product->SetAnswer([&](const DeviceEvent& r, std::uint8_t* out, DWORD* returned) {
      if (IsHold(r) && ++holds == c.failing) return FALSE;
      return testdrivers::EepromLoaderAnswer(eeprom)(r, out, returned);
    });
    platform::ScriptedFrontEnd person;
    platform::SetFrontEnd(&person);
    person.Type("boot.iic").PressDownLoad();
    RunUpdateDialog(nullptr);
    EXPECT_EQ(person.MessageTexts(), Texts{c.message});
    EXPECT_EQ(pressOutcome, PressOutcome::Failed);
    bool preloaded = false, eepromTouched = false;
    for (const auto& r : run.log->Requests()) {
      preloaded = preloaded || r.code == kIoctlRamDownload;
      eepromTouched = eepromTouched || IsEepromRead(r) || IsEepromWrite(r);
    }
    EXPECT_EQ(preloaded, c.preloaded) << c.message;
    EXPECT_FALSE(eepromTouched) << c.message;
    EXPECT_EQ(run.log->CloseCount(), 1u);
  }
}

TEST_F(EepromBackupTest, InterruptWhileReadingLeavesNothingHalfDone) {
  Answer([](int read, const DeviceEvent&, std::uint8_t*, DWORD*, BOOL&) {
    if (read == 2) interruptRequested = true;
    return false;
  });
  WriteImage("boot.iic", 300);
  user.Type("boot.iic").PressDownLoad();
  Run();
  EXPECT_EQ(pressOutcome, PressOutcome::Interrupted);
  EXPECT_STREQ(halfDoneNote, "");
  EXPECT_TRUE(Matching(IsEepromWrite).empty());
  EXPECT_TRUE(Backups().empty());
  EXPECT_EQ(unit.log->CloseCount(), 1u);
}

// A backup never goes over an earlier one, nor through a link someone put at its name.
TEST_F(EepromBackupTest, SavedBackupsNeverReplaceAnother) {
  EepromContent content;
  content.bytes = Before(16384);
  fs::create_directories(state.Backups());
  fs::permissions(state.Backups(), fs::perms::owner_all | fs::perms::group_read |
                                       fs::perms::group_exec | fs::perms::others_read |
                                       fs::perms::others_exec);
  const std::string first = (state.Backups() / BackupName(content, 1700000000)).string();
  std::ofstream("victim") << "someone else's";
  fs::create_symlink(fs::current_path() / "victim", first);
  const std::uint8_t original = content.bytes[10];
  std::vector<std::string> paths;
  for (int i = 0; i < 3; ++i) {
    std::string path, error;
    ASSERT_TRUE(SaveBackup(content, 1700000000, path, error)) << error;
    paths.push_back(path);
    content.bytes[10] = static_cast<std::uint8_t>(original + 1 + i);  // not the newest again
  }
  const std::string stem = first.substr(0, first.size() - 4);
  EXPECT_EQ(paths, (std::vector<std::string>{stem + "-2.iic", stem + "-3.iic", stem + "-4.iic"}));
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(FileBytes(paths[0]).at(10), original) << "each keeps what it was saved with";
  EXPECT_EQ(FileBytes(paths[1]).at(10), original + 1);
  EXPECT_EQ(FileBytes(paths[2]).at(10), original + 2);
  std::string victim;
  std::getline(std::ifstream("victim"), victim);
  EXPECT_EQ(victim, "someone else's");
  struct stat info {};
  ASSERT_EQ(::stat(state.Backups().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u) << "a folder open to others is closed again";
}

// The same bytes under another identity (no boot image, reached through the other driver)
// are another backup.
TEST_F(EepromBackupTest, SameBytesOfAnotherIdentityAreSaved) {
  EepromContent content;
  content.bytes = Bytes(300, 0xFF);
  std::string first, second, again, error;
  bool already = true;
  ASSERT_TRUE(SaveBackup(content, 1700000000, first, error, &already)) << error;
  EXPECT_FALSE(already);
  content.genericPath = true;
  ASSERT_TRUE(SaveBackup(content, 1700000000, second, error, &already)) << error;
  EXPECT_FALSE(already);
  EXPECT_NE(first, second);
  ASSERT_TRUE(SaveBackup(content, 1700000001, again, error, &already)) << error;
  EXPECT_TRUE(already);
  EXPECT_EQ(again, second);
}

struct HeldCase {
  const char* name;
  std::function<void(Bytes&)> change;  // from the image to what the EEPROM holds
  bool written;
};

class HeldImageTest : public EepromBackupTest, public ::testing::WithParamInterface<HeldCase> {};

// An image the EEPROM holds byte for byte is not written again, and needs no backup; one byte
// otherwise, the first one included (a cut update leaves it erased), and all of it is written.
TEST_P(HeldImageTest, WrittenOnlyWhereTheEepromDiffers) {
  Bytes held = ImageBytes(300);
  GetParam().change(held);
  Hold(held);
  WriteImage("boot.iic", 300);
  user.Type("boot.iic").PressDownLoad();
  Run();
  EXPECT_EQ(user.MessageTexts(), Texts{kSuccess}) << "the image is in the EEPROM";
  EXPECT_EQ(pressOutcome, PressOutcome::Succeeded);
  EXPECT_EQ(unit.log->CloseCount(), 1u);
  ASSERT_EQ(reports.size(), 1u);
  if (GetParam().written) {
    EXPECT_FALSE(reports[0].unchanged);
    EXPECT_FALSE(Matching(IsEepromWrite).empty());
    EXPECT_EQ(Backups().size(), 1u);
  } else {
    EXPECT_TRUE(reports[0].unchanged);
    EXPECT_EQ(reports[0].image, "boot.iic");
    EXPECT_TRUE(Matching(IsEepromWrite).empty()) << Explain();
    EXPECT_TRUE(Backups().empty()) << "nothing changes: nothing to restore";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Held, HeldImageTest,
    ::testing::Values(HeldCase{"Same", [](Bytes&) {}, false},
                      HeldCase{"LastByteDiffers", [](Bytes& b) { b.back() ^= 1; }, true},
                      HeldCase{"FirstByteErased", [](Bytes& b) { b[0] = 0xFF; }, true}),
    [](const ::testing::TestParamInfo<HeldCase>& param) { return std::string(param.param.name); });

TEST_F(EepromBackupTest, SecondIdenticalUpdateWritesNothing) {
  WriteImage("boot.iic", 300);
  user.Type("boot.iic").PressDownLoad();
  Run();
  ASSERT_EQ(user.MessageTexts(), Texts{kSuccess});
  const std::size_t firstRun = unit.log->Requests().size();
  ASSERT_FALSE(Matching(IsEepromWrite).empty());
  platform::ScriptedFrontEnd again;
  platform::SetFrontEnd(&again);
  again.Type("boot.iic").PressDownLoad();
  RunUpdateDialog(nullptr);
  EXPECT_EQ(again.MessageTexts(), Texts{kSuccess});
  EXPECT_EQ(pressOutcome, PressOutcome::Succeeded);
  const auto requests = unit.log->Requests();
  for (std::size_t i = firstRun; i < requests.size(); ++i)
    EXPECT_FALSE(IsEepromWrite(requests[i])) << "request " << i << "\n" << unit.log->Describe();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_TRUE(reports[1].unchanged);
  EXPECT_EQ(Backups().size(), 1u) << "the first run's backup alone";
}

// A backup is saved only when it differs from the newest one there: the same EEPROM read
// again (here one that keeps nothing written to it) is named, not saved twice.
TEST_F(EepromBackupTest, BackupLikeTheNewestIsNotSavedAgain) {
  Memory().writeProtected = true;
  WriteImage("boot.iic", 300);
  const auto press = [&] {
    platform::ScriptedFrontEnd person;
    platform::SetFrontEnd(&person);
    person.Type("boot.iic").PressDownLoad();
    RunUpdateDialog(nullptr);
    platform::SetFrontEnd(&user);
  };
  press();
  ASSERT_EQ(reports.size(), 1u);
  ASSERT_FALSE(reports[0].path.empty()) << reports[0].error;
  EXPECT_FALSE(reports[0].alreadySaved);
  press();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_TRUE(reports[1].alreadySaved);
  EXPECT_EQ(reports[1].path, reports[0].path) << "the note names the backup that holds it";
  EXPECT_EQ(reports[1].bytes, kHeldImage);
  EXPECT_EQ(Backups().size(), 1u);
  // One byte otherwise, then back as it was: each differs from the newest, each is saved.
  Memory().memory[1500] ^= 1;
  press();
  Memory().memory[1500] ^= 1;
  press();
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_FALSE(reports[2].alreadySaved);
  EXPECT_FALSE(reports[3].alreadySaved) << "only the newest counts";
  EXPECT_EQ(Backups().size(), 3u);
  EXPECT_EQ(FileBytes(reports[3].path), FileBytes(reports[0].path));
}

struct SizeCase {
  const char* name;
  std::function<Bytes()> eeprom;  // the first 16 KiB as read
  std::uint64_t imageSize;
  std::size_t kept;
};

class BackupSizeTest : public ::testing::TestWithParam<SizeCase> {};

// What is kept reaches over every byte the write changes: one value throughout (an erased
// part) shows no wrap, so all that a write can reach is kept.
TEST_P(BackupSizeTest, HoldsEveryByteTheWriteChanges) {
  EXPECT_EQ(BackupSize(GetParam().eeprom(), GetParam().imageSize), GetParam().kept);
}

Bytes Pattern(std::size_t period) {
  Bytes bytes(16384);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>((i % period) * 7 + (i % period) / 256);
  return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Contents, BackupSizeTest,
    ::testing::Values(SizeCase{"Erased", [] { return Bytes(16384, 0xFF); }, 100, 16384},
                      SizeCase{"OneValue", [] { return Bytes(16384, 0x5A); }, 16384, 16384},
                      SizeCase{"ShortRepeat", [] { return Pattern(16); }, 300, 16384},
                      SizeCase{"WholePart", [] { return Pattern(16384); }, 100, 16384},
                      SizeCase{"PartOf8KiB", [] { return Pattern(8192); }, 100, 8192},
                      SizeCase{"ImageLargerThanThePart", [] { return Pattern(8192); }, 10000, 10000}),
    [](const ::testing::TestParamInfo<SizeCase>& param) { return std::string(param.param.name); });

}  // namespace
