#include <gtest/gtest.h>

#include <vector>

#include "emulator/mcs51/hex.h"

namespace mcs51 {
namespace {

TEST(IntelHex, LoadsDataRecordsInAnyOrder) {
  std::vector<uint8_t> mem(0x10000, 0xFF);
  HexResult r = ParseIntelHex(
      ":03010000020000FA\n"
      ":0300000002010FEB\r\n"
      ":00000001FF\n",
      mem.data());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(mem[0x0000], 0x02);
  EXPECT_EQ(mem[0x0002], 0x0F);
  EXPECT_EQ(mem[0x0100], 0x02);
  EXPECT_EQ(mem[0x0103], 0xFF);
  EXPECT_EQ(r.lowest, 0u);
  EXPECT_EQ(r.highest, 0x102u);
  EXPECT_EQ(r.bytes, 6u);
}

TEST(IntelHex, RefusesDamagedFiles) {
  struct Case {
    const char* text;
    const char* why;
  } cases[] = {
      {":0300000002010FEC\n:00000001FF\n", "checksum"},
      {":0300000002010FEB\n", "no end record"},
      {"0300000002010FEB\n:00000001FF\n", "does not start"},
      {":02000004000FEB\n:00000001FF\n", "unsupported record type 4"},
      {":04FFFE0001020304F5\n:00000001FF\n", "beyond 64 KiB"},
      {":0300000002010F\n:00000001FF\n", "byte count"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> mem(0x10000, 0);
    HexResult r = ParseIntelHex(c.text, mem.data());
    EXPECT_FALSE(r.ok) << c.text;
    EXPECT_NE(r.error.find(c.why), std::string::npos) << r.error;
  }
}

}  // namespace
}  // namespace mcs51
