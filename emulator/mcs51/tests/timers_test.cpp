/*
 * Checks the core's timers by loading count registers, running to a chosen clock, then comparing
 * counts, overflow flags and interrupt timing with values worked out by hand. The table tests
 * write mode and count before the run bit, so counting starts from a known value. The two
 * interrupt tests load small programs instead, and look at when, or how often, Timer 0's vector at
 * 0Bh is taken.
 */
#include <gtest/gtest.h>

#include "emulator/mcs51/tests/machine.h"

namespace mcs51::testing {
namespace {

// One Timer 0 run: the registers to load, how long to count, and the count and flags expected
// afterwards.
struct CountCase {
  const char* name;
  uint8_t tmod, tcon, th, tl;
  uint64_t ticks;
  uint8_t wantTh, wantTl;
  uint8_t wantFlags;  // TCON TF1|TF0
};

class TimerCount : public ::testing::TestWithParam<CountCase> {};

// Timer 0 set up at clock 0, read back after a whole number of ticks (12 clocks each).
TEST_P(TimerCount, Timer0) {
  const CountCase& c = GetParam();
  Machine m(Variant::EzUsb);  // NOPs
  m.core.WriteSfr(sfr::TMOD, c.tmod);
  m.core.WriteSfr(sfr::TH0, c.th);
  m.core.WriteSfr(sfr::TL0, c.tl);
  // Written last because TR0 (10h) starts the count; mode 3 also needs TR1 (40h), which runs the
  // TH0 half.
  m.core.WriteSfr(sfr::TCON, c.tcon);
  m.core.RunUntil(12 * c.ticks);
  // NOPs take 4 clocks on this core, so a multiple of 12 is hit exactly; an overshoot would make
  // the counts below those of another tick.
  ASSERT_EQ(m.core.Clocks(), 12 * c.ticks);
  EXPECT_EQ(m.core.ReadSfr(sfr::TH0), c.wantTh);
  EXPECT_EQ(m.core.ReadSfr(sfr::TL0), c.wantTl);
  EXPECT_EQ(m.core.ReadSfr(sfr::TCON) & 0xA0, c.wantFlags);
}

// Mode 0 uses only five bits of TL0: 1Eh, 1Fh, then a carry into TH0, so three ticks from FF:1E
// end at 00:01. Mode 2 from F0h overflows every 16 ticks: 40 ticks are two periods and 8 more,
// giving F8h. In mode 3 both halves wrap by themselves, TL0 setting TF0 and TH0 setting TF1, hence
// A0h.
INSTANTIATE_TEST_SUITE_P(
    Modes, TimerCount,
    ::testing::Values(
        CountCase{"mode0_13bit_wraps", 0x00, 0x10, 0xFF, 0x1E, 3, 0x00, 0x01, 0x20},
        CountCase{"mode1_16bit_wraps", 0x01, 0x10, 0xFF, 0xFE, 3, 0x00, 0x01, 0x20},
        CountCase{"mode1_no_overflow", 0x01, 0x10, 0x12, 0x34, 0x100, 0x13, 0x34, 0x00},
        CountCase{"mode2_reloads_from_th", 0x02, 0x10, 0xF0, 0xFE, 3, 0xF0, 0xF1, 0x20},
        CountCase{"mode2_many_overflows", 0x02, 0x10, 0xF0, 0xF0, 40, 0xF0, 0xF8, 0x20},
        CountCase{"mode3_split_halves", 0x03, 0x50, 0xFD, 0xFE, 3, 0x00, 0x01, 0xA0},
        CountCase{"stopped_without_tr0", 0x01, 0x00, 0x12, 0x34, 1000, 0x12, 0x34, 0x00},
        CountCase{"counter_mode_has_no_pin", 0x05, 0x10, 0x12, 0x34, 1000, 0x12, 0x34, 0x00}),
    [](const auto& p) { return std::string(p.param.name); });

// Timer 1 counts the same way, at a quarter of the clock with T1M; its mode 3 holds it.
TEST(Timers, Timer1ModesAndClockSelect) {
  // Reload from D9h gives 256 - 217 = 39 ticks a period; at 4 clocks a tick, three periods and 8
  // clocks leave the count two past the reload, at DBh.
  struct Case {
    const char* name;
    uint8_t tmod, ckcon, th, tl;
    uint64_t clocks;
    uint8_t wantTh, wantTl;
    bool tf1;
  } cases[] = {
      {"mode1_clk12", 0x10, 0x00, 0xFF, 0xFE, 36, 0x00, 0x01, true},
      {"mode1_clk4", 0x10, 0x10, 0xFF, 0xFE, 12, 0x00, 0x01, true},
      {"mode2_reload", 0x20, 0x10, 0xD9, 0xD9, 4 * 39 * 3 + 8, 0xD9, 0xDB, true},
      {"mode0_13bit", 0x00, 0x00, 0x00, 0x1F, 12, 0x01, 0x00, false},
      {"mode3_holds", 0x30, 0x00, 0x12, 0x34, 12000, 0x12, 0x34, false},
  };
  for (const Case& c : cases) {
    Machine m(Variant::EzUsb);
    m.core.WriteSfr(sfr::TMOD, c.tmod);
    m.core.WriteSfr(sfr::CKCON, c.ckcon);
    m.core.WriteSfr(sfr::TH1, c.th);
    m.core.WriteSfr(sfr::TL1, c.tl);
    m.core.WriteSfr(sfr::TCON, 0x40);
    m.core.RunUntil(c.clocks);
    ASSERT_EQ(m.core.Clocks(), c.clocks) << c.name;
    EXPECT_EQ(m.core.ReadSfr(sfr::TH1), c.wantTh) << c.name;
    EXPECT_EQ(m.core.ReadSfr(sfr::TL1), c.wantTl) << c.name;
    EXPECT_EQ((m.core.ReadSfr(sfr::TCON) & 0x80) != 0, c.tf1) << c.name;
  }
}

// TH0:TL0 = FFF0h started by SETB TR0 at clock 44: the 16th tick of the timer clock sets TF0;
// the idle core wakes into the interrupt exactly then.
TEST(Timers, OverflowInterruptWakesTheIdleCoreOnTime) {
  // wantHandler rounds the start clock down to a timer tick, adds 16 ticks, then the interrupt
  // entry and the jump at the vector. For the first case 44 / 12 = 3, so overflow falls at 19 * 12
  // = 228 and the handler is reached at 260.
  struct Case {
    Variant variant;
    uint8_t ckcon;
    uint64_t wantHandler;
  } cases[] = {
      {Variant::EzUsb, 0x01, (44 / 12 + 16) * 12 + 16 + 16},  // CLK/12
      {Variant::EzUsb, 0x09, (44 / 4 + 16) * 4 + 16 + 16},    // T0M: CLK/4
      {Variant::Plain8052, 0x09, (84 / 12 + 16) * 12 + 24 + 24},  // no CKCON on the 8052
  };
  for (const Case& c : cases) {
    Machine m(c.variant);
    m.core.SetPc(0x200);
    m.Load(0x200, {0x75, 0x89, 0x01, 0x75, 0x8C, 0xFF, 0x75, 0x8A, 0xF0, 0xD2, 0x8C,
               0x43, 0x87, 0x01, 0x80, 0xFE});
    m.Load(0x0B, {0x02, 0x01, 0x00});
    m.core.Sfr(sfr::IE) = 0x82;
    m.core.Sfr(sfr::CKCON) = c.ckcon;
    // The jump at 0Bh leads here, so stopping at this address shows that the interrupt was taken.
    m.core.SetCodeBreakpoint(0x100);
    EXPECT_EQ(m.core.RunUntil(100000), StopReason::Breakpoint);
    EXPECT_EQ(m.core.Clocks(), c.wantHandler);
  }
}

TEST(Timers, Timer2AutoReloadCaptureAndBaudModes) {
  // All three start at FFFEh with FFF0h in RCAP2. After three ticks auto-reload has gone FFFFh,
  // FFF0h, FFF1h, while capture mode passes through 0000h to 0001h. The baud generator needs 2 of
  // its 40 ticks to reach the reload value, and the other 38 leave it 6 further, at FFF6h.
  struct Case {
    const char* name;
    uint8_t t2con;
    uint64_t clocks;
    uint16_t want;
    bool tf2;
  } cases[] = {
      {"auto_reload", 0x04, 3 * 12, 0xFFF1, true},
      {"capture_runs_free", 0x05, 3 * 12, 0x0001, true},
      // Baud generator: CLK/2, period 65536 - FFF0h = 16 ticks, no flag.
      {"baud_generator", 0x34, 2 * 40, 0xFFF0 + (40 - 2) % 16, false},
  };
  for (const Case& c : cases) {
    Machine m(Variant::EzUsb);
    m.core.WriteSfr(sfr::RCAP2L, 0xF0);
    m.core.WriteSfr(sfr::RCAP2H, 0xFF);
    m.core.WriteSfr(sfr::TL2, 0xFE);
    m.core.WriteSfr(sfr::TH2, 0xFF);
    m.core.WriteSfr(sfr::T2CON, c.t2con);
    m.core.RunUntil(c.clocks);
    uint16_t count = static_cast<uint16_t>(m.core.ReadSfr(sfr::TL2) | (m.core.ReadSfr(sfr::TH2) << 8));
    EXPECT_EQ(count, c.want) << c.name;
    EXPECT_EQ((m.core.ReadSfr(sfr::T2CON) & 0x80) != 0, c.tf2) << c.name;
  }
}

TEST(Timers, ClearingTheFlagArmsTheNextOverflow) {
  Machine m(Variant::EzUsb);
  m.core.WriteSfr(sfr::TMOD, 0x02);
  m.core.WriteSfr(sfr::TH0, 0x00);  // 256 ticks an overflow
  m.core.WriteSfr(sfr::TCON, 0x10);
  m.core.Sfr(sfr::IE) = 0x82;
  int entries = 0;
  // The handler at 0Bh is just RETI; count its entries.
  m.Load(0x0B, {0x32});
  m.Load(0x100, {0x80, 0xFE});
  m.core.SetPc(0x100);
  // Five overflows take 5 * 3072 = 15360 clocks; the extra 100 leave room for the fifth entry but
  // not a sixth. The bound on i ends the loop even if the clock stands still.
  for (int i = 0; i < 200000 && m.core.Clocks() < 256 * 12 * 5 + 100; ++i) {
    // Looked at before Step runs the RETI, which leaves 0Bh again, so an entry counts once.
    if (m.core.Pc() == 0x0B) ++entries;
    m.core.Step();
  }
  EXPECT_EQ(entries, 5);
}

}  // namespace
}  // namespace mcs51::testing
