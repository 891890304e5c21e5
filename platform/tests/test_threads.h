// Starting a thread from a lambda through CreateThread.
#pragma once

#include <functional>
#include <memory>

#include "platform/winapi.h"

// Runs a lambda on a new thread by handing CreateThread a heap copy, which the thread deletes
// after the call, or Spawn deletes when creation fails; Ms turns milliseconds into nanoseconds.
inline HANDLE Spawn(std::function<void()> body, DWORD* threadId = nullptr) {
  auto* heap = new std::function<void()>(std::move(body));
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](LPVOID parameter) -> DWORD {
        std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(parameter));
        (*run)();
        return 0;
      },
      heap, 0, threadId);
  if (thread == nullptr) delete heap;
  return thread;
}

constexpr std::uint64_t Ms(std::uint64_t ms) { return ms * 1000000; }
