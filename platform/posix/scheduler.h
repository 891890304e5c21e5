// Inside the POSIX layer: the deterministic virtual-time scheduler. Every scheduled thread is a
// real thread, but only the one holding the baton runs; a thread gives the baton away only at a
// switch point. When no thread is ready, the clock moves to the earliest deadline and the
// simulated devices run up to it, or to their next host-visible event, whichever comes first.
//
// Invariants (all state is guarded by KernelMutex; each is relied on where noted):
// - Exactly one scheduled thread holds the baton while any is alive: current_, the only one in
//   State::Running. Every other alive thread is Ready (queued in ready_, in the order it became
//   ready) or Blocked. So code between two switch points runs alone, and a short lock of a
//   thread's own that is never held across a switch point cannot block (clock.h relies on it).
// - now_ moves only forward, and only in Advance, while every thread is blocked: a running
//   thread never sees the clock move between two of its own calls that are not switch points.
// - Advance moves now_ no further than the earliest time the devices reached, so device time
//   equals host time whenever a host thread runs; only when the devices cannot progress at all
//   does a deadline move now_ alone.
// - Which thread runs next depends only on the order of events, never on the real timing of
//   threads: wakes go in creation order (WakeDue) or in block order (ReleaseWaiters), and ties
//   of equal deadlines in creation order, so two runs give the same trace.
// - A thread waiting for the baton sleeps in the kernel, held to the processor the threads
//   share (Placement in scheduler.cpp): it never takes a processor from the holder. Where a
//   thread runs never changes which thread runs.
// - threads_ holds the alive threads in creation order; an exited thread leaves it before it
//   hands the baton on for the last time.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel.h"
#include "platform/testing.h"
#include "platform/clock.h"

namespace platform::detail {

// The processor a thread is held to: one by number, or these.
constexpr int kBeginningProcessors = -1;  // those the beginning thread of virtual time had
constexpr int kProcessorsUnknown = -2;    // not set by the scheduler

struct SchedThread {
  int index = 0;
  int processor = kProcessorsUnknown;
  std::string name;
  std::atomic<std::uint32_t> wakes{0};  // counts hand-overs to it while parked; a futex
  bool parked = false;  // asleep on wakes, so a hand-over has to wake it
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

class Scheduler {
 public:
  static Scheduler& Get();

  bool Active() const { return active_; }
  std::uint64_t Now() const { return now_; }
  // The calling thread's record while it is scheduled; null otherwise.
  SchedThread* Self() const;

  // VirtualTime's beginning and end. End waits (for at most joinBoundNs of virtual time) for
  // the threads made under it and aborts naming them if they do not end.
  void Begin(bool recordTrace);
  void End(Lock& lock);

  // The switch points. Wait blocks the caller for an object (null: a sleep), a device
  // condition (done, checked without the lock) or a deadline, and returns how it ended.
  WaitResult Wait(Lock& lock, Waitable* object, const std::function<bool()>* done,
                  std::uint64_t timeoutNs, const std::string& what);
  void Yield(Lock& lock);
  // Hands a signalled object to its waiters in the order they blocked.
  void ReleaseWaiters(Waitable& object);
  bool StartThread(const std::shared_ptr<ThreadObject>& thread, std::function<void()> body);
  std::uint64_t NextObjectNumber() { return ++nextObjectNumber_; }

  // Devices run in step with the clock.
  void AddDevice(SimulatedDevice* device);
  bool RemoveDevice(SimulatedDevice* device);

  // Traces (trace.cpp).
  void Record(SchedThread* thread, const std::string& what);
  std::vector<TraceEntry> TraceCopy() const { return trace_; }

  // What the current or last virtual time cost in hand-overs (platform/testing.h).
  testing::SchedulerCounts Counts() const { return counts_; }

  // Deadlocks (deadlock.cpp).
  void SetDeadlockHandler(DeadlockHandler handler) { deadlockHandler_ = std::move(handler); }

 private:
  struct DeviceSlot {
    SimulatedDevice* device;
    std::uint64_t timeNs;
  };

  void Wake(SchedThread* thread, WaitResult outcome);
  bool WakeDue(Lock& lock);
  std::uint64_t RunDevices(Lock& lock, std::uint64_t target);
  bool Advance(Lock& lock);
  void RunNext(Lock& lock);
  void HandTo(SchedThread* next);
  void AwaitBaton(Lock& lock, SchedThread* thread);
  void WakeHandedTo(Lock& lock);  // lets go of the lock
  // Where the threads run (scheduler.cpp): on one processor they share, which moves when
  // other work keeps it busy. Placement never changes which thread runs, only where.
  void PlaceAtBegin(SchedThread* main);
  void PlaceAtEnd(SchedThread* main);
  void LookAtProcessor(SchedThread* holder);
  void RemoveThread(SchedThread* thread);
  void ThreadExited(SchedThread* thread);
  void ReportDeadlock(Lock& lock);
  static std::string Describe(const SchedThread& thread);

  static thread_local SchedThread* self_;  // the calling thread's record, if scheduled
  bool active_ = false;
  std::uint64_t now_ = 0;
  std::vector<std::shared_ptr<SchedThread>> threads_;  // alive, in creation order
  std::deque<SchedThread*> ready_;
  // Written under the lock; read without it by a thread waiting for the baton.
  std::atomic<SchedThread*> current_{nullptr};
  int nextIndex_ = 0;
  std::uint64_t nextBlockOrder_ = 0;
  std::uint64_t nextObjectNumber_ = 0;
  std::vector<DeviceSlot> devices_;
  bool tracing_ = false;
  std::vector<TraceEntry> trace_;
  DeadlockHandler deadlockHandler_;
  testing::SchedulerCounts counts_;
  std::shared_ptr<SchedThread> toWake_;  // handed the baton while asleep, not yet woken
};

}  // namespace platform::detail
