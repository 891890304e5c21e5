#include "emulator/mcs51/events.h"

namespace mcs51 {

EventQueue::Id EventQueue::Schedule(uint64_t clock, EventCallback&& callback) {
  const Id id = nextId_++;
  uint32_t slot;
  if (freeSlots_.empty()) {
    slot = static_cast<uint32_t>(callbacks_.size());
    callbacks_.push_back(std::move(callback));
  } else {
    slot = freeSlots_.back();
    freeSlots_.pop_back();
    callbacks_[slot] = std::move(callback);
  }
  entries_.push_back(Entry{clock, id, slot});
  // Ids grow, so at one clock the new event comes after those already waiting.
  if (clock < next_) {
    earliest_ = entries_.size() - 1;
    next_ = clock;
  }
  return id;
}

bool EventQueue::Cancel(Id id) {
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].id != id) continue;
    callbacks_[entries_[i].slot] = EventCallback();
    Remove(i);
    return true;
  }
  return false;
}

void EventQueue::Clear() {
  entries_.clear();
  callbacks_.clear();
  freeSlots_.clear();
  next_ = UINT64_MAX;
}

bool EventQueue::PopEarliest(EventCallback& callback) {
  callback = std::move(callbacks_[entries_[earliest_].slot]);
  Remove(earliest_);
  return true;
}

void EventQueue::Remove(size_t index) {
  freeSlots_.push_back(entries_[index].slot);
  entries_[index] = entries_.back();
  entries_.pop_back();
  if (entries_.empty()) {
    next_ = UINT64_MAX;
    return;
  }
  size_t best = 0;
  for (size_t i = 1; i < entries_.size(); ++i)
    if (Before(entries_[i], entries_[best])) best = i;
  earliest_ = best;
  next_ = entries_[best].clock;
}

}  // namespace mcs51
