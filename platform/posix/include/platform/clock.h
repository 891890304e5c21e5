// The one clock, in two modes. Real time is the default. A VirtualTime object puts the calling
// thread, and every thread it (or they) create with CreateThread, under a deterministic
// scheduler: one thread runs at a time, and when all are blocked the clock jumps to the
// earliest deadline, advancing the registered simulated devices in step.
//
// The baton changes hands only in: Sleep (Sleep(0) queues the caller behind the threads ready
// now), WaitForSingleObject when it has to wait (with timeout 0: a yield), WaitForDevice when
// it has to wait, DeviceIoControl while another request on the handle is in the driver, and
// thread start and end. SetEvent, CloseHandle, CreateEventA and CreateThread never give it
// away, so a short lock of the caller's own around them is safe; a lock held across a switch
// point is not (the next thread would block on it for real). Threads not made under the
// scheduler run freely in real time and are never waited for.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace platform {

// Nanoseconds: since VirtualTime started (virtual), or since first use (real).
std::uint64_t NowNs();

class VirtualTime {
 public:
  // recordTrace keeps a trace of every switch point, readable with Trace().
  explicit VirtualTime(bool recordTrace = false);
  // Runs the scheduler until every thread created under it has ended; a thread that never
  // ends shows up as a deadlock report.
  ~VirtualTime();
  VirtualTime(const VirtualTime&) = delete;
  VirtualTime& operator=(const VirtualTime&) = delete;
};

bool VirtualTimeActive();

struct TraceEntry {
  std::uint64_t timeNs = 0;
  int thread = 0;  // creation order under the scheduler; 0 is the thread that made VirtualTime
  std::string threadName;
  std::string what;
  bool operator==(const TraceEntry&) const = default;
};
void PrintTo(const TraceEntry& entry, std::ostream* out);  // for test failure messages

// The trace of the current or the last VirtualTime with recordTrace set.
std::vector<TraceEntry> Trace();
std::string FormatTrace(const std::vector<TraceEntry>& trace);
// Adds an entry of the caller's own to the trace (scheduled threads only; else ignored).
void TraceNote(const std::string& what);
// Names the calling scheduled thread in the trace and in deadlock reports.
void SetCurrentThreadName(const std::string& name);

// Called when every scheduled thread is blocked with no deadline and no device can progress.
// The default prints the report and aborts. If a handler returns, every blocked wait fails
// (WaitForSingleObject gives WAIT_FAILED, WaitForDevice false) so the threads can unwind.
using DeadlockHandler = std::function<void(const std::string& report)>;
void SetDeadlockHandler(DeadlockHandler handler);  // empty: back to the default

// A model with a time of its own, such as the virtual unit.
class SimulatedDevice {
 public:
  virtual ~SimulatedDevice() = default;
  // Advances the model from its current time up to targetNs (a NowNs() value), stopping early
  // at a host-visible event; returns the time reached.
  virtual std::uint64_t RunUntil(std::uint64_t targetNs) = 0;
};

// Under VirtualTime the scheduler advances the device whenever the clock moves, so device
// time equals host time whenever a host thread runs; the registration ends with VirtualTime.
// In real time the platform runs the device on a thread of its own, paced to the wall clock,
// calling RunUntil(NowNs()) and then NotifyDevice(); state shared with driver requests needs
// a lock of the device's own, never held across WaitForDevice.
void RegisterSimulatedDevice(SimulatedDevice* device);
void UnregisterSimulatedDevice(SimulatedDevice* device);

// No timeout: only for conditions sure to come true. Under VirtualTime a device that keeps
// running without ever satisfying the condition keeps the clock running with it.
constexpr std::uint64_t kNoDeviceTimeout = ~std::uint64_t{0};

// Blocks the calling thread until done() holds (true) or timeoutNs has passed (false). done()
// is called with no platform lock held. Under VirtualTime this is a switch point; in real time
// it re-checks done() after each NotifyDevice() and at the timeout.
bool WaitForDevice(const std::function<bool()>& done, std::uint64_t timeoutNs);
// Tells WaitForDevice callers that device state changed.
void NotifyDevice();

}  // namespace platform
