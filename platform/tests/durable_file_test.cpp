/*
 * Writes, replaces, flushes and edits files in a scratch folder, then reads the folder back
 * through the standard library to see what really landed on disk. The fixture empties the folder
 * before a test and deletes it afterwards, so a test can count directory entries to catch a
 * temporary file left behind. Symbolic and hard links to a "victim" file show whether a write went
 * through to a file under another name. Failures are checked by return value and, in several
 * tests, by the error text.
 */
#include "platform/durable_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

class DurableFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folder. A
    // leftover from an earlier process with the same id is removed first, or it would upset the
    // entry counts.
    dir = fs::temp_directory_path() / ("voxalon-durable-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    // Deleting entries needs write permission on the folder, which one test takes away for a
    // while.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir);
  }
  std::string Path(const char* name) const { return (dir / name).string(); }
  static std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void Put(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  // Only the files the test made itself: a write leaves no temporary file behind.
  std::size_t Entries() const {
    // The iterator does not descend and skips the dot entries, so a link or a subfolder counts as
    // one.
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
  }
  fs::path dir;
};

// The old content is the longer one on purpose: writing three bytes over it without cutting the
// rest would read "new content, longer than the new".
TEST_F(DurableFileTest, ReplaceWritesTheWholeContentOverAnOldFile) {
  Put(dir / "eeprom.bin", "old content, longer than the new");
  std::string error;
  ASSERT_TRUE(WriteFileDurably(Path("eeprom.bin"), "new", 3, ExistingFile::Replace, error))
      << error;
  EXPECT_EQ(Read(dir / "eeprom.bin"), "new");
  EXPECT_EQ(Entries(), 1u);
}

TEST_F(DurableFileTest, KeepNeverTouchesAFileThatIsThere) {
  Put(dir / "backup.iic", "earlier backup");
  std::string error;
  EXPECT_FALSE(WriteFileDurably(Path("backup.iic"), "later", 5, ExistingFile::Keep, error));
  EXPECT_EQ(error, kFileExists);
  EXPECT_EQ(Read(dir / "backup.iic"), "earlier backup");
  EXPECT_EQ(Entries(), 1u);

  error.clear();
  ASSERT_TRUE(WriteFileDurably(Path("new.iic"), "later", 5, ExistingFile::Keep, error)) << error;
  EXPECT_EQ(Read(dir / "new.iic"), "later");
  // A count of 2 would mean the file still has a second name, such as a temporary one it was
  // linked from.
  EXPECT_EQ(fs::hard_link_count(dir / "new.iic"), 1u);
  EXPECT_EQ(Entries(), 2u);
}

// With Keep, the link itself counts as the file that is there, so the write is refused. Had either
// write followed the link, victim would read "x".
TEST_F(DurableFileTest, ALinkAtTheTargetIsNeverWrittenThrough) {
  Put(dir / "victim", "someone else's file");
  fs::create_symlink(dir / "victim", dir / "backup.iic");
  std::string error;
  EXPECT_FALSE(WriteFileDurably(Path("backup.iic"), "x", 1, ExistingFile::Keep, error));
  EXPECT_EQ(Read(dir / "victim"), "someone else's file");
  // Replacing swaps the link itself for a file; what it pointed at stays as it was.
  ASSERT_TRUE(WriteFileDurably(Path("backup.iic"), "x", 1, ExistingFile::Replace, error))
      << error;
  EXPECT_FALSE(fs::is_symlink(dir / "backup.iic"));
  EXPECT_EQ(Read(dir / "victim"), "someone else's file");
}

TEST_F(DurableFileTest, AFailedWriteSaysWhyAndLeavesNothing) {
  std::string error;
  EXPECT_FALSE(WriteFileDurably(Path("missing/x.bin"), "x", 1, ExistingFile::Replace, error));
  EXPECT_NE(error.find("cannot create a file in"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(dir / "missing"));
  if (geteuid() != 0) {  // root writes into a read-only folder anyway
    // Read and execute without write: the folder can still be listed and entered, but no entry can
    // be created in it.
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    error.clear();
    EXPECT_FALSE(WriteFileDurably(Path("x.bin"), "x", 1, ExistingFile::Replace, error));
    fs::permissions(dir, fs::perms::owner_all);
    EXPECT_EQ(Entries(), 0u);
  }
}

TEST_F(DurableFileTest, TheNewFileTakesTheModeAskedFor) {
  // The umask is fixed so the result does not depend on the caller's environment: 022 clears no
  // bit of 0600 or 0644, whereas an inherited 077 would turn 0644 into 0600.
  const mode_t previous = umask(022);
  std::string error;
  ASSERT_TRUE(WriteFileDurably(Path("a"), "x", 1, ExistingFile::Keep, error, 0600)) << error;
  // Zero bytes are a valid write: the file must exist afterwards with size 0.
  ASSERT_TRUE(WriteFileDurably(Path("b"), "", 0, ExistingFile::Keep, error, 0644)) << error;
  umask(previous);
  struct stat a {}, b {};
  ASSERT_EQ(stat(Path("a").c_str(), &a), 0);
  ASSERT_EQ(stat(Path("b").c_str(), &b), 0);
  // st_mode also carries the file type, so the mask keeps just the permission bits.
  EXPECT_EQ(a.st_mode & 0777, 0600u);
  EXPECT_EQ(b.st_mode & 0777, 0644u);
  EXPECT_EQ(b.st_size, 0);
}

// The write for a file rewritten at every write cycle: as safe against a link and a crash of
// the program, the disk reached only when asked; neither leaves a file of its own.
TEST_F(DurableFileTest, AWriteFlushedLaterIsAsSafeAgainstALink) {
  Put(dir / "victim", "someone else's file");
  fs::create_symlink(dir / "victim", dir / "eeprom.bin");
  std::string error;
  ASSERT_TRUE(ReplaceFileAtomically(Path("eeprom.bin"), "new", 3, error)) << error;
  EXPECT_FALSE(fs::is_symlink(dir / "eeprom.bin"));
  EXPECT_EQ(Read(dir / "eeprom.bin"), "new");
  EXPECT_TRUE(FlushFileDurably(Path("eeprom.bin"), error)) << error;
  fs::create_symlink(dir / "victim", dir / "link");
  EXPECT_FALSE(FlushFileDurably(Path("link"), error)) << "a link is not opened";
  EXPECT_FALSE(FlushFileDurably(Path("missing"), error));
  EXPECT_TRUE(CanCreateFileIn(dir.string()));
  EXPECT_FALSE(CanCreateFileIn((dir / "missing").string()));
  EXPECT_EQ(Read(dir / "victim"), "someone else's file");
  // The three are victim, eeprom.bin and link: neither the replacement nor the CanCreateFileIn
  // check may add one.
  EXPECT_EQ(Entries(), 3u);
}

// A file changed in place opens only as the folder's own regular file, and knows when its name
// no longer leads to it.
TEST_F(DurableFileTest, AFileInPlaceOpensOnlyAPlainFileOfItsOwn) {
  Put(dir / "victim", "someone else's file");
  fs::create_symlink(dir / "victim", dir / "symbolic");
  fs::create_hard_link(dir / "victim", dir / "hard");
  fs::create_directories(dir / "folder");
  struct Case {
    const char* name;
    const char* says;
  };
  // "hard" is a regular file and no symbolic link, so it needs a refusal of its own: it shares its
  // data with victim, and a change in place would show under both names.
  for (const Case& c : {Case{"symbolic", "cannot open "}, Case{"hard", " has another name (a hard link)"},
                        Case{"folder", "cannot open "}, Case{"missing", "cannot open "}}) {
    // A new object for each case, so that IsOpen cannot reflect an earlier one.
    FileInPlace file;
    std::string error;
    EXPECT_FALSE(file.Open(Path(c.name), error)) << c.name;
    EXPECT_FALSE(file.IsOpen()) << c.name;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.name << ": " << error;
  }
  EXPECT_EQ(Read(dir / "victim"), "someone else's file");

  Put(dir / "eeprom.bin", "0123456789");
  FileInPlace file;
  std::string error;
  ASSERT_TRUE(file.Open(Path("eeprom.bin"), error)) << error;
  EXPECT_EQ(file.SizeAtOpen(), 10u);
  // Two bytes at offset 3 replace "34" and leave the length at 10; cutting to 4 bytes below then
  // keeps "012a".
  ASSERT_TRUE(file.WriteAt(3, "ab", 2, error)) << error;
  ASSERT_TRUE(file.Flush(error)) << error;
  EXPECT_EQ(Read(dir / "eeprom.bin"), "012ab56789");
  ASSERT_TRUE(file.Truncate(4, error)) << error;
  EXPECT_EQ(Read(dir / "eeprom.bin"), "012a");
  EXPECT_TRUE(file.StillAtItsName());
  // Replace puts a different file at the name while the open object still holds the old one, so
  // its later writes would no longer reach what the name shows.
  ASSERT_TRUE(WriteFileDurably(Path("eeprom.bin"), "new", 3, ExistingFile::Replace, error)) << error;
  EXPECT_FALSE(file.StillAtItsName()) << "another file at its name";
  // Opening the same object again moves it to the new file; removing the name then leaves it open
  // on a file without one.
  ASSERT_TRUE(file.Open(Path("eeprom.bin"), error)) << error;
  fs::remove(dir / "eeprom.bin");
  EXPECT_FALSE(file.StillAtItsName()) << "its name removed";
}

}  // namespace
