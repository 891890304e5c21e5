/*
 * Checks that OpenRegularFile opens only regular files, directly or through a link, and that
 * GetTickCount follows virtual time. The fixture builds a temporary directory, the test fills it
 * with one entry of each sort, and a table pairs each name with the expected result.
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
    // The process id keeps test runs going on at the same time out of each other's directory.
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
  // Following this link leads to a character device, so the target's type must decide, not the
  // link's.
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
    // Both start with misleading values: a refusal must overwrite Opened, and a successful open
    // must replace 99 with the real size of 5.
    FileOpenResult result = FileOpenResult::Opened;
    std::uint64_t size = 99;
    FILE* file = OpenRegularFile(Path(c.name).c_str(), &result, &size);
    EXPECT_EQ(result, c.expected) << c.name;
    EXPECT_EQ(file != nullptr, c.expected == FileOpenResult::Opened) << c.name;
    if (file) {
      EXPECT_EQ(size, 5u) << c.name;
      char bytes[8] = {};
      EXPECT_EQ(std::fread(bytes, 1, sizeof bytes, file), 5u) << "reads block as usual";
      EXPECT_STREQ(bytes, "abcde");
      std::fclose(file);
    }
  }
}

TEST(TickCountTest, CountsMillisecondsOfVirtualTime) {
  platform::VirtualTime time;
  const DWORD start = GetTickCount();
  Sleep(5000);
  // Comparing the difference makes the starting count irrelevant, and unsigned subtraction stays
  // right even across a wrap.
  EXPECT_EQ(GetTickCount() - start, 5000u);
}

}  // namespace
