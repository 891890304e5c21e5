// The virtual-time scheduler: the baton, the ready queue, waking and moving time on. The
// invariants it keeps are stated in scheduler.h.
#include "scheduler.h"

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <chrono>
#include <thread>

namespace platform::detail {
namespace {

// How far devices run ahead in one step when no thread has a deadline but some wait on a
// device.
constexpr std::uint64_t kDeviceSliceNs = 1000000000;

// How long a thread that gave the baton away waits for it awake before it sleeps in the kernel:
// first spinning, then giving its core to any other runnable thread between looks. Most
// hand-overs come back within this, so neither side makes a sleep or wake system call (a
// futex wake and the woken thread's way back onto a core cost tens of microseconds of wall
// time each, on the path of the whole run). While the other thread runs long, the waiter only
// yields: on a busy machine the core goes to other work, on an idle one the look is all it costs.
constexpr auto kSpinWait = std::chrono::microseconds(50);
constexpr auto kAwakeWait = std::chrono::milliseconds(2);

// A process that may run on one processor only gains nothing by waiting awake: the thread it
// waits for cannot run meanwhile, and the kernel's switch on the same processor is cheap.
bool OnOneProcessor() {
#if defined(__linux__)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set) == 1;
#endif
  return std::thread::hardware_concurrency() == 1;
}

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

thread_local SchedThread* Scheduler::self_ = nullptr;

Scheduler& Scheduler::Get() {
  static Scheduler* scheduler = new Scheduler;
  return *scheduler;
}

SchedThread* Scheduler::Self() const { return active_ ? self_ : nullptr; }

void Scheduler::Wake(SchedThread* thread, WaitResult outcome) {
  thread->state = SchedThread::State::Ready;
  thread->outcome = outcome;
  ready_.push_back(thread);
}

// Wakes, in creation order, every blocked thread whose device condition holds or whose deadline
// has come. The conditions are checked without the lock: they read device state.
bool Scheduler::WakeDue(Lock& lock) {
  std::vector<std::pair<std::shared_ptr<SchedThread>, std::uint64_t>> waiting;
  for (auto& thread : threads_) {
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
  for (auto& thread : threads_) {
    if (thread->state != SchedThread::State::Blocked) continue;
    bool isDone = std::find(doneThreads.begin(), doneThreads.end(), thread.get()) != doneThreads.end();
    if (isDone) {
      Wake(thread.get(), WaitResult::Signalled);
      woke = true;
    } else if (thread->deadline && *thread->deadline <= now_) {
      Wake(thread.get(), WaitResult::TimedOut);
      woke = true;
    }
  }
  return woke;
}

// Runs every device that is behind target up to it; returns the earliest time reached.
std::uint64_t Scheduler::RunDevices(Lock& lock, std::uint64_t target) {
  std::vector<DeviceSlot> slots = devices_;
  lock.unlock();
  for (DeviceSlot& slot : slots) {
    if (slot.timeNs >= target) continue;
    std::uint64_t reached = slot.device->RunUntil(target);
    slot.timeNs = std::clamp(reached, slot.timeNs, target);
  }
  lock.lock();
  std::uint64_t earliest = target;
  for (DeviceSlot& slot : slots) {
    for (DeviceSlot& kept : devices_) {
      if (kept.device == slot.device) kept.timeNs = std::max(kept.timeNs, slot.timeNs);
    }
    earliest = std::min(earliest, slot.timeNs);
  }
  return std::max(earliest, now_);
}

// Moves time on until some thread is ready; false when nothing ever can be. Called only while
// every thread is blocked (the caller is about to wait), which is what lets now_ move.
bool Scheduler::Advance(Lock& lock) {
  // A device condition may have come true while other threads ran.
  if (WakeDue(lock) || !ready_.empty()) return true;
  for (;;) {
    std::optional<std::uint64_t> deadline;
    bool deviceWaiter = false;
    for (auto& thread : threads_) {
      if (thread->state != SchedThread::State::Blocked) continue;
      if (thread->deadline) deadline = std::min(deadline.value_or(kForever), *thread->deadline);
      deviceWaiter = deviceWaiter || thread->done != nullptr;
    }
    if (devices_.empty()) {
      if (!deadline) return false;
      now_ = *deadline;
      WakeDue(lock);
      return true;
    }
    if (!deadline && !deviceWaiter) return false;
    std::uint64_t target =
        deadline ? *deadline : (now_ > kForever - kDeviceSliceNs ? kForever : now_ + kDeviceSliceNs);
    std::uint64_t reached = RunDevices(lock, target);
    bool progressed = reached > now_;
    now_ = reached;
    if (WakeDue(lock) || !ready_.empty()) return true;
    if (!progressed) {
      // The devices are stuck at this instant; only a deadline can still help.
      if (!deadline) return false;
      now_ = *deadline;
      WakeDue(lock);
      return true;
    }
  }
}

// Hands the baton to the next ready thread, moving time on if none is.
void Scheduler::RunNext(Lock& lock) {
  for (;;) {
    if (!ready_.empty()) {
      SchedThread* next = ready_.front();
      ready_.pop_front();
      next->state = SchedThread::State::Running;
      HandTo(next);
      return;
    }
    if (threads_.empty()) {
      current_.store(nullptr, std::memory_order_release);
      return;
    }
    if (!Advance(lock)) ReportDeadlock(lock);
  }
}

void Scheduler::HandTo(SchedThread* next) {
  if (current_.load(std::memory_order_relaxed) != next) ++counts_.handOvers;
  current_.store(next, std::memory_order_release);
  if (next->parked) {
    ++counts_.kernelWakes;
    next->baton.notify_one();
  }
}

// Once current_ names this thread it stays so until the thread itself hands the baton on: only
// the holder of the baton changes current_ (RunNext, HandTo). That is what makes it safe to
// see it without the lock.
void Scheduler::AwaitBaton(Lock& lock, SchedThread* thread) {
  if (current_.load(std::memory_order_relaxed) == thread) return;
  static const bool oneProcessor = OnOneProcessor();
  if (!oneProcessor && AwaitBatonAwake(lock, thread)) {
    ++counts_.awakeTakeUps;
    return;
  }
  thread->parked = true;
  thread->baton.wait(lock, [&] { return current_.load(std::memory_order_relaxed) == thread; });
  thread->parked = false;
}

// True once the baton has come, with the lock held again; false when the wait ran out (the
// lock held too).
bool Scheduler::AwaitBatonAwake(Lock& lock, SchedThread* thread) {
  lock.unlock();
  bool mine = false;
  const auto start = std::chrono::steady_clock::now();
  const auto spinUntil = start + kSpinWait, until = start + kAwakeWait;
  for (unsigned spins = 1;; ++spins) {
    if (current_.load(std::memory_order_acquire) == thread) {
      mine = true;
      break;
    }
    if (spins % 64 != 0) {
      CpuRelax();
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) break;
    if (now >= spinUntil) std::this_thread::yield();
  }
  if (mine) {
    // The thread that handed it over lets go of the lock a moment later.
    for (int tries = 0; tries < 4096 && !lock.try_lock(); ++tries) CpuRelax();
  }
  if (!lock.owns_lock()) lock.lock();
  return mine;
}

void Scheduler::RemoveThread(SchedThread* thread) {
  threads_.erase(std::remove_if(threads_.begin(), threads_.end(),
                                [&](const auto& t) { return t.get() == thread; }),
                 threads_.end());
}

WaitResult Scheduler::Wait(Lock& lock, Waitable* object, const std::function<bool()>* done,
                           std::uint64_t timeoutNs, const std::string& what) {
  SchedThread* me = self_;
  ++counts_.switchPoints;
  me->state = SchedThread::State::Blocked;
  me->object = object;
  me->done = done;
  me->deadline = timeoutNs == kForever || now_ > kForever - timeoutNs
                     ? std::nullopt
                     : std::optional<std::uint64_t>(now_ + timeoutNs);
  me->blockOrder = nextBlockOrder_++;
  me->what = what;
  Record(me, what);
  RunNext(lock);
  AwaitBaton(lock, me);
  bool sleeping = me->object == nullptr && me->done == nullptr && !me->joiningAll;
  me->object = nullptr;
  me->done = nullptr;
  me->deadline.reset();
  static const char* const names[] = {"signalled", "timed out", "failed"};
  Record(me, sleeping && me->outcome == WaitResult::TimedOut ? "woke" : names[static_cast<int>(me->outcome)]);
  return me->outcome;
}

void Scheduler::Yield(Lock& lock) {
  SchedThread* me = self_;
  ++counts_.switchPoints;
  Record(me, "yield");
  me->state = SchedThread::State::Ready;
  ready_.push_back(me);
  RunNext(lock);
  AwaitBaton(lock, me);
}

void Scheduler::ReleaseWaiters(Waitable& object) {
  if (!active_) return;
  std::vector<SchedThread*> waiters;
  for (auto& thread : threads_) {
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

void Scheduler::ThreadExited(SchedThread* thread) {
  thread->state = SchedThread::State::Exited;
  RemoveThread(thread);
  if (threads_.size() == 1) {
    SchedThread* last = threads_.front().get();
    if (last->joiningAll && last->state == SchedThread::State::Blocked) {
      Wake(last, WaitResult::Signalled);
    }
  }
}

bool Scheduler::StartThread(const std::shared_ptr<ThreadObject>& thread,
                            std::function<void()> body) {
  auto sched = std::make_shared<SchedThread>();
  sched->index = nextIndex_++;
  sched->name = "thread-" + std::to_string(sched->index);
  // Numbered within this virtual time, so traces of two runs compare equal.
  thread->name = "thread#" + std::to_string(sched->index);
  try {
    std::thread([this, sched, thread, body = std::move(body)] {
      Lock lock(KernelMutex());
      self_ = sched.get();
      AwaitBaton(lock, sched.get());
      Record(sched.get(), "start");
      lock.unlock();
      body();
      lock.lock();
      Record(sched.get(), "exit");
      SignalLocked(*thread);
      ThreadExited(sched.get());
      RunNext(lock);
      self_ = nullptr;
    }).detach();
  } catch (const std::system_error&) {
    --nextIndex_;
    return false;
  }
  threads_.push_back(sched);
  ready_.push_back(sched.get());
  return true;
}

void Scheduler::AddDevice(SimulatedDevice* device) { devices_.push_back(DeviceSlot{device, now_}); }

bool Scheduler::RemoveDevice(SimulatedDevice* device) {
  auto found = std::find_if(devices_.begin(), devices_.end(),
                            [&](const DeviceSlot& slot) { return slot.device == device; });
  if (found == devices_.end()) return false;
  devices_.erase(found);
  return true;
}

// ---------------------------------------------------------------- the rest of the layer

bool CallerIsScheduledLocked() { return Scheduler::Get().Self() != nullptr; }

std::uint64_t NextObjectNumberLocked() { return Scheduler::Get().NextObjectNumber(); }

void TraceLocked(const std::string& what) {
  Scheduler& s = Scheduler::Get();
  s.Record(s.Self(), what);
}

WaitResult ScheduledWaitLocked(Lock& lock, Waitable* object, const std::function<bool()>* done,
                               std::uint64_t timeoutNs, const std::string& what) {
  return Scheduler::Get().Wait(lock, object, done, timeoutNs, what);
}

void ScheduledYieldLocked(Lock& lock) { Scheduler::Get().Yield(lock); }

void ReleaseScheduledWaitersLocked(Waitable& object) { Scheduler::Get().ReleaseWaiters(object); }

bool StartScheduledThreadLocked(const std::shared_ptr<ThreadObject>& thread,
                                std::function<void()> body) {
  return Scheduler::Get().StartThread(thread, std::move(body));
}

}  // namespace platform::detail

namespace platform::testing {

SchedulerCounts VirtualTimeCounts() {
  detail::Lock lock(detail::KernelMutex());
  return detail::Scheduler::Get().Counts();
}

}  // namespace platform::testing
