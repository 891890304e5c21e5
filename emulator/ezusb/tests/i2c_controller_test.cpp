/*
 * Tests the I2C controller without a chip or an 8051: the tests write its control and data
 * registers as a program would, move a manual clock and watch DONE, ACK and the interrupt count. A
 * transfer sets START, writes the address byte, waits for DONE before each further access to the
 * data register and ends with STOP. Bytes reach the devices on the bus as their bit times run out,
 * so a test can check the state one clock before and at the moment of completion.
 */
#include "emulator/ezusb/i2c_controller.h"

#include <gtest/gtest.h>

#include <vector>

#include "emulator/eeprom/eeprom.h"
#include "tests/support/manual_clock.h"

namespace {

using ezusb::I2cController;
namespace i2cs = ezusb::i2cs;

using testsupport::ManualClock;

// Remembers what it was sent and answers reads from a fixed script.
struct Recorder : ezusb::I2cDevice {
  uint8_t address = 0x20;
  std::vector<uint8_t> written;
  std::vector<uint8_t> toRead{0x11, 0x22, 0x33};
  // One entry per byte read: true when the master acknowledged it, false for the byte it marked as
  // its last.
  std::vector<bool> masterAcks;
  size_t readPos = 0;
  int stops = 0;
  bool Address(uint8_t a, bool, uint64_t) override { return a == address; }
  bool Write(uint8_t b, uint64_t) override {
    written.push_back(b);
    return true;
  }
  uint8_t Read(bool acks, uint64_t) override {
    masterAcks.push_back(acks);
    // The script starts over when it is used up, so reads of any length get an answer.
    return toRead[readPos++ % toRead.size()];
  }
  void Stop(uint64_t) override { ++stops; }
};

struct I2cControllerTest : ::testing::Test {
  ManualClock clock;
  ezusb::I2cBus bus;
  int interrupts = 0;
  // Built from clock and bus, so it has to be declared after them; members are initialised in the
  // order of declaration.
  I2cController i2c{clock, bus, [this] { ++interrupts; }};
  Recorder device;

  void SetUp() override {
    bus.Attach(&device);
    i2c.Reset(0);
  }
  // Waits at most 10,000 clocks, well above the 2,640 of a byte with its start condition, so a
  // missing DONE fails instead of hanging. It moves in steps of 100 clocks, so tests of exact
  // timing advance the clock themselves.
  void RunUntilDone() {
    for (int i = 0; i < 100 && !(i2c.ReadControl() & i2cs::Done); ++i) clock.Advance(100);
    ASSERT_TRUE(i2c.ReadControl() & i2cs::Done) << "DONE never came";
  }
  // Adds STOP to the bits as they read now, then allows 2,000 clocks for a condition that takes
  // one bit time.
  void Stop() {
    i2c.WriteControl(i2c.ReadControl() | i2cs::Stop);
    for (int i = 0; i < 20 && (i2c.ReadControl() & i2cs::Stop); ++i) clock.Advance(100);
    ASSERT_FALSE(i2c.ReadControl() & i2cs::Stop) << "the stop never went out";
  }
};

TEST_F(I2cControllerTest, WriteTakesItsBitTimesAndIsAcknowledged) {
  i2c.WriteControl(i2cs::Start);
  EXPECT_EQ(i2c.ReadControl() & i2cs::Start, i2cs::Start);
  i2c.WriteData(0x40);  // device 0x20, write
  EXPECT_FALSE(i2c.ReadControl() & i2cs::Start) << "START is taken by the byte";
  // Start condition plus nine bits: ten bit times of 264 clocks.
  clock.Advance(10 * I2cController::kBitClocks - 1);
  EXPECT_FALSE(i2c.ReadControl() & i2cs::Done);
  EXPECT_EQ(interrupts, 0);
  clock.Advance(1);
  EXPECT_EQ(i2c.ReadControl() & (i2cs::Done | i2cs::Ack), i2cs::Done | i2cs::Ack);
  EXPECT_EQ(interrupts, 1);

  i2c.WriteData(0x5A);
  EXPECT_FALSE(i2c.ReadControl() & i2cs::Done) << "a new byte clears DONE";
  // Nine bit times this time: eight data bits and the acknowledge, with no start condition before
  // them.
  clock.Advance(9 * I2cController::kBitClocks);
  EXPECT_TRUE(i2c.ReadControl() & i2cs::Done);
  EXPECT_EQ(interrupts, 2);

  i2c.WriteControl(i2cs::Stop);
  EXPECT_TRUE(i2c.ReadControl() & i2cs::Stop);
  clock.Advance(I2cController::kBitClocks - 1);
  EXPECT_TRUE(i2c.ReadControl() & i2cs::Stop) << "STOP reads 1 until the condition went out";
  EXPECT_EQ(device.stops, 0);
  clock.Advance(1);
  EXPECT_FALSE(i2c.ReadControl() & i2cs::Stop);
  EXPECT_EQ(device.stops, 1);
  EXPECT_EQ(device.written, (std::vector<uint8_t>{0x5A}));
  EXPECT_EQ(interrupts, 2) << "the stop raises no interrupt";
}

TEST_F(I2cControllerTest, AbsentDeviceLeavesAckClear) {
  i2c.WriteControl(i2cs::Start);
  i2c.WriteData(0x50 << 1);
  RunUntilDone();
  EXPECT_FALSE(i2c.ReadControl() & i2cs::Ack);
  EXPECT_FALSE(i2c.ReadControl() & i2cs::BusError);
  Stop();
}

TEST_F(I2cControllerTest, ReadSequenceWithDummyReadAndLastRead) {
  i2c.WriteControl(i2cs::Start);
  // 0x41 is address 0x20 shifted left by one, with the low bit set for a read.
  i2c.WriteData(0x41);
  RunUntilDone();
  ASSERT_TRUE(i2c.ReadControl() & i2cs::Ack);
  // The dummy read starts the first byte.
  (void)i2c.ReadData();
  EXPECT_FALSE(i2c.ReadControl() & i2cs::Done);
  clock.Advance(9 * I2cController::kBitClocks);
  ASSERT_TRUE(i2c.ReadControl() & i2cs::Done);
  // Read three bytes: LASTRD goes up before the last byte is received.
  EXPECT_EQ(i2c.ReadData(), 0x11);
  RunUntilDone();
  // Each data read also starts the next byte. LASTRD therefore goes up before 0x22 is fetched,
  // because that fetch starts the third byte, the one that must not be acknowledged.
  i2c.WriteControl(i2cs::LastRead);
  EXPECT_EQ(i2c.ReadData(), 0x22);
  RunUntilDone();
  i2c.WriteControl(i2cs::LastRead | i2cs::Stop);
  EXPECT_EQ(i2c.ReadData(), 0x33) << "with STOP set the read takes the byte and starts none";
  clock.Advance(I2cController::kBitClocks);
  EXPECT_FALSE(i2c.ReadControl() & (i2cs::Stop | i2cs::LastRead));
  EXPECT_EQ(device.masterAcks, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(device.stops, 1);
  // One for the address and three for the data bytes; the dummy read and the stop add none.
  EXPECT_EQ(interrupts, 4);
}

TEST_F(I2cControllerTest, TouchingDataDuringAByteIsABusError) {
  i2c.WriteControl(i2cs::Start);
  i2c.WriteData(0x40);
  clock.Advance(100);
  i2c.WriteData(0x01);
  EXPECT_EQ(i2c.ReadControl() & (i2cs::BusError | i2cs::Done), i2cs::BusError | i2cs::Done);
  EXPECT_EQ(interrupts, 1);
  // Longer than the address byte would have needed, so a completion still pending would show as a
  // second interrupt.
  clock.Advance(10 * I2cController::kBitClocks);
  EXPECT_EQ(interrupts, 1) << "the corrupted byte never completes";
  EXPECT_TRUE(device.written.empty());
  // The next transfer begins with a start all the same, which clears the error.
  i2c.WriteControl(i2cs::Start);
  EXPECT_FALSE(i2c.ReadControl() & i2cs::BusError);
  i2c.WriteData(0x40);
  RunUntilDone();
  EXPECT_TRUE(i2c.ReadControl() & i2cs::Ack);
}

TEST_F(I2cControllerTest, StuckBusReportsABusErrorForEveryByte) {
  bus.SetStuck(true);
  i2c.WriteControl(i2cs::Start);
  i2c.WriteData(0x40);
  RunUntilDone();
  EXPECT_TRUE(i2c.ReadControl() & i2cs::BusError);
  EXPECT_FALSE(i2c.ReadControl() & i2cs::Ack);
  EXPECT_EQ(interrupts, 1);
  Stop();
}

TEST_F(I2cControllerTest, IdBitsAreReadOnly) {
  i2c.Reset(i2cs::Id1);
  // START and STOP are left out so that the write begins nothing on the bus. The bits that
  // describe the controller's state must ignore the ones written to them.
  i2c.WriteControl(0xFF & ~i2cs::Stop & ~i2cs::Start);
  EXPECT_EQ(i2c.ReadControl() & (i2cs::Id1 | i2cs::Id0 | i2cs::Done | i2cs::Ack),
            i2cs::Id1);
}

// Byte write to a two-byte EEPROM and acknowledge polling through the registers alone.
TEST_F(I2cControllerTest, EepromWriteCycleRefusesPollsThenReadsBack) {
  eeprom::Eeprom part{eeprom::Options{.size = 8192, .addressBytes = 2}};
  // The EEPROM answers at 0x51, so it shares the bus with the recorder at 0x20 without a clash.
  bus.Attach(&part);
  auto send = [&](uint8_t b) {
    i2c.WriteData(b);
    RunUntilDone();
  };
  i2c.WriteControl(i2cs::Start);
  // 0xA2 is 0x51 shifted left for a write; 0x01 and 0x23 form the address 0x0123, and 0x9C is the
  // byte stored there.
  send(0xA2);
  send(0x01);
  send(0x23);
  send(0x9C);
  Stop();
  // Noted once the stop has gone out, which is when the write cycle starts.
  uint64_t written = clock.Now();
  int polls = 0;
  for (;;) {
    ++polls;
    i2c.WriteControl(i2cs::Start);
    send(0xA2);
    bool ack = i2c.ReadControl() & i2cs::Ack;
    Stop();
    if (ack) break;
    ASSERT_LT(polls, 1000);
  }
  EXPECT_GE(clock.Now() - written, 5 * ezusb::kClocksPerMs);
  // A poll takes 2,700 clocks for start and address and 300 for the stop, as the helpers step by
  // 100. The 120,000 clocks of 5 ms thus fit about 40 polls.
  EXPECT_GT(polls, 10);
  // Random read of the byte: address write, then a one-byte read with LASTRD at once.
  i2c.WriteControl(i2cs::Start);
  send(0xA2);
  send(0x01);
  send(0x23);
  Stop();
  i2c.WriteControl(i2cs::Start);
  send(0xA3);
  (void)i2c.ReadData();
  // For a single byte LASTRD has to be set while that byte is still coming in, straight after the
  // dummy read.
  i2c.WriteControl(i2cs::LastRead);
  RunUntilDone();
  // STOP goes before the final read, or taking the byte would start another one.
  i2c.WriteControl(i2cs::Stop);
  EXPECT_EQ(i2c.ReadData(), 0x9C);
  clock.Advance(I2cController::kBitClocks);
  EXPECT_EQ(part.Content()[0x0123], 0x9C);
}

}  // namespace
