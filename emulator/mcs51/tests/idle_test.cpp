// Idle skipping must not change a run: each program runs with skipping on and off, stopping at
// the same limits, and every stop must find the same registers, memory, counts and stop
// reason. Skipping must also have happened where the loop allows it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "emulator/mcs51/tests/machine.h"

namespace mcs51::testing {
namespace {

struct Snapshot {
  StopReason why;
  uint16_t pc;
  uint64_t clocks, instructions;
  std::vector<uint8_t> iram, sfr, xdata;
  int hookWrites;
  bool operator==(const Snapshot&) const = default;
};

struct Case {
  const char* name;
  Variant variant;
  std::vector<uint8_t> program;
  // Events at these clocks run `event` (a peripheral's doing); others only wake the run loop.
  std::vector<uint64_t> eventClocks;
  std::function<void(Machine&)> event;
  bool skips;            // whether a loop in it may be skipped at all
  bool hooked = false;   // xdata 0x8000-0x80FF is a peripheral's register that counts writes
  int breakpoint = -1;
  bool skipsKnownLoops = false;  // a loop is skipped again at its head without a look
};

struct Outcome {
  std::vector<Snapshot> stops;
  uint64_t skipped = 0;
  uint64_t knownLoopSkips = 0;
};

Outcome RunCase(const Case& c, bool skip) {
  Machine m(c.variant);
  m.core.SetIdleSkip(skip);
  for (size_t i = 0; i < c.program.size(); ++i) m.Code()[i] = c.program[i];
  int hookWrites = 0;
  if (c.hooked)
    m.core.HookXdata(0x8000, 0x80FF, nullptr, [&hookWrites](uint16_t, uint8_t) { ++hookWrites; });
  for (uint64_t at : c.eventClocks)
    m.core.ScheduleAt(at, [&m, &c] {
      if (c.event) c.event(m);
    });
  m.core.SetCodeBreakpoint(c.breakpoint);
  Outcome run;
  // Limits at odd steps, so that runs stop in every part of the loops.
  for (uint64_t limit = 0; limit < 400000; limit += 3331) {
    Snapshot s;
    s.why = m.core.RunUntil(limit);
    s.pc = m.core.Pc();
    s.clocks = m.core.Clocks();
    s.instructions = m.core.Instructions();
    for (int a = 0; a < 256; ++a) s.iram.push_back(m.core.Iram(static_cast<uint8_t>(a)));
    for (int a = 0x80; a < 0x100; ++a) s.sfr.push_back(m.core.PeekSfr(static_cast<uint8_t>(a)));
    s.xdata.assign(m.xdata.begin(), m.xdata.begin() + 0x100);
    s.hookWrites = hookWrites;
    run.stops.push_back(std::move(s));
  }
  run.skipped = m.core.SkippedClocks();
  run.knownLoopSkips = m.core.KnownLoopSkips();
  return run;
}

std::vector<uint64_t> Every(uint64_t first, uint64_t period, uint64_t end) {
  std::vector<uint64_t> clocks;
  for (uint64_t t = first; t < end; t += period) clocks.push_back(t);
  return clocks;
}

void SetFlag(Core& core) { core.Iram(0x20) |= 1; }
void SetFlagOf(Machine& m) { SetFlag(m.core); }

// Every fourth event does what `act` does; the others change only a byte no program here
// reads (its count), as a peer's event that leaves the loop's world as it was.
std::function<void(Machine&)> EveryFourth(std::function<void(Machine&)> act) {
  return [act](Machine& m) {
    if (++m.core.Iram(0x7F) % 4 == 0) act(m);
  };
}

const std::vector<uint8_t> kPollFlag = {
    0x30, 0x00, 0xFD,  // 0000 JNB 20h.0,$
    0x05, 0x30,        // 0003 INC 30h
    0xC2, 0x00,        // 0005 CLR 20h.0
    0x80, 0xF7,        // 0007 SJMP 0000
};

const std::vector<uint8_t> kNestedDjnz = {
    0x7F, 0x0A,  // 0000 MOV R7,#10
    0x7E, 0x00,  // 0002 MOV R6,#0 (256 turns)
    0xDE, 0xFE,  // 0004 DJNZ R6,$
    0xDF, 0xFA,  // 0006 DJNZ R7,0002
    0x05, 0x31,  // 0008 INC 31h
    0x80, 0xF4,  // 000A SJMP 0000
};

// The millisecond wait's count, as the controller programs have it.
const std::vector<uint8_t> kDptrWait = {
    0x90, 0xFD, 0xA5,  // 0000 MOV DPTR,#FDA5h
    0xA3,              // 0003 INC DPTR
    0xE5, 0x82,        // 0004 MOV A,DPL
    0x45, 0x83,        // 0006 ORL A,DPH
    0x70, 0xF9,        // 0008 JNZ 0003
    0x05, 0x32,        // 000A INC 32h
    0x80, 0xF2,        // 000C SJMP 0000
};

// The loop reads its own counter (CJNE): skipping by the DJNZ alone would run past the exit.
const std::vector<uint8_t> kCounterRead = {
    0x7F, 0x00,        // 0000 MOV R7,#0
    0xBF, 0x40, 0x02,  // 0002 CJNE R7,#40h,0007
    0x80, 0x04,        // 0005 SJMP 000B
    0xDF, 0xF9,        // 0007 DJNZ R7,0002
    0x80, 0xF5,        // 0009 SJMP 0000
    0x05, 0x34,        // 000B INC 34h
    0x80, 0xF1,        // 000D SJMP 0000
};

// Writes the same byte while it polls: to plain RAM that changes nothing, to a peripheral's
// register every write counts.
const std::vector<uint8_t> kWriteWhilePolling = {
    0x90, 0x00, 0x80,  // 0000 MOV DPTR,#0080h
    0x74, 0x55,        // 0003 MOV A,#55h
    0xF0,              // 0005 MOVX @DPTR,A
    0x30, 0x00, 0xFC,  // 0006 JNB 20h.0,0005
    0xC2, 0x00,        // 0009 CLR 20h.0
    0x05, 0x35,        // 000B INC 35h
    0x80, 0xF6,        // 000D SJMP 0005
};
std::vector<uint8_t> WithDptr(std::vector<uint8_t> program, uint8_t high) {
  program[1] = high;
  return program;
}

// Writes a changing value: every turn differs.
const std::vector<uint8_t> kCountingWrites = {
    0x90, 0x00, 0x80,  // 0000 MOV DPTR,#0080h
    0x04,              // 0003 INC A
    0xF0,              // 0004 MOVX @DPTR,A
    0x30, 0x00, 0xFB,  // 0005 JNB 20h.0,0003
    0xC2, 0x00,        // 0008 CLR 20h.0
    0x80, 0xF7,        // 000A SJMP 0003
};

// Polls a byte through R0.
const std::vector<uint8_t> kPollThroughPointer = {
    0x78, 0x40,  // 0000 MOV R0,#40h
    0xE6,        // 0002 MOV A,@R0
    0x60, 0xFD,  // 0003 JZ 0002
    0x05, 0x30,  // 0005 INC 30h
    0x76, 0x00,  // 0007 MOV @R0,#0
    0x80, 0xF7,  // 0009 SJMP 0002
};

// The transmitter's wait: a flag tested with a countdown, here in the other register bank
// after each byte, so that the countdown is another RAM byte each time.
const std::vector<uint8_t> kFlagAcrossBanks = {
    0x7F, 0x00,        // 0000 MOV R7,#0
    0x20, 0x99, 0x06,  // 0002 JB TI,000B
    0xDF, 0xFB,        // 0005 DJNZ R7,0002
    0x05, 0x31,        // 0007 INC 31h
    0x80, 0xF5,        // 0009 SJMP 0000
    0xC2, 0x99,        // 000B CLR TI
    0x05, 0x30,        // 000D INC 30h
    0xB2, 0xD3,        // 000F CPL RS0
    0x80, 0xED,        // 0011 SJMP 0000
};

// Polls external RAM, which a peripheral writes on its own.
const std::vector<uint8_t> kPollXdata = {
    0x90, 0x00, 0x40,  // 0000 MOV DPTR,#0040h
    0xE0,              // 0003 MOVX A,@DPTR
    0x60, 0xFD,        // 0004 JZ 0003
    0x05, 0x30,        // 0006 INC 30h
    0xE4,              // 0008 CLR A
    0xF0,              // 0009 MOVX @DPTR,A
    0x80, 0xF7,        // 000A SJMP 0003
};

// Polls 20h.0 until an event rewrites the instruction to poll 21h.0, which is set.
const std::vector<uint8_t> kRewrittenPoll = {
    0x75, 0x21, 0x01,  // 0000 MOV 21h,#1
    0x30, 0x00, 0xFD,  // 0003 JNB 20h.0,0003
    0x05, 0x30,        // 0006 INC 30h
    0xC2, 0x00,        // 0008 CLR 20h.0
    0x80, 0xF7,        // 000A SJMP 0003
};

// SDCC's `while (--tests)` around a flag test: a 16-bit count in R6 (low) and R7 (high),
// the borrow taken once in 256 turns, the wait given up when the count runs out.
std::vector<uint8_t> Countdown16(uint8_t low, uint8_t high) {
  return {
      0x7E, low,         // 0000 MOV R6,#low
      0x7F, high,        // 0002 MOV R7,#high
      0xE5, 0x20,        // 0004 MOV A,20h
      0x20, 0xE0, 0x0D,  // 0006 JB ACC.0,0016
      0x1E,              // 0009 DEC R6
      0xBE, 0xFF, 0x01,  // 000A CJNE R6,#0FFh,000E
      0x1F,              // 000D DEC R7
      0xEE,              // 000E MOV A,R6
      0x4F,              // 000F ORL A,R7
      0x70, 0xF2,        // 0010 JNZ 0004
      0x05, 0x31,        // 0012 INC 31h
      0x80, 0xEA,        // 0014 SJMP 0000
      0xC2, 0x00,        // 0016 CLR 20h.0
      0x05, 0x30,        // 0018 INC 30h
      0x80, 0xE4,        // 001A SJMP 0000
  };
}

// The same wait where the turn reads A before it sets it: A carries the count into the test.
const std::vector<uint8_t> kCountdownReadsA = {
    0x7E, 0x00,        // 0000 MOV R6,#0
    0x7F, 0x0A,        // 0002 MOV R7,#0Ah
    0xF5, 0x33,        // 0004 MOV 33h,A
    0xE5, 0x20,        // 0006 MOV A,20h
    0x20, 0xE0, 0x0B,  // 0008 JB ACC.0,0016
    0x1E,              // 000B DEC R6
    0xBE, 0xFF, 0x01,  // 000C CJNE R6,#0FFh,0010
    0x1F,              // 000F DEC R7
    0xEE,              // 0010 MOV A,R6
    0x4F,              // 0011 ORL A,R7
    0x70, 0xF0,        // 0012 JNZ 0004
    0x80, 0xEA,        // 0014 SJMP 0000
    0xC2, 0x00,        // 0016 CLR 20h.0
    0x80, 0xE6,        // 0018 SJMP 0000
};

// The transmitter's wait, TI set by every fourth event.
void SetTi(Machine& m) { m.core.SetSfrBits(sfr::SCON, 0x02); }
Case TransmitterWait(const char* name, Variant variant, std::vector<uint64_t> eventClocks) {
  return {.name = name,
          .variant = variant,
          .program = kFlagAcrossBanks,
          .eventClocks = std::move(eventClocks),
          .event = EveryFourth(SetTi),
          .skips = true,
          .skipsKnownLoops = true};
}

class IdleSkipTest : public ::testing::TestWithParam<Case> {};

TEST_P(IdleSkipTest, RunsTheSameWithAndWithoutSkipping) {
  const Case& c = GetParam();
  const Outcome skipping = RunCase(c, true);
  const Outcome running = RunCase(c, false);
  EXPECT_EQ(running.skipped, 0u);
  ASSERT_EQ(skipping.stops.size(), running.stops.size());
  for (size_t i = 0; i < running.stops.size(); ++i)
    ASSERT_TRUE(skipping.stops[i] == running.stops[i])
        << "stop " << i << ": pc " << skipping.stops[i].pc << " against " << running.stops[i].pc
        << ", clock " << skipping.stops[i].clocks << " against " << running.stops[i].clocks;
  if (c.skips)
    EXPECT_GT(skipping.skipped, 0u);
  else
    EXPECT_EQ(skipping.skipped, 0u);
  if (c.skipsKnownLoops) {
    EXPECT_GT(skipping.knownLoopSkips, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Loops, IdleSkipTest,
    ::testing::Values(
        Case{"PollFlag", Variant::EzUsb, kPollFlag, {10000, 20000, 20001, 150000, 390001},
             SetFlagOf, true},
        Case{"PollFlagPlain8052", Variant::Plain8052, kPollFlag, {10000, 150000}, SetFlagOf,
             true},
        Case{"NestedDjnz", Variant::EzUsb, kNestedDjnz, Every(5000, 7919, 400000), nullptr,
             true},
        Case{"NestedDjnzPlain8052", Variant::Plain8052, kNestedDjnz, {}, nullptr, true},
        // Events at an odd period make the watch start in every part of the wait.
        Case{"MillisecondWait", Variant::EzUsb, kDptrWait, Every(100, 1237, 400000), nullptr,
             true},
        // Undisturbed after one event, the wait is skipped to its count's end.
        Case{"MillisecondWaitToTheWrap", Variant::EzUsb, kDptrWait, {700}, nullptr, true},
        Case{"CounterReadElsewhere", Variant::EzUsb, kCounterRead, {}, nullptr, false},
        Case{"SameByteToRam", Variant::EzUsb, kWriteWhilePolling, {30000, 200000}, SetFlagOf,
             true},
        Case{"SameByteToPeripheral", Variant::EzUsb, WithDptr(kWriteWhilePolling, 0x80),
             {30000, 200000}, SetFlagOf, false, /*hooked=*/true},
        Case{"ChangingBytes", Variant::EzUsb, kCountingWrites, {30000}, SetFlagOf, false},
        Case{"BreakpointAtLoopHead", Variant::EzUsb, kPollFlag, {50000}, SetFlagOf, false,
             false, /*breakpoint=*/0},
        // Events that change what the loop reads, and others that change nothing it
        // touches, where the loop is skipped again without a look.
        Case{.name = "PollThroughPointer",
             .variant = Variant::EzUsb,
             .program = kPollThroughPointer,
             .eventClocks = Every(3000, 2917, 400000),
             .event = EveryFourth([](Machine& m) { m.core.Iram(0x40) = 1; }),
             .skips = true,
             .skipsKnownLoops = true},
        TransmitterWait("FlagAcrossBanks", Variant::EzUsb, Every(1000, 1811, 400000)),
        TransmitterWait("FlagAcrossBanksPlain8052", Variant::Plain8052,
                        Every(1000, 5437, 400000)),
        // On the 8052 the turn is JB (24 clocks) and DJNZ (24) from clock 12 on: the fourth
        // event, which sets the flag, comes at a head, at the DJNZ, and between the two.
        TransmitterWait("FlagSetAtAHead", Variant::Plain8052, {1000, 2000, 3000, 12 + 48 * 100}),
        TransmitterWait("FlagSetAtTheCountdown", Variant::Plain8052,
                        {1000, 2000, 3000, 36 + 48 * 100}),
        TransmitterWait("FlagSetBetweenInstructions", Variant::Plain8052,
                        {1000, 2000, 3000, 13 + 48 * 100}),
        // The byte it reads is read again at the head: the loop is known without a look.
        Case{.name = "PollXdata",
             .variant = Variant::EzUsb,
             .program = kPollXdata,
             .eventClocks = Every(3000, 2917, 400000),
             .event = EveryFourth([](Machine& m) { m.xdata[0x40] = 1; }),
             .skips = true,
             .skipsKnownLoops = true},
        // The count runs out between the flags (0A00h turns), from a low byte of 0 (the borrow
        // first), and with the flag set now and then.
        Case{.name = "Countdown16RunsOut",
             .variant = Variant::EzUsb,
             .program = Countdown16(0x00, 0x0A),
             .eventClocks = Every(1000, 1811, 400000),
             .event = nullptr,
             .skips = true,
             .skipsKnownLoops = true},
        Case{.name = "Countdown16FromABorrow",
             .variant = Variant::EzUsb,
             .program = Countdown16(0x00, 0x01),
             .eventClocks = Every(1000, 1811, 400000),
             .event = nullptr,
             .skips = true},
        Case{.name = "Countdown16Flagged",
             .variant = Variant::EzUsb,
             .program = Countdown16(0x30, 0x75),
             .eventClocks = Every(3000, 2917, 400000),
             .event = EveryFourth(SetFlagOf),
             .skips = true,
             .skipsKnownLoops = true},
        Case{.name = "Countdown16Plain8052",
             .variant = Variant::Plain8052,
             .program = Countdown16(0x05, 0x02),
             .eventClocks = Every(3000, 5437, 400000),
             .event = EveryFourth(SetFlagOf),
             .skips = true},
        Case{"CountdownReadsA", Variant::EzUsb, kCountdownReadsA, Every(3000, 2917, 400000),
             EveryFourth(SetFlagOf), false},
        Case{.name = "CodeRewrittenUnderTheLoop",
             .variant = Variant::EzUsb,
             .program = kRewrittenPoll,
             .eventClocks = Every(2000, 4999, 60000),
             .event = EveryFourth([](Machine& m) { m.Code()[4] = 0x08; }),
             .skips = true,
             .skipsKnownLoops = true}),
    [](const auto& param) { return std::string(param.param.name); });

// A loop that skipping has found stops the fast loop at its head while a look is due; that
// mark and the breakpoint share the address without disturbing each other.
TEST(IdleSkipMarks, ABreakpointAtAKnownLoopHeadStopsAndLeavesIt) {
  for (bool skip : {true, false}) {
    SCOPED_TRACE(skip ? "skipping" : "running every turn");
    Machine m(Variant::EzUsb);
    m.core.SetIdleSkip(skip);
    for (size_t i = 0; i < kPollFlag.size(); ++i) m.Code()[i] = kPollFlag[i];
    for (uint64_t at : {10000, 60000, 120000}) m.core.ScheduleAt(at, [&m] { SetFlag(m.core); });
    ASSERT_EQ(m.core.RunUntil(50000), StopReason::ClockLimit);
    const uint64_t skippedBefore = m.core.SkippedClocks();
    EXPECT_EQ(skippedBefore > 0, skip);
    m.core.SetCodeBreakpoint(0);
    EXPECT_EQ(m.core.RunUntil(100000), StopReason::Breakpoint);
    EXPECT_EQ(m.core.Pc(), 0);
    EXPECT_LT(m.core.Clocks(), 50100u) << "the next turn of the loop stops at the breakpoint";
    m.core.SetCodeBreakpoint(-1);
    EXPECT_EQ(m.core.RunUntil(200000), StopReason::ClockLimit);
    EXPECT_EQ(m.core.Iram(0x30), 3) << "every event's flag was counted";
    if (skip) {
      EXPECT_GT(m.core.SkippedClocks(), skippedBefore + 50000) << "the loop is skipped again";
    }
  }
}

}  // namespace
}  // namespace mcs51::testing
