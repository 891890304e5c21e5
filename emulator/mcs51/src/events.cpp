#include "emulator/mcs51/events.h"

namespace mcs51 {

EventQueue::Id EventQueue::Schedule(uint64_t clock, std::function<void()> callback) {
  Id id = nextId_++;
  events_.emplace(std::make_pair(clock, id), std::move(callback));
  clockOf_.emplace(id, clock);
  if (clock < next_) next_ = clock;
  return id;
}

bool EventQueue::Cancel(Id id) {
  auto it = clockOf_.find(id);
  if (it == clockOf_.end()) return false;
  events_.erase(std::make_pair(it->second, id));
  clockOf_.erase(it);
  UpdateNext();
  return true;
}

void EventQueue::Clear() {
  events_.clear();
  clockOf_.clear();
  next_ = UINT64_MAX;
}

bool EventQueue::PopDue(uint64_t clock, std::function<void()>& callback) {
  if (events_.empty() || next_ > clock) return false;
  auto node = events_.extract(events_.begin());
  clockOf_.erase(node.key().second);
  UpdateNext();
  callback = std::move(node.mapped());
  return true;
}

}  // namespace mcs51
