// Idle skipping. From time to time the run loop runs one turn of the loop the program is in
// under watch: from the current PC back to it, noting every access that something else could
// see (a hooked register read with a side effect, a write that changes a peripheral or memory,
// an event, an interrupt request). A turn that leaves every register and internal RAM byte as
// it found them, or changes only the counters of its DJNZ instructions (read by nothing else
// in the turn), or is the millisecond wait's DPTR count, repeats exactly until the next event:
// the clock moves on by whole turns instead.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "emulator/mcs51/core.h"
#include "emulator/mcs51/src/ops.h"

namespace mcs51 {

namespace {
// Looks start this far apart and back off, doubling, while they find nothing to skip: a
// program that computes pays for one look in a quarter of a million clocks.
constexpr uint64_t kWatchAtMost = 1u << 18;
// A longer turn is no idle loop worth the look.
constexpr size_t kLongestTurn = 64;
// Looks cut short by an event in a row before they count as finding nothing.
constexpr int kMostInterrupted = 4;
}  // namespace

bool Core::IdleSkipByDefault() {
  const char* v = std::getenv("VOXALON_IDLE_SKIP");
  return !(v && std::strcmp(v, "0") == 0);
}

void Core::SetIdleSkip(bool on) {
  idleSkip_ = on;
  if (!on) ForgetLoopHeads();
  watchInterval_ = kWatchEvery;
  nextWatch_ = on ? clocks_ + watchInterval_ : UINT64_MAX;
  NeedAttention();
}

void Core::SetXdataIdleOracle(std::function<bool(uint16_t)> readChangesNothing,
                              std::function<bool(uint16_t, uint8_t)> writeChangesNothing) {
  xdataReadIdle_ = std::move(readChangesNothing);
  xdataWriteIdle_ = std::move(writeChangesNothing);
}

// Called before the access is made.
void Core::WatchXdata(uint16_t a, bool write, uint8_t v) {
  // A read is kept with the proof and made again at the head; what a write did is not.
  if (write) watchOpaque_ = true;
  bool hooked = false;
  if (xhookPage_[a >> 8])
    for (const XdataHook& h : xhooks_)
      if (a >= h.first && a <= h.last && (write ? bool(h.write) : bool(h.read))) hooked = true;
  if (!hooked) {
    if (write && xdata_[a] != v) watchSpoiled_ = true;
    return;
  }
  bool idle = write ? (xdataWriteIdle_ && xdataWriteIdle_(a, v))
                    : (xdataReadIdle_ && xdataReadIdle_(a));
  if (!idle) watchSpoiled_ = true;
}

Core::WatchedStep Core::Watched() const {
  const uint8_t bank = sfr_[sfr::PSW & 0x7F] & 0x18;
  return {pc_, bank, sfr_[sfr::SP & 0x7F], iram_[bank], iram_[bank + 1]};
}

// The instruction just run from `from` was a jump (not a call or return) back to PC.
bool Core::JumpsBack(uint16_t from) const {
  if (pc_ > from) return false;
  const uint8_t op = code_[from];
  switch (op) {
    case 0x80: case 0x02: case 0x73: case 0x40: case 0x50: case 0x60: case 0x70:
    case 0x20: case 0x30: case 0x10: case 0xD5:
      return true;
    default:
      return (op & 0x1F) == 0x01 || (op >= 0xB4 && op <= 0xBF) || (op >= 0xD8 && op <= 0xDF);
  }
}

// The internal RAM bytes the watched instruction may read or write, in the state it ran in,
// and the SFRs its operands name.
Core::Touches Core::StepTouches(const WatchedStep& step) const {
  Touches s;
  const uint16_t pc = step.pc;
  const uint8_t op = code_[pc];
  const uint8_t b1 = code_[static_cast<uint16_t>(pc + 1)];
  const uint8_t b2 = code_[static_cast<uint16_t>(pc + 2)];
  const uint8_t bank = step.bank;
  const uint8_t lo = op & 0x0F;
  auto add = [&s](unsigned a) { s.iram[s.count++] = static_cast<uint8_t>(a); };
  auto direct = [&](uint8_t d) {
    if (d < 0x80)
      add(d);
    else
      s.sfr[s.sfrCount++] = d;
  };
  auto stack = [&] {
    uint8_t sp = step.sp;
    add(sp - 1u);
    add(sp);
    add(sp + 1u);
    add(sp + 2u);
  };
  if (lo >= 8) {
    add(bank + lo - 8u);
    if ((op >= 0x88 && op <= 0x8F) || (op >= 0xA8 && op <= 0xAF)) direct(b1);
    return s;
  }
  if (lo == 6 || lo == 7) {
    uint8_t ri = static_cast<uint8_t>(bank + lo - 6);
    add(ri);
    add(lo == 6 ? step.r0 : step.r1);
    if (op == 0x86 || op == 0x87 || op == 0xA6 || op == 0xA7) direct(b1);
    return s;
  }
  if (lo == 5) {
    if (op == 0xA5) return s;
    direct(b1);
    if (op == 0x85) direct(b2);
    return s;
  }
  if (lo == 1) {
    if (op & 0x10) stack();  // ACALL; AJMP touches nothing
    return s;
  }
  switch (op) {
    case 0x42: case 0x43: case 0x52: case 0x53: case 0x62: case 0x63:
      direct(b1);
      break;
    case 0x10: case 0x20: case 0x30: case 0x72: case 0x82: case 0x92:
    case 0xA0: case 0xA2: case 0xB0: case 0xB2: case 0xC2: case 0xD2:
      if (b1 < 0x80)
        add(0x20u + (b1 >> 3));
      else
        direct(b1 & 0xF8);
      break;
    case 0xC0: case 0xD0:
      direct(b1);
      stack();
      break;
    case 0x12: case 0x22: case 0x32:
      stack();
      break;
    case 0xE2: case 0xE3: case 0xF2: case 0xF3:
      add(bank + (op & 1u));
      break;
    default:
      break;
  }
  return s;
}

// The millisecond wait's loop at pc: INC DPTR; MOV A,DPL; ORL A,DPH; JNZ back to the INC.
// A watched turn starts at a jump's target, so at the INC.
bool Core::MillisecondWaitAt(uint16_t pc) const {
  static const uint8_t kWait[] = {0xA3, 0xE5, sfr::DPL, 0x45, sfr::DPH, 0x70, 0xF9};
  return pc <= 0x10000 - sizeof kWait && std::memcmp(code_ + pc, kWait, sizeof kWait) == 0;
}

// The boundary after an instruction on the way into a loop asked for attention. When all it
// needs is what the run loop would do there and find nothing to act on (an event scheduled
// later, an interrupt flag or enable written with no request to take), that is done here and
// the way in goes on; the program writes its serial buffer and clears its flag just before
// it polls again.
bool Core::QuietBoundary(uint64_t clockLimit, uint64_t& stopAt) {
  if (stopRequested_ || held_ || idle_ || faulted_ || blockInterrupt_ || !idleSkip_) return false;
  stopAt = std::min(clockLimit, events_.NextClock());
  knownLimit_ = stopAt;
  if (recheckInterrupts_) {
    recheckInterrupts_ = false;
    pendingInterrupt_ = PendingInterrupt();
  }
  if (pendingInterrupt_ >= 0) return false;
  attention_ = false;
  return true;
}

void Core::ForgetLoopHeads() {
  for (LoopProof& p : proofs_) p.valid = false;
  missedAt_ = -1;
  for (uint8_t& m : pcMarks_) m &= static_cast<uint8_t>(~kLoopHeadMark);
  fastMarks_ &= static_cast<uint8_t>(~kLoopHeadMark);
  loopHeads_ = false;
}

void Core::WatchForIdle(uint64_t clockLimit, bool atLoopHead) {
  ++idleLooks_;
  const uint16_t lookedAt = pc_;
  uint64_t stopAt = std::min(clockLimit, events_.NextClock());
  knownLimit_ = stopAt;
  // The same instruction boundaries as the fast loop's: the run stops wherever it would.
  auto mustStop = [&] { return attention_ || clocks_ >= stopAt || pc_ == breakpoint_; };
  // Into the loop first: on to the target of the next jump back (the loop's head, when the
  // program is in one).
  bool back = atLoopHead;
  for (size_t n = 0; n < kLongestTurn && !back; ++n) {
    if (n > 0 && (attention_ && !QuietBoundary(clockLimit, stopAt))) break;
    if (n > 0 && mustStop()) break;
    uint16_t from = pc_;
    Execute();
    back = JumpsBack(from);
  }
  if (attention_) QuietBoundary(clockLimit, stopAt);
  bool closed = false;
  bool skipped = false;
  uint16_t start = pc_;
  // A turn that closes but finds what it keeps at the head as the way in left it (A, a
  // register it sets before it reads) is watched once more: the next one starts as it ended.
  for (int attempt = 0; attempt < 2 && !skipped; ++attempt) {
    if (!back || mustStop()) break;
    closed = false;
    start = pc_;
    uint64_t clocks0 = clocks_, instructions0 = instructions_;
    std::array<uint8_t, 256> iram0 = iram_;
    std::array<uint8_t, 128> sfr0 = sfr_;
    // Every xdata access goes by the watcher while the turn runs.
    static const std::array<uint8_t, 256> kEveryPage = [] {
      std::array<uint8_t, 256> pages;
      pages.fill(1);
      return pages;
    }();
    xhookLookup_ = kEveryPage.data();
    watching_ = true;
    // A jump back to another address inside the turn is the head of an inner loop: the watch
    // starts again there.
    for (int heads = 0; heads < 4; ++heads) {
      watchSpoiled_ = false;
      watchOpaque_ = false;
      watched_.clear();
      watchedReads_.clear();
      bool inner = false;
      do {
        watched_.push_back(Watched());
        uint16_t from = pc_;
        Execute();
        if (pc_ == start) {
          closed = true;
          break;
        }
        inner = JumpsBack(from);
      } while (!inner && !watchSpoiled_ && watched_.size() < kLongestTurn && !mustStop());
      if (!inner || mustStop()) break;
      start = pc_;
      clocks0 = clocks_;
      instructions0 = instructions_;
      iram0 = iram_;
      sfr0 = sfr_;
    }
    watching_ = false;
    xhookLookup_ = xhookPage_.data();
    // A breakpoint at the loop's start stops the run after this turn.
    if (!closed || watchSpoiled_ || attention_ || clocks_ >= stopAt || pc_ == breakpoint_) break;
    if (watchedReads_.size() > 8) watchOpaque_ = true;
    const uint64_t turnClocks = clocks_ - clocks0;
    const uint64_t turnInstructions = instructions_ - instructions0;
    // What the turn changed, and whether the turns after it would repeat it.
    uint64_t turns = (stopAt - clocks_) / turnClocks;
    bool repeats = true;
    bool sfrChanged = std::memcmp(sfr0.data(), sfr_.data(), sfr_.size()) != 0;
    bool dptrWait = false;
    const Countdown countdown = CountdownOfTurn();
    if (sfrChanged) {
      // Only DPTR and A may change, and every turn's JNZ must see a DPTR short of the wrap;
      // or A alone, as a countdown leaves it.
      dptrWait = watched_.size() == 4 && MillisecondWaitAt(start) &&
                 !(traits_.dualDataPointer && (sfr_[sfr::DPS & 0x7F] & 1));
      bool accOnly = countdown.on;
      for (int i = 0; i < 128 && (dptrWait || accOnly); ++i) {
        uint8_t a = static_cast<uint8_t>(0x80 + i);
        if (sfr0[i] == sfr_[i] || a == sfr::ACC) continue;
        accOnly = false;
        if (a != sfr::DPL && a != sfr::DPH) dptrWait = false;
      }
      repeats = dptrWait || accOnly;
      if (dptrWait) turns = std::min<uint64_t>(turns, 0xFFFFu - Dptr(0));
    }
    // The DJNZ counters of the turn: each went down by one, still above zero, and nothing
    // else in the turn touches it.
    std::array<uint8_t, 8> counters{};
    size_t nCounters = 0;
    const bool iramChanged = std::memcmp(iram0.data(), iram_.data(), iram_.size()) != 0;
    for (int word = 0; iramChanged && word < 256 && repeats; word += 8) {
      if (std::memcmp(iram0.data() + word, iram_.data() + word, 8) == 0) continue;
      for (int a = word; a < word + 8 && repeats; ++a) {
        if (iram0[a] == iram_[a]) continue;
        if (countdown.on && a == countdown.lo) {
          // Down by one without the borrow; the turns stop short of the last.
          if (iram0[a] == 0 || static_cast<uint8_t>(iram0[a] - 1) != iram_[a] || iram_[a] == 0)
            repeats = false;
          else
            turns = std::min<uint64_t>(turns, iram_[a] - 1u);
          continue;
        }
        int djnz = 0;
        bool other = false;
        for (const WatchedStep& step : watched_) {
          uint8_t op = code_[step.pc];
          bool isDjnz = op == 0xD5 || (op >= 0xD8 && op <= 0xDF);
          const Touches s = StepTouches(step);
          for (int t = 0; t < s.count; ++t) {
            if (s.iram[t] != a) continue;
            if (isDjnz && t == 0)
              ++djnz;
            else
              other = true;
          }
        }
        if (djnz != 1 || other || static_cast<uint8_t>(iram0[a] - 1) != iram_[a] ||
            iram_[a] == 0 || nCounters == counters.size()) {
          repeats = false;
        } else {
          counters[nCounters++] = static_cast<uint8_t>(a);
          turns = std::min<uint64_t>(turns, iram_[a] - 1u);
        }
      }
    }
    // A countdown whose low byte stood still went another way than the watched shape.
    if (countdown.on && iram0[countdown.lo] == iram_[countdown.lo]) repeats = false;
    if (repeats && turns > 0) {
      if (!watchOpaque_)
        KeepLoopProof(start, iram0, sfr0, counters, nCounters, dptrWait, countdown, turnClocks,
                      turnInstructions);
      SkipTurns(turns, turnClocks, turnInstructions, counters.data(), nCounters, dptrWait,
                countdown);
      skipped = true;
    } else if (!repeats && !iramChanged && !sfrChanged) {
      break;  // nothing to wait for
    } else if (repeats) {
      break;  // the turns would repeat, but none fits before the event or the countdown's end
    }
  }
  knownLimit_ = 0;
  if (skipped) {
    missedAt_ = -1;
    pcMarks_[start] |= kLoopHeadMark;
    loopHeads_ = true;
    watchInterval_ = kWatchEvery;
    interruptedWatches_ = 0;
  } else if (mustStop() && interruptedWatches_ < kMostInterrupted) {
    // An event or a stop came first: the program may be about to poll again, so look again
    // as soon as the run loop has dealt with it.
    ++interruptedWatches_;
    nextWatch_ = clocks_;
    return;
  } else {
    // A head where the loop no longer idles stops the fast loop no more.
    if (atLoopHead) pcMarks_[lookedAt] &= static_cast<uint8_t>(~kLoopHeadMark);
    watchInterval_ = std::min(watchInterval_ * 2, kWatchAtMost);
    interruptedWatches_ = 0;
  }
  nextWatch_ = clocks_ + watchInterval_;
}

void Core::SkipTurns(uint64_t turns, uint64_t turnClocks, uint64_t turnInstructions,
                     const uint8_t* counters, size_t counterCount, bool dptrWait,
                     const Countdown& countdown) {
  for (size_t i = 0; i < counterCount; ++i)
    iram_[counters[i]] = static_cast<uint8_t>(iram_[counters[i]] - turns);
  if (dptrWait) SetMillisecondWait(static_cast<uint16_t>(Dptr(0) + turns));
  if (countdown.on) {
    iram_[countdown.lo] = static_cast<uint8_t>(iram_[countdown.lo] - turns);
    Acc() = iram_[countdown.lo] | iram_[countdown.hi];
  }
  clocks_ += turns * turnClocks;
  instructions_ += turns * turnInstructions;
  skippedClocks_ += turns * turnClocks;
}

// The millisecond wait's count at d, with A as its turn leaves it.
void Core::SetMillisecondWait(uint16_t d) {
  sfr_[sfr::DPL & 0x7F] = static_cast<uint8_t>(d);
  sfr_[sfr::DPH & 0x7F] = static_cast<uint8_t>(d >> 8);
  Acc() = static_cast<uint8_t>(d | (d >> 8));
}

// The watched turn ends in SDCC's `while (--count)` of a 16-bit count in two registers, with
// the borrow not taken; the rest of the turn touches neither register and sets A before it
// reads it, so the turns differ in the count alone.
Core::Countdown Core::CountdownOfTurn() const {
  const size_t n = watched_.size();
  if (n < 5) return {};
  const WatchedStep* t = &watched_[n - 5];
  const uint8_t bank = t[0].bank;
  for (int i = 1; i < 5; ++i)
    if (t[i].bank != bank) return {};
  auto at = [this](uint16_t pc, int k) { return code_[static_cast<uint16_t>(pc + k)]; };
  const uint8_t decLo = at(t[0].pc, 0), decHi = at(t[1].pc, 3);
  if ((decLo & 0xF8) != 0x18 || (decHi & 0xF8) != 0x18) return {};
  const uint8_t l = decLo & 7, h = decHi & 7;
  if (l == h) return {};
  const bool shape =
      t[1].pc == t[0].pc + 1 && at(t[1].pc, 0) == (0xB8 | l) && at(t[1].pc, 1) == 0xFF &&
      at(t[1].pc, 2) == 0x01 && t[2].pc == t[1].pc + 4 && at(t[2].pc, 0) == (0xE8 | l) &&
      t[3].pc == t[2].pc + 1 && at(t[3].pc, 0) == (0x48 | h) && t[4].pc == t[3].pc + 1 &&
      at(t[4].pc, 0) == 0x70;
  if (!shape || !AccDeadAtHead()) return {};
  const uint8_t lo = static_cast<uint8_t>(bank + l), hi = static_cast<uint8_t>(bank + h);
  for (size_t i = 0; i + 5 < n; ++i) {
    const Touches s = StepTouches(watched_[i]);
    for (int k = 0; k < s.count; ++k)
      if (s.iram[k] == lo || s.iram[k] == hi) return {};
  }
  return {true, lo, hi};
}

// The watched turn writes A before anything reads it (or the parity flag that follows it).
bool Core::AccDeadAtHead() const {
  for (const WatchedStep& step : watched_) {
    const uint8_t op = code_[step.pc];
    switch (op) {
      case 0xE4: case 0x74: case 0xE0: case 0xE2: case 0xE3: case 0xE6: case 0xE7:
        return true;
      case 0xE5: {
        const uint8_t from = code_[static_cast<uint16_t>(step.pc + 1)];
        return from != sfr::ACC && from != sfr::PSW;
      }
      case 0x00: case 0x90:
        continue;
      default:
        if (op >= 0xE8 && op <= 0xEF) return true;
        if (op >= 0x78 && op <= 0x7F) continue;
        return false;
    }
  }
  return false;
}

namespace {
// Opcodes that touch nothing but their operands (and the register bank): a turn with any
// other depends on A, B, PSW, SP and the data pointers too.
bool TouchesOnlyOperands(uint8_t op) {
  if ((op & 0x1F) == 0x01) return true;  // AJMP
  if ((op >= 0x05 && op <= 0x0F) || (op >= 0x15 && op <= 0x1F)) return true;  // INC, DEC
  if ((op >= 0x76 && op <= 0x7F) || (op >= 0x86 && op <= 0x8F) || (op >= 0xA6 && op <= 0xAF))
    return true;  // MOV between registers, RAM and immediates
  if (op >= 0xD8) return op <= 0xDF;  // DJNZ Rn
  switch (op) {
    case 0x00: case 0x02: case 0x10: case 0x20: case 0x30: case 0x75: case 0x80: case 0x85:
    case 0xB2: case 0xC2: case 0xD2: case 0xD5:
      return true;
    default:
      return false;
  }
}
// Jumps and tests that write nothing, not even a flag.
bool WritesNothing(uint8_t op) {
  if ((op & 0x1F) == 0x01) return true;  // AJMP
  switch (op) {
    case 0x00: case 0x02: case 0x20: case 0x30: case 0x40: case 0x50: case 0x60: case 0x70:
    case 0x80:
      return true;
    default:
      return false;
  }
}
}  // namespace

// The turn just watched (watched_, from the state iram0 and sfr0) read only the core's own
// registers and RAM: what it touched is kept with its code, so that the next arrival at its
// head can be skipped without a look.
void Core::KeepLoopProof(uint16_t start, const std::array<uint8_t, 256>& iram0,
                         const std::array<uint8_t, 128>& sfr0,
                         const std::array<uint8_t, 8>& counters, size_t counterCount,
                         bool dptrWait, const Countdown& countdown, uint64_t turnClocks,
                         uint64_t turnInstructions) {
  std::array<bool, 256> iram{};
  std::array<uint8_t, 128> sfrMask{};
  sfrMask[sfr::PSW & 0x7F] = 0x18;  // the bank its registers are in
  LoopProof* proof = nullptr;
  for (LoopProof& p : proofs_)
    if (p.valid && p.start == start) proof = &p;
  if (!proof) {
    proof = &proofs_[nextProof_];
    nextProof_ = (nextProof_ + 1) % proofs_.size();
  }
  proof->valid = false;
  proof->code.clear();
  bool pure = true;
  bool pswNamed = false;
  uint32_t offset = 0;
  for (size_t n = 0; n < watched_.size(); ++n) {
    const WatchedStep& step = watched_[n];
    const uint8_t op = code_[step.pc];
    const uint8_t length = kOpLength[op];
    if (op == 0x83 || op == 0x93) return;  // MOVC reads code as data
    if (step.pc > 0xFFFD) return;
    if (fetchOverrideAddress_ >= step.pc && fetchOverrideAddress_ < step.pc + length) return;
    const uint32_t mask = (1u << (8 * length)) - 1;
    proof->code.push_back({step.pc, mask, CodeWord(step.pc) & mask, offset});
    offset += clockTable_[op];
    const bool last = n + 1 == watched_.size();
    pure = pure && (WritesNothing(op) || (last && (op == 0xD5 || (op >= 0xD8 && op <= 0xDF))));
    const Touches t = StepTouches(step);
    for (int i = 0; i < t.count; ++i) iram[t.iram[i]] = true;
    for (int i = 0; i < t.sfrCount; ++i) {
      sfrMask[t.sfr[i] & 0x7F] = 0xFF;
      if (t.sfr[i] == sfr::PSW) pswNamed = true;
    }
    if (!TouchesOnlyOperands(op)) {
      for (uint8_t a : {sfr::ACC, sfr::B, sfr::PSW, sfr::SP, sfr::DPL, sfr::DPH})
        sfrMask[a & 0x7F] = 0xFF;
      if (traits_.dualDataPointer)
        for (uint8_t a : {sfr::DPL1, sfr::DPH1, sfr::DPS}) sfrMask[a & 0x7F] = 0xFF;
    }
  }
  // The parity flag is A's, not storage (a handler's POP PSW leaves whatever it pushed),
  // unless the turn itself writes PSW.
  if (!pswNamed) sfrMask[sfr::PSW & 0x7F] &= 0xFE;
  // What the skip itself moves on.
  for (size_t i = 0; i < counterCount; ++i) iram[counters[i]] = false;
  if (dptrWait)
    for (uint8_t a : {sfr::ACC, sfr::DPL, sfr::DPH}) sfrMask[a & 0x7F] = 0;
  if (countdown.on) {
    iram[countdown.lo] = false;
    sfrMask[sfr::ACC & 0x7F] = 0;
  }
  // Where a MOVX @Ri reads.
  if (!watchedReads_.empty()) sfrMask[traits_.movxPageSfr & 0x7F] = 0xFF;
  proof->bytes.clear();
  for (int a = 0; a < 256; ++a)
    if (iram[a]) proof->bytes.push_back({&iram_[a], 0xFF, iram0[a]});
  for (int i = 0; i < 128; ++i)
    if (sfrMask[i])
      proof->bytes.push_back({&sfr_[i], sfrMask[i], static_cast<uint8_t>(sfr0[i] & sfrMask[i])});
  proof->start = start;
  proof->turnClocks = turnClocks;
  proof->turnInstructions = turnInstructions;
  proof->counters = counters;
  proof->counterCount = static_cast<uint8_t>(counterCount);
  proof->dptrWait = dptrWait;
  proof->countdown = countdown;
  proof->reads = watchedReads_;
  // The clocks of its instructions make the turn's, or its boundaries are not known.
  proof->pure = pure && !dptrWait && offset == turnClocks;
  proof->valid = true;
}

// Whether everything the proof's turn touches is as it was, and its code.
inline bool Core::ProofHolds(const LoopProof& proof) const {
  for (const LoopProof::Byte& b : proof.bytes)
    if ((*b.at & b.mask) != b.value) return false;
  for (const LoopProof::Code& c : proof.code)
    if ((CodeWord(c.pc) & c.mask) != c.bytes) return false;
  for (const core_state::ReadSeen& r : proof.reads)
    if (PeekXdata(r.address) != r.value) return false;
  return true;
}

// At the head of a loop skipped before, with what its turn touches as it was then: the turns
// repeat that turn up to the next event, as after a look.
Core::KnownLoop Core::SkipKnownLoop(uint64_t clockLimit) {
  if (!idleSkip_ || blockInterrupt_ || recheckInterrupts_ || pendingInterrupt_ >= 0)
    return KnownLoop::Unknown;
  const LoopProof* proof = &proofs_[lastProof_];
  if (!proof->valid || proof->start != pc_) {
    proof = nullptr;
    for (size_t i = 0; i < proofs_.size() && !proof; ++i)
      if (proofs_[i].valid && proofs_[i].start == pc_) {
        proof = &proofs_[i];
        lastProof_ = i;
      }
    if (!proof) return KnownLoop::Unknown;
  }
  if (!ProofHolds(*proof)) return KnownLoop::Changed;
  if (breakpoint_ >= 0)
    for (const LoopProof::Code& c : proof->code)
      if (c.pc == breakpoint_) return KnownLoop::Unknown;
  // The turns there are before the loop's countdown ends.
  uint64_t most = UINT64_MAX;
  std::array<uint8_t, 8> counters{};
  for (size_t i = 0; i < proof->counterCount; ++i) {
    counters[i] = iram_[proof->counters[i]];
    if (counters[i] == 0) return KnownLoop::Unknown;
    most = std::min<uint64_t>(most, counters[i] - 1u);
  }
  if (proof->dptrWait) most = std::min<uint64_t>(most, 0xFFFFu - Dptr(0));
  const Countdown countdown = proof->countdown;
  const uint8_t headCount = countdown.on ? iram_[countdown.lo] : 0;
  if (countdown.on) {
    if (headCount == 0) return KnownLoop::Unknown;
    most = std::min<uint64_t>(most, headCount - 1u);
  }
  const uint64_t turnClocks = proof->turnClocks;
  const uint64_t head = clocks_, headInstructions = instructions_;
  const uint16_t headDptr = Dptr(0);
  // Puts the core where the run would be after `turns` turns and `step` instructions of the
  // next.
  auto moveTo = [&](uint64_t turns, size_t step) {
    for (size_t i = 0; i < proof->counterCount; ++i)
      iram_[proof->counters[i]] = static_cast<uint8_t>(counters[i] - turns);
    if (proof->dptrWait) SetMillisecondWait(static_cast<uint16_t>(headDptr + turns));
    if (countdown.on && turns > 0) {
      iram_[countdown.lo] = static_cast<uint8_t>(headCount - turns);
      Acc() = iram_[countdown.lo] | iram_[countdown.hi];
    }
    const uint64_t to = head + turns * turnClocks + proof->code[step].offset;
    skippedClocks_ += to - clocks_;
    clocks_ = to;
    instructions_ = headInstructions + turns * proof->turnInstructions + step;
    pc_ = proof->code[step].pc;
  };
  bool moved = false;
  // Inside a pure loop an event is taken up where the run would take it, at the first
  // instruction boundary at or after its clock; when it leaves all the turn reads as it was,
  // the turns go on past it.
  const LoopProof::Code* const code = proof->code.data();
  const size_t steps = proof->code.size();
  while (proof->pure && events_.NextClock() < clockLimit) {
    const uint64_t into = events_.NextClock() - head;
    uint64_t turns = into / turnClocks;
    const uint64_t rest = into % turnClocks;
    size_t step = 0;
    while (step < steps && code[step].offset < rest) ++step;
    if (step == steps) {
      ++turns;
      step = 0;
    }
    if (turns > most || (turns == most && step > 0)) break;
    moveTo(turns, step);
    moved = true;
    RunDueEvents();
    if (stopRequested_ || held_ || idle_ || faulted_ || recheckInterrupts_ ||
        pendingInterrupt_ >= 0 || blockInterrupt_ || !proof->valid ||
        pc_ != code[step].pc || !ProofHolds(*proof))
      return AfterKnownLoop();
  }
  // Whole turns up to the next event or the limit, not back before where the core is.
  const uint64_t stopAt = std::min(clockLimit, events_.NextClock());
  const uint64_t turns = std::min(most, (stopAt - head) / turnClocks);
  if (head + turns * turnClocks > clocks_) {
    moveTo(turns, 0);
    moved = true;
  }
  if (!moved) return KnownLoop::Unknown;
  return AfterKnownLoop();
}

Core::KnownLoop Core::AfterKnownLoop() {
  ++knownLoopSkips_;
  missedAt_ = -1;
  watchInterval_ = kWatchEvery;
  interruptedWatches_ = 0;
  nextWatch_ = clocks_ + watchInterval_;
  return KnownLoop::Skipped;
}

}  // namespace mcs51
