// A chip time line that a test moves by hand, for peripherals tried without a chip around them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>

#include "emulator/ezusb/scheduler.h"
#include "emulator/mcs51/events.h"

namespace testsupport {

class ManualClock : public ezusb::Scheduler {
 public:
  uint64_t Now() const override { return now_; }
  EventId ScheduleAt(uint64_t clock, mcs51::EventCallback&& callback) override {
    return queue_.Schedule(std::max(clock, now_), std::move(callback));
  }
  void Cancel(EventId id) override { queue_.Cancel(id); }
  // Runs every event due up to clock, those that due events add included, each at its time.
  void RunUntil(uint64_t clock) {
    mcs51::EventCallback callback;
    while (queue_.NextClock() <= clock) {
      now_ = queue_.NextClock();
      while (queue_.PopDue(now_, callback)) callback();
    }
    now_ = std::max(now_, clock);
  }
  void Advance(uint64_t clocks) { RunUntil(now_ + clocks); }

 private:
  uint64_t now_ = 0;
  mcs51::EventQueue queue_;
};

}  // namespace testsupport
