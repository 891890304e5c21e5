// The virtual-time scheduler: the baton, the ready queue, waking and moving time on. The
// invariants it keeps are stated in scheduler.h.
#include "scheduler.h"

#if defined(__linux__)
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace platform::detail {
namespace {

// How far devices run ahead in one step when no thread has a deadline but some wait on a
// device.
constexpr std::uint64_t kDeviceSliceNs = 1000000000;

// Where the threads of a virtual time run. Only the holder of the baton ever runs, so they need
// one processor, and sharing one is what makes a hand-over cheap: the thread handed to sleeps
// held to the holder's processor, so the kernel wakes it there, where the holder is about to
// stop, with no idle processor to wake on the way (that costs tens of microseconds, and a
// download hands the baton over every ten microseconds or so). A waiter that stayed awake
// instead would take a processor of its own, and take it from the holder on a busy machine.
//
// The holder looks every kLook whether the process got the processor's time (CPU time against
// wall time). When it did not, other work shares the processor: the holder lets the kernel put
// it elsewhere for one look's time and the threads then share the processor it is on. A move
// that did not help waits twice as long before the next one, up to kLongestBackOff.
constexpr auto kLook = std::chrono::milliseconds(10);
constexpr auto kLongestBackOff = std::chrono::seconds(1);
constexpr double kSharedBelow = 0.75;  // of a processor's time: another thread runs there too

class Placement {
 public:
  using Clock = std::chrono::steady_clock;

  void Begin(SchedThread* main) {
#if defined(__linux__)
    enabled_ = sched_getaffinity(0, sizeof beginning_, &beginning_) == 0 &&
               CPU_COUNT(&beginning_) > 1 && sched_getcpu() >= 0;
#endif
    if (!enabled_) return;
    main->processor = kBeginningProcessors;
    processor_ = -1;
    backOff_ = kLook;
    nextMove_ = Clock::now();
    Settle(main);
  }

  void End(SchedThread* main) {
    if (enabled_) Hold(main, kBeginningProcessors);
    enabled_ = false;
  }

  // A thread about to sleep for the baton joins the processor the others share.
  void BeforeSleep(SchedThread* thread) {
    if (enabled_ && thread->processor != Shared()) Hold(thread, Shared());
  }

  // The holder, at a switch point: every kLook, whether other work shares its processor.
  void Look(SchedThread* holder, std::uint64_t& moves) {
    if (!enabled_) return;
    const Clock::time_point now = Clock::now();
    if (now < nextLook_) return;
    const double cpu = ProcessCpuSeconds();
    const double share = (cpu - lookCpu_) / std::chrono::duration<double>(now - lookedAt_).count();
    if (processor_ < 0) {
      Settle(holder);
      return;
    }
    if (share >= kSharedBelow) {
      backOff_ = kLook;
    } else if (now >= nextMove_) {
      processor_ = -1;
      Hold(holder, kBeginningProcessors);
      ++moves;
      nextMove_ = now + backOff_;
      backOff_ = std::min<Clock::duration>(backOff_ * 2, kLongestBackOff);
    }
    Mark(now, cpu);
  }

 private:
  int Shared() const { return processor_ < 0 ? kBeginningProcessors : processor_; }

  // The holder stays where the kernel has put it, and the others follow when they sleep.
  void Settle(SchedThread* holder) {
#if defined(__linux__)
    processor_ = sched_getcpu();
#endif
    if (processor_ >= 0) Hold(holder, processor_);
    Mark(Clock::now(), ProcessCpuSeconds());
  }

  void Mark(Clock::time_point now, double cpu) {
    lookedAt_ = now;
    lookCpu_ = cpu;
    nextLook_ = now + kLook;
  }

  void Hold(SchedThread* thread, int processor) {
#if defined(__linux__)
    cpu_set_t one;
    if (processor >= 0) {
      CPU_ZERO(&one);
      CPU_SET(processor, &one);
    }
    // A refusal (the processor gone offline, say) leaves the thread where it is: slower, not wrong.
    sched_setaffinity(0, sizeof(cpu_set_t), processor >= 0 ? &one : &beginning_);
#endif
    thread->processor = processor;
  }

  static double ProcessCpuSeconds() {
#if defined(__linux__)
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
#else
    return 0;  // never asked: placement is Linux's only
#endif
  }

  bool enabled_ = false;
#if defined(__linux__)
  cpu_set_t beginning_{};
#endif
  int processor_ = -1;  // the one shared; -1 while the holder moves
  Clock::time_point lookedAt_, nextLook_, nextMove_;
  Clock::duration backOff_ = kLook;
  double lookCpu_ = 0;
};

#if defined(__linux__)
void FutexWait(std::atomic<std::uint32_t>& word, std::uint32_t seen) {
  syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

void FutexWake(std::atomic<std::uint32_t>& word) {
  syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}
#else
// Without a futex (the Windows program's virtual unit): one lock and condition for every
// sleeper. The library's own atomic waits lost wake-ups there and hung a run in fast time.
std::mutex& SleepLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}
std::condition_variable& SleepSignal() {
  static std::condition_variable* signal = new std::condition_variable;
  return *signal;
}

void FutexWait(std::atomic<std::uint32_t>& word, std::uint32_t seen) {
  std::unique_lock<std::mutex> hold(SleepLock());
  SleepSignal().wait(hold, [&] { return word.load(std::memory_order_acquire) != seen; });
}

// The waker has changed the word already; taking the lock orders that before the sleeper's
// look, so no wake-up falls between its look and its wait.
void FutexWake(std::atomic<std::uint32_t>&) {
  { std::lock_guard<std::mutex> hold(SleepLock()); }
  SleepSignal().notify_all();
}
#endif

Placement& ThePlacement() {
  static Placement* placement = new Placement;
  return *placement;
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

// A sleeping thread is woken only once the lock is let go (AwaitBaton, the end of a thread):
// woken while the lock is held, it would run on the shared processor only to stop at the lock.
void Scheduler::HandTo(SchedThread* next) {
  if (current_.load(std::memory_order_relaxed) != next) ++counts_.handOvers;
  current_.store(next, std::memory_order_release);
  if (next->parked) {
    ++counts_.kernelWakes;
    for (auto& thread : threads_) {
      if (thread.get() == next) toWake_ = thread;  // kept alive until it is woken
    }
  }
}

void Scheduler::WakeHandedTo(Lock& lock) {
  std::shared_ptr<SchedThread> wake = std::move(toWake_);
  lock.unlock();
  if (wake) {
    wake->wakes.fetch_add(1, std::memory_order_release);
    FutexWake(wake->wakes);
  }
}

// Once current_ names this thread it stays so until the thread itself hands the baton on: only
// the holder of the baton changes current_ (RunNext, HandTo). That is what makes it safe to
// see it without the lock. A hand-over to it comes with a new count in wakes, so a wake
// between its look at current_ and its sleep is not lost.
void Scheduler::AwaitBaton(Lock& lock, SchedThread* thread) {
  if (current_.load(std::memory_order_relaxed) == thread) return;
  ThePlacement().BeforeSleep(thread);
  thread->parked = true;
  std::uint32_t seen = thread->wakes.load(std::memory_order_acquire);
  WakeHandedTo(lock);
  while (current_.load(std::memory_order_acquire) != thread) {
    FutexWait(thread->wakes, seen);
    seen = thread->wakes.load(std::memory_order_acquire);
  }
  lock.lock();
  thread->parked = false;
}

void Scheduler::PlaceAtBegin(SchedThread* main) { ThePlacement().Begin(main); }
void Scheduler::PlaceAtEnd(SchedThread* main) { ThePlacement().End(main); }
void Scheduler::LookAtProcessor(SchedThread* holder) {
  ThePlacement().Look(holder, counts_.processorMoves);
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
  LookAtProcessor(me);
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
  LookAtProcessor(me);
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
  // A thread starts held where the thread making it is.
  if (SchedThread* maker = Self()) sched->processor = maker->processor;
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
      WakeHandedTo(lock);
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
