/*
 * Runs the EEPROM model through an I2C bus, so each check sees what a bus master would see. The
 * fixture owns the bus and a clock that moves only when a test changes it. Transactions in a row
 * therefore happen at the same instant, and a test that wants to talk to a part after a data write
 * must first step the clock past the write cycle. Refusals show up as a false or empty result, and
 * stored bytes are checked through the part's content.
 */
#include "emulator/eeprom/eeprom.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using eeprom::Eeprom;
using eeprom::kClocksPerMs;
using eeprom::Options;

// Drives the bus as a master would, one transaction per call.
struct Master {
  ezusb::I2cBus bus;
  uint64_t clock = 0;

  // Sends the address with a clear low bit (write), then data until a byte is refused; the stop
  // goes out even after a refusal. An empty list only probes whether the part answers. With stop
  // false the transaction stays open, so the next call's start becomes a repeated start.
  bool Write(uint8_t device, const std::vector<uint8_t>& bytes, bool stop = true) {
    bus.Start(clock);
    bool ok = bus.WriteByte(static_cast<uint8_t>(device << 1), clock);
    for (size_t i = 0; ok && i < bytes.size(); ++i) ok = bus.WriteByte(bytes[i], clock);
    if (stop) bus.Stop(clock);
    return ok;
  }
  // A read of count bytes at the current address; empty when the address is not acknowledged.
  std::vector<uint8_t> Read(uint8_t device, size_t count) {
    std::vector<uint8_t> out;
    bus.Start(clock);
    // The set low bit asks for a read: device 0x50 goes out as 0xA1. The last byte is read without
    // an acknowledge, which is how a master ends a read.
    if (bus.WriteByte(static_cast<uint8_t>(device << 1 | 1), clock))
      for (size_t i = 0; i < count; ++i) out.push_back(bus.ReadByte(i + 1 < count, clock));
    bus.Stop(clock);
    return out;
  }
};

struct EepromTest : ::testing::Test {
  Master master;
  void Fit(Eeprom& part) { master.bus.Attach(&part); }
};

TEST_F(EepromTest, DefaultDeviceAddressFollowsAddressWidth) {
  Eeprom small{Options{.size = 256, .addressBytes = 1}};
  Eeprom wide{Options{.size = 8192, .addressBytes = 2}};
  EXPECT_EQ(small.DeviceAddress(), 0x50);
  EXPECT_EQ(wide.DeviceAddress(), 0x51);
  Fit(wide);
  EXPECT_FALSE(master.Write(0x50, {})) << "a two-byte part answers only at 0x51";
  EXPECT_TRUE(master.Write(0x51, {}));
}

TEST_F(EepromTest, ByteWriteThenRandomAndSequentialRead) {
  Eeprom part{Options{.size = 8192, .addressBytes = 2}};
  Fit(part);
  ASSERT_TRUE(master.Write(0x51, {0x12, 0x34, 0xA5}));
  // The default cycle is 5 * 24000 = 120000 clocks. A part is busy only while the clock is below
  // the end, so stepping by exactly that much is enough.
  master.clock += 5 * kClocksPerMs;
  ASSERT_TRUE(master.Write(0x51, {0x12, 0x35, 0x5A}));
  master.clock += 5 * kClocksPerMs;
  // Random read: an address write without data, then a read from there.
  ASSERT_TRUE(master.Write(0x51, {0x12, 0x34}));
  // The third byte comes from 0x1236, which was never written and so still reads as erased.
  EXPECT_EQ(master.Read(0x51, 3), (std::vector<uint8_t>{0xA5, 0x5A, 0xFF}));
  // A current-address read continues where the last one stopped.
  EXPECT_EQ(master.Read(0x51, 1), (std::vector<uint8_t>{0xFF}));
  EXPECT_EQ(part.Content()[0x1234], 0xA5);
  EXPECT_EQ(part.WriteCycles(), 2u);
}

TEST_F(EepromTest, AddressIsRefusedForTheWholeWriteCycle) {
  Eeprom part{Options{.size = 256, .addressBytes = 1, .writeCycleClocks = 120000}};
  Fit(part);
  master.clock = 1000;
  ASSERT_TRUE(master.Write(0x50, {0x10, 0x77}));
  // The stop came at 1000, so the cycle ends at 121000: clock 120999 is refused and 121000 is
  // accepted.
  master.clock = 1000 + 119999;
  EXPECT_FALSE(master.Write(0x50, {})) << "one clock before the cycle ends";
  EXPECT_TRUE(part.Busy(master.clock));
  master.clock = 1000 + 120000;
  EXPECT_TRUE(master.Write(0x50, {}));
  EXPECT_EQ(part.Content()[0x10], 0x77);
}

TEST_F(EepromTest, PowerOnEndsTheWriteCycleAndTheClockStartsAgain) {
  Eeprom part{Options{.size = 256, .addressBytes = 1}};
  Fit(part);
  master.clock = 50 * kClocksPerMs;
  ASSERT_TRUE(master.Write(0x50, {0x10, 0x77}));
  master.bus.PowerOn();
  // The write cycle was due to end at 55 ms. With the clock back at 0, the part would stay busy
  // for all that time had power-on not cleared the end of the cycle.
  master.clock = 0;
  EXPECT_TRUE(master.Write(0x50, {0x10}));
  EXPECT_EQ(master.Read(0x50, 1), (std::vector<uint8_t>{0x77}));
}

TEST_F(EepromTest, AddressOnlyWriteStartsNoCycle) {
  Eeprom part{Options{.size = 256, .addressBytes = 1}};
  Fit(part);
  ASSERT_TRUE(master.Write(0x50, {0x20}));
  // The clock has not moved since the first write, so a cycle started by it would refuse this one.
  EXPECT_TRUE(master.Write(0x50, {0x20})) << "no write cycle after an address alone";
  EXPECT_EQ(part.WriteCycles(), 0u);
}

struct WrapCase {
  uint32_t size;
  int addressBytes;
  uint16_t start;
  // Equals start modulo size: 0xFF on a 128-byte part gives 0x7F.
  uint32_t expectFirst;  // address of the first byte read
};

void PrintTo(const WrapCase& c, std::ostream* os) {
  *os << c.size << " bytes, " << c.addressBytes << " address bytes, from " << c.start;
}

class EepromWrap : public EepromTest, public ::testing::WithParamInterface<WrapCase> {};

TEST_P(EepromWrap, SequentialReadWrapsAtSize) {
  const WrapCase& c = GetParam();
  Eeprom part{Options{.size = c.size, .addressBytes = c.addressBytes}};
  std::vector<uint8_t> content(c.size);
  // i * 7 alone repeats every 256 bytes, since 7 * 256 is a multiple of 256. Adding i / 256 makes
  // the pages differ, so a read that lands in the wrong page is noticed.
  for (uint32_t i = 0; i < c.size; ++i) content[i] = static_cast<uint8_t>(i * 7 + i / 256);
  part.Load(content);
  Fit(part);
  std::vector<uint8_t> address;
  // A two-byte part takes the high byte first; sending one byte too few would leave its address
  // counter unchanged.
  if (c.addressBytes == 2) address.push_back(static_cast<uint8_t>(c.start >> 8));
  address.push_back(static_cast<uint8_t>(c.start));
  ASSERT_TRUE(master.Write(part.DeviceAddress(), address));
  std::vector<uint8_t> got = master.Read(part.DeviceAddress(), 4);
  ASSERT_EQ(got.size(), 4u);
  for (uint32_t i = 0; i < 4; ++i)
    EXPECT_EQ(got[i], content[(c.expectFirst + i) % c.size]) << "byte " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, EepromWrap,
    ::testing::Values(WrapCase{256, 1, 0xFE, 0xFE},      // past 0xFF to 0x00
                      WrapCase{128, 1, 0x7E, 0x7E},      // a 128-byte part wraps at 0x80
                      WrapCase{128, 1, 0xFF, 0x7F},      // an address past the size wraps too
                      WrapCase{8192, 2, 0x1FFE, 0x1FFE}, // past 0x1FFF to 0x0000
                      WrapCase{8192, 2, 0xFFFF, 0x1FFF},
                      WrapCase{65536, 2, 0xFFFE, 0xFFFE}),
    [](const ::testing::TestParamInfo<WrapCase>& test) {
      // Test names must be unique and hold no spaces or punctuation. The start address keeps the
      // two 128-byte cases apart.
      return std::to_string(test.param.size) + "Bytes" + std::to_string(test.param.addressBytes) +
             "AddressBytesFrom" + std::to_string(test.param.start);
    });

TEST_F(EepromTest, PageWriteWrapsInsideItsPage) {
  Eeprom part{Options{.size = 256, .addressBytes = 1, .pageSize = 8}};
  Fit(part);
  // Address 0x0E lies in the page 0x08 to 0x0F. The bytes take offsets 6 and 7, then (7 + 1) % 8 =
  // 0, so the third lands at 0x08 and not at 0x10.
  ASSERT_TRUE(master.Write(0x50, {0x0E, 1, 2, 3}));
  EXPECT_EQ(part.Content()[0x0E], 1);
  EXPECT_EQ(part.Content()[0x0F], 2);
  EXPECT_EQ(part.Content()[0x08], 3) << "the third byte wraps to the page's start";
  EXPECT_EQ(part.Content()[0x10], 0xFF);
  EXPECT_EQ(part.WriteCycles(), 1u);
}

TEST_F(EepromTest, RepeatedStartAbandonsTheWrite) {
  Eeprom part{Options{.size = 256, .addressBytes = 1}};
  Fit(part);
  ASSERT_TRUE(master.Write(0x50, {0x30, 0x99}, /*stop=*/false));
  // The data byte already moved the address counter on, so this read returns 0x31; the content
  // check below covers 0x30.
  EXPECT_EQ(master.Read(0x50, 1), (std::vector<uint8_t>{0xFF}));
  EXPECT_EQ(part.Content()[0x30], 0xFF);
  EXPECT_EQ(part.WriteCycles(), 0u);
}

TEST_F(EepromTest, WriteProtectedPartAcknowledgesAndKeepsItsContent) {
  Eeprom part{Options{.size = 256, .addressBytes = 1, .writeProtected = true}};
  part.Load({0x11, 0x22});
  Fit(part);
  EXPECT_TRUE(master.Write(0x50, {0x00, 0xEE, 0xEE}));
  EXPECT_EQ(part.Content()[0], 0x11);
  EXPECT_EQ(part.Content()[1], 0x22);
  // Protection is looked at when the stop arrives, so it can be switched on a part already fitted.
  part.SetWriteProtected(false);
  master.clock += 10 * kClocksPerMs;
  EXPECT_TRUE(master.Write(0x50, {0x00, 0xEE}));
  EXPECT_EQ(part.Content()[0], 0xEE);
}

TEST_F(EepromTest, DeadPartNeverAcknowledges) {
  Eeprom part{Options{.size = 256, .addressBytes = 1, .neverAcknowledges = true}};
  Fit(part);
  EXPECT_FALSE(master.Write(0x50, {0x00, 0x01}));
  EXPECT_TRUE(master.Read(0x50, 1).empty());
  EXPECT_EQ(part.Content()[0], 0xFF);
}

TEST_F(EepromTest, LoadPadsWithErasedBytesAndCutsAtSize) {
  Eeprom part{Options{.size = 4, .addressBytes = 1}};
  part.Load({1, 2});
  EXPECT_EQ(part.Content(), (std::vector<uint8_t>{1, 2, 0xFF, 0xFF}));
  // A second load replaces the first completely, and bytes past the fourth are dropped.
  part.Load({1, 2, 3, 4, 5, 6});
  EXPECT_EQ(part.Content(), (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST_F(EepromTest, OtherAddressesAreIgnored) {
  Eeprom part{Options{.size = 256, .addressBytes = 1}};
  Fit(part);
  EXPECT_FALSE(master.Write(0x51, {0x00, 0x01}));
  EXPECT_FALSE(master.Write(0x20, {0x00, 0x01}));
  EXPECT_EQ(part.WriteCycles(), 0u);
}

}  // namespace
