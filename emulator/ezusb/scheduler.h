// The chip's own time line: the peripherals around the core schedule their hardware events
// (a byte clocked out on the two-wire bus, a USB frame) here, in 24 MHz clocks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

namespace ezusb {

inline constexpr uint64_t kClockHz = 24'000'000;
inline constexpr uint64_t kClocksPerMs = kClockHz / 1000;
inline constexpr uint64_t kClocksPerFrame = kClocksPerMs;  // full-speed frames are 1 ms

class Scheduler {
 public:
  using EventId = uint64_t;
  virtual ~Scheduler() = default;
  virtual uint64_t Now() const = 0;
  // Runs callback at clock (or at once, at the next chance, when clock is already past).
  virtual EventId ScheduleAt(uint64_t clock, std::function<void()> callback) = 0;
  virtual void Cancel(EventId id) = 0;
};

// Events in clock order; two at one clock run in the order they were scheduled.
class EventQueue {
 public:
  using EventId = Scheduler::EventId;

  EventId Add(uint64_t clock, std::function<void()> callback) {
    EventId id = nextId_++;
    events_.emplace(std::make_pair(clock, id), std::move(callback));
    return id;
  }
  void Cancel(EventId id) {
    for (auto it = events_.begin(); it != events_.end(); ++it)
      if (it->first.second == id) {
        events_.erase(it);
        return;
      }
  }
  uint64_t NextClock() const { return events_.empty() ? UINT64_MAX : events_.begin()->first.first; }
  // Runs every event due at or before clock, including those that due events add.
  void RunDue(uint64_t clock) {
    while (!events_.empty() && events_.begin()->first.first <= clock) {
      auto node = events_.extract(events_.begin());
      node.mapped()();
    }
  }
  void Clear() { events_.clear(); }

 private:
  std::map<std::pair<uint64_t, EventId>, std::function<void()>> events_;
  EventId nextId_ = 1;
};

}  // namespace ezusb
