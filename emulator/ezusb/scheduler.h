// The chip's own time line: the peripherals around the core schedule their hardware events
// (a byte clocked out on the two-wire bus, a USB frame) here, in 24 MHz clocks.
#pragma once

#include <cstdint>

#include "emulator/mcs51/events.h"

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
  virtual EventId ScheduleAt(uint64_t clock, mcs51::EventCallback&& callback) = 0;
  virtual void Cancel(EventId id) = 0;
};

}  // namespace ezusb
