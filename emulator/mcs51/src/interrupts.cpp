// Interrupt requests, priorities and entry.
#include <algorithm>
#include <bit>

#include "emulator/mcs51/core.h"

namespace mcs51 {

void Core::BuildSourceMasks() {
  const auto& sources = traits_.interrupts;
  auto add = [](std::vector<SourceMasks>& tables, uint8_t address, uint8_t mask, int source) {
    if (address == 0) return;  // no priority bit: always low
    auto it = std::find_if(tables.begin(), tables.end(),
                           [address](const SourceMasks& t) { return t.sfr == (address & 0x7F); });
    if (it == tables.end())
      it = tables.insert(tables.end(), SourceMasks{static_cast<uint8_t>(address & 0x7F), {}});
    for (int v = 0; v < 256; ++v)
      if (v & mask) it->sources[v] |= static_cast<uint16_t>(1u << source);
  };
  for (int s = 0; s < static_cast<int>(sources.size()); ++s) {
    add(flagMasks_, sources[s].flagSfr, sources[s].flagMask, s);
    add(enableMasks_, sources[s].enableSfr, sources[s].enableMask, s);
    add(priorityMasks_, sources[s].prioritySfr, sources[s].priorityMask, s);
  }
  requestRole_.fill(kNoRole);
  for (size_t t = 0; t < flagMasks_.size(); ++t) requestRole_[flagMasks_[t].sfr] = static_cast<int8_t>(t);
  for (const auto* tables : {&enableMasks_, &priorityMasks_})
    for (const SourceMasks& t : *tables) requestRole_[t.sfr] = kEnableOrPriority;
}

bool Core::MayRequest(uint8_t address, uint8_t bits) const {
  if (recheckInterrupts_ || pendingInterrupt_ >= 0) return true;
  const int8_t role = requestRole_[address & 0x7F];
  // An enable (EA among them) or priority register: looked at again whatever the bits.
  if (role == kEnableOrPriority) return true;
  if (role == kNoRole) return false;
  const unsigned flagged = flagMasks_[static_cast<size_t>(role)].sources[bits];
  // With nothing requested before, only a newly flagged source that is enabled can be.
  if (flagged == 0 || !(sfr_[sfr::IE & 0x7F] & 0x80)) return false;
  for (unsigned f = flagged; f != 0; f &= f - 1) {
    const InterruptSource& src = traits_.interrupts[static_cast<size_t>(std::countr_zero(f))];
    if (sfr_[src.enableSfr & 0x7F] & src.enableMask) return true;
  }
  return false;
}

void Core::FlagsRaised(uint8_t address, uint8_t bits) {
  // With nothing requested as of the last look and no handler in service, one newly flagged
  // source is the request a look would find, when it is enabled, and no request when not: a
  // timer's overflow needs no look at the other registers.
  if (!recheckInterrupts_ && pendingInterrupt_ < 0 && requestMask_ == 0 && inService_ == 0 &&
      !powerDown_) {
    const int8_t role = requestRole_[address & 0x7F];
    const unsigned flagged = role >= 0 ? flagMasks_[static_cast<size_t>(role)].sources[bits] : 0;
    if (flagged != 0 && (flagged & (flagged - 1)) == 0) {
      const int source = std::countr_zero(flagged);
      const InterruptSource& src = traits_.interrupts[static_cast<size_t>(source)];
      if ((sfr_[sfr::IE & 0x7F] & 0x80) && (sfr_[src.enableSfr & 0x7F] & src.enableMask)) {
        pendingInterrupt_ = source;
        requestMask_ = flagged;
        NeedAttention();
      }
      return;
    }
  }
  if (MayRequest(address, bits)) InterruptsChanged();
}

int Core::PendingInterrupt() {
  requestMask_ = 0;
  if (!(sfr_[sfr::IE & 0x7F] & 0x80) || powerDown_) return -1;
  if (inService_ & 2) {  // a high-priority handler is not interrupted
    requestMask_ = ~0u;  // not worked out
    return -1;
  }
  unsigned requested = 0;
  for (const SourceMasks& t : flagMasks_) requested |= t.sources[sfr_[t.sfr]];
  if (requested == 0) return -1;
  unsigned enabled = 0;
  for (const SourceMasks& t : enableMasks_) enabled |= t.sources[sfr_[t.sfr]];
  requested &= enabled;
  requestMask_ = requested;
  if (requested == 0) return -1;
  unsigned high = 0;
  for (const SourceMasks& t : priorityMasks_) high |= t.sources[sfr_[t.sfr]];
  // The first source in polling order of the high level, else of the low level when no
  // handler runs.
  if (requested & high) return std::countr_zero(requested & high);
  return inService_ == 0 ? std::countr_zero(requested) : -1;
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
    // A timer's flag cleared lets its next overflow have an event, mostly scheduled already
    // with the overflow that raised it; the other timers' counts and events are not touched.
    int slot = src.vector == vector::Timer0 ? 0 : src.vector == vector::Timer1 ? 1 : -1;
    if (slot >= 0 && timers_[slot].event) slot = -1;
    if (slot >= 0) SyncTimer(TimerOfSlot(slot));
    // External interrupt flags are cleared on entry only when edge-triggered (IT0/IT1 set).
    bool clear = true;
    if (src.vector == vector::External0) clear = sfr_[sfr::TCON & 0x7F] & 0x01;
    if (src.vector == vector::External1) clear = sfr_[sfr::TCON & 0x7F] & 0x04;
    if (clear) {
      sfr_[src.flagSfr & 0x7F] &= static_cast<uint8_t>(~src.clearOnEntry);
      if ((src.clearOnEntry & src.flagMask) == src.flagMask) requestMask_ &= ~(1u << source);
    }
    if (slot >= 0) ScheduleTimer(slot);
  }
  Push(static_cast<uint8_t>(pc_));
  Push(static_cast<uint8_t>(pc_ >> 8));
  pc_ = src.vector;
  inService_ |= high ? 2 : 1;
  // Until the next boundary only events can change the request, and each one that could
  // has it looked at again: it is worked out here, and the handler runs in the fast loop
  // unless a request of the higher level is waiting.
  if (!recheckInterrupts_) {
    // Nothing else requested and enabled as of the last look: nothing to take.
    pendingInterrupt_ = requestMask_ == 0 ? -1 : PendingInterrupt();
    if (pendingInterrupt_ >= 0) NeedAttention();
  } else {
    NeedAttention();
  }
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
  // The instruction after RETI runs before any request is taken; with none waiting there is
  // nothing for the boundary after it to do.
  if (!recheckInterrupts_) pendingInterrupt_ = requestMask_ == 0 ? -1 : PendingInterrupt();
  if (recheckInterrupts_ || pendingInterrupt_ >= 0) {
    blockInterrupt_ = true;
    NeedAttention();
  }
}

}  // namespace mcs51
