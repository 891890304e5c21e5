#include "emulator/mcs51/events.h"

#include <algorithm>

namespace mcs51 {

EventQueue::Id EventQueue::Schedule(uint64_t clock, std::function<void()>&& callback) {
  Id id = nextId_++;
  uint32_t slot;
  if (freeSlots_.empty()) {
    slot = static_cast<uint32_t>(callbacks_.size());
    callbacks_.push_back(std::move(callback));
  } else {
    slot = freeSlots_.back();
    freeSlots_.pop_back();
    callbacks_[slot] = std::move(callback);
  }
  const Entry entry{clock, id, slot};
  entries_.insert(std::lower_bound(entries_.begin(), entries_.end(), entry, Later), entry);
  UpdateNext();
  return id;
}

bool EventQueue::Cancel(Id id) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.id == id; });
  if (it == entries_.end()) return false;
  callbacks_[it->slot] = nullptr;
  freeSlots_.push_back(it->slot);
  entries_.erase(it);
  UpdateNext();
  return true;
}

void EventQueue::Clear() {
  entries_.clear();
  callbacks_.clear();
  freeSlots_.clear();
  next_ = UINT64_MAX;
}

bool EventQueue::PopEarliest(std::function<void()>& callback) {
  const uint32_t slot = entries_.back().slot;
  entries_.pop_back();
  callback = std::move(callbacks_[slot]);
  callbacks_[slot] = nullptr;
  freeSlots_.push_back(slot);
  UpdateNext();
  return true;
}

}  // namespace mcs51
