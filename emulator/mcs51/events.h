// The core's event queue: callbacks at clocks, run in clock order and, at one clock, in the
// order they were scheduled.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>
#include <utility>

namespace mcs51 {

class EventQueue {
 public:
  using Id = uint64_t;

  Id Schedule(uint64_t clock, std::function<void()> callback);
  bool Cancel(Id id);  // false when it has already run or was cancelled
  // Drops every event; ids are never handed out twice, so a stale one cancels nothing.
  void Clear();
  // The clock of the earliest event; UINT64_MAX when there is none.
  uint64_t NextClock() const { return next_; }
  // Takes out the earliest event due at or before clock; false when there is none.
  bool PopDue(uint64_t clock, std::function<void()>& callback);

 private:
  void UpdateNext() { next_ = events_.empty() ? UINT64_MAX : events_.begin()->first.first; }

  std::map<std::pair<uint64_t, Id>, std::function<void()>> events_;
  std::unordered_map<Id, uint64_t> clockOf_;
  Id nextId_ = 1;
  uint64_t next_ = UINT64_MAX;
};

}  // namespace mcs51
