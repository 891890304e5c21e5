/*
 * Checks which directory entries open as files, how names are matched without regard to case, and
 * how the tick count follows virtual time. The first fixture supplies a scratch folder named after
 * the process, and the case-blind fixture builds on it with helpers that write a file and read it
 * back through OpenRegularFile. A failed open becomes a marker text there, so one table can hold
 * both contents and failures.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/clock.h"
#include "platform/winapi.h"

namespace {

namespace fs = std::filesystem;

class OpenRegularFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("voxalon-files-" + std::to_string(getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string Path(const char* name) const { return (dir / name).string(); }
  fs::path dir;
};

TEST_F(OpenRegularFileTest, OnlyARegularFileOpens) {
  {
    FILE* file = std::fopen(Path("image.iic").c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fputs("abcde", file);
    std::fclose(file);
  }
  fs::create_directory(dir / "dir.iic");
  ASSERT_EQ(mkfifo(Path("fifo.iic").c_str(), 0600), 0);
  // The kind is judged at the end of the link: this one leads to a device and is refused, while
  // link.iic leads to a regular file and opens. A link to nothing counts as Missing, like a name
  // that is not there.
  fs::create_symlink("/dev/zero", dir / "zero.iic");
  fs::create_symlink(dir / "image.iic", dir / "link.iic");
  fs::create_symlink(dir / "nothing", dir / "dangling.iic");

  struct Case {
    const char* name;
    FileOpenResult expected;
  };
  // A FIFO without a writer would block a plain open for ever: reaching the end of this table
  // at all shows it does not.
  for (const Case& c : {Case{"image.iic", FileOpenResult::Opened},
                        Case{"link.iic", FileOpenResult::Opened},
                        Case{"dir.iic", FileOpenResult::NotRegular},
                        Case{"fifo.iic", FileOpenResult::NotRegular},
                        Case{"zero.iic", FileOpenResult::NotRegular},
                        Case{"dangling.iic", FileOpenResult::Missing},
                        Case{"missing.iic", FileOpenResult::Missing}}) {
    // The starting values are wrong on purpose: a refused open has to overwrite Opened, and a
    // successful one has to replace 99 with the real size.
    FileOpenResult result = FileOpenResult::Opened;
    std::uint64_t size = 99;
    FILE* file = OpenRegularFile(Path(c.name).c_str(), &result, &size);
    EXPECT_EQ(result, c.expected) << c.name;
    EXPECT_EQ(file != nullptr, c.expected == FileOpenResult::Opened) << c.name;
    if (file) {
      EXPECT_EQ(size, 5u) << c.name;
      char bytes[8] = {};
      // Eight bytes are asked for and five are there; the zeros left in the array end the string
      // for the next check.
      EXPECT_EQ(std::fread(bytes, 1, sizeof bytes, file), 5u) << "reads block as usual";
      EXPECT_STREQ(bytes, "abcde");
      std::fclose(file);
    }
  }
}

// No real waiting happens: the sole thread sleeps, so the clock moves straight to its deadline,
// 5000 ms or 5,000,000,000 ns on, which GetTickCount divides by 1,000,000.
TEST(TickCountTest, CountsMillisecondsOfVirtualTime) {
  platform::VirtualTime time;
  const DWORD start = GetTickCount();
  Sleep(5000);
  EXPECT_EQ(GetTickCount() - start, 5000u);
}

}  // namespace

namespace {

class CaseBlindTest : public OpenRegularFileTest {
 protected:
  void Put(const fs::path& relative, const std::string& text) {
    fs::create_directories((dir / relative).parent_path());
    std::FILE* file = std::fopen((dir / relative).c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fputs(text.c_str(), file);
    std::fclose(file);
  }
  // Any failure other than Ambiguous reads as "<missing>", including an entry that is there but
  // cannot be opened. Contents are cut at 63 bytes, enough for these short texts.
  std::string Read(const std::string& name) {
    FileOpenResult result = FileOpenResult::Missing;
    std::FILE* file = OpenRegularFile(name.c_str(), &result);
    if (!file) return result == FileOpenResult::Ambiguous ? "<ambiguous>" : "<missing>";
    char text[64] = {};
    const std::size_t count = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    return std::string(text, count);
  }
};

// A name reaches what Windows would open: each part matched in its folder without regard to
// case; a clash of entries differing only in case opens none.
TEST_F(CaseBlindTest, EachPartIsFoundInWhateverCaseItIsThere) {
  Put("Voxalon.IIC", "upper");
  Put("Upper/Deeper/Mod.bin", "deep");
  Put("both/Twice.iic", "one");
  Put("both/twice.iic", "two");
  Put("Same/x.bin", "first folder");
  Put("same/x.bin", "second folder");
  Put("exact.bin", "exact");
  const std::string root = dir.string();
  struct Case {
    std::string name;
    std::string read;
    std::vector<std::string> matches;
  };
  // The doubled slash comes back as one, while "." and ".." stay as written. An exact name does
  // not settle a clash: both/twice.iic exists in just that case and is still ambiguous because of
  // Twice.iic, and two folders clash the same way. A file used as a folder, as in voxalon.iic/x,
  // matches nothing. The order of the matches is compared too.
  const Case cases[] = {
      {root + "/voxalon.iic", "upper", {root + "/Voxalon.IIC"}},
      {root + "/upper/deeper/mod.bin", "deep", {root + "/Upper/Deeper/Mod.bin"}},
      {root + "//upper/./deeper/../deeper/mod.bin", "deep",
       {root + "/Upper/./Deeper/../Deeper/Mod.bin"}},
      {root + "/exact.bin", "exact", {root + "/exact.bin"}},
      {root + "/both/twice.iic", "<ambiguous>", {root + "/both/Twice.iic", root + "/both/twice.iic"}},
      {root + "/same/x.bin", "<ambiguous>", {root + "/Same/x.bin", root + "/same/x.bin"}},
      {root + "/nothing.iic", "<missing>", {}},
      {root + "/voxalon.iic/x", "<missing>", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CaseBlindMatches(c.name.c_str()), c.matches);
    EXPECT_EQ(Read(c.name), c.read);
  }
  // Relative names start in the current folder.
  const fs::path previous = fs::current_path();
  // The current folder belongs to the whole process, so it is put back before TearDown deletes
  // this one.
  fs::current_path(dir);
  EXPECT_EQ(Read("upper/deeper/MOD.BIN"), "deep");
  // A relative name gives a relative match, with no folder put in front.
  EXPECT_EQ(CaseBlindMatches("voxalon.iic"), std::vector<std::string>{"Voxalon.IIC"});
  fs::current_path(previous);
}

TEST_F(CaseBlindTest, AFolderThatCannotBeListedStillLeadsToTheExactName) {
  if (geteuid() == 0) GTEST_SKIP() << "root lists every folder";
  Put("locked/inside.bin", "inside");
  // Execute without read lets a known name be opened but not the folder be listed. The exact
  // spelling therefore works, while INSIDE.bin cannot be matched to inside.bin.
  fs::permissions(dir / "locked", fs::perms::owner_exec);
  EXPECT_EQ(Read((dir / "locked/inside.bin").string()), "inside");
  EXPECT_EQ(Read((dir / "locked/INSIDE.bin").string()), "<missing>");
  // TearDown has to list the folder to empty it, so its rights come back first.
  fs::permissions(dir / "locked", fs::perms::owner_all);
}

}  // namespace
