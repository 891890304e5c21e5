// Events and the run loop.
#include <algorithm>

#include "emulator/mcs51/core.h"
#include "emulator/mcs51/src/ops.h"

namespace mcs51 {

void Core::EventComing(uint64_t clock) {
  // The fast loop runs up to the earliest event, a watched turn stops before it.
  if (clock < fastLimit_) fastLimit_ = clock;
  if (clock < knownLimit_) NeedAttention();
}

Core::EventId Core::ScheduleAt(uint64_t clock, EventCallback&& callback) {
  EventComing(clock);
  return events_.Schedule(clock, std::move(callback));
}

Core::EventId Core::ScheduleTimerOverflow(uint64_t clock, int slot) {
  EventComing(clock);
  return events_.ScheduleTagged(clock, static_cast<uint32_t>(slot));
}

bool Core::Cancel(EventId id) { return events_.Cancel(id); }

void Core::RunDueEvents() {
  EventCallback callback;
  bool ran = false;
  for (;;) {
    const uint32_t due = events_.TakeDue(clocks_, callback);
    if (due == EventQueue::kNone) break;
    // The core's only tagged events are its timers' overflows, tagged with the slot.
    if (due == EventQueue::kCallback)
      callback();
    else
      TimerOverflowed(static_cast<int>(due));
    ++eventsRun_;
    ran = true;
  }
  // Timers, serial ports and the chip raise their flags from events, each through a call that
  // has the request looked at again when the flag could make one (SetSfrBits, Sfr, their own);
  // an event that raises none, such as a peer's sample of the line, costs no look at the
  // requests.
  if (ran) {
    // What the program polls for may have come: look for its next idle loop when it is back
    // at a loop known to idle, or a little later (the work an event starts takes a few hundred
    // clocks), unless the last looks found it busy.
    if (idleSkip_) {
      nextWatch_ = std::min(nextWatch_, clocks_ + watchInterval_);
      if (loopHeads_) fastMarks_ |= kLoopHeadMark;
    }
  }
}

Core::Boundary Core::AtBoundary(uint64_t limit, bool honourStops, StopReason& why) {
  if (faulted_) {
    why = StopReason::Fault;
    return Boundary::Stop;
  }
  if (clocks_ >= events_.NextClock()) RunDueEvents();
  if (honourStops) {
    if (stopRequested_) {
      stopRequested_ = false;
      why = StopReason::StopRequested;
      return Boundary::Stop;
    }
    if (clocks_ >= limit) {
      why = StopReason::ClockLimit;
      return Boundary::Stop;
    }
  }
  if (held_ || idle_) {
    if (!held_ && TakeInterrupt()) return Boundary::Interrupted;
    if (events_.NextClock() < limit) {
      clocks_ = std::max(clocks_, events_.NextClock());
      RunDueEvents();
      return Boundary::Waited;
    }
    // Nothing can happen before the limit without the outside world: time passes to it.
    if (honourStops) clocks_ = std::max(clocks_, limit);
    why = held_ ? StopReason::ClockLimit : StopReason::Idle;
    return Boundary::Stop;
  }
  if (blockInterrupt_) {
    blockInterrupt_ = false;
  } else if (TakeInterrupt()) {
    return Boundary::Interrupted;
  }
  return Boundary::Execute;
}

bool Core::BoundaryInFastLoop(uint64_t clockLimit) {
  // Only a stop for an event alone: anything else that stopped the loop asked for attention.
  if (attention_ || clocks_ < events_.NextClock()) return false;
  // As AtBoundary and the run loop's next turn would go, up to where either would do more
  // than run on: a stop, a hold, a limit, a look for an idle loop, a mark, a request waiting.
  RunDueEvents();
  if (faulted_ || stopRequested_ || held_ || idle_ || blockInterrupt_ || clocks_ >= clockLimit)
    return false;
  // An entry that reaches the next event or the limit stops the fast loop before it runs
  // anything.
  TakeInterrupt();
  if (recheckInterrupts_ || pendingInterrupt_ >= 0 || blockInterrupt_ || clocks_ >= nextWatch_ ||
      FastMarks() != 0)
    return false;
  attention_ = false;
  fastLimit_ = std::min({clockLimit, nextWatch_, events_.NextClock()});
  return true;
}

void Core::Execute() {
  uint8_t op = Fetch();
  clocks_ += clockTable_[op];
  kOpHandlers[op](*this);
  ++instructions_;
}

int Core::Step() {
  uint64_t start = clocks_;
  StopReason why;
  if (AtBoundary(UINT64_MAX, false, why) == Boundary::Execute) Execute();
  return static_cast<int>(clocks_ - start);
}

StopReason Core::RunUntil(uint64_t clockLimit) {
  bool first = true;
  // Between two runs the chip and the host may have changed what the program polls for (the
  // USB engine serves its transfers at frame boundaries): a loop skipped up to the last limit
  // is looked at again as soon as it is back at its head.
  if (idleSkip_ && loopHeads_) fastMarks_ |= kLoopHeadMark;
  for (;;) {
    attention_ = false;
    // Mostly there is nothing to do here but run on.
    const bool plain = !faulted_ && clocks_ < events_.NextClock() && !stopRequested_ &&
                       clocks_ < clockLimit && !held_ && !idle_ && !blockInterrupt_ &&
                       !recheckInterrupts_ && pendingInterrupt_ < 0;
    if (!plain) {
      StopReason why = StopReason::ClockLimit;
      switch (AtBoundary(clockLimit, true, why)) {
        case Boundary::Stop:
          return why;
        case Boundary::Interrupted:
          first = false;
          continue;
        case Boundary::Waited:
          continue;
        case Boundary::Execute:
          break;
      }
    }
    // A run that starts at the breakpoint leaves it first.
    if (pc_ == breakpoint_ && !first) return StopReason::Breakpoint;
    first = false;
    // A request held back for one instruction, or one not yet looked at, must bring the run
    // back here after it.
    if (recheckInterrupts_ || pendingInterrupt_ >= 0) attention_ = true;
    uint64_t fastLimit = std::min(clockLimit, nextWatch_);
    const bool atLoopHead = (fastMarks_ & kLoopHeadMark) && (pcMarks_[pc_] & kLoopHeadMark);
    if ((atLoopHead || clocks_ >= nextWatch_) && !attention_) {
      fastMarks_ &= static_cast<uint8_t>(~kLoopHeadMark);
      // A known loop costs no look, however close the next event.
      if (pcMarks_[pc_] & kLoopHeadMark) {
        const KnownLoop known = SkipKnownLoop(clockLimit);
        if (known == KnownLoop::Skipped) continue;
        // What it reads has changed: mostly the flag it waits for has come, and the program
        // leaves. The look waits for the program to be back at this head, and once more
        // after that: the way back in may leave A or a register as the turn does not.
        if (known == KnownLoop::Changed && (missedAt_ != pc_ || misses_ < 2)) {
          if (missedAt_ != pc_) misses_ = 0;
          missedAt_ = pc_;
          ++misses_;
          fastMarks_ |= kLoopHeadMark;
          Execute();
          RunFastPath(*this, fastLimit);
          continue;
        }
      }
      if (std::min(clockLimit, events_.NextClock()) - clocks_ >= kWorthALook) {
        WatchForIdle(clockLimit, atLoopHead);
        continue;
      }
      // Too close to the next event to be worth it: the look waits for the event.
      if (clocks_ >= nextWatch_) fastLimit = clockLimit;
    }
    // One instruction here, then the fast loop while nothing needs attention.
    Execute();
    RunFastPath(*this, fastLimit);
  }
}

}  // namespace mcs51
