// Inside the POSIX layer: the kernel objects behind handles, the one lock that guards them,
// and the waits that work in both time modes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/devices.h"
#include "platform/winapi.h"

namespace platform::detail {

// Guards every object's state, the handle table and the scheduler. Held only briefly and
// never across a call into a driver, a device model, a dialog procedure or a front end.
std::mutex& KernelMutex();
using Lock = std::unique_lock<std::mutex>;

struct Object {
  virtual ~Object() = default;
};

// Something a thread can wait for: an event, or a thread (signalled once it has ended).
struct Waitable : Object {
  bool manualReset = true;
  bool signalled = false;
  std::condition_variable realWaiters;  // threads outside the scheduler
  std::string name;                     // for traces and deadlock reports
};

struct EventObject : Waitable {};

struct ThreadObject : Waitable {
  DWORD id = 0;
  std::optional<int> priority;
};

struct DeviceObject : Object {
  std::shared_ptr<DeviceFile> file;
  // Auto-reset, signalled while no request is inside the driver: one request at a time,
  // and waiting for it is a switch point like any other wait.
  std::shared_ptr<Waitable> gate;
  bool closed = false;      // the handle is gone; no further request reaches the driver
  int users = 0;            // requests inside DeviceIoControl, queued or in the driver
  bool fileClosed = false;  // Close() has been called (or is being called)
};

HANDLE AddHandleLocked(std::shared_ptr<Object> object);
std::shared_ptr<Object> FindHandleLocked(HANDLE handle);
std::shared_ptr<Object> RemoveHandleLocked(HANDLE handle);

constexpr std::uint64_t kForever = ~std::uint64_t{0};
enum class WaitResult { Signalled, TimedOut, Failed };

// Waits for the object in the caller's time mode, consuming an auto-reset signal. The lock is
// held on entry and on return, and released meanwhile.
WaitResult WaitLocked(Lock& lock, const std::shared_ptr<Waitable>& object, std::uint64_t timeoutNs);
// Sets the object and releases its waiters: all of them (manual reset) or the one that has
// waited longest (auto reset, which then stays clear).
void SignalLocked(Waitable& object);

// The scheduler's side, for the rest of the layer.
bool CallerIsScheduledLocked();
// Waits on a scheduled thread; object may be null (a sleep), done may be null.
WaitResult ScheduledWaitLocked(Lock& lock, Waitable* object, const std::function<bool()>* done,
                               std::uint64_t timeoutNs, const std::string& what);
void ScheduledYieldLocked(Lock& lock);
void ReleaseScheduledWaitersLocked(Waitable& object);
void TraceLocked(const std::string& what);
std::uint64_t NextObjectNumberLocked();
// Starts body on a new scheduled thread, queued behind the threads ready now; false if the
// thread could not be made.
bool StartScheduledThreadLocked(const std::shared_ptr<ThreadObject>& thread,
                                std::function<void()> body);

}  // namespace platform::detail
