// The trace of a VirtualTime: one entry at every switch point, and the notes of the threads.
#include <ostream>

#include "scheduler.h"

namespace platform::detail {

void Scheduler::Record(SchedThread* thread, const std::string& what) {
  if (!tracing_ || thread == nullptr) return;
  trace_.push_back(TraceEntry{now_, thread->index, thread->name, what});
}

}  // namespace platform::detail

namespace platform {

using namespace detail;

std::vector<TraceEntry> Trace() {
  Lock lock(KernelMutex());
  return Scheduler::Get().TraceCopy();
}

std::string FormatTrace(const std::vector<TraceEntry>& trace) {
  std::string text;
  for (const TraceEntry& entry : trace) {
    text += std::to_string(entry.timeNs) + " ns  [" + std::to_string(entry.thread) + " " +
            entry.threadName + "] " + entry.what + "\n";
  }
  return text;
}

void PrintTo(const TraceEntry& entry, std::ostream* out) { *out << FormatTrace({entry}); }

void TraceNote(const std::string& what) {
  Lock lock(KernelMutex());
  TraceLocked(what);
}

}  // namespace platform
