#include <gtest/gtest.h>

#include <vector>

#include "emulator/mcs51/tests/machine.h"

namespace mcs51::testing {
namespace {

struct Frame {
  uint8_t byte;
  uint32_t period;
  uint64_t start;
  bool operator==(const Frame&) const = default;
};

// Serial port 0 clocked by Timer 2 as the controller program sets it up (reload FFxxh, T2CON
// 34h, SCON 52h), and port 1 by Timer 1 (TMOD 20h, TH1 D9h, CKCON 11h, EICON 80h, SCON1 52h).
// The program idles at 0100h; the serial vectors hold SJMP $ so a test can stop there.
class Serial : public ::testing::Test {
 protected:
  Serial() : m(Variant::EzUsb) {
    m.Load(0x100, {0x43, 0x87, 0x01, 0x80, 0xFE});  // ORL PCON,#1; SJMP $
    m.Load(vector::Serial0, {0x80, 0xFE});
    m.Load(vector::Serial1, {0x80, 0xFE});
    m.core.SetPc(0x100);
    for (int port = 0; port < 2; ++port)
      m.core.SetSerialListener(port, [this, port](uint8_t b, uint32_t p, uint64_t s) {
        sent[port].push_back({b, p, s});
      });
  }
  void Port0At(uint8_t reloadLow, uint8_t scon = 0x52) {
    m.core.WriteSfr(sfr::RCAP2L, reloadLow);
    m.core.WriteSfr(sfr::RCAP2H, 0xFF);
    m.core.WriteSfr(sfr::TL2, reloadLow);
    m.core.WriteSfr(sfr::TH2, 0xFF);
    m.core.WriteSfr(sfr::T2CON, 0x34);
    m.core.WriteSfr(sfr::SCON, scon);
  }
  void Port1At9615() {
    m.core.WriteSfr(sfr::TMOD, 0x20);
    m.core.WriteSfr(sfr::TH1, 0xD9);
    m.core.WriteSfr(sfr::CKCON, 0x11);
    m.core.WriteSfr(sfr::EICON, 0x80);
    m.core.WriteSfr(sfr::SCON1, 0x52);
    m.core.WriteSfr(sfr::TCON, 0x40);
  }
  // Runs until the serial interrupt of `port` is entered; returns the clock of the entry's end.
  uint64_t RunToSerialInterrupt(int port) {
    m.core.Sfr(sfr::IE) = port == 0 ? 0x90 : 0xC0;
    m.core.SetCodeBreakpoint(port == 0 ? vector::Serial0 : vector::Serial1);
    EXPECT_EQ(m.core.RunUntil(10000000), StopReason::Breakpoint);
    return m.core.Clocks();
  }
  Machine m;
  std::vector<Frame> sent[2];
};

TEST_F(Serial, ByteTakesTenBitTimesAtEitherLineSpeed) {
  struct Case {
    uint8_t reloadLow;
    uint32_t bitClocks;
  } cases[] = {{0xD9, 1248},   // 19231 baud
               {0xF3, 416}};   // 57692 baud
  for (const Case& c : cases) {
    Machine& mm = m;
    mm.core.Reset();
    mm.core.SetPc(0x100);
    sent[0].clear();
    Port0At(c.reloadLow, 0x50);  // transmit flag clear
    mm.core.WriteSfr(sfr::SBUF, 0x3C);
    EXPECT_EQ(sent[0], (std::vector<Frame>{{0x3C, c.bitClocks, 0}}));
    EXPECT_EQ(mm.core.SerialBitPeriod(0, false), c.bitClocks);
    // TI comes when the stop bit has gone: the interrupt's call ends 16 clocks later.
    EXPECT_EQ(RunToSerialInterrupt(0), 10u * c.bitClocks + 16);
    EXPECT_TRUE(mm.core.Sfr(sfr::SCON) & 0x02);
  }
}

// The program itself starts the frame and keeps running: TI comes at the first instruction
// boundary after the stop bit, not later.
TEST_F(Serial, FrameSentByTheRunningProgramEndsOnTime) {
  Port0At(0xF3, 0x50);                             // 416 clocks a bit, transmit flag clear
  // NOP; NOP (4 clocks each); MOV SBUF,#3Ch (12); SJMP $ (12)
  m.Load(0x100, {0x00, 0x00, 0x75, 0x99, 0x3C, 0x80, 0xFE});
  // The frame starts at 20 and ends at 4180; the SJMP running then ends at 4184.
  EXPECT_EQ(RunToSerialInterrupt(0), 4184u + 16);
  EXPECT_EQ(sent[0], (std::vector<Frame>{{0x3C, 416, 20}}));
}

TEST_F(Serial, SecondPortRunsFromTimer1) {
  Port1At9615();
  m.core.ClearSfrBits(sfr::SCON1, 0x02);
  m.core.WriteSfr(sfr::SBUF1, 0x81);
  ASSERT_EQ(sent[1].size(), 1u);
  EXPECT_EQ(sent[1][0].period, 2496u);  // 2 x 24 MHz / (32 x 4 x 39) = 9615 baud
  EXPECT_EQ(RunToSerialInterrupt(1), 10u * 2496 + 16);
  EXPECT_TRUE(sent[0].empty());
}

TEST_F(Serial, SecondPortReceivesAtItsRate) {
  Port1At9615();
  m.core.ClearSfrBits(sfr::SCON1, 0x02);
  m.core.RunUntil(100);
  m.core.ReceiveSerial(1, 0x5E, 2496);
  EXPECT_EQ(RunToSerialInterrupt(1), 100u + 9 * 2496 + 1248 + 16);
  EXPECT_EQ(m.core.ReadSfr(sfr::SBUF1), 0x5E);
  EXPECT_FALSE(m.core.Sfr(sfr::SCON) & 0x01) << "port 0 saw nothing";
}

TEST_F(Serial, WriteWhileBusyFollowsTheCurrentFrame) {
  Port0At(0xF3, 0x50);
  m.core.WriteSfr(sfr::SBUF, 1);
  m.core.WriteSfr(sfr::SBUF, 2);
  m.core.RunUntil(30000);
  EXPECT_EQ(sent[0], (std::vector<Frame>{{1, 416, 0}, {2, 416, 4160}}));
}

TEST_F(Serial, PlainCoreModes) {
  Machine plain(Variant::Plain8052);
  std::vector<Frame> frames;
  plain.core.SetSerialListener(0, [&frames](uint8_t b, uint32_t p, uint64_t s) {
    frames.push_back({b, p, s});
  });
  // Mode 0: eight bits at one a machine cycle.
  plain.core.WriteSfr(sfr::SCON, 0x00);
  plain.core.WriteSfr(sfr::SBUF, 0xAA);
  plain.core.RunUntil(84);  // NOPs of 12 clocks: stops at 84, then 96
  EXPECT_FALSE(plain.core.Sfr(sfr::SCON) & 0x02);
  plain.core.RunUntil(97);
  EXPECT_TRUE(plain.core.Sfr(sfr::SCON) & 0x02);
  // Mode 1 from Timer 1: TH1 FDh, 11.0592 MHz's 9600 baud, doubled by SMOD.
  plain.core.WriteSfr(sfr::TMOD, 0x20);
  plain.core.WriteSfr(sfr::TH1, 0xFD);
  plain.core.WriteSfr(sfr::TCON, 0x40);
  plain.core.WriteSfr(sfr::SCON, 0x50);
  plain.core.WriteSfr(sfr::SBUF, 0x55);
  plain.core.WriteSfr(sfr::PCON, 0x80);
  plain.core.RunUntil(20000);
  plain.core.WriteSfr(sfr::SBUF, 0x56);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].period, 12u);
  EXPECT_EQ(frames[1].period, 1152u);
  EXPECT_EQ(frames[2].period, 576u);
}

TEST_F(Serial, ByteAtTheReceiversRateArrivesAtTheMiddleOfTheStopBit) {
  Port0At(0xD9, 0x50);
  m.core.RunUntil(1000);  // idle from here
  m.core.ReceiveSerial(0, 0xA7, 1248);
  // RI at 9.5 bit times after the start edge.
  EXPECT_EQ(RunToSerialInterrupt(0), 1000u + 9 * 1248 + 624 + 16);
  EXPECT_EQ(m.core.ReadSfr(sfr::SBUF), 0xA7);
  EXPECT_EQ(m.core.Sfr(sfr::SCON) & 0x05, 0x05) << "RI, and RB8 holds the stop bit";
}

struct Mismatch {
  const char* name;
  uint8_t reloadLow;     // the receiver's rate
  uint32_t peerPeriod;   // the sender's
  uint8_t scon;
  uint8_t byte;
  bool received;
  uint8_t got;
};

class SerialMismatch : public Serial, public ::testing::WithParamInterface<Mismatch> {};

TEST_P(SerialMismatch, ReceiverSamplesAtItsOwnRate) {
  const Mismatch& c = GetParam();
  Port0At(c.reloadLow, c.scon);
  m.core.ReceiveSerial(0, c.byte, c.peerPeriod);
  m.core.RunUntil(200000);
  EXPECT_EQ((m.core.Sfr(sfr::SCON) & 0x01) != 0, c.received);
  if (c.received) {
    EXPECT_EQ(m.core.ReadSfr(sfr::SBUF), c.got);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rates, SerialMismatch,
    ::testing::Values(
        Mismatch{"matching_rate", 0xF3, 416, 0x52, 0x3C, true, 0x3C},
        // 57600 into a 19200 receiver: every start bit looks false.
        Mismatch{"fast_peer_lost", 0xD9, 416, 0x52, 0x55, false, 0},
        Mismatch{"fast_peer_garbled", 0xD9, 416, 0x52, 0x00, true, 0xFC},
        Mismatch{"slow_peer_garbled", 0xF3, 1248, 0x52, 0xFF, true, 0xFC},
        // A slow peer's zeros run over the stop bit: with SM2 clear the byte still lands...
        Mismatch{"framing_error_kept", 0xF3, 1248, 0x52, 0x00, true, 0x00},
        // ...with SM2 set a stop bit of 0 drops it.
        Mismatch{"framing_error_dropped", 0xF3, 1248, 0x72, 0x00, false, 0},
        Mismatch{"receiver_off", 0xF3, 416, 0x42, 0x3C, false, 0}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(Serial, ByteArrivingBeforeTheLastWasCollectedIsLost) {
  Port0At(0xF3);
  m.core.ReceiveSerial(0, 0x11, 416);
  m.core.ReceiveSerial(0, 0x22, 416);  // follows on the line
  m.core.RunUntil(20000);
  EXPECT_EQ(m.core.ReadSfr(sfr::SBUF), 0x11);
  // Collecting (clearing RI) lets the next byte in.
  m.core.ClearSfrBits(sfr::SCON, 0x01);
  m.core.ReceiveSerial(0, 0x33, 416);
  m.core.RunUntil(40000);
  EXPECT_EQ(m.core.ReadSfr(sfr::SBUF), 0x33);
}

TEST_F(Serial, RewritingTheControlDropsTheFlagButNotTheLineState) {
  Port0At(0xF3);
  m.core.ReceiveSerial(0, 0x44, 416);
  m.core.RunUntil(10000);
  ASSERT_TRUE(m.core.Sfr(sfr::SCON) & 0x01);
  m.core.WriteSfr(sfr::SCON, 0x52);  // the program's full speed change
  EXPECT_FALSE(m.core.Sfr(sfr::SCON) & 0x01);
  m.core.ReceiveSerial(0, 0x45, 416);
  m.core.RunUntil(20000);
  EXPECT_EQ(m.core.ReadSfr(sfr::SBUF), 0x45);
}

TEST_F(Serial, NoBaudClockNoTransmission) {
  m.core.WriteSfr(sfr::SCON, 0x50);  // mode 1 from Timer 1, which is stopped
  m.core.WriteSfr(sfr::SBUF, 0x12);
  m.core.RunUntil(100000);
  EXPECT_TRUE(sent[0].empty());
  EXPECT_FALSE(m.core.Sfr(sfr::SCON) & 0x02);
}

}  // namespace
}  // namespace mcs51::testing
