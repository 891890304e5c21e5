#include "emulator/mcs51/events.h"

namespace mcs51 {

EventQueue::Id EventQueue::Schedule(uint64_t clock, EventCallback&& callback) {
  const Id id = nextId_++;
  entries_.push_back(Entry{clock, id, std::move(callback)});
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
    entries_[i].callback = EventCallback();
    Remove(i);
    return true;
  }
  return false;
}

void EventQueue::Clear() {
  entries_.clear();
  next_ = UINT64_MAX;
}

bool EventQueue::PopEarliest(EventCallback& callback) {
  callback = std::move(entries_[earliest_].callback);
  Remove(earliest_);
  return true;
}

void EventQueue::Remove(size_t index) {
  if (index + 1 != entries_.size()) entries_[index] = std::move(entries_.back());
  entries_.pop_back();
  FindEarliest();
}

void EventQueue::FindEarliest() {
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
