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

const char* const kSuccess =
    "Firmware downloaded successfully.\nMake sure to turn your Voxalon USB off and then back on "
    "before restarting this utility.";

bool IsEepromRequest(const DeviceEvent& event, std::uint8_t direction) {
  return event.kind == DeviceEvent::Request && event.code == kIoctlVendorRequest &&
         event.input.size() == 10 && event.input[4] == 0xA9 && event.input[0] == direction;
}
bool IsEepromRead(const DeviceEvent& event) { return IsEepromRequest(event, 1); }
bool IsEepromWrite(const DeviceEvent& event) { return IsEepromRequest(event, 0); }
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

 protected:
  void SetUp() override {
    DialogTest::SetUp();
    reports.clear();
    backupSink = Keep;
    // An EEPROM that holds a boot image and something in every byte the backup reads.
    for (std::size_t i = 0; i < eeprom->memory.size(); ++i)
      eeprom->memory[i] = static_cast<std::uint8_t>(i * 11 + i / 256);
    eeprom->memory[0] = 0xB2;
  }
  void TearDown() override {
    backupSink = nullptr;
    forceRequested = false;
    interruptRequested = false;
    DialogTest::TearDown();
  }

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
  const Bytes before = Before(16384);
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
  EXPECT_EQ(order, (std::vector<std::string>{"read 4096 at 400 ms", "read 4096 at 400 ms",
                                             "read 4096 at 400 ms", "read 4096 at 400 ms", "write"}));
  const auto saved = Backups();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(FileBytes(saved[0]), before) << "the backup is what the EEPROM held";
  struct stat info {};
  ASSERT_EQ(::stat(state.Backups().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].path, saved[0].string());
  EXPECT_EQ(reports[0].bytes, 16384u);
  // 0xB2 and then bytes the chip would misread: the checks take it back only when forced.
  EXPECT_TRUE(reports[0].writeBackNeedsForce);
  EXPECT_EQ(pressOutcome, PressOutcome::Succeeded);
}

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
TEST_P(UnsavedBackupTest, NothingIsWrittenWithoutForce) {
  const UnsavedCase& c = GetParam();
  c.arrange(*this);
  WriteImage("boot.iic", 300);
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
  WriteImage("boot.iic", 300);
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
                            if (read > 4) return false;  // the backup's reads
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
    content.bytes[10] = static_cast<std::uint8_t>(i);
  }
  const std::string stem = first.substr(0, first.size() - 4);
  EXPECT_EQ(paths, (std::vector<std::string>{stem + "-2.iic", stem + "-3.iic", stem + "-4.iic"}));
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(FileBytes(paths[0]).at(10), original) << "each keeps what it was saved with";
  EXPECT_EQ(FileBytes(paths[1]).at(10), 0);
  EXPECT_EQ(FileBytes(paths[2]).at(10), 1);
  std::string victim;
  std::getline(std::ifstream("victim"), victim);
  EXPECT_EQ(victim, "someone else's");
  struct stat info {};
  ASSERT_EQ(::stat(state.Backups().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u) << "a folder open to others is closed again";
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
