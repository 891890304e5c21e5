// Deadlock reports: every scheduled thread blocked, no deadline, no device able to progress.
#include <cstdlib>

#include "platform/diagnostics.h"
#include "scheduler.h"

namespace platform::detail {

std::string Scheduler::Describe(const SchedThread& thread) {
  std::string line = "  thread " + std::to_string(thread.index) + " \"" + thread.name + "\": ";
  if (thread.joiningAll) return line + "waiting for the other threads to end";
  if (thread.state != SchedThread::State::Blocked) return line + "ready to run, after " + thread.what;
  line += thread.what;
  line += thread.deadline ? " until " + std::to_string(*thread.deadline) + " ns" : ", no timeout";
  return line;
}

// Names the blocked threads, then aborts or, with a handler that returns, fails every wait so
// that the threads can unwind.
void Scheduler::ReportDeadlock(Lock& lock) {
  std::string report = "virtual-time deadlock at " + std::to_string(now_) +
                       " ns: every thread is blocked and nothing can wake any of them\n";
  for (auto& thread : threads_) {
    if (thread->state == SchedThread::State::Blocked) report += Describe(*thread) + "\n";
  }
  if (tracing_) trace_.push_back(TraceEntry{now_, -1, "scheduler", "deadlock"});
  DeadlockHandler handler = deadlockHandler_;
  lock.unlock();
  if (!handler) {
    report.pop_back();  // the last line's end
    Diagnose(report);
    std::abort();
  }
  handler(report);
  lock.lock();
  for (auto& thread : threads_) {
    if (thread->state == SchedThread::State::Blocked) Wake(thread.get(), WaitResult::Failed);
  }
}

}  // namespace platform::detail

namespace platform {

void SetDeadlockHandler(DeadlockHandler handler) {
  detail::Lock lock(detail::KernelMutex());
  detail::Scheduler::Get().SetDeadlockHandler(std::move(handler));
}

}  // namespace platform
