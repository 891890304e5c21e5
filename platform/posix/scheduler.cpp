// The deterministic virtual-time scheduler. Every scheduled thread is a real thread, but only
// the one holding the baton runs; the others wait on their own condition variable. A thread
// gives the baton away only at a switch point. When no thread is ready, the clock moves to the
// earliest deadline and the simulated devices run up to it, or to their next host-visible
// event, whichever comes first.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <ostream>
#include <thread>
#include <vector>

#include "kernel.h"
#include "platform/clock.h"

namespace platform::detail {
namespace {

// How far devices run ahead in one step when no thread has a deadline but some wait on a
// device.
constexpr std::uint64_t kDeviceSliceNs = 1000000000;

// How long the end of a VirtualTime waits for the threads made under it.
constexpr std::uint64_t kJoinBoundNs = 600ull * 1000000000;

struct SchedThread {
  int index = 0;
  std::string name;
  std::condition_variable baton;
  enum class State { Ready, Running, Blocked, Exited } state = State::Ready;
  // What a blocked thread waits for.
  Waitable* object = nullptr;
  const std::function<bool()>* done = nullptr;
  bool joiningAll = false;
  std::optional<std::uint64_t> deadline;
  std::uint64_t blockOrder = 0;
  std::string what;
  WaitResult outcome = WaitResult::Failed;
};

struct DeviceSlot {
  SimulatedDevice* device;
  std::uint64_t timeNs;
};

struct Scheduler {
  bool active = false;
  std::uint64_t now = 0;
  std::vector<std::shared_ptr<SchedThread>> threads;  // alive, in creation order
  std::deque<SchedThread*> ready;
  SchedThread* current = nullptr;
  int nextIndex = 0;
  std::uint64_t nextBlockOrder = 0;
  std::uint64_t nextObjectNumber = 0;
  std::vector<DeviceSlot> devices;
  bool tracing = false;
  std::vector<TraceEntry> trace;
  DeadlockHandler deadlockHandler;
};

Scheduler& Sched() {
  static Scheduler* scheduler = new Scheduler;
  return *scheduler;
}

thread_local SchedThread* self = nullptr;

SchedThread* SelfLocked() { return Sched().active ? self : nullptr; }

void TraceAs(SchedThread* thread, const std::string& what) {
  Scheduler& s = Sched();
  if (!s.tracing || thread == nullptr) return;
  s.trace.push_back(TraceEntry{s.now, thread->index, thread->name, what});
}

void Wake(SchedThread* thread, WaitResult outcome) {
  thread->state = SchedThread::State::Ready;
  thread->outcome = outcome;
  Sched().ready.push_back(thread);
}

std::string Describe(const SchedThread& thread) {
  std::string line = "  thread " + std::to_string(thread.index) + " \"" + thread.name + "\": ";
  if (thread.joiningAll) return line + "waiting for the other threads to end";
  if (thread.state != SchedThread::State::Blocked) return line + "ready to run, after " + thread.what;
  line += thread.what;
  line += thread.deadline ? " until " + std::to_string(*thread.deadline) + " ns" : ", no timeout";
  return line;
}

// Wakes, in creation order, every blocked thread whose device condition holds or whose deadline
// has come. The conditions are checked without the lock: they read device state.
bool WakeDue(Lock& lock) {
  Scheduler& s = Sched();
  std::vector<std::pair<std::shared_ptr<SchedThread>, std::uint64_t>> waiting;
  for (auto& thread : s.threads) {
    if (thread->state == SchedThread::State::Blocked && thread->done != nullptr) {
      waiting.emplace_back(thread, thread->blockOrder);
    }
  }
  std::vector<SchedThread*> doneThreads;
  if (!waiting.empty()) {
    lock.unlock();
    for (auto& [thread, order] : waiting) {
      if ((*thread->done)()) doneThreads.push_back(thread.get());
    }
    lock.lock();
  }
  bool woke = false;
  for (auto& thread : s.threads) {
    if (thread->state != SchedThread::State::Blocked) continue;
    bool isDone = std::find(doneThreads.begin(), doneThreads.end(), thread.get()) != doneThreads.end();
    if (isDone) {
      Wake(thread.get(), WaitResult::Signalled);
      woke = true;
    } else if (thread->deadline && *thread->deadline <= s.now) {
      Wake(thread.get(), WaitResult::TimedOut);
      woke = true;
    }
  }
  return woke;
}

// Runs every device that is behind target up to it; returns the earliest time reached.
std::uint64_t RunDevices(Lock& lock, std::uint64_t target) {
  Scheduler& s = Sched();
  std::vector<DeviceSlot> slots = s.devices;
  lock.unlock();
  for (DeviceSlot& slot : slots) {
    if (slot.timeNs >= target) continue;
    std::uint64_t reached = slot.device->RunUntil(target);
    slot.timeNs = std::clamp(reached, slot.timeNs, target);
  }
  lock.lock();
  std::uint64_t earliest = target;
  for (DeviceSlot& slot : slots) {
    for (DeviceSlot& kept : s.devices) {
      if (kept.device == slot.device) kept.timeNs = std::max(kept.timeNs, slot.timeNs);
    }
    earliest = std::min(earliest, slot.timeNs);
  }
  return std::max(earliest, s.now);
}

// Moves time on until some thread is ready; false when nothing ever can be.
bool Advance(Lock& lock) {
  Scheduler& s = Sched();
  // A device condition may have come true while other threads ran.
  if (WakeDue(lock) || !s.ready.empty()) return true;
  for (;;) {
    std::optional<std::uint64_t> deadline;
    bool deviceWaiter = false;
    for (auto& thread : s.threads) {
      if (thread->state != SchedThread::State::Blocked) continue;
      if (thread->deadline) deadline = std::min(deadline.value_or(kForever), *thread->deadline);
      deviceWaiter = deviceWaiter || thread->done != nullptr;
    }
    if (s.devices.empty()) {
      if (!deadline) return false;
      s.now = *deadline;
      WakeDue(lock);
      return true;
    }
    if (!deadline && !deviceWaiter) return false;
    std::uint64_t target =
        deadline ? *deadline : (s.now > kForever - kDeviceSliceNs ? kForever : s.now + kDeviceSliceNs);
    std::uint64_t reached = RunDevices(lock, target);
    bool progressed = reached > s.now;
    s.now = reached;
    if (WakeDue(lock) || !s.ready.empty()) return true;
    if (!progressed) {
      // The devices are stuck at this instant; only a deadline can still help.
      if (!deadline) return false;
      s.now = *deadline;
      WakeDue(lock);
      return true;
    }
  }
}

void ReportDeadlock(Lock& lock) {
  Scheduler& s = Sched();
  std::string report = "virtual-time deadlock at " + std::to_string(s.now) +
                       " ns: every thread is blocked and nothing can wake any of them\n";
  for (auto& thread : s.threads) {
    if (thread->state == SchedThread::State::Blocked) report += Describe(*thread) + "\n";
  }
  if (s.tracing) s.trace.push_back(TraceEntry{s.now, -1, "scheduler", "deadlock"});
  DeadlockHandler handler = s.deadlockHandler;
  lock.unlock();
  if (!handler) {
    std::fputs(report.c_str(), stderr);
    std::fflush(stderr);
    std::abort();
  }
  handler(report);
  lock.lock();
  for (auto& thread : s.threads) {
    if (thread->state == SchedThread::State::Blocked) Wake(thread.get(), WaitResult::Failed);
  }
}

// Hands the baton to the next ready thread, moving time on if none is.
void RunNext(Lock& lock) {
  Scheduler& s = Sched();
  for (;;) {
    if (!s.ready.empty()) {
      SchedThread* next = s.ready.front();
      s.ready.pop_front();
      next->state = SchedThread::State::Running;
      s.current = next;
      next->baton.notify_one();
      return;
    }
    if (s.threads.empty()) {
      s.current = nullptr;
      return;
    }
    if (!Advance(lock)) ReportDeadlock(lock);
  }
}

void AwaitBaton(Lock& lock, SchedThread* thread) {
  thread->baton.wait(lock, [&] { return Sched().current == thread; });
}

void RemoveThread(SchedThread* thread) {
  auto& threads = Sched().threads;
  threads.erase(std::remove_if(threads.begin(), threads.end(),
                               [&](const auto& t) { return t.get() == thread; }),
                threads.end());
}

}  // namespace

bool CallerIsScheduledLocked() { return SelfLocked() != nullptr; }

std::uint64_t NextObjectNumberLocked() { return ++Sched().nextObjectNumber; }

void TraceLocked(const std::string& what) { TraceAs(SelfLocked(), what); }

WaitResult ScheduledWaitLocked(Lock& lock, Waitable* object, const std::function<bool()>* done,
                               std::uint64_t timeoutNs, const std::string& what) {
  Scheduler& s = Sched();
  SchedThread* me = self;
  me->state = SchedThread::State::Blocked;
  me->object = object;
  me->done = done;
  me->deadline = timeoutNs == kForever || s.now > kForever - timeoutNs
                     ? std::nullopt
                     : std::optional<std::uint64_t>(s.now + timeoutNs);
  me->blockOrder = s.nextBlockOrder++;
  me->what = what;
  TraceAs(me, what);
  RunNext(lock);
  AwaitBaton(lock, me);
  bool sleeping = me->object == nullptr && me->done == nullptr && !me->joiningAll;
  me->object = nullptr;
  me->done = nullptr;
  me->deadline.reset();
  static const char* const names[] = {"signalled", "timed out", "failed"};
  TraceAs(me, sleeping && me->outcome == WaitResult::TimedOut ? "woke" : names[static_cast<int>(me->outcome)]);
  return me->outcome;
}

void ScheduledYieldLocked(Lock& lock) {
  Scheduler& s = Sched();
  SchedThread* me = self;
  TraceAs(me, "yield");
  me->state = SchedThread::State::Ready;
  s.ready.push_back(me);
  RunNext(lock);
  AwaitBaton(lock, me);
}

void ReleaseScheduledWaitersLocked(Waitable& object) {
  Scheduler& s = Sched();
  if (!s.active) return;
  std::vector<SchedThread*> waiters;
  for (auto& thread : s.threads) {
    if (thread->state == SchedThread::State::Blocked && thread->object == &object) {
      waiters.push_back(thread.get());
    }
  }
  std::sort(waiters.begin(), waiters.end(),
            [](SchedThread* a, SchedThread* b) { return a->blockOrder < b->blockOrder; });
  for (SchedThread* waiter : waiters) {
    if (!object.signalled) break;
    Wake(waiter, WaitResult::Signalled);
    if (!object.manualReset) object.signalled = false;
  }
}

bool StartScheduledThreadLocked(const std::shared_ptr<ThreadObject>& thread,
                                std::function<void()> body) {
  Scheduler& s = Sched();
  auto sched = std::make_shared<SchedThread>();
  sched->index = s.nextIndex++;
  sched->name = "thread-" + std::to_string(sched->index);
  // Numbered within this virtual time, so traces of two runs compare equal.
  thread->name = "thread#" + std::to_string(sched->index);
  try {
    std::thread([sched, thread, body = std::move(body)] {
      Lock lock(KernelMutex());
      self = sched.get();
      AwaitBaton(lock, sched.get());
      TraceAs(sched.get(), "start");
      lock.unlock();
      body();
      lock.lock();
      TraceAs(sched.get(), "exit");
      SignalLocked(*thread);
      sched->state = SchedThread::State::Exited;
      RemoveThread(sched.get());
      Scheduler& scheduler = Sched();
      if (scheduler.threads.size() == 1) {
        SchedThread* last = scheduler.threads.front().get();
        if (last->joiningAll && last->state == SchedThread::State::Blocked) {
          Wake(last, WaitResult::Signalled);
        }
      }
      RunNext(lock);
      self = nullptr;
    }).detach();
  } catch (const std::system_error&) {
    --s.nextIndex;
    return false;
  }
  s.threads.push_back(sched);
  s.ready.push_back(sched.get());
  return true;
}

}  // namespace platform::detail

namespace platform {

using namespace detail;

namespace {

std::uint64_t RealNowNs() {
  static const auto epoch = std::chrono::steady_clock::now();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - epoch)
          .count());
}

// Real time: WaitForDevice sleeps on this until NotifyDevice or its timeout.
struct DeviceNotices {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t generation = 0;
};

DeviceNotices& Notices() {
  static DeviceNotices* notices = new DeviceNotices;
  return *notices;
}

// Real time: each registered device runs on a thread of its own, paced to the wall clock.
struct Pacer {
  SimulatedDevice* device;
  std::atomic<bool> stop{false};
  std::thread thread;
};

std::mutex& PacersMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

std::vector<std::unique_ptr<Pacer>>& Pacers() {
  static auto* pacers = new std::vector<std::unique_ptr<Pacer>>;
  return *pacers;
}

void RunPaced(Pacer* pacer) {
  while (!pacer->stop.load()) {
    std::uint64_t now = RealNowNs();
    std::uint64_t reached = pacer->device->RunUntil(now);
    NotifyDevice();
    if (reached >= now) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

std::uint64_t NowNs() {
  Lock lock(KernelMutex());
  if (Sched().active) return Sched().now;
  lock.unlock();
  return RealNowNs();
}

VirtualTime::VirtualTime(bool recordTrace) {
  Lock lock(KernelMutex());
  Scheduler& s = Sched();
  if (s.active || self != nullptr) {
    std::fputs("VirtualTime: virtual time is already running\n", stderr);
    std::abort();
  }
  s.active = true;
  s.now = 0;
  s.nextIndex = 1;
  s.nextBlockOrder = 0;
  s.nextObjectNumber = 0;
  s.tracing = recordTrace;
  s.trace.clear();
  s.ready.clear();
  s.devices.clear();
  auto main = std::make_shared<SchedThread>();
  main->index = 0;
  main->name = "main";
  main->state = SchedThread::State::Running;
  s.threads = {main};
  s.current = main.get();
  self = main.get();
  TraceAs(main.get(), "start");
}

VirtualTime::~VirtualTime() {
  Lock lock(KernelMutex());
  Scheduler& s = Sched();
  SchedThread* me = self;
  for (int failedJoins = 0; s.threads.size() > 1;) {
    me->joiningAll = true;
    WaitResult result = ScheduledWaitLocked(lock, nullptr, nullptr, kJoinBoundNs, "end of virtual time");
    me->joiningAll = false;
    if (s.threads.size() > 1 && (result == WaitResult::TimedOut || (result == WaitResult::Failed && ++failedJoins >= 2))) {
      // A thread that polls for ever would otherwise keep the clock running for ever.
      std::string report = "VirtualTime: threads still running when virtual time ended at " +
                           std::to_string(s.now) + " ns (a thread was never told to stop):\n";
      for (auto& thread : s.threads) {
        if (thread.get() != me) report += Describe(*thread) + "\n";
      }
      std::fputs(report.c_str(), stderr);
      std::abort();
    }
  }
  TraceAs(me, "end");
  s.active = false;
  s.threads.clear();
  s.ready.clear();
  s.devices.clear();
  s.current = nullptr;
  self = nullptr;
}

bool VirtualTimeActive() {
  Lock lock(KernelMutex());
  return Sched().active;
}

std::vector<TraceEntry> Trace() {
  Lock lock(KernelMutex());
  return Sched().trace;
}

std::string FormatTrace(const std::vector<TraceEntry>& trace) {
  std::string text;
  for (const TraceEntry& entry : trace) {
    text += std::to_string(entry.timeNs) + " ns  [" + std::to_string(entry.thread) + " " +
            entry.threadName + "] " + entry.what + "\n";
  }
  return text;
}

void PrintTo(const TraceEntry& entry, std::ostream* out) {
  *out << FormatTrace({entry});
}

void TraceNote(const std::string& what) {
  Lock lock(KernelMutex());
  TraceLocked(what);
}

void SetCurrentThreadName(const std::string& name) {
  Lock lock(KernelMutex());
  if (SchedThread* me = SelfLocked()) me->name = name;
}

void SetDeadlockHandler(DeadlockHandler handler) {
  Lock lock(KernelMutex());
  Sched().deadlockHandler = std::move(handler);
}

void RegisterSimulatedDevice(SimulatedDevice* device) {
  {
    Lock lock(KernelMutex());
    Scheduler& s = Sched();
    if (s.active) {
      s.devices.push_back(DeviceSlot{device, s.now});
      return;
    }
  }
  auto pacer = std::make_unique<Pacer>();
  pacer->device = device;
  Pacer* raw = pacer.get();
  std::lock_guard<std::mutex> guard(PacersMutex());
  Pacers().push_back(std::move(pacer));
  raw->thread = std::thread(RunPaced, raw);
}

void UnregisterSimulatedDevice(SimulatedDevice* device) {
  {
    Lock lock(KernelMutex());
    auto& devices = Sched().devices;
    auto found = std::find_if(devices.begin(), devices.end(),
                              [&](const DeviceSlot& slot) { return slot.device == device; });
    if (found != devices.end()) {
      devices.erase(found);
      return;
    }
  }
  std::unique_ptr<Pacer> pacer;
  {
    std::lock_guard<std::mutex> guard(PacersMutex());
    auto& pacers = Pacers();
    auto found = std::find_if(pacers.begin(), pacers.end(),
                              [&](const auto& p) { return p->device == device; });
    if (found == pacers.end()) return;
    pacer = std::move(*found);
    pacers.erase(found);
  }
  pacer->stop = true;
  pacer->thread.join();
}

bool WaitForDevice(const std::function<bool()>& done, std::uint64_t timeoutNs) {
  {
    Lock lock(KernelMutex());
    if (CallerIsScheduledLocked()) {
      lock.unlock();
      if (done()) return true;
      if (timeoutNs == 0) return false;
      lock.lock();
      return ScheduledWaitLocked(lock, nullptr, &done, timeoutNs, "wait for device") ==
             WaitResult::Signalled;
    }
  }
  DeviceNotices& notices = Notices();
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::nanoseconds(std::min<std::uint64_t>(timeoutNs, 1ull << 62));
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard<std::mutex> guard(notices.mutex);
      seen = notices.generation;
    }
    if (done()) return true;
    std::unique_lock<std::mutex> wait(notices.mutex);
    bool changed = notices.changed.wait_until(wait, deadline, [&] { return notices.generation != seen; });
    if (!changed) {
      wait.unlock();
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
