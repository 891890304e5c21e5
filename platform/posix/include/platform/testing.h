// Hooks for tests: fault injection and a look at the handle table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/winapi.h"

namespace platform::testing {

// The next call of CreateEventA / CreateThread fails (returns NULL). Each call arms one more.
void FailNextCreateEvent();
void FailNextCreateThread();
void ClearFaults();

// The priority last given to a thread with SetThreadPriority, if any.
std::optional<int> ThreadPriority(HANDLE thread);

// What the current or the last virtual time cost: switch points reached, hand-overs of the baton
// to another thread, the hand-overs that had to wake a thread sleeping in the kernel, and the
// times its threads left the processor they shared because other work kept it busy.
struct SchedulerCounts {
  std::uint64_t switchPoints = 0;
  std::uint64_t handOvers = 0;
  std::uint64_t kernelWakes = 0;
  std::uint64_t processorMoves = 0;
};
SchedulerCounts VirtualTimeCounts();

bool IsOpenHandle(HANDLE handle);
std::size_t OpenHandleCount();

}  // namespace platform::testing
