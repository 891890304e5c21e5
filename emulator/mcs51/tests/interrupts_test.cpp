#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "emulator/mcs51/tests/machine.h"

namespace mcs51::testing {
namespace {

// A main loop at 0100h spinning on SJMP $, and every vector jumping to a handler of NOP, NOP,
// RETI at 0200h + 10h * (vector / 8).
class Interrupts : public ::testing::Test {
 protected:
  explicit Interrupts(Variant v = Variant::EzUsb) : m(v) {
    for (uint16_t vec = 0x03; vec <= 0x63; vec += 8) {
      uint16_t handler = Handler(vec);
      m.Load(vec, {0x02, static_cast<uint8_t>(handler >> 8), static_cast<uint8_t>(handler)});
      m.Load(handler, {0x00, 0x00, 0x32});
    }
    m.Load(0x100, {0x80, 0xFE});
    m.core.SetPc(0x100);
  }
  static uint16_t Handler(uint16_t vec) { return static_cast<uint16_t>(0x200 + 0x10 * (vec / 8)); }
  // Steps until the program counter is inside the given handler (at most n steps).
  bool ReachHandler(uint16_t vec, int n = 10) {
    for (int i = 0; i < n; ++i) {
      m.core.Step();
      if (m.core.Pc() >= Handler(vec) && m.core.Pc() < Handler(vec) + 3) return true;
    }
    return false;
  }
  Machine m;
};

TEST_F(Interrupts, EntryPushesTheReturnAddressAndTakesAnLcallTime) {
  m.core.Sfr(sfr::IE) = 0x82;  // EA, ET0
  m.core.SetSfrBits(sfr::TCON, 0x20);
  EXPECT_EQ(m.core.Step(), 16);
  EXPECT_EQ(m.core.Pc(), 0x000B);
  EXPECT_EQ(m.core.Iram(0x08), 0x00);  // return to 0100h, low byte first
  EXPECT_EQ(m.core.Iram(0x09), 0x01);
  EXPECT_EQ(m.core.Sfr(sfr::TCON) & 0x20, 0) << "the timer flag is cleared on entry";
}

TEST_F(Interrupts, NothingIsTakenWithoutTheGlobalEnable) {
  m.core.Sfr(sfr::IE) = 0x02;
  m.core.SetSfrBits(sfr::TCON, 0x20);
  for (int i = 0; i < 5; ++i) m.core.Step();
  EXPECT_EQ(m.core.Pc(), 0x100);
}

TEST_F(Interrupts, HighPriorityNestsInsideLowButNotTheReverse) {
  m.core.Sfr(sfr::IE) = 0x86;  // EA, ET0, EX1
  m.core.Sfr(sfr::IP) = 0x04;  // INT1 high
  m.core.SetSfrBits(sfr::TCON, 0x20);
  ASSERT_TRUE(ReachHandler(vector::Timer0));
  m.core.SetSfrBits(sfr::TCON, 0x08);  // INT1 arrives inside the timer handler
  ASSERT_TRUE(ReachHandler(vector::External1, 3));
  // Inside the high-priority handler a low-priority request waits.
  m.core.SetSfrBits(sfr::TCON, 0x20);
  m.core.Step();
  EXPECT_EQ(m.core.Pc(), Handler(vector::External1) + 1);
  m.core.Step();
  m.core.Step();  // RETI back into the timer handler, before its first instruction
  EXPECT_EQ(m.core.Pc(), Handler(vector::Timer0));
  m.core.Step();
  EXPECT_EQ(m.core.Pc(), Handler(vector::Timer0) + 1) << "the waiting timer request stays out";
}

TEST_F(Interrupts, SameLevelWaitsForRetiAndOneMoreInstruction) {
  m.core.Sfr(sfr::IE) = 0x86;
  m.core.SetSfrBits(sfr::TCON, 0x20);
  ASSERT_TRUE(ReachHandler(vector::Timer0));
  m.core.SetSfrBits(sfr::TCON, 0x08);
  while (m.core.Pc() != 0x100) m.core.Step();  // the handler runs to its RETI
  m.core.Step();  // one instruction of the main loop runs first
  EXPECT_EQ(m.core.Pc(), 0x100);
  EXPECT_EQ(m.core.Instructions(), 1u + 3 + 1);
  m.core.Step();
  EXPECT_EQ(m.core.Pc(), vector::External1);
}

TEST_F(Interrupts, SameLevelRequestsArePolledInOrder) {
  m.core.Sfr(sfr::IE) = 0x8F;
  m.core.SetSfrBits(sfr::TCON, 0x88);  // TF1 and IE1 together: IE1 polls first
  m.core.Step();
  EXPECT_EQ(m.core.Pc(), vector::External1);
  m.core.Sfr(sfr::IP) = 0x08;  // raise timer 1: now it preempts
  m.core.Step();
  EXPECT_EQ(m.core.Pc(), vector::Timer1);
}

TEST_F(Interrupts, ExtendedSourcesVectorAndTakeTheirPriority) {
  struct Case {
    uint8_t flagSfr, flagMask, enableSfr, enableMask;
    uint16_t vector;
  } cases[] = {
      {sfr::EXIF, 0x10, sfr::EIE, 0x01, vector::Usb},
      {sfr::EXIF, 0x20, sfr::EIE, 0x02, vector::I2c},
      {sfr::EICON, 0x10, sfr::EICON, 0x20, vector::Resume},
      {sfr::SCON1, 0x01, sfr::IE, 0x40, vector::Serial1},
      {sfr::T2CON, 0x80, sfr::IE, 0x20, vector::Timer2},
  };
  for (const Case& c : cases) {
    Machine& mm = m;
    mm.core.Reset();
    mm.core.SetPc(0x100);
    mm.core.SetSfrBits(sfr::IE, 0x80);
    mm.core.SetSfrBits(c.enableSfr, c.enableMask);
    mm.core.SetSfrBits(c.flagSfr, c.flagMask);
    mm.core.Step();
    EXPECT_EQ(mm.core.Pc(), c.vector);
    // The flag is the program's to clear.
    EXPECT_TRUE(mm.core.Sfr(c.flagSfr) & c.flagMask);
  }
  // With EIP, the USB interrupt preempts a running timer handler.
  m.core.Reset();
  m.core.SetPc(0x100);
  m.core.Sfr(sfr::IE) = 0x82;
  m.core.Sfr(sfr::EIE) = 0x01;
  m.core.Sfr(sfr::EIP) = 0x01;
  m.core.SetSfrBits(sfr::TCON, 0x20);
  ASSERT_TRUE(ReachHandler(vector::Timer0));
  m.core.SetSfrBits(sfr::EXIF, 0x10);
  m.core.Step();
  EXPECT_EQ(m.core.Pc(), vector::Usb);
}

// A flag raised while its source is off makes no request, and costs no look at the requests;
// the request comes when the source is enabled afterwards, whichever bit comes last and
// however it is set (the resume interrupt keeps its flag and enable bit in one register).
TEST_F(Interrupts, FlagRaisedBeforeItsEnableIsTakenOnceEnabled) {
  struct Bits {
    uint8_t sfr, mask;
  };
  struct Case {
    Bits flag, enable;
    uint16_t vector;
  } cases[] = {
      {{sfr::SCON, 0x02}, {sfr::IE, 0x10}, vector::Serial0},
      {{sfr::EXIF, 0x10}, {sfr::EIE, 0x01}, vector::Usb},
      {{sfr::EICON, 0x10}, {sfr::EICON, 0x20}, vector::Resume},
      {{sfr::TCON, 0x20}, {sfr::IE, 0x02}, vector::Timer0},
  };
  for (const Case& c : cases) {
    for (const bool globalLast : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "vector " << c.vector << (globalLast ? ", EA last" : ""));
      m.core.Reset();
      m.core.SetPc(0x100);
      if (!globalLast) m.core.SetSfrBits(sfr::IE, 0x80);
      m.core.SetSfrBits(c.flag.sfr, c.flag.mask);
      m.core.Step();
      m.core.Step();
      EXPECT_EQ(m.core.Pc(), 0x100) << "no request while the source is off";
      if (globalLast) {
        m.core.SetSfrBits(c.enable.sfr, c.enable.mask);
        m.core.Step();
        EXPECT_EQ(m.core.Pc(), 0x100);
        m.core.SetSfrBits(sfr::IE, 0x80);
      } else {
        m.core.SetSfrBits(c.enable.sfr, c.enable.mask);
      }
      m.core.Step();
      EXPECT_EQ(m.core.Pc(), c.vector);
    }
  }
}

class PlainInterrupts : public Interrupts {
 protected:
  PlainInterrupts() : Interrupts(Variant::Plain8052) {}
};

TEST_F(PlainInterrupts, HasNoExtendedSourcesAndEntersIn24Clocks) {
  m.core.Sfr(sfr::IE) = 0xFF;
  m.core.Sfr(sfr::EIE) = 0xFF;
  m.core.SetSfrBits(sfr::EXIF, 0x30);
  m.core.Step();
  EXPECT_EQ(m.core.Pc(), 0x100);
  m.core.SetSfrBits(sfr::T2CON, 0x40);  // EXF2
  EXPECT_EQ(m.core.Step(), 24);
  EXPECT_EQ(m.core.Pc(), vector::Timer2);
}

TEST_F(Interrupts, AutovectorByteSubstitutedDuringTheUsbJump) {
  m.Load(0x43, {0x02, 0x04, 0x00});  // LJMP 0400h, a table of 4-byte entries
  m.core.SetFetchOverride(0x45, [] { return 0x2C; });
  m.core.Sfr(sfr::IE) = 0x80;
  m.core.Sfr(sfr::EIE) = 0x01;
  m.core.SetSfrBits(sfr::EXIF, 0x10);
  m.core.Step();
  m.core.Step();
  EXPECT_EQ(m.core.Pc(), 0x042C);
}

// ---------------------------------------------------------------- requests during a run

// A request that appears while RunUntil runs at full speed is taken at the boundary after the
// instruction that raised it (one instruction later after a write to IE), whichever way it
// was raised. The interrupted address on the stack shows where it was taken.
struct RunRequestCase {
  const char* name;
  std::vector<uint8_t> code;  // at 0100h, followed by NOPs
  uint16_t vector;
  int returnAddress;  // -1: never taken
};

class RunRequests : public Interrupts, public ::testing::WithParamInterface<RunRequestCase> {};

TEST_P(RunRequests, TakenAtTheNextBoundary) {
  const RunRequestCase& c = GetParam();
  for (uint16_t a = 0x100; a < 0x180; ++a) m.Code()[a] = 0x00;
  for (size_t k = 0; k < c.code.size(); ++k) m.Code()[0x100 + k] = c.code[k];
  m.core.HookXdata(0x7000, 0x7000, nullptr,
                   [this](uint16_t, uint8_t) { m.core.SetSfrBits(sfr::EXIF, 0x10); });
  m.core.WriteSfr(sfr::CKCON, 0x00);
  m.core.WriteSfr(sfr::TMOD, 0x01);  // timer 0, 16 bits, a tick every 12 clocks
  m.core.WriteSfr(sfr::TH0, 0xFF);
  m.core.WriteSfr(sfr::TL0, 0xFE);  // overflows at the second tick, clock 24
  m.core.SetCodeBreakpoint(Handler(c.vector));
  StopReason why = m.core.RunUntil(400);
  if (c.returnAddress < 0) {
    EXPECT_EQ(why, StopReason::ClockLimit) << c.name;
    return;
  }
  ASSERT_EQ(why, StopReason::Breakpoint) << c.name;
  EXPECT_EQ(m.core.Iram(0x08) | (m.core.Iram(0x09) << 8), c.returnAddress) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Core, RunRequests,
    ::testing::Values(
        // MOV IE,#82h; SETB TF0
        RunRequestCase{"the program sets the flag", {0x75, 0xA8, 0x82, 0x00, 0xD2, 0x8D}, vector::Timer0, 0x106},
        // SETB TF0; NOP; MOV IE,#82h
        RunRequestCase{"the program enables the source", {0xD2, 0x8D, 0x00, 0x75, 0xA8, 0x82}, vector::Timer0, 0x107},
        // SETB TF0; MOV IE,#82h; CLR TF0
        RunRequestCase{"the flag is cleared in time", {0xD2, 0x8D, 0x75, 0xA8, 0x82, 0xC2, 0x8D}, vector::Timer0, -1},
        // MOV IE,#80h; MOV EIE,#01h; MOV DPTR,#7000h; MOVX @DPTR,A (a hook raises USBINT)
        RunRequestCase{"a hook raises the flag", {0x75, 0xA8, 0x80, 0x75, 0xE8, 0x01, 0x90, 0x70, 0x00, 0xF0}, vector::Usb, 0x10A},
        // MOV IE,#82h; NOP; SETB TR0 ending at clock 24: the timer ticks at 36 and 48 (the
        // prescaler runs from reset), and NOPs of 4 clocks reach 48 before the one at 010Ch
        RunRequestCase{"a timer overflows", {0x75, 0xA8, 0x82, 0x00, 0xD2, 0x8C}, vector::Timer0, 0x10C},
        // MOV IE,#82h; CLR EA; SETB TF0
        RunRequestCase{"the global enable is cleared first", {0x75, 0xA8, 0x82, 0xC2, 0xAF, 0xD2, 0x8D}, vector::Timer0, -1},
        // MOV IE,#8Ah; NOP; CLR TF1; SETB TF0: a write that sets no bit changes nothing
        RunRequestCase{"a flag cleared that was not set", {0x75, 0xA8, 0x8A, 0x00, 0xC2, 0x8F, 0xD2, 0x8D}, vector::Timer0, 0x108},
        // SETB TF0; SETB TF1; MOV IE,#8Ah; CLR TF0: the other request is the one taken
        RunRequestCase{"the first request cleared, the second taken", {0xD2, 0x8D, 0xD2, 0x8F, 0x75, 0xA8, 0x8A, 0xC2, 0x8D}, vector::Timer1, 0x109}),
    [](const auto& p) {
      std::string n = p.param.name;
      for (char& ch : n) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return n;
    });

// ---------------------------------------------------------------- a run against its steps

// Two timers of different priority, one nesting inside the other's handler, an external
// request raised by a peer at clocks some of which fall on a timer's overflow, a flag of a
// source not enabled, and events that request nothing: taken at the same boundaries whether
// the core runs at full speed in one go or in slices, with idle skipping off, or one step at
// a time. Each handler writes its number to a hooked address, and again with bit 7 set as it
// leaves. Slices of 84 clocks end on
// every seventh overflow of timer 0: a run stops there before the entry, as steps do.
class RunAgainstSteps : public ::testing::TestWithParam<Variant> {
 protected:
  struct Entry {
    uint8_t handler;  // bit 7: leaving
    uint64_t clock, instructions;
    bool operator==(const Entry&) const = default;
  };
  struct Outcome {
    std::vector<Entry> entries;
    uint64_t clock, instructions;
    uint16_t pc;
    uint8_t sum;
    uint64_t eventsRequestingNothing;
    std::vector<std::pair<uint64_t, uint16_t>> stops;  // clock and PC at the end of each slice
  };
  static constexpr uint64_t kLimit = 150000;

  static void LoadProgram(Machine& m) {
    m.Load(0x0000, {0x02, 0x01, 0x00});  // LJMP 0100h
    m.Load(0x0003, {0x02, 0x03, 0x00});  // external 0
    m.Load(0x000B, {0x02, 0x02, 0x00});  // timer 0
    m.Load(0x001B, {0x02, 0x02, 0x40});  // timer 1
    m.Load(0x0100, {
                       0x75, 0x89, 0x12,  // MOV TMOD,#12h: timer 1 16 bits, timer 0 reloads
                       0x75, 0x8C, 0x9C,  // MOV TH0,#9Ch: 100 ticks an overflow
                       0x75, 0x8A, 0x9C,  // MOV TL0,#9Ch
                       0x75, 0x8D, 0xFF,  // MOV TH1,#0FFh: 256 ticks
                       0x75, 0x8B, 0x00,  // MOV TL1,#0
                       0xD2, 0xB9,        // SETB PT0: timer 0 high
                       0xD2, 0x88,        // SETB IT0: external 0 edge-triggered
                       0x75, 0xA8, 0x8B,  // MOV IE,#8Bh: EA, ET1, ET0, EX0
                       0xD2, 0x8C,        // SETB TR0
                       0xD2, 0x8E,        // SETB TR1
                       0x0A,              // loop: INC R2
                       0xEA,              // MOV A,R2
                       0x2B,              // ADD A,R3
                       0xFB,              // MOV R3,A
                       0x80, 0xFA,        // SJMP loop
                   });
    // PUSH ACC, DPL, DPH; MOV DPTR,#7000h; MOV A,#n; MOVX @DPTR,A; ...; MOV A,#(n+80h);
    // MOVX @DPTR,A; POP them; RETI
    auto handler = [&m](uint16_t at, uint8_t n, const std::vector<uint8_t>& middle) {
      std::vector<uint8_t> code = {0xC0, 0xE0, 0xC0, 0x82, 0xC0, 0x83, 0x90, 0x70, 0x00, 0x74, n, 0xF0};
      code.insert(code.end(), middle.begin(), middle.end());
      code.insert(code.end(), {0x74, static_cast<uint8_t>(n | 0x80), 0xF0});
      code.insert(code.end(), {0xD0, 0x83, 0xD0, 0x82, 0xD0, 0xE0, 0x32});
      for (uint8_t b : code) m.Code()[at++] = b;
    };
    handler(0x0200, 0, {});
    // Timer 1 reloads its high byte and lingers, so that timer 0 comes inside it; external 0
    // lingers longer, so that timer 1 waits for its RETI.
    handler(0x0240, 1, {0x75, 0x8D, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    handler(0x0300, 2, std::vector<uint8_t>(40, 0x00));
  }

  // way: 0 one run, 1 runs in slices, 2 idle skipping off, 3 steps, 4 steps in slices.
  static Outcome Run(Variant variant, int way) {
    Machine m(variant);
    LoadProgram(m);
    Outcome out{};
    m.core.HookXdata(0x7000, 0x7000, nullptr, [&m, &out](uint16_t, uint8_t v) {
      out.entries.push_back(Entry{v, m.core.Clocks(), m.core.Instructions()});
    });
    m.core.SetIdleSkip(way != 2);
    // Multiples of 12 clocks: now and then on the clock of a timer's overflow.
    for (uint64_t i = 1; 12 * 97 * i < kLimit; ++i)
      m.core.ScheduleAt(12 * 97 * i, [&m] { m.core.SetSfrBits(sfr::TCON, 0x02); });
    for (uint64_t i = 1; 12 * 103 * i < kLimit; ++i)
      m.core.ScheduleAt(12 * 103 * i, [&m] { m.core.SetSfrBits(sfr::SCON, 0x02); });
    for (uint64_t i = 1; 601 * i < kLimit; ++i)
      m.core.ScheduleAt(601 * i, [&out] { ++out.eventsRequestingNothing; });
    if (way == 3) {
      while (m.core.Clocks() < kLimit) m.core.Step();
    } else if (way == 1 || way == 4) {
      for (uint64_t to = 84; m.core.Clocks() < kLimit; to += 84) {
        if (way == 1)
          EXPECT_EQ(m.core.RunUntil(std::min(to, kLimit)), StopReason::ClockLimit);
        else
          while (m.core.Clocks() < std::min(to, kLimit)) m.core.Step();
        out.stops.push_back({m.core.Clocks(), m.core.Pc()});
      }
    } else {
      EXPECT_EQ(m.core.RunUntil(kLimit), StopReason::ClockLimit);
    }
    out.clock = m.core.Clocks();
    out.instructions = m.core.Instructions();
    out.pc = m.core.Pc();
    out.sum = m.core.R(3);
    return out;
  }
};

TEST_P(RunAgainstSteps, EveryEntryAtTheSameClockAndInstruction) {
  const Outcome steps = Run(GetParam(), 3);
  int counts[3] = {}, nested = 0;
  std::vector<uint8_t> running;
  for (const Entry& e : steps.entries) {
    if (e.handler & 0x80) {
      ASSERT_FALSE(running.empty());
      ASSERT_EQ(running.back(), e.handler & 0x7F);
      running.pop_back();
      continue;
    }
    ++counts[e.handler];
    // Only timer 0, of the high level, comes inside another handler, and never in its own.
    if (!running.empty()) {
      ASSERT_EQ(e.handler, 0) << "inside handler " << int{running.back()} << " at " << e.clock;
      ASSERT_NE(running.back(), 0);
      ++nested;
    }
    running.push_back(e.handler);
  }
  // Timer 0 every 1,200 clocks, timer 1 every 3,072 (fewer where its requests merge while
  // it waits), external 0 with its peer.
  EXPECT_GT(counts[0], 100);
  EXPECT_GT(counts[1], 10);
  EXPECT_GT(counts[2], 100);
  EXPECT_GT(nested, 5);
  const Outcome slicedSteps = Run(GetParam(), 4);
  for (int way : {0, 1, 2, 4}) {
    const Outcome run = Run(GetParam(), way);
    ASSERT_EQ(run.entries.size(), steps.entries.size()) << "way " << way;
    for (size_t i = 0; i < run.entries.size(); ++i)
      ASSERT_EQ(run.entries[i], steps.entries[i]) << "way " << way << ", entry " << i;
    EXPECT_EQ(run.clock, steps.clock) << "way " << way;
    EXPECT_EQ(run.instructions, steps.instructions) << "way " << way;
    EXPECT_EQ(run.pc, steps.pc) << "way " << way;
    EXPECT_EQ(run.sum, steps.sum) << "way " << way;
    EXPECT_EQ(run.eventsRequestingNothing, steps.eventsRequestingNothing) << "way " << way;
  }
  const Outcome slices = Run(GetParam(), 1);
  ASSERT_EQ(slices.stops.size(), slicedSteps.stops.size());
  for (size_t i = 0; i < slices.stops.size(); ++i)
    ASSERT_EQ(slices.stops[i], slicedSteps.stops[i]) << "slice " << i;
}

INSTANTIATE_TEST_SUITE_P(Core, RunAgainstSteps,
                         ::testing::Values(Variant::EzUsb, Variant::Plain8052),
                         [](const auto& p) {
                           return p.param == Variant::EzUsb ? std::string("EzUsb")
                                                            : std::string("Plain8052");
                         });

// ---------------------------------------------------------------- idle and events

TEST_F(Interrupts, IdleWithNothingScheduledStopsAtTheLimit) {
  m.Load(0x100, {0x43, 0x87, 0x01, 0x80, 0xFE});  // ORL PCON,#1; SJMP $
  EXPECT_EQ(m.core.RunUntil(1000000), StopReason::Idle);
  EXPECT_TRUE(m.core.Idle());
  EXPECT_EQ(m.core.Clocks(), 1000000u);
  EXPECT_EQ(m.core.Instructions(), 1u);
}

TEST_F(Interrupts, InterruptWakesTheIdleCoreAtItsClock) {
  m.Load(0x100, {0x43, 0x87, 0x01, 0x00, 0x80, 0xFE});  // ORL PCON,#1; NOP; SJMP $
  m.core.Sfr(sfr::IE) = 0x80;
  m.core.Sfr(sfr::EIE) = 0x02;
  m.core.ScheduleAt(50000, [this] { m.core.SetSfrBits(sfr::EXIF, 0x20); });
  m.core.SetCodeBreakpoint(Handler(vector::I2c));
  EXPECT_EQ(m.core.RunUntil(1000000), StopReason::Breakpoint);
  // Idle until 50000, the call to 4Bh (16 clocks), the LJMP there (16).
  EXPECT_EQ(m.core.Clocks(), 50000u + 16 + 16);
  EXPECT_FALSE(m.core.Idle());
  EXPECT_EQ(m.core.Sfr(sfr::PCON) & 1, 0);
  m.core.ClearSfrBits(sfr::EXIF, 0x20);
  m.core.SetCodeBreakpoint(0x103);
  EXPECT_EQ(m.core.RunUntil(2000000), StopReason::Breakpoint) << "RETI resumes after the idle";
}

TEST(Events, RunInClockOrderAndCanBeCancelled) {
  Machine m(Variant::EzUsb);  // all NOPs
  std::vector<int> order;
  m.core.ScheduleAt(300, [&order] { order.push_back(3); });
  m.core.ScheduleAt(100, [&order] { order.push_back(1); });
  auto dropped = m.core.ScheduleAt(200, [&order] { order.push_back(2); });
  m.core.ScheduleAt(100, [&order, &m] {
    order.push_back(11);
    m.core.ScheduleAt(150, [&order] { order.push_back(15); });
  });
  EXPECT_TRUE(m.core.Cancel(dropped));
  EXPECT_FALSE(m.core.Cancel(dropped));
  EXPECT_EQ(m.core.RunUntil(1000), StopReason::ClockLimit);
  EXPECT_EQ(order, (std::vector<int>{1, 11, 15, 3}));
}

// The queue keeps its entries unordered: whatever was scheduled, cancelled or run before, the
// earliest comes out first and, at one clock, in the order scheduled.
TEST(Events, QueueKeepsClockThenSchedulingOrderThroughCancelsAndRefills) {
  EventQueue queue;
  std::vector<std::pair<uint64_t, int>> expected, ran;
  std::vector<EventQueue::Id> ids;
  for (int i = 0; i < 40; ++i) {
    const uint64_t clock = static_cast<uint64_t>((i * 7) % 5) * 10;  // ties at every clock
    ids.push_back(queue.Schedule(clock, [&ran, clock, i] { ran.push_back({clock, i}); }));
    if (i % 3 != 1) expected.push_back({clock, i});
  }
  for (int i = 1; i < 40; i += 3) EXPECT_TRUE(queue.Cancel(ids[i]));
  std::stable_sort(expected.begin(), expected.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  EventCallback callback;
  // Events scheduled while the queue drains go after those of their clock already waiting.
  ASSERT_TRUE(queue.PopDue(0, callback));
  callback();
  queue.Schedule(0, [&ran] { ran.push_back({0, 100}); });
  expected.insert(std::find_if(expected.begin(), expected.end(), [](const auto& e) { return e.first > 0; }),
                  {0, 100});
  while (queue.PopDue(UINT64_MAX, callback)) callback();
  EXPECT_EQ(ran, expected);
  EXPECT_EQ(queue.NextClock(), UINT64_MAX);
}

// Tagged events (a timer's overflow) take their place in the same order as callbacks: by
// clock, then as scheduled; cancelled, cleared or run, they leave no callback behind.
TEST(Events, TaggedEventsKeepTheirPlaceAmongCallbacks) {
  EventQueue queue;
  std::vector<int> ran;
  EventCallback callback;
  auto drain = [&](uint64_t clock) {
    for (uint32_t due; (due = queue.TakeDue(clock, callback)) != EventQueue::kNone;) {
      if (due == EventQueue::kCallback)
        callback();
      else
        ran.push_back(1000 + static_cast<int>(due));
    }
  };
  queue.Schedule(20, [&ran] { ran.push_back(1); });
  queue.ScheduleTagged(20, 0);
  queue.Schedule(10, [&ran] { ran.push_back(2); });
  const EventQueue::Id dropped = queue.ScheduleTagged(10, 1);
  queue.ScheduleTagged(10, 2);
  queue.Schedule(20, [&ran] { ran.push_back(3); });
  EXPECT_TRUE(queue.Cancel(dropped));
  EXPECT_FALSE(queue.Cancel(dropped));
  drain(9);
  EXPECT_TRUE(ran.empty());
  drain(10);
  EXPECT_EQ(ran, (std::vector<int>{2, 1002}));
  queue.ScheduleTagged(20, 7);  // after those of its clock already waiting
  drain(UINT64_MAX);
  EXPECT_EQ(ran, (std::vector<int>{2, 1002, 1, 1000, 3, 1007}));
  EXPECT_EQ(queue.NextClock(), UINT64_MAX);
  queue.ScheduleTagged(5, 3);
  queue.Clear();
  EXPECT_EQ(queue.TakeDue(UINT64_MAX, callback), EventQueue::kNone);
}

// A callback too large for the entry, or holding more than plain bytes, is kept on the heap and
// let go of when it runs, is cancelled or the queue is cleared.
TEST(Events, CallbacksOnTheHeapAreReleasedHoweverTheyEnd) {
  auto held = std::make_shared<int>(0);
  struct Large {
    std::array<uint64_t, 8> words;
    std::shared_ptr<int> count;
    void operator()() const { *count += static_cast<int>(words[7]); }
  };
  EventQueue queue;
  queue.Schedule(10, Large{{0, 0, 0, 0, 0, 0, 0, 5}, held});
  const EventQueue::Id cancelled = queue.Schedule(20, [held] { *held += 100; });
  queue.Schedule(30, [held] { *held += 1000; });
  EXPECT_EQ(held.use_count(), 4);
  EventCallback callback;
  ASSERT_TRUE(queue.PopDue(10, callback));
  callback();
  callback = EventCallback();
  EXPECT_EQ(*held, 5);
  EXPECT_TRUE(queue.Cancel(cancelled));
  EXPECT_EQ(held.use_count(), 2);
  queue.Clear();
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(*held, 5);
}

TEST(Events, StopRequestFromAHookEndsTheRun) {
  Machine m(Variant::EzUsb);
  m.Load(0x10, {0x90, 0x12, 0x34, 0xE0});  // MOVX A,@DPTR at 0013h
  m.core.HookXdata(0x1234, 0x1234,
                   [&m](uint16_t) {
                     m.core.RequestStop();
                     return uint8_t{0x77};
                   },
                   nullptr);
  EXPECT_EQ(m.core.RunUntil(100000), StopReason::StopRequested);
  EXPECT_EQ(m.core.Pc(), 0x14);  // the reading instruction completed
  EXPECT_EQ(m.core.A(), 0x77);
}

TEST(Events, HeldCoreLetsTimePassWithoutRunning) {
  Machine m(Variant::EzUsb);
  bool ran = false;
  m.core.SetHeld(true);
  m.core.ScheduleAt(5000, [&ran] { ran = true; });
  EXPECT_EQ(m.core.RunUntil(10000), StopReason::ClockLimit);
  EXPECT_TRUE(ran);
  EXPECT_EQ(m.core.Instructions(), 0u);
  EXPECT_EQ(m.core.Clocks(), 10000u);
  m.core.SetHeld(false);
  m.core.ResetCpu();
  EXPECT_EQ(m.core.Clocks(), 10000u) << "the reset line does not restart the clock";
  m.core.Step();
  EXPECT_EQ(m.core.Instructions(), 1u);
}

}  // namespace
}  // namespace mcs51::testing
