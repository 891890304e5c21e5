/*
 * Exercises the folder lock on a real directory under the system's temporary folder. The fixture
 * makes that directory empty before each test and removes it afterwards; its name carries the
 * process id, so test processes running side by side don't meet in it. The tests cover exclusion
 * and the reported holder, links planted at the lock's name, and a folder that does not exist.
 */
#include "platform/folder_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

class FolderLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("voxalon-lock-" + std::to_string(getpid()));
    // A run that died before TearDown may have left a folder under a reused process id; remove_all
    // accepts a missing path.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  static std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir;
};

TEST_F(FolderLockTest, OneHolderAtATimeWhoSaysWhoItIs) {
  FolderLock first, second;
  // Starts at a value Take must overwrite, so the check for 0 below proves that a successful Take
  // clears it.
  unsigned long holder = 99;
  std::string error;
  ASSERT_EQ(first.Take(dir.string(), holder, error), FolderLock::Outcome::Taken) << error;
  EXPECT_EQ(holder, 0u);
  // Two locks of one process exclude each other as two processes' do.
  EXPECT_EQ(second.Take(dir.string(), holder, error), FolderLock::Outcome::HeldByAnother);
  EXPECT_EQ(holder, static_cast<unsigned long>(getpid()));
  EXPECT_FALSE(second.Held());
  holder = 0;
  EXPECT_TRUE(FolderLockHeld(dir.string(), holder));
  EXPECT_EQ(holder, static_cast<unsigned long>(getpid()));
  EXPECT_EQ(second.Take(dir.string(), holder, error), FolderLock::Outcome::HeldByAnother)
      << "looking did not take it or let it go";

  first.Release();
  EXPECT_FALSE(FolderLockHeld(dir.string(), holder));
  EXPECT_EQ(second.Take(dir.string(), holder, error), FolderLock::Outcome::Taken) << error;
}

TEST_F(FolderLockTest, ALinkAtTheLockIsRefusedAndItsTargetUntouched) {
  std::ofstream(dir / "victim") << "someone else's file";
  const fs::path lock = dir / FolderLock::kFileName;
  for (const bool symbolic : {true, false}) {
    // Removes the link itself, not the victim, and does nothing on the first pass, when no lock
    // exists yet.
    fs::remove(lock);
    if (symbolic)
      fs::create_symlink(dir / "victim", lock);
    else
      fs::create_hard_link(dir / "victim", lock);
    FolderLock taker;
    unsigned long holder = 0;
    std::string error;
    EXPECT_EQ(taker.Take(dir.string(), holder, error), FolderLock::Outcome::Failed) << symbolic;
    EXPECT_NE(error.find(lock.string()), std::string::npos) << error;
    EXPECT_FALSE(FolderLockHeld(dir.string(), holder));
    // Would fail if the process id were written, or the file emptied, before the link was noticed.
    EXPECT_EQ(Read(dir / "victim"), "someone else's file") << symbolic;
  }
}

TEST_F(FolderLockTest, NothingIsMadeInAFolderThatIsNotThere) {
  FolderLock taker;
  unsigned long holder = 0;
  std::string error;
  EXPECT_EQ(taker.Take((dir / "missing").string(), holder, error), FolderLock::Outcome::Failed);
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

}  // namespace
