// VirtualTime's beginning and end, the clock in both modes, and thread names.
#include <cstdlib>

#include "pacing.h"
#include "platform/diagnostics.h"
#include "scheduler.h"

namespace platform::detail {
namespace {

// How long the end of a VirtualTime waits for the threads made under it.
constexpr std::uint64_t kJoinBoundNs = 600ull * 1000000000;

}  // namespace

// The constructor calls it with KernelMutex held. Clock, thread indices, object numbers, trace and
// counts start afresh, so a second virtual time in the same process hands out the same indices and
// object numbers as the first.
void Scheduler::Begin(bool recordTrace) {
  if (active_ || self_ != nullptr) {
    Diagnose("VirtualTime: virtual time is already running");
    std::abort();
  }
  active_ = true;
  now_ = 0;
  // Index 0 goes to the calling thread, recorded as "main" below.
  nextIndex_ = 1;
  nextBlockOrder_ = 0;
  nextObjectNumber_ = 0;
  tracing_ = recordTrace;
  counts_ = {};
  trace_.clear();
  ready_.clear();
  devices_.clear();
  auto main = std::make_shared<SchedThread>();
  main->index = 0;
  main->name = "main";
  main->state = SchedThread::State::Running;
  threads_ = {main};
  current_.store(main.get(), std::memory_order_release);
  self_ = main.get();
  PlaceAtBegin(main.get());
  Record(main.get(), "start");
}

void Scheduler::End(Lock& lock) {
  SchedThread* me = self_;
  // The caller stays in threads_, so a size of 1 means the others have left. While others remain,
  // a TimedOut wait aborts at once; a first Failed one goes round again and a second aborts.
  for (int failedJoins = 0; threads_.size() > 1;) {
    me->joiningAll = true;
    WaitResult result = Wait(lock, nullptr, nullptr, kJoinBoundNs, "end of virtual time");
    me->joiningAll = false;
    if (threads_.size() > 1 && (result == WaitResult::TimedOut || (result == WaitResult::Failed && ++failedJoins >= 2))) {
      // A thread that polls for ever would otherwise keep the clock running for ever.
      std::string report = "VirtualTime: threads still running when virtual time ended at " +
                           std::to_string(now_) + " ns (a thread was never told to stop):\n";
      for (auto& thread : threads_) {
        if (thread.get() != me) report += Describe(*thread) + "\n";
      }
      report.pop_back();  // the last line's end
      Diagnose(report);
      std::abort();
    }
  }
  // me points to a record owned through threads_, so its last uses come before the clear. trace_
  // and counts_ are kept, and Trace() can still return the run afterwards.
  Record(me, "end");
  PlaceAtEnd(me);
  active_ = false;
  threads_.clear();
  ready_.clear();
  devices_.clear();
  current_.store(nullptr, std::memory_order_release);
  self_ = nullptr;
}

}  // namespace platform::detail

namespace platform {

using namespace detail;

std::uint64_t NowNs() {
  Lock lock(KernelMutex());
  if (Scheduler::Get().Active()) return Scheduler::Get().Now();
  lock.unlock();
  return RealNowNs();
}

VirtualTime::VirtualTime(bool recordTrace) {
  Lock lock(KernelMutex());
  Scheduler::Get().Begin(recordTrace);
}

// Belongs on the thread that ran the constructor: End works on self_, which is thread-local and
// was set there by Begin.
VirtualTime::~VirtualTime() {
  Lock lock(KernelMutex());
  Scheduler::Get().End(lock);
}

bool VirtualTimeActive() {
  Lock lock(KernelMutex());
  return Scheduler::Get().Active();
}

// A thread that is not scheduled has no record to name, so the call then does nothing.
void SetCurrentThreadName(const std::string& name) {
  Lock lock(KernelMutex());
  if (SchedThread* me = Scheduler::Get().Self()) me->name = name;
}

}  // namespace platform
