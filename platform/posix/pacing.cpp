// Real time: the wall clock, and the devices that run on threads of their own, paced to it.
// Under VirtualTime the scheduler runs the devices instead.
#include "pacing.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "scheduler.h"

namespace platform {

using namespace detail;

namespace {

// Kept behind a unique_ptr because its thread holds its address, which must survive growth of the
// vector. The device is borrowed and has to outlive the thread.
struct Pacer {
  SimulatedDevice* device;
  std::atomic<bool> stop{false};
  std::thread thread;
};

// Allocated and never freed, so it stays usable while static objects are being destroyed at exit.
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
    // A device that stopped short of now is run again at once to catch up; only one that has
    // caught up sleeps.
    if (reached >= now) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

void RegisterSimulatedDevice(SimulatedDevice* device) {
  {
    Lock lock(KernelMutex());
    Scheduler& s = Scheduler::Get();
    if (s.Active()) {
      s.AddDevice(device);
      return;
    }
  }
  auto pacer = std::make_unique<Pacer>();
  pacer->device = device;
  Pacer* raw = pacer.get();
  std::lock_guard<std::mutex> guard(PacersMutex());
  Pacers().push_back(std::move(pacer));
  // Started with the mutex still held, so that UnregisterSimulatedDevice cannot find the entry
  // before it has a thread to join.
  raw->thread = std::thread(RunPaced, raw);
}

void UnregisterSimulatedDevice(SimulatedDevice* device) {
  {
    Lock lock(KernelMutex());
    if (Scheduler::Get().RemoveDevice(device)) return;
  }
  // Taken out of the list under the mutex but joined after its release, since the join may last
  // for a whole RunUntil. Once it returns, the pacer no longer touches the device.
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

}  // namespace platform

namespace platform::detail {

std::uint64_t RealNowNs() {
  // Set by the first call, before that call reads the clock again, so the difference cannot be
  // negative.
  static const auto epoch = std::chrono::steady_clock::now();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - epoch)
          .count());
}

}  // namespace platform::detail
