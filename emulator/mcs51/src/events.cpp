/*
 * Cancels, empties and searches a queue of clocked events. An untagged entry's slot is an index
 * into callbacks_, and cancelling such an entry drops its callback and frees the slot.
 */
#include "emulator/mcs51/events.h"

namespace mcs51 {

bool EventQueue::Cancel(Id id) {
  for (size_t i = 0; i < count_; ++i) {
    if (entries_[i].id != id) continue;
    if (!(entries_[i].slot & kTagged)) {
      callbacks_[entries_[i].slot] = EventCallback();
      freeSlots_.push_back(entries_[i].slot);
    }
    Remove(i);
    return true;
  }
  return false;
}

void EventQueue::Clear() {
  count_ = 0;
  callbacks_.clear();
  freeSlots_.clear();
  next_ = UINT64_MAX;
}

// Entry 0 is read unconditionally, so the queue must hold at least one entry.
void EventQueue::FindEarliest() {
  size_t best = 0;
  for (size_t i = 1; i < count_; ++i)
    if (Before(entries_[i], entries_[best])) best = i;
  earliest_ = best;
  next_ = entries_[best].clock;
}

}  // namespace mcs51
