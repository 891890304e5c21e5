// platform-bench: the wall time that virtual time costs when the baton changes hands between
// host threads. Not a test: prints figures.
//   ping-pong:   two threads handing an event to each other, no virtual time passing;
//   index cycle: a poller like the index thread (wait 30 ms on its event, one device request
//                that completes at the device's next 1 ms frame, sleep 5 ms) beside a thread
//                that wakes every 10 ms, with a device stopping at every frame.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "platform/clock.h"
#include "platform/devices.h"
#include "platform/winapi.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

struct PingPong {
  HANDLE ping = nullptr, pong = nullptr;
  int rounds = 0;
};

DWORD WINAPI Ponger(LPVOID p) {
  auto* s = static_cast<PingPong*>(p);
  for (int i = 0; i < s->rounds; ++i) {
    WaitForSingleObject(s->ping, INFINITE);
    SetEvent(s->pong);
  }
  return 0;
}

// Wall nanoseconds per hand-over of the baton.
double MeasurePingPong(int rounds) {
  PingPong s;
  s.rounds = rounds;
  Clock::time_point start;
  {
    platform::VirtualTime vt;
    s.ping = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    s.pong = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE thread = CreateThread(nullptr, 0, Ponger, &s, 0, nullptr);
    start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
      SetEvent(s.ping);
      WaitForSingleObject(s.pong, INFINITE);
    }
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    CloseHandle(s.ping);
    CloseHandle(s.pong);
  }
  return Seconds(start) * 1e9 / (2.0 * rounds);
}

// A device that stops at every 1 ms frame, as the virtual unit's USB engine does.
class FrameDevice : public platform::SimulatedDevice {
 public:
  std::uint64_t RunUntil(std::uint64_t targetNs) override {
    std::uint64_t next = (time_ / 1000000 + 1) * 1000000;
    time_ = next < targetNs ? next : targetNs;
    frames_.store(time_ / 1000000);
    return time_;
  }
  std::uint64_t Frame() const { return frames_.load(); }

 private:
  std::uint64_t time_ = 0;
  std::atomic<std::uint64_t> frames_{0};
};

struct Cycle {
  FrameDevice* device = nullptr;
  HANDLE event = nullptr;
  std::uint64_t untilNs = 0;
  int cycles = 0;
};

DWORD WINAPI Poller(LPVOID p) {
  auto* c = static_cast<Cycle*>(p);
  while (platform::NowNs() < c->untilNs) {
    WaitForSingleObject(c->event, 30);
    std::uint64_t frame = c->device->Frame();
    platform::WaitForDevice([&] { return c->device->Frame() > frame; }, 100000000);
    Sleep(5);
    ++c->cycles;
  }
  return 0;
}

// Wall microseconds per virtual second, and per poll cycle.
void MeasureIndexCycle(int virtualSeconds, double& perSecondUs, double& perCycleUs) {
  FrameDevice device;
  Cycle c;
  c.device = &device;
  c.untilNs = std::uint64_t(virtualSeconds) * 1000000000;
  Clock::time_point start;
  {
    platform::VirtualTime vt;
    platform::RegisterSimulatedDevice(&device);
    c.event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    start = Clock::now();
    HANDLE thread = CreateThread(nullptr, 0, Poller, &c, 0, nullptr);
    while (platform::NowNs() < c.untilNs) Sleep(10);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    CloseHandle(c.event);
  }
  double wall = Seconds(start);
  perSecondUs = wall * 1e6 / virtualSeconds;
  perCycleUs = wall * 1e6 / c.cycles;
}

}  // namespace

int main() {
  double pingPong = MeasurePingPong(200000);
  double perSecond = 0, perCycle = 0;
  MeasureIndexCycle(600, perSecond, perCycle);
  std::printf("ping-pong:    %8.2f us of wall per hand-over of the baton\n", pingPong / 1e3);
  std::printf("index cycle:  %8.1f us of wall per virtual second, %.1f us per 36 ms cycle\n",
              perSecond, perCycle);
  return 0;
}
