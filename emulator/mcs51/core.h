// The 8051 core with its on-core peripherals: timers 0, 1 and 2, serial ports 0 and 1,
// interrupts and idle. The chip around it supplies the memory map and owns the SFRs it claims.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "emulator/mcs51/core_state.h"
#include "emulator/mcs51/events.h"
#include "emulator/mcs51/variant.h"
#include "firmware/ezusb_registers.h"

namespace mcs51 {

enum class StopReason {
  ClockLimit,     // the clock limit was reached
  Idle,           // the core idles and nothing is scheduled before the limit
  StopRequested,  // RequestStop() was called (from a hook or an event)
  Breakpoint,     // the next instruction is at the code breakpoint
  Fault,          // an instruction that the core cannot execute; see LastFault()
};

struct Fault {
  uint16_t address = 0;  // where the faulting instruction starts
  uint8_t opcode = 0;
  std::string message;
};

// SFR addresses the core itself gives meaning to, from the register table.
namespace sfr {
namespace r = ::ezusb_registers;
inline constexpr uint8_t P0 = r::P0, SP = r::SP, DPL = r::DPL, DPH = r::DPH, DPL1 = r::DPL1,
                         DPH1 = r::DPH1, DPS = r::DPS, PCON = r::PCON, TCON = r::TCON,
                         TMOD = r::TMOD, TL0 = r::TL0, TL1 = r::TL1, TH0 = r::TH0, TH1 = r::TH1,
                         CKCON = r::CKCON, EXIF = r::EXIF, MPAGE = r::MPAGE, SCON = r::SCON0,
                         SBUF = r::SBUF0, IE = r::IE, IP = r::IP, SCON1 = r::SCON1,
                         SBUF1 = r::SBUF1, T2CON = r::T2CON, RCAP2L = r::RCAP2L,
                         RCAP2H = r::RCAP2H, TL2 = r::TL2, TH2 = r::TH2, PSW = r::PSW,
                         EICON = r::EICON, ACC = r::ACC, EIE = r::EIE, B = r::B, EIP = r::EIP;
// The plain 8052's ports 1 to 3, which the EZ-USB has in its register page instead.
inline constexpr uint8_t P1 = 0x90, P2 = 0xA0, P3 = 0xB0;
}  // namespace sfr

// Interrupt vectors, in the order the core polls sources of the same priority level.
namespace vector {
inline constexpr uint16_t Resume = 0x33, External0 = 0x03, Timer0 = 0x0B, External1 = 0x13,
                          Timer1 = 0x1B, Serial0 = 0x23, Timer2 = 0x2B, Serial1 = 0x3B,
                          Usb = 0x43, I2c = 0x4B, External4 = 0x53, External5 = 0x5B,
                          External6 = 0x63;
}  // namespace vector

class Core {
 public:
  using XdataRead = core_state::XdataRead;
  using XdataWrite = core_state::XdataWrite;
  using SfrRead = core_state::SfrRead;
  using SfrWrite = core_state::SfrWrite;
  using EventId = core_state::EventId;
  // One frame leaving a serial port: see core_state.h.
  using SerialListener = core_state::SerialListener;

  explicit Core(Variant variant);
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  Variant GetVariant() const { return traits_.variant; }

  // --- Memory. The arrays must hold 64 KiB and outlive the core. On the EZ-USB the chip maps
  // the same RAM for both. Without a mapping, code reads 0xFF and xdata is the core's own.
  void MapCode(const uint8_t* mem64k);
  void MapXdata(uint8_t* mem64k);
  // MOVX to [first, last] goes to these hooks instead of the array; either may be empty
  // (then that direction uses the array).
  void HookXdata(uint16_t first, uint16_t last, XdataRead read, XdataWrite write);
  // While set, fetching the code byte at `address` (as an instruction or operand byte) calls f;
  // f returns the byte to use, or -1 for the memory's own byte.
  void SetFetchOverride(uint16_t address, std::function<int()> f);
  void ClearFetchOverride();

  // --- Internal RAM and SFRs.
  uint8_t& Iram(uint8_t address) { return iram_[address]; }
  // The plain storage of an SFR (0x80..0xFF). Peripherals raise their flags here. For the
  // core's own registers with hidden state (timer counts, SBUF) use ReadSfr/WriteSfr. The
  // reference is for use at once: the core looks at its interrupt requests again at the next
  // instruction boundary after the call, not after a later write through a kept reference.
  uint8_t& Sfr(uint8_t address) {
    InterruptsChanged();
    return sfr_[address & 0x7F];
  }
  void SetSfrBits(uint8_t address, uint8_t mask) {
    sfr_[address & 0x7F] |= mask;
    if (MayRequest(address, mask)) InterruptsChanged();
  }
  void ClearSfrBits(uint8_t address, uint8_t mask) {
    sfr_[address & 0x7F] &= static_cast<uint8_t>(~mask);
    InterruptsChanged();
  }
  // An SFR owned by a peripheral. read replaces the program's reads; write is called in place
  // of storing (store with Sfr(address) = value when the register should hold the value).
  // Either may be empty. Read-modify-write instructions on ports P0..P3 read the latch (the
  // plain storage), as on the real part, not the read hook.
  void HookSfr(uint8_t address, SfrRead read, SfrWrite write);
  // As the program sees them, with the core's side effects (timers, serial buffers).
  uint8_t ReadSfr(uint8_t address);
  void WriteSfr(uint8_t address, uint8_t value);

  // --- Registers, for tests and tools.
  uint16_t Pc() const { return pc_; }
  void SetPc(uint16_t pc) { pc_ = pc; }
  uint8_t A() const { return sfr_[sfr::ACC & 0x7F]; }
  // An SFR's plain storage, without touching anything (for comparisons of whole states).
  uint8_t PeekSfr(uint8_t address) const { return sfr_[address & 0x7F]; }
  uint8_t Psw();  // with the parity bit
  uint16_t Dptr(int which) const;
  uint8_t R(int n) const { return iram_[(sfr_[sfr::PSW & 0x7F] & 0x18) + (n & 7)]; }

  // --- Time. Clocks are oscillator clocks (24 MHz on the EZ-USB) since reset.
  uint64_t Clocks() const { return clocks_; }
  uint64_t Instructions() const { return instructions_; }
  int ClocksPerMachineCycle() const { return traits_.clocksPerMachineCycle; }
  // Power-on: the clock restarts at 0 and every scheduled event is dropped.
  void Reset();
  // The reset line: registers, SFRs, timers and serial ports as after reset, the core's own
  // events dropped; the clock and the peripherals' events go on.
  void ResetCpu();
  // While held (the chip's CPU hold), no instruction runs; time passes through the events.
  void SetHeld(bool held) {
    held_ = held;
    NeedAttention();
  }
  bool Held() const { return held_; }
  // One instruction or one interrupt entry; returns the clocks it took. While idle, advances
  // to the next scheduled event (0 when none). After a fault returns 0.
  int Step();
  // Runs until the clock reaches clockLimit (ClockLimit; the last instruction may end past
  // it), a stop request, the breakpoint or a fault. An idle core with no event before the
  // limit lets time pass to the limit and returns Idle: only the outside world can wake it.
  // Events due exactly at the limit run at the start of the next call.
  StopReason RunUntil(uint64_t clockLimit);
  void RequestStop() {
    stopRequested_ = true;
    NeedAttention();
  }
  // The code address where RunUntil stops (before executing it); -1 for none.
  void SetCodeBreakpoint(int address);
  bool Idle() const { return idle_; }
  bool Faulted() const { return faulted_; }

  // --- Idle skipping. While the program polls in a loop that changes nothing but its own
  // countdown, RunUntil advances the clock by whole turns of the loop up to the next event,
  // the limit or the countdown's end, with the registers, memory and counts the turns would
  // have left: a run is the same with skipping on or off. A new core skips unless the
  // environment has VOXALON_IDLE_SKIP=0; this call decides whatever it says.
  void SetIdleSkip(bool on);
  bool IdleSkip() const { return idleSkip_; }
  static bool IdleSkipByDefault();
  // What the owner of the hooked xdata tells the loop watcher: a read that changes nothing
  // (no side effect), and a write of this value that changes nothing. Without them every
  // hooked access counts as a change.
  void SetXdataIdleOracle(std::function<bool(uint16_t address)> readChangesNothing,
                          std::function<bool(uint16_t address, uint8_t value)> writeChangesNothing);
  // Clocks and instructions that skipping has accounted for without running them.
  uint64_t SkippedClocks() const { return skippedClocks_; }
  // What a run cost besides its instructions (for benchmarks): events run, and turns of a
  // loop run under watch.
  uint64_t EventsRun() const { return eventsRun_; }
  uint64_t IdleLooks() const { return idleLooks_; }
  // Skips of a loop known from an earlier look, which cost no look.
  uint64_t KnownLoopSkips() const { return knownLoopSkips_; }
  const Fault& LastFault() const { return fault_; }

  // Events run at the first instruction boundary at or after their clock, in clock order;
  // they may schedule further events and call RequestStop().
  EventId ScheduleAt(uint64_t clock, EventCallback&& callback);
  bool Cancel(EventId id);  // false when it has already run or was cancelled

  // --- Serial line (port 0 or 1).
  void SetSerialListener(int port, SerialListener listener);
  // A peer starts sending one frame (start bit, 8 data bits, stop bit) at bitPeriodClocks per
  // bit, now (or, when the peer's previous frame is still on the line, right after it). The
  // receiver samples the line at its own rate.
  void ReceiveSerial(int port, uint8_t byte, uint32_t bitPeriodClocks);
  // The receiver's and transmitter's current bit period in clocks; 0 when no rate is running.
  uint32_t SerialBitPeriod(int port, bool receive);

 private:
  using XdataHook = core_state::XdataHook;
  using SfrHook = core_state::SfrHook;
  using PeerFrame = core_state::PeerFrame;
  using SerialPort = core_state::SerialPort;
  using Timer = core_state::Timer;
  using WatchedStep = core_state::WatchedStep;
  using Touches = core_state::Touches;
  using LoopProof = core_state::LoopProof;
  using Countdown = core_state::Countdown;

  friend struct Cpu;
  friend void RunFastPath(Core& c, uint64_t clockLimit);

  // What the instruction boundary decided.
  enum class Boundary { Execute, Interrupted, Waited, Stop };

  // Memory access on the hot path.
  uint8_t Fetch() {
    uint16_t a = pc_++;
    if (a == fetchOverrideAddress_) [[unlikely]]
      return FetchOverridden(a);
    return code_[a];
  }
  uint8_t FetchOverridden(uint16_t a);
  // The handlers' access to the rest goes by their own copy of the hot state (Cpu, ops_low.h).
  uint8_t XReadHooked(uint16_t a);
  void XWriteHooked(uint16_t a, uint8_t v);

  uint8_t& Acc() { return sfr_[sfr::ACC & 0x7F]; }
  uint8_t& PswRaw() { return sfr_[sfr::PSW & 0x7F]; }
  void Push(uint8_t v) {
    uint8_t sp = ++sfr_[sfr::SP & 0x7F];
    iram_[sp] = v;
  }

  // Interrupts. The request to take is worked out again only after something it depends on
  // may have changed (a flag, enable or priority bit, the handler in service): every such
  // change calls InterruptsChanged, so an instruction costs nothing extra while none does.
  void InterruptsChanged() {
    recheckInterrupts_ = true;
    NeedAttention();
  }
  // The fast loop tests only its clock limit, which this brings down.
  void NeedAttention() {
    attention_ = true;
    fastLimit_ = 0;
  }
  // Index into the variant's source table, or -1; keeps requestMask_.
  int PendingInterrupt();
  // Whether setting these bits of this register may change the request to take: a flag of a
  // source not enabled (TI while the serial interrupt is off) changes nothing when no request
  // is pending or waits for a look.
  bool MayRequest(uint8_t address, uint8_t bits) const;
  void BuildSourceMasks();
  // Flags just raised in this register (set, none cleared): the request worked out at once
  // where that is plain, else as MayRequest says.
  void FlagsRaised(uint8_t address, uint8_t bits);
  bool TakeInterrupt();          // enters the pending interrupt, if any
  void EnterInterrupt(int source);
  void Reti();

  // The instruction boundary of Step and RunUntil: due events, stops (when honoured), the wait
  // of a held or idle core for its next event before limit, the interrupt entry.
  Boundary AtBoundary(uint64_t limit, bool honourStops, StopReason& why);
  void Execute();  // one instruction, fetched and counted
  // The boundary where the fast loop stopped for an event, when it needs the run loop for
  // nothing else: true when the fast loop may run on (fastLimit_ set again).
  bool BoundaryInFastLoop(uint64_t clockLimit);
  void RunDueEvents();

  // Timers.
  void SyncTimers();
  void SyncTimer(int timer);  // its count and flags; timer 0 with TH0 in mode 3
  void ScheduleTimers();
  void ScheduleTimer(int slot);  // the next overflow that sets a clear flag, or none
  int TimerOfSlot(int slot) const;
  void TimerOverflowed(int slot);
  EventId ScheduleTimerOverflow(uint64_t clock, int slot);  // ScheduleAt's way, tagged
  void EventComing(uint64_t clock);  // what scheduling an event at clock asks of the run
  uint32_t TimerDivider(int timer) const;
  bool Timer1Runs() const;

  // Serial.
  void SerialWriteBuffer(int port, uint8_t v);
  void SerialStartTx(int port, uint8_t v, uint64_t start);
  void SerialControlWritten(int port, uint8_t old);
  void SerialTxDone(int port);
  void SerialSearchStart(int port);
  void SerialStartBitCheck(int port, uint64_t edge, uint32_t period);
  void SerialStopBitSample(int port, uint64_t edge, uint32_t period);
  int LineLevel(const SerialPort& p, uint64_t t) const;
  bool NextFallingEdge(const SerialPort& p, uint64_t from, uint64_t& edge) const;
  uint8_t& SconOf(int port) { return sfr_[(port ? sfr::SCON1 : sfr::SCON) & 0x7F]; }

  // Idle skipping (idle.cpp): watches one turn of the loop at PC and skips the turns after
  // it when they would repeat it.
  void WatchForIdle(uint64_t clockLimit, bool atLoopHead);
  bool QuietBoundary(uint64_t clockLimit, uint64_t& stopAt);
  void ForgetLoopHeads();
  void WatchXdata(uint16_t a, bool write, uint8_t v);
  bool MillisecondWaitAt(uint16_t pc) const;
  Countdown CountdownOfTurn() const;
  bool AccDeadAtHead() const;
  // An xdata byte as the program would read it, for a read the owner says changes nothing.
  uint8_t PeekXdata(uint16_t a) const;
  WatchedStep Watched() const;
  Touches StepTouches(const WatchedStep& step) const;
  // Unknown: no proof for this head, or none that says anything now (a breakpoint in the
  // turn, the next event too close, a counter at its end); Changed: what the turn touches
  // is not as it was.
  enum class KnownLoop { Skipped, Unknown, Changed };
  KnownLoop SkipKnownLoop(uint64_t clockLimit);
  bool ProofHolds(const LoopProof& proof) const;
  KnownLoop AfterKnownLoop();
  uint32_t CodeWord(uint16_t pc) const {  // an instruction's three bytes; pc <= 0xFFFD
    return code_[pc] | (code_[pc + 1] << 8) | (code_[pc + 2] << 16);
  }
  void KeepLoopProof(uint16_t start, const std::array<uint8_t, 256>& iram0,
                     const std::array<uint8_t, 128>& sfr0, const std::array<uint8_t, 8>& counters,
                     size_t counterCount, bool dptrWait, const Countdown& countdown,
                     uint64_t turnClocks, uint64_t turnInstructions);
  void SetMillisecondWait(uint16_t dptr);
  void SkipTurns(uint64_t turns, uint64_t turnClocks, uint64_t turnInstructions,
                 const uint8_t* counters, size_t counterCount, bool dptrWait,
                 const Countdown& countdown);
  bool JumpsBack(uint16_t from) const;

  void MarkSpecial();
  void SetFault(uint16_t address, uint8_t opcode, std::string message);

  const VariantTraits& traits_;
  const uint8_t* code_;
  uint8_t* xdata_;
  std::vector<uint8_t> ownCode_, ownXdata_;
  std::array<uint8_t, 256> xhookPage_{};
  const uint8_t* xhookLookup_ = xhookPage_.data();  // every page while a turn is watched
  std::vector<XdataHook> xhooks_;
  int fetchOverrideAddress_ = -1;
  std::function<int()> fetchOverride_;
  // Marks the starts of the instructions that may fetch the overridden byte, which the fast
  // loop leaves to the run loop instead of comparing every byte it fetches.
  static constexpr uint8_t kOverrideMark = 4;
  void MarkFetchOverride(bool on);
  // What the fast loop stops at now: the breakpoint where there is one, a known loop head
  // while a look is due, the override's instructions. 0: the loop without marks.
  uint8_t FastMarks() const {
    uint8_t marks = fastMarks_;
    if (breakpoint_ < 0 || breakpoint_ > 0xFFFF) marks &= static_cast<uint8_t>(~kBreakpointMark);
    if (fetchOverrideAddress_ >= 0) marks |= kOverrideMark;
    return marks;
  }

  std::array<uint8_t, 256> iram_{};
  std::array<uint8_t, 128> sfr_{};
  std::array<uint8_t, 128> sfrSpecial_{};  // 1: core side effects, 2: peripheral hook
  std::array<uint8_t, 128> sfrReadSpecial_{};  // the same for reads: a value of the core's, a hook
  std::array<bool, 128> interruptSfr_{};   // holds a flag, enable or priority bit
  std::array<SfrHook, 128> sfrHooks_{};

  // Clocks per opcode for this variant; a copy inside the core saves the fast loop a load.
  std::array<uint8_t, 256> clockTable_{};
  uint16_t pc_ = 0;
  uint64_t clocks_ = 0;
  uint64_t instructions_ = 0;
  bool stopRequested_ = false;
  bool attention_ = false;  // leave the run loop's fast path: stop, idle, fault, hold, block
  // The earliest event a watched turn knows of: an event scheduled before it needs
  // attention. 0 while none runs.
  uint64_t knownLimit_ = 0;
  // Where the running fast loop stops: the limit, the earliest event (lowered when an earlier
  // one is scheduled), 0 once something needs attention. 0 while it does not run.
  uint64_t fastLimit_ = 0;
  bool idle_ = false;
  bool powerDown_ = false;
  bool held_ = false;
  bool faulted_ = false;
  Fault fault_;
  int breakpoint_ = -1;
  // Per code address: the breakpoint, and the heads of loops that a look found idle. The fast
  // loop stops at the marks in fastMarks_: at the breakpoint always, and, while a look is due
  // after an event, at a known head, where the look has no way into the loop to go first.
  static constexpr uint8_t kBreakpointMark = 1, kLoopHeadMark = 2;
  std::array<uint8_t, 0x10000> pcMarks_{};
  uint8_t fastMarks_ = kBreakpointMark;
  bool loopHeads_ = false;  // some address holds kLoopHeadMark
  int inService_ = 0;  // bit 0: a low-priority handler runs, bit 1: a high-priority one
  bool blockInterrupt_ = false;  // after RETI and writes to IE/IP the next instruction runs first
  bool recheckInterrupts_ = true;
  int pendingInterrupt_ = -1;  // as of the last recheck
  // The sources requested and enabled as of the last recheck (EA set, the entry's own flag
  // cleared since), ~0 when it did not look: while no recheck is due, none means no request
  // whatever handler is in service.
  unsigned requestMask_ = ~0u;
  // For each register holding request flags, enable or priority bits: the sources (bit s for
  // source s of the variant's table) each of its values has set, so that a recheck looks at
  // a few registers, not at every source.
  struct SourceMasks {
    uint8_t sfr;
    std::array<uint16_t, 256> sources;
  };
  std::vector<SourceMasks> flagMasks_, enableMasks_, priorityMasks_;
  // Per SFR, for MayRequest: kEnableOrPriority, or the index of its flag masks, or kNoRole.
  static constexpr int8_t kNoRole = -1, kEnableOrPriority = -2;
  std::array<int8_t, 128> requestRole_{};

  EventQueue events_;

  // Idle skipping.
  static constexpr uint64_t kWatchEvery = 512;  // clocks between looks while they find loops
  // Closer to the next event than this, running the instructions costs less than a look.
  static constexpr uint64_t kWorthALook = 256;
  bool idleSkip_ = true;
  uint64_t nextWatch_ = UINT64_MAX;  // clock of the next look for an idle loop
  uint64_t watchInterval_ = 0;       // grows while looks find nothing
  int interruptedWatches_ = 0;       // looks in a row that an event cut short
  bool watching_ = false;            // one turn runs under watch
  bool watchSpoiled_ = false;        // it did something the next turn could see
  // It read what the core does not hold (xdata, a register's computed value, code as data):
  // its proof cannot be reused.
  bool watchOpaque_ = false;
  std::array<LoopProof, 8> proofs_{};
  size_t nextProof_ = 0;
  size_t lastProof_ = 0;  // the one skipped last: the next arrival is mostly at its head
  int missedAt_ = -1;     // the head whose proof did not hold at the last arrival
  int misses_ = 0;        // arrivals in a row there
  uint64_t knownLoopSkips_ = 0;
  std::function<bool(uint16_t)> xdataReadIdle_;
  std::function<bool(uint16_t, uint8_t)> xdataWriteIdle_;
  uint64_t skippedClocks_ = 0;
  uint64_t eventsRun_ = 0;
  uint64_t idleLooks_ = 0;
  std::vector<WatchedStep> watched_;
  std::vector<core_state::ReadSeen> watchedReads_;  // the watched turn's xdata reads

  std::array<Timer, 3> timers_{};
  std::array<SerialPort, 2> serial_{};
};

}  // namespace mcs51
