// Hooks for tests: fault injection and a look at the handle table.
#pragma once

#include <cstddef>
#include <optional>

#include "platform/winapi.h"

namespace platform::testing {

// The next call of CreateEventA / CreateThread fails (returns NULL). Each call arms one more.
void FailNextCreateEvent();
void FailNextCreateThread();
void ClearFaults();

// The priority last given to a thread with SetThreadPriority, if any.
std::optional<int> ThreadPriority(HANDLE thread);

bool IsOpenHandle(HANDLE handle);
std::size_t OpenHandleCount();

}  // namespace platform::testing
