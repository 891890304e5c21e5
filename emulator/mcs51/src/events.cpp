#include "emulator/mcs51/events.h"

#include <algorithm>

namespace mcs51 {

EventQueue::Id EventQueue::Schedule(uint64_t clock, std::function<void()> callback) {
  Id id = nextId_++;
  heap_.push_back(Entry{clock, id, std::move(callback)});
  std::push_heap(heap_.begin(), heap_.end(), Later);
  UpdateNext();
  return id;
}

// Few events wait at any time (a timer or two, the serial ports, the chip's engines), so a
// look through all of them is cheap.
bool EventQueue::Cancel(Id id) {
  auto it = std::find_if(heap_.begin(), heap_.end(), [id](const Entry& e) { return e.id == id; });
  if (it == heap_.end()) return false;
  if (it != heap_.end() - 1) *it = std::move(heap_.back());
  heap_.pop_back();
  std::make_heap(heap_.begin(), heap_.end(), Later);
  UpdateNext();
  return true;
}

void EventQueue::Clear() {
  heap_.clear();
  next_ = UINT64_MAX;
}

bool EventQueue::PopDue(uint64_t clock, std::function<void()>& callback) {
  if (next_ > clock) return false;
  std::pop_heap(heap_.begin(), heap_.end(), Later);
  callback = std::move(heap_.back().callback);
  heap_.pop_back();
  UpdateNext();
  return true;
}

}  // namespace mcs51
