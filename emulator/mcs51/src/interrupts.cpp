// Interrupt requests, priorities and entry.
#include "emulator/mcs51/core.h"

namespace mcs51 {

int Core::PendingInterrupt() const {
  if (!(sfr_[sfr::IE & 0x7F] & 0x80) || powerDown_) return -1;
  if (inService_ & 2) return -1;  // a high-priority handler is not interrupted
  int low = -1;
  const auto& sources = traits_.interrupts;
  for (int s = 0; s < static_cast<int>(sources.size()); ++s) {
    const InterruptSource& src = sources[s];
    if (!(sfr_[src.flagSfr & 0x7F] & src.flagMask)) continue;
    if (!(sfr_[src.enableSfr & 0x7F] & src.enableMask)) continue;
    bool high = src.prioritySfr && (sfr_[src.prioritySfr & 0x7F] & src.priorityMask);
    if (high) return s;
    if (low < 0 && inService_ == 0) low = s;
  }
  return low;
}

bool Core::TakeInterrupt() {
  if (recheckInterrupts_) {
    recheckInterrupts_ = false;
    pendingInterrupt_ = PendingInterrupt();
  }
  if (pendingInterrupt_ < 0) return false;
  EnterInterrupt(pendingInterrupt_);
  return true;
}

void Core::EnterInterrupt(int source) {
  const InterruptSource& src = traits_.interrupts[source];
  bool high = src.prioritySfr && (sfr_[src.prioritySfr & 0x7F] & src.priorityMask);
  if (src.clearOnEntry) {
    bool timer = src.vector == vector::Timer0 || src.vector == vector::Timer1;
    if (timer) SyncTimers();
    // External interrupt flags are cleared on entry only when edge-triggered (IT0/IT1 set).
    bool clear = true;
    if (src.vector == vector::External0) clear = sfr_[sfr::TCON & 0x7F] & 0x01;
    if (src.vector == vector::External1) clear = sfr_[sfr::TCON & 0x7F] & 0x04;
    if (clear) sfr_[src.flagSfr & 0x7F] &= static_cast<uint8_t>(~src.clearOnEntry);
    if (timer) ScheduleTimers();
  }
  Push(static_cast<uint8_t>(pc_));
  Push(static_cast<uint8_t>(pc_ >> 8));
  pc_ = src.vector;
  inService_ |= high ? 2 : 1;
  InterruptsChanged();
  if (idle_) {
    idle_ = false;
    sfr_[sfr::PCON & 0x7F] &= static_cast<uint8_t>(~0x01);
  }
  // The hardware's call to the vector takes as long as an LCALL.
  clocks_ += clockTable_[0x12];
}

void Core::Reti() {
  if (inService_ & 2)
    inService_ &= ~2;
  else
    inService_ &= ~1;
  blockInterrupt_ = true;
  InterruptsChanged();
}

}  // namespace mcs51
