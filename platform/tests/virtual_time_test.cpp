// The virtual-time scheduler: exact times, fixed order, deadlock reports, and simulated devices
// kept in step with the clock.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/diagnostics.h"
#include "platform/testing.h"
#include "platform/winapi.h"
#include "test_threads.h"

using platform::NowNs;
using platform::VirtualTime;

namespace {

struct Note {
  std::uint64_t atNs;
  std::string what;
  bool operator==(const Note&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Note& note) {
  return out << note.atNs << " ns " << note.what;
}

// A poller waiting on an auto-reset event with a 30 ms timeout and sleeping 5 ms after each
// pass, woken twice by a second thread. The second wake falls on the instant the poller's sleep
// ends: the poller, made first, runs first and is already waiting when the event is set.
std::vector<Note> PollerScenario(std::vector<platform::TraceEntry>* trace) {
  std::vector<Note> notes;
  {
    VirtualTime vt(true);
    HANDLE wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE poller = Spawn([&] {
      platform::SetCurrentThreadName("poller");
      for (int pass = 0; pass < 3; ++pass) {
        DWORD result = WaitForSingleObject(wake, 30);
        notes.push_back({NowNs(), result == WAIT_OBJECT_0 ? "poller woken" : "poller timed out"});
        Sleep(5);
      }
    });
    HANDLE waker = Spawn([&] {
      platform::SetCurrentThreadName("waker");
      Sleep(12);
      notes.push_back({NowNs(), "waker sets"});
      SetEvent(wake);
      Sleep(40);
      notes.push_back({NowNs(), "waker sets"});
      SetEvent(wake);
    });
    WaitForSingleObject(poller, INFINITE);
    WaitForSingleObject(waker, INFINITE);
    for (HANDLE h : {wake, poller, waker}) CloseHandle(h);
  }
  *trace = platform::Trace();
  return notes;
}

TEST(VirtualTime, TwoThreadScenarioRunsAtExactTimesAndGivesTheSameTraceTwice) {
  std::vector<platform::TraceEntry> first, second;
  std::vector<Note> notes = PollerScenario(&first);
  EXPECT_EQ(notes, (std::vector<Note>{{Ms(12), "waker sets"},
                                      {Ms(12), "poller woken"},
                                      {Ms(47), "poller timed out"},
                                      {Ms(52), "waker sets"},
                                      {Ms(52), "poller woken"}}));
  EXPECT_EQ(PollerScenario(&second), notes);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first, second) << "first run:\n"
                           << platform::FormatTrace(first) << "second run:\n"
                           << platform::FormatTrace(second);
}

TEST(VirtualTime, SleepZeroYieldsToTheNextReadyThread) {
  VirtualTime vt;
  std::string order;
  auto body = [&](char name) {
    return [&order, name] {
      for (int i = 0; i < 3; ++i) {
        order += name;
        Sleep(0);
      }
    };
  };
  HANDLE a = Spawn(body('a'));
  HANDLE b = Spawn(body('b'));
  WaitForSingleObject(a, INFINITE);
  WaitForSingleObject(b, INFINITE);
  EXPECT_EQ(order, "ababab");
  EXPECT_EQ(NowNs(), 0u);
  CloseHandle(a);
  CloseHandle(b);
}

int ProcessorsOf(const cpu_set_t& set) { return CPU_COUNT(&set); }

cpu_set_t OwnProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  return set;
}

// Before any virtual time of this process began.
const cpu_set_t processorsAtStart = OwnProcessors();

// A thread that has given the baton away sleeps in the kernel, on the processor the holder runs
// on. Here one thread keeps the baton for long in real time (as when other work takes its
// processor) twice: the first time the threads leave their processor, the second time they
// settle on the one the holder is on. The order and the clock are the same, and the baton
// reached sleeping threads before and after the move.
TEST(VirtualTime, BatonReachesASleepingThreadBeforeAndAfterItsProcessorMoves) {
  std::string order;
  std::vector<std::uint64_t> wakesAt;
  {
    VirtualTime vt;
    HANDLE a = Spawn([&] {
      for (int i = 0; i < 4; ++i) {
        order += 'a';
        if (i % 2) std::this_thread::sleep_for(std::chrono::milliseconds(30));
        wakesAt.push_back(platform::testing::VirtualTimeCounts().kernelWakes);
        Sleep(0);
      }
    });
    HANDLE b = Spawn([&] {
      for (int i = 0; i < 4; ++i) {
        order += 'b';
        Sleep(0);
      }
    });
    WaitForSingleObject(a, INFINITE);
    WaitForSingleObject(b, INFINITE);
    EXPECT_EQ(order, "abababab");
    EXPECT_EQ(NowNs(), 0u);
    CloseHandle(a);
    CloseHandle(b);
  }
  const platform::testing::SchedulerCounts counts = platform::testing::VirtualTimeCounts();
  ASSERT_EQ(wakesAt.size(), 4u);
  EXPECT_LT(wakesAt[0], wakesAt[1]) << "no sleeping thread woken before the move";
  EXPECT_LT(wakesAt[1], wakesAt[2]) << "none woken while the holder moved";
  EXPECT_LT(wakesAt[3], counts.kernelWakes) << "none woken once settled again";
  if (ProcessorsOf(OwnProcessors()) > 1) {
    EXPECT_GE(counts.processorMoves, 1u);
  } else {
    EXPECT_EQ(counts.processorMoves, 0u) << "one processor: nowhere to move to";
  }
}

// The threads of a virtual time share one processor, and the thread that began it has its own
// processors back at its end (a test process left on one would run everything after it there).
TEST(VirtualTime, ItsThreadsShareOneProcessorAndTheBeginningThreadGetsItsOwnBack) {
  const cpu_set_t before = OwnProcessors();
  cpu_set_t mainDuring, threadDuring;
  {
    VirtualTime vt;
    HANDLE thread = Spawn([&] {
      Sleep(1);
      threadDuring = OwnProcessors();
    });
    Sleep(2);
    mainDuring = OwnProcessors();
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
  const cpu_set_t after = OwnProcessors();
  EXPECT_TRUE(CPU_EQUAL(&after, &before));
  EXPECT_TRUE(CPU_EQUAL(&before, &processorsAtStart)) << "an earlier virtual time kept them";
  if (ProcessorsOf(before) == 1 || platform::testing::VirtualTimeCounts().processorMoves > 0) {
    return;  // nothing to share, or a busy machine moved them meanwhile
  }
  EXPECT_EQ(ProcessorsOf(mainDuring), 1);
  EXPECT_TRUE(CPU_EQUAL(&mainDuring, &threadDuring));
}

TEST(VirtualTime, EqualDeadlinesWakeInCreationOrder) {
  VirtualTime vt;
  std::string order;
  std::vector<HANDLE> threads;
  // Made in the order c, a, b; each sleeps so that all three wake at 20 ms.
  for (auto [name, first] : std::vector<std::pair<char, DWORD>>{{'c', 5}, {'a', 15}, {'b', 10}}) {
    threads.push_back(Spawn([&order, name = name, first = first] {
      Sleep(first);
      Sleep(20 - first);
      order += name;
    }));
  }
  for (HANDLE t : threads) {
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
  }
  EXPECT_EQ(order, "cab");
  EXPECT_EQ(NowNs(), Ms(20));
}

TEST(VirtualTime, EndsOnlyWhenEveryThreadItMadeHasEnded) {
  std::atomic<bool> finished{false};
  {
    VirtualTime vt;
    HANDLE thread = Spawn([&] {
      Sleep(1000);
      finished = true;
    });
    CloseHandle(thread);
  }
  EXPECT_TRUE(finished);
  EXPECT_FALSE(platform::VirtualTimeActive());
}

// A helper thread of the test's own is not scheduled: it runs in real time beside virtual
// time, its waits are real, and nothing waits for it.
TEST(VirtualTime, ThreadsNotMadeByCreateThreadRunInRealTimeBesideIt) {
  VirtualTime vt;
  DWORD helperResult = 0;
  std::thread helper([&] {
    HANDLE own = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    Sleep(1);
    SetEvent(own);
    helperResult = WaitForSingleObject(own, 5000);
    CloseHandle(own);
  });
  helper.join();
  EXPECT_EQ(helperResult, WAIT_OBJECT_0);
  EXPECT_EQ(NowNs(), 0u) << "the helper's real sleep does not move the virtual clock";
}

class DeadlockCapture {
 public:
  DeadlockCapture() {
    platform::SetDeadlockHandler([this](const std::string& report) { reports.push_back(report); });
  }
  ~DeadlockCapture() { platform::SetDeadlockHandler(nullptr); }
  std::vector<std::string> reports;
};

TEST(VirtualTime, DeadlockIsReportedNamingTheBlockedThreadsAndTheWaitsFail) {
  DeadlockCapture capture;
  DWORD workerResult = 0, mainResult = 0;
  {
    VirtualTime vt;
    HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE worker = Spawn([&] {
      platform::SetCurrentThreadName("index");
      workerResult = WaitForSingleObject(never, INFINITE);
    });
    Sleep(7);
    mainResult = WaitForSingleObject(worker, INFINITE);
    CloseHandle(worker);
    CloseHandle(never);
  }
  ASSERT_EQ(capture.reports.size(), 1u);
  const std::string& report = capture.reports[0];
  EXPECT_NE(report.find("deadlock at 7000000 ns"), std::string::npos) << report;
  EXPECT_NE(report.find("\"main\": wait thread#"), std::string::npos) << report;
  EXPECT_NE(report.find("\"index\": wait event#"), std::string::npos) << report;
  EXPECT_NE(report.find("no timeout"), std::string::npos) << report;
  EXPECT_EQ(workerResult, WAIT_FAILED);
  // The worker then ended, which signals its handle; the main thread's wait had already failed.
  EXPECT_EQ(mainResult, WAIT_FAILED);
}

TEST(VirtualTimeDeathTest, DefaultDeadlockHandlerPrintsTheReportAndAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        VirtualTime vt;
        HANDLE never = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        WaitForSingleObject(never, INFINITE);
      },
      "virtual-time deadlock at 0 ns.*\n.*\"main\": wait event#1, no timeout");
}

// A front end that takes the low layers' messages gets the report before the abort.
TEST(VirtualTimeDeathTest, DeadlockReportGoesThroughTheDiagnosticSink) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        platform::SetDiagnosticSink(
            [](const std::string& message) { std::fprintf(stderr, "sink: %s|\n", message.c_str()); });
        VirtualTime vt;
        HANDLE never = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        WaitForSingleObject(never, INFINITE);
      },
      "sink: virtual-time deadlock at 0 ns.*\n.*\"main\": wait event#1, no timeout\\|");
}

TEST(VirtualTimeDeathTest, ThreadStillPollingWhenVirtualTimeEndsIsNamedInsteadOfRunningForEver) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        VirtualTime vt;
        HANDLE poller = Spawn([] {
          platform::SetCurrentThreadName("index");
          for (;;) Sleep(7);
        });
        CloseHandle(poller);
      },
      "threads still running when virtual time ended at 600000000000 ns.*\n.*\"index\": sleep 7 ms until");
}

// A device model with host-visible events at fixed times (say, completed transfers). It checks
// on every step that it is never asked to run behind itself.
class FakeDevice : public platform::SimulatedDevice {
 public:
  explicit FakeDevice(std::vector<std::uint64_t> events) : events_(std::move(events)) {}
  std::uint64_t RunUntil(std::uint64_t targetNs) override {
    EXPECT_GE(targetNs, timeNs);
    std::uint64_t stop = targetNs;
    for (std::uint64_t event : events_) {
      if (event > timeNs && event <= stop) stop = event;
    }
    timeNs = stop;
    for (std::uint64_t event : events_) {
      if (event == stop) ++completed;
    }
    ++steps;
    return timeNs;
  }
  std::uint64_t timeNs = 0;
  int completed = 0;
  int steps = 0;

 private:
  std::vector<std::uint64_t> events_;
};

TEST(SimulatedDevice, WaitEndsAtTheDeviceEventWithDeviceTimeEqualToHostTime) {
  VirtualTime vt;
  FakeDevice device({Ms(3) + 250000, Ms(7) + 300000});
  platform::RegisterSimulatedDevice(&device);
  std::vector<std::string> mismatches;
  std::atomic<bool> stop{false};
  // A second thread wakes every 2 ms and checks the invariant each time it runs.
  HANDLE ticker = Spawn([&] {
    while (!stop) {
      Sleep(2);
      if (device.timeNs != NowNs()) {
        mismatches.push_back(std::to_string(device.timeNs) + " vs " + std::to_string(NowNs()));
      }
    }
  });
  EXPECT_TRUE(platform::WaitForDevice([&] { return device.completed >= 2; }, Ms(100)));
  EXPECT_EQ(NowNs(), Ms(7) + 300000);
  EXPECT_EQ(device.timeNs, NowNs());
  // Already true: returns at once, no time passes.
  EXPECT_TRUE(platform::WaitForDevice([&] { return device.completed >= 2; }, Ms(100)));
  EXPECT_EQ(NowNs(), Ms(7) + 300000);
  stop = true;
  WaitForSingleObject(ticker, INFINITE);
  CloseHandle(ticker);
  EXPECT_EQ(device.timeNs, NowNs());
  EXPECT_TRUE(mismatches.empty()) << mismatches.front();
  platform::UnregisterSimulatedDevice(&device);
}

TEST(SimulatedDevice, WaitTimesOutExactlyAndTheDeviceRanAlongToThatTime) {
  VirtualTime vt;
  FakeDevice device({Ms(2)});
  platform::RegisterSimulatedDevice(&device);
  Sleep(1);
  EXPECT_EQ(device.timeNs, Ms(1));
  EXPECT_FALSE(platform::WaitForDevice([&] { return device.completed >= 5; }, Ms(5)));
  EXPECT_EQ(NowNs(), Ms(6));
  EXPECT_EQ(device.timeNs, Ms(6));
  EXPECT_EQ(device.completed, 1);
  EXPECT_FALSE(platform::WaitForDevice([] { return false; }, 0));
  EXPECT_EQ(NowNs(), Ms(6));
  platform::UnregisterSimulatedDevice(&device);
  Sleep(1);
  EXPECT_EQ(device.timeNs, Ms(6)) << "an unregistered device is left alone";
}

TEST(SimulatedDevice, ConditionMadeTrueByAnotherThreadEndsTheWait) {
  VirtualTime vt;
  bool done = false;
  HANDLE helper = Spawn([&] {
    Sleep(4);
    done = true;
  });
  EXPECT_TRUE(platform::WaitForDevice([&] { return done; }, Ms(50)));
  EXPECT_EQ(NowNs(), Ms(4));
  WaitForSingleObject(helper, INFINITE);
  CloseHandle(helper);
}

TEST(SimulatedDevice, WaitWithoutTimeoutOnADeviceThatCannotProgressIsADeadlock) {
  DeadlockCapture capture;
  {
    VirtualTime vt;
    EXPECT_FALSE(platform::WaitForDevice([] { return false; }, platform::kNoDeviceTimeout));
  }
  ASSERT_EQ(capture.reports.size(), 1u);
  EXPECT_NE(capture.reports[0].find("\"main\": wait for device, no timeout"), std::string::npos)
      << capture.reports[0];
}

// Real time: the platform runs the device on its own thread and WaitForDevice wakes on its
// notices. Only outcomes are asserted, never durations.
TEST(SimulatedDevice, RealTimeDeviceRunsOnItsOwnThreadAndWakesTheWaiter) {
  class Counting : public platform::SimulatedDevice {
   public:
    std::uint64_t RunUntil(std::uint64_t targetNs) override {
      ++steps;
      return targetNs;
    }
    std::atomic<int> steps{0};
  } device;
  platform::RegisterSimulatedDevice(&device);
  EXPECT_TRUE(platform::WaitForDevice([&] { return device.steps.load() >= 3; }, Ms(5000)));
  EXPECT_FALSE(platform::WaitForDevice([] { return false; }, Ms(20)));
  platform::UnregisterSimulatedDevice(&device);
  int after = device.steps.load();
  Sleep(5);
  EXPECT_EQ(device.steps.load(), after) << "the device thread must stop when unregistered";
}

}  // namespace
