// The unit's files changed in place: what each change writes, what a link or a spoilt name
// gets, and what a kill of the process in the middle of an EEPROM update leaves.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "drivers/testing/current_folder.h"
#include "drivers/virtual/state_files.h"
#include "drivers/virtual/virtual_unit.h"
#include "platform/clock.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

Bytes Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

ino_t Inode(const fs::path& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

class FollowingFileTest : public ::testing::Test {
 protected:
  testdrivers::FreshCurrentFolder current;
  const fs::path& folder = current.Path();
  fs::path path = folder / "eeprom.bin";
};

// Each change is written where it is, into the same file, except one that would leave a
// shorter file with other bytes: that one replaces the file whole.
TEST_F(FollowingFileTest, EachChangeReachesTheFileInPlace) {
  struct Step {
    const char* what;
    Bytes bytes;
    bool inPlace;
  };
  const Step steps[] = {
      {"a byte in the middle", {1, 2, 9, 4, 5, 6, 7, 8}, true},
      {"the first and the last byte", {0xB2, 2, 9, 4, 5, 6, 7, 0}, true},
      {"the same bytes again", {0xB2, 2, 9, 4, 5, 6, 7, 0}, true},
      {"bytes added at the end", {0xB2, 2, 9, 4, 5, 6, 7, 0, 10, 11}, true},
      {"cut to its first part", {0xB2, 2, 9}, true},
      {"erased", {}, true},
      {"programmed again", {7, 7, 7, 7, 7}, true},
      {"shorter with other bytes", {8, 8}, false},
  };
  std::string error;
  virtualunit::FollowingFile file;
  ASSERT_TRUE(file.Open(path, {1, 2, 3, 4, 5, 6, 7, 8}, error)) << error;
  EXPECT_EQ(Read(path), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  for (const Step& step : steps) {
    const ino_t before = Inode(path);
    ASSERT_TRUE(file.Follow(step.bytes, error)) << step.what << ": " << error;
    EXPECT_EQ(Read(path), step.bytes) << step.what;
    EXPECT_EQ(file.Held(), step.bytes) << step.what;
    EXPECT_EQ(Inode(path) == before, step.inPlace) << step.what;
    ASSERT_TRUE(file.Flush(error)) << step.what << ": " << error;
  }
  for (const auto& entry : fs::directory_iterator(folder))
    EXPECT_EQ(entry.path().filename(), "eeprom.bin") << "a file left beside it";
}

// The open file has its whole length before the first change, and is the folder's own: what a
// link at the name points at is never written.
TEST_F(FollowingFileTest, OpenMakesTheFileWholeAndItsOwn) {
  // As long as the unit's file: only its name tells a hard link from the unit's own.
  const std::string theirs = "someone else's!!";
  struct Case {
    const char* what;
    void (*make)(const fs::path& path, const fs::path& victim);
    bool keepsTheFile;
  };
  const Case cases[] = {
      {"missing", [](const fs::path&, const fs::path&) {}, false},
      {"whole",
       [](const fs::path& p, const fs::path&) {
         std::ofstream(p, std::ios::binary) << "0123456789abcdef";
       },
       true},
      {"short",
       [](const fs::path& p, const fs::path&) { std::ofstream(p, std::ios::binary) << "0123"; },
       false},
      {"a symbolic link", [](const fs::path& p, const fs::path& v) { fs::create_symlink(v, p); },
       false},
      {"a hard link", [](const fs::path& p, const fs::path& v) { fs::create_hard_link(v, p); },
       false},
  };
  const Bytes bytes(16, 0x5A);
  for (const Case& c : cases) {
    fs::remove(path);
    std::ofstream(folder / "victim", std::ios::binary) << theirs;
    c.make(path, folder / "victim");
    const ino_t before = Inode(path);
    std::string error;
    virtualunit::FollowingFile file;
    ASSERT_TRUE(file.Open(path, c.keepsTheFile ? Bytes(Read(path)) : bytes, error))
        << c.what << ": " << error;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << c.what;
    EXPECT_EQ(fs::file_size(path), 16u) << c.what;
    EXPECT_EQ(Inode(path) == before, c.keepsTheFile) << c.what;
    Bytes changed = file.Held();
    changed[3] = 0;
    ASSERT_TRUE(file.Follow(changed, error)) << c.what << ": " << error;
    EXPECT_EQ(Read(path), changed) << c.what;
    const Bytes victim = Read(folder / "victim");
    EXPECT_EQ(std::string(victim.begin(), victim.end()), theirs) << c.what << ": written through";
  }
}

// A name that someone removed or replaced while the file was open: the flush puts the file
// back whole, or says why it cannot, and puts it back once it can.
TEST_F(FollowingFileTest, FlushPutsBackAFileTakenFromItsName) {
  std::string error;
  virtualunit::FollowingFile file;
  ASSERT_TRUE(file.Open(path, Bytes(8, 1), error)) << error;
  fs::remove(path);
  ASSERT_TRUE(file.Follow(Bytes(8, 2), error)) << error;
  ASSERT_TRUE(file.Flush(error)) << error;
  EXPECT_EQ(Read(path), Bytes(8, 2));

  fs::remove(path);
  fs::create_directories(path / "kept");
  ASSERT_TRUE(file.Follow(Bytes(8, 3), error)) << error;
  EXPECT_FALSE(file.Flush(error));
  EXPECT_EQ(error.rfind("cannot save " + path.string() + ": ", 0), 0u) << error;
  EXPECT_TRUE(file.Follow(Bytes(8, 4), error)) << "said once, at the flush";
  fs::remove_all(path);
  ASSERT_TRUE(file.Flush(error)) << error;
  EXPECT_EQ(Read(path), Bytes(8, 4)) << "the latest bytes, not those of the failed flush";
  ASSERT_TRUE(file.Follow(Bytes(8, 5), error)) << error;
  EXPECT_EQ(Read(path), Bytes(8, 5)) << "in place again";
}

// A kill of the process at any moment of an EEPROM update leaves the file whole and holding
// what the EEPROM held after the last write cycle the unit finished: the child reports each
// cycle once the unit has taken it, the parent kills it after some of them.
constexpr int kCycles = 3000;
constexpr uint32_t kPage = 16;
constexpr uint32_t kEepromSize = 16 * 1024;

// What cycle k (from 1) writes: a page of its own bytes; every 100th the first page, moving
// the boot byte, which makes the unit flush.
void CycleWrites(int k, uint32_t& address, std::array<uint8_t, kPage>& bytes) {
  const bool boot = k % 100 == 0;
  address = boot ? 0 : static_cast<uint32_t>(k * 7) % (kEepromSize / kPage) * kPage;
  for (uint32_t i = 0; i < kPage; ++i) bytes[i] = static_cast<uint8_t>(k * 31 + (k >> 8) + i * 3);
  if (boot) bytes[0] = k / 100 % 2 ? 0xFF : 0xB2;
}

Bytes EepromAfter(int cycles) {
  Bytes content = virtualunit::UnitOptions::FactoryImage();
  content.resize(kEepromSize, 0xFF);
  for (int k = 1; k <= cycles; ++k) {
    uint32_t address = 0;
    std::array<uint8_t, kPage> bytes{};
    CycleWrites(k, address, bytes);
    std::copy(bytes.begin(), bytes.end(), content.begin() + address);
  }
  return content;
}

[[noreturn]] void RunCyclesUntilKilled(const fs::path& unitFolder, int report) {
  {
    platform::VirtualTime time;
    virtualunit::UnitOptions options;
    options.stateFolder = unitFolder;
    virtualunit::VirtualUnit unit(options);
    uint64_t clock = 1;
    for (int k = 1; k <= kCycles; ++k) {
      const bool taken = unit.WithChip([&](ezusb::Chip&, eeprom::Eeprom* eeprom) {
        uint32_t address = 0;
        std::array<uint8_t, kPage> bytes{};
        CycleWrites(k, address, bytes);
        eeprom->Start(clock);
        bool acknowledged = eeprom->Address(eeprom->DeviceAddress(), false, clock) &&
                            eeprom->Write(static_cast<uint8_t>(address >> 8), clock) &&
                            eeprom->Write(static_cast<uint8_t>(address), clock);
        for (uint8_t byte : bytes) acknowledged = acknowledged && eeprom->Write(byte, clock);
        eeprom->Stop(clock);
        clock += eeprom->GetOptions().writeCycleClocks + 1;
        return acknowledged;
      });
      if (!taken || write(report, &k, sizeof k) != sizeof k) _exit(2);
    }
    // Killed while it waits, never ended by itself: the parent's kill always meets it.
    sleep(60);
  }
  _exit(3);
}

TEST(KilledUpdateTest, LeavesTheEepromOfTheLastFinishedWriteCycle) {
  // Kill points: at the start, just after a cycle that moved the boot byte, in the middle.
  for (int killAfter : {1, 100, 101, 250, 1234, 2950}) {
    testdrivers::FreshCurrentFolder current;
    const fs::path unitFolder = current.Path() / "unit";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    struct Child {
      pid_t pid = -1;
      ~Child() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    } child;
    child.pid = fork();
    ASSERT_GE(child.pid, 0);
    if (child.pid == 0) {
      close(fds[0]);
      RunCyclesUntilKilled(unitFolder, fds[1]);
    }
    close(fds[1]);
    int last = 0;
    auto readReport = [&](int timeoutMs) {
      pollfd ready{fds[0], POLLIN, 0};
      int k = 0;
      if (poll(&ready, 1, timeoutMs) != 1 || read(fds[0], &k, sizeof k) != sizeof k) return false;
      last = k;
      return true;
    };
    while (last < killAfter && readReport(60000)) {
    }
    ASSERT_GE(last, killAfter) << "the child stopped reporting";
    kill(child.pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
    child.pid = -1;
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended by itself";
    while (readReport(0)) {
    }
    close(fds[0]);

    const Bytes file = Read(unitFolder / "eeprom.bin");
    ASSERT_EQ(file.size(), kEepromSize) << "killed after " << last << " cycles";
    // The kill may have come after the next cycle was taken but before it was reported.
    const bool asReported = file == EepromAfter(last);
    const bool oneLater = last < kCycles && file == EepromAfter(last + 1);
    EXPECT_TRUE(asReported || oneLater)
        << "killed after cycle " << last << " (aimed at " << killAfter
        << "): the file holds neither that EEPROM nor the next";
  }
}

}  // namespace
