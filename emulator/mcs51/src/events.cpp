#include "emulator/mcs51/events.h"

#include <algorithm>

namespace mcs51 {

EventQueue::Id EventQueue::Schedule(uint64_t clock, std::function<void()> callback) {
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
  heap_.push_back(Entry{clock, id, slot});
  std::push_heap(heap_.begin(), heap_.end(), Later);
  UpdateNext();
  return id;
}

// Few events wait at any time (a timer or two, the serial ports, the chip's engines), so a
// look through all of them is cheap.
bool EventQueue::Cancel(Id id) {
  auto it = std::find_if(heap_.begin(), heap_.end(), [id](const Entry& e) { return e.id == id; });
  if (it == heap_.end()) return false;
  callbacks_[it->slot] = nullptr;
  freeSlots_.push_back(it->slot);
  *it = heap_.back();
  heap_.pop_back();
  std::make_heap(heap_.begin(), heap_.end(), Later);
  UpdateNext();
  return true;
}

void EventQueue::Clear() {
  heap_.clear();
  callbacks_.clear();
  freeSlots_.clear();
  next_ = UINT64_MAX;
}

bool EventQueue::PopDue(uint64_t clock, std::function<void()>& callback) {
  if (next_ > clock) return false;
  std::pop_heap(heap_.begin(), heap_.end(), Later);
  const uint32_t slot = heap_.back().slot;
  heap_.pop_back();
  callback = std::move(callbacks_[slot]);
  callbacks_[slot] = nullptr;
  freeSlots_.push_back(slot);
  UpdateNext();
  return true;
}

}  // namespace mcs51
