// The core's event queue: callbacks at clocks, run in clock order and, at one clock, in the
// order they were scheduled.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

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
  struct Entry {
    uint64_t clock;
    Id id;
    uint32_t slot;  // where its callback waits in callbacks_
  };
  // A binary heap of small entries over a pool of callbacks, both keeping their room: an event
  // costs no allocation of the queue's own (a peripheral schedules one for every serial frame),
  // and reordering the heap moves no function objects.
  static bool Later(const Entry& a, const Entry& b) {
    return a.clock != b.clock ? a.clock > b.clock : a.id > b.id;
  }
  void UpdateNext() { next_ = heap_.empty() ? UINT64_MAX : heap_.front().clock; }

  std::vector<Entry> heap_;
  std::vector<std::function<void()>> callbacks_;
  std::vector<uint32_t> freeSlots_;
  Id nextId_ = 1;
  uint64_t next_ = UINT64_MAX;
};

}  // namespace mcs51
