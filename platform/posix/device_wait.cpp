// WaitForDevice and NotifyDevice: under VirtualTime a switch point the scheduler ends when the
// condition holds; in real time a sleep until the device's thread reports a change.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "scheduler.h"

namespace platform {

using namespace detail;

namespace {

struct DeviceNotices {
  std::mutex mutex;
  std::condition_variable changed;
  // Counts the notifications, guarded by mutex; a waiter compares it with the value it saw
  // earlier.
  std::uint64_t generation = 0;
};

DeviceNotices& Notices() {
  // Never deleted, so threads still running at process exit can keep using it.
  static DeviceNotices* notices = new DeviceNotices;
  return *notices;
}

}  // namespace

bool WaitForDevice(const std::function<bool()>& done, std::uint64_t timeoutNs) {
  {
    Lock lock(KernelMutex());
    if (CallerIsScheduledLocked()) {
      // The condition runs without the kernel lock here, and a zero timeout only tests it once.
      lock.unlock();
      if (done()) return true;
      if (timeoutNs == 0) return false;
      lock.lock();
      return ScheduledWaitLocked(lock, nullptr, &done, timeoutNs, "wait for device") ==
             WaitResult::Signalled;
    }
  }
  DeviceNotices& notices = Notices();
  // The cap keeps a huge timeout from overflowing the signed nanosecond count.
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::nanoseconds(std::min<std::uint64_t>(timeoutNs, 1ull << 62));
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard<std::mutex> guard(notices.mutex);
      // Read before done() is tested: if a notice raises 7 to 8 between the test and the wait, the
      // wait returns at once instead of missing it.
      seen = notices.generation;
    }
    if (done()) return true;
    std::unique_lock<std::mutex> wait(notices.mutex);
    bool changed = notices.changed.wait_until(wait, deadline, [&] { return notices.generation != seen; });
    if (!changed) {
      wait.unlock();
      // One last test, since the condition may have come true without a notice.
      return done();
    }
  }
}

void NotifyDevice() {
  DeviceNotices& notices = Notices();
  {
    std::lock_guard<std::mutex> guard(notices.mutex);
    ++notices.generation;
  }
  notices.changed.notify_all();
}

}  // namespace platform
