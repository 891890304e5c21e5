// Events, waits, threads and Sleep, in both time modes. Outside the scheduler they are real
// condition variables and threads; a scheduled caller goes through the scheduler instead.
#include <atomic>
#include <chrono>
#include <thread>

#include "kernel.h"
#include "platform/testing.h"

namespace platform::detail {
namespace {

std::atomic<int> failEvents{0};
std::atomic<int> failThreads{0};
std::atomic<DWORD> nextThreadId{1};

bool TakeFault(std::atomic<int>& armed) {
  int count = armed.load();
  while (count > 0) {
    if (armed.compare_exchange_weak(count, count - 1)) return true;
  }
  return false;
}

}  // namespace

WaitResult WaitLocked(Lock& lock, const std::shared_ptr<Waitable>& object,
                      std::uint64_t timeoutNs) {
  auto take = [&] {
    if (!object->signalled) return false;
    if (!object->manualReset) object->signalled = false;
    return true;
  };
  if (take()) return WaitResult::Signalled;
  if (CallerIsScheduledLocked()) {
    if (timeoutNs == 0) {
      // A polling loop must still let the others run.
      ScheduledYieldLocked(lock);
      return take() ? WaitResult::Signalled : WaitResult::TimedOut;
    }
    // A scheduled waiter is handed the signal by SignalLocked: nothing to take here.
    return ScheduledWaitLocked(lock, object.get(), nullptr, timeoutNs, "wait " + object->name);
  }
  if (timeoutNs == kForever) {
    object->realWaiters.wait(lock, take);
    return WaitResult::Signalled;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(timeoutNs);
  return object->realWaiters.wait_until(lock, deadline, take) ? WaitResult::Signalled
                                                              : WaitResult::TimedOut;
}

void SignalLocked(Waitable& object) {
  object.signalled = true;
  ReleaseScheduledWaitersLocked(object);
  if (object.signalled) object.realWaiters.notify_all();
}

}  // namespace platform::detail

using namespace platform::detail;

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES /*eventAttributes*/, BOOL manualReset,
                    BOOL initialState, LPCSTR name) {
  // A named event would be shared with other processes; pretending so would be worse than
  // refusing.
  if (name != nullptr && name[0] != '\0') return nullptr;
  if (TakeFault(failEvents)) return nullptr;
  auto event = std::make_shared<EventObject>();
  event->manualReset = manualReset != FALSE;
  event->signalled = initialState != FALSE;
  Lock lock(KernelMutex());
  event->name = "event#" + std::to_string(NextObjectNumberLocked());
  return AddHandleLocked(std::move(event));
}

BOOL SetEvent(HANDLE event) {
  Lock lock(KernelMutex());
  auto object = std::dynamic_pointer_cast<EventObject>(FindHandleLocked(event));
  if (!object) return FALSE;
  TraceLocked("set " + object->name);
  SignalLocked(*object);
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  Lock lock(KernelMutex());
  auto object = std::dynamic_pointer_cast<Waitable>(FindHandleLocked(handle));
  if (!object) return WAIT_FAILED;
  std::uint64_t timeoutNs =
      milliseconds == INFINITE ? kForever : std::uint64_t{milliseconds} * 1000000u;
  switch (WaitLocked(lock, object, timeoutNs)) {
    case WaitResult::Signalled:
      return WAIT_OBJECT_0;
    case WaitResult::TimedOut:
      return WAIT_TIMEOUT;
    case WaitResult::Failed:
      break;
  }
  return WAIT_FAILED;
}

void Sleep(DWORD milliseconds) {
  Lock lock(KernelMutex());
  if (CallerIsScheduledLocked()) {
    if (milliseconds == 0) {
      ScheduledYieldLocked(lock);
    } else {
      std::uint64_t ns =
          milliseconds == INFINITE ? kForever : std::uint64_t{milliseconds} * 1000000u;
      ScheduledWaitLocked(lock, nullptr, nullptr, ns, "sleep " + std::to_string(milliseconds) + " ms");
    }
    return;
  }
  lock.unlock();
  if (milliseconds == 0) {
    std::this_thread::yield();
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }
}

HANDLE CreateThread(LPSECURITY_ATTRIBUTES /*threadAttributes*/, SIZE_T /*stackSize*/,
                    LPTHREAD_START_ROUTINE startAddress, LPVOID parameter, DWORD creationFlags,
                    LPDWORD threadId) {
  // Only "run at once" is offered; a suspended thread would wait for a ResumeThread we lack.
  if (startAddress == nullptr || creationFlags != 0) return nullptr;
  if (TakeFault(failThreads)) return nullptr;
  auto thread = std::make_shared<ThreadObject>();
  thread->id = nextThreadId++;
  Lock lock(KernelMutex());
  thread->name = "thread#" + std::to_string(thread->id);
  HANDLE handle = AddHandleLocked(thread);
  bool started = false;
  if (CallerIsScheduledLocked()) {
    started = StartScheduledThreadLocked(thread, [startAddress, parameter] { startAddress(parameter); });
  } else {
    try {
      std::thread([thread, startAddress, parameter] {
        startAddress(parameter);
        Lock exitLock(KernelMutex());
        SignalLocked(*thread);
      }).detach();
      started = true;
    } catch (const std::system_error&) {
      started = false;
    }
  }
  if (!started) {
    RemoveHandleLocked(handle);
    return nullptr;
  }
  if (threadId != nullptr) *threadId = thread->id;
  return handle;
}

BOOL SetThreadPriority(HANDLE thread, int priority) {
  Lock lock(KernelMutex());
  auto object = std::dynamic_pointer_cast<ThreadObject>(FindHandleLocked(thread));
  if (!object) return FALSE;
  // Every thread runs at the one priority POSIX gives us; the request is kept for tests.
  object->priority = priority;
  return TRUE;
}

namespace platform::testing {

void FailNextCreateEvent() { ++failEvents; }
void FailNextCreateThread() { ++failThreads; }
void ClearFaults() {
  failEvents = 0;
  failThreads = 0;
}

std::optional<int> ThreadPriority(HANDLE thread) {
  Lock lock(KernelMutex());
  auto object = std::dynamic_pointer_cast<ThreadObject>(FindHandleLocked(thread));
  return object ? object->priority : std::nullopt;
}

}  // namespace platform::testing
