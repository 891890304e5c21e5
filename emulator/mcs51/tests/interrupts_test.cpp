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
