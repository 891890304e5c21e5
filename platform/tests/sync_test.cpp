// Events, waits, threads and handles, timed in virtual time; one real-time test for the
// thread sanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <vector>

#include "platform/clock.h"
#include "platform/testing.h"
#include "platform/winapi.h"
#include "test_threads.h"

using platform::NowNs;
using platform::VirtualTime;

namespace {

// Checks events, waits, threads and handles by comparing both the results of the calls and the
// clock reading at which they return. Tests that depend on exact times open a VirtualTime first,
// so Sleep and timed waits move a simulated clock that starts at 0. Worker lambdas started with
// Spawn capture the test's locals by reference, and the test waits for the thread before it reads
// what they wrote. Failures are provoked through platform::testing, and the last test runs on real
// threads in real time.
struct WaitCase {
  const char* name;
  BOOL manualReset;
  BOOL initialState;
  DWORD firstResult;
  std::uint64_t firstAtNs;
  DWORD secondResult;  // a second wait of 10 ms right after
  std::uint64_t secondAtNs;
};

void PrintTo(const WaitCase& c, std::ostream* out) { *out << c.name; }

class EventWait : public ::testing::TestWithParam<WaitCase> {};

// Both waits share one clock, so the second time includes the first wait. A clear event gives 30
// ms, then 30 + 10 = 40 ms. A set auto-reset event returns at 0 and is cleared by that wait, so
// the second runs its full 10 ms; a set manual-reset event returns at 0 twice.
TEST_P(EventWait, ResultsAndTimesOfTwoWaits) {
  const WaitCase& c = GetParam();
  VirtualTime vt;
  HANDLE event = CreateEventA(nullptr, c.manualReset, c.initialState, nullptr);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(WaitForSingleObject(event, 30), c.firstResult);
  EXPECT_EQ(NowNs(), c.firstAtNs);
  EXPECT_EQ(WaitForSingleObject(event, 10), c.secondResult);
  EXPECT_EQ(NowNs(), c.secondAtNs);
  EXPECT_TRUE(CloseHandle(event));
}

INSTANTIATE_TEST_SUITE_P(
    Events, EventWait,
    ::testing::Values(
        WaitCase{"AutoResetSetIsConsumed", FALSE, TRUE, WAIT_OBJECT_0, 0, WAIT_TIMEOUT, Ms(10)},
        WaitCase{"ManualResetSetStaysSet", TRUE, TRUE, WAIT_OBJECT_0, 0, WAIT_OBJECT_0, 0},
        WaitCase{"AutoResetClearTimesOut", FALSE, FALSE, WAIT_TIMEOUT, Ms(30), WAIT_TIMEOUT, Ms(40)},
        WaitCase{"ManualResetClearTimesOut", TRUE, FALSE, WAIT_TIMEOUT, Ms(30), WAIT_TIMEOUT, Ms(40)}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// Two threads wait on one event; each SetEvent at 10 ms intervals releases one (auto reset)
// or both (manual reset).
TEST(Events, AutoResetReleasesOneWaiterPerSetManualResetReleasesAll) {
  for (BOOL manual : {FALSE, TRUE}) {
    VirtualTime vt;
    HANDLE event = CreateEventA(nullptr, manual, FALSE, nullptr);
    // Both waiters append without a lock: virtual time lets one scheduled thread run at a time,
    // handing over at sleeps and waits.
    std::vector<std::uint64_t> released;
    HANDLE a = Spawn([&] { if (WaitForSingleObject(event, 100) == WAIT_OBJECT_0) released.push_back(NowNs()); });
    HANDLE b = Spawn([&] { if (WaitForSingleObject(event, 100) == WAIT_OBJECT_0) released.push_back(NowNs()); });
    // Lets both waiters block before the first set. With auto reset, the set at 10 ms wakes one
    // and the set at 20 ms the other; with manual reset both leave at 10 ms and the second set
    // finds nobody waiting.
    Sleep(10);
    SetEvent(event);
    Sleep(10);
    SetEvent(event);
    EXPECT_EQ(WaitForSingleObject(a, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(b, INFINITE), WAIT_OBJECT_0);
    if (manual) {
      EXPECT_EQ(released, (std::vector<std::uint64_t>{Ms(10), Ms(10)}));
    } else {
      EXPECT_EQ(released, (std::vector<std::uint64_t>{Ms(10), Ms(20)}));
    }
    CloseHandle(a);
    CloseHandle(b);
    CloseHandle(event);
  }
}

TEST(Threads, HandleIsSignalledOnceTheFunctionHasReturned) {
  VirtualTime vt;
  DWORD id = 0;
  int value = 0;
  // The store comes after the sleep, so reading 7 after the wait shows that the handle was not
  // signalled before the function had done its work.
  HANDLE thread = Spawn([&] { Sleep(25); value = 7; }, &id);
  ASSERT_NE(thread, nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(WaitForSingleObject(thread, 10), WAIT_TIMEOUT);
  EXPECT_EQ(NowNs(), Ms(10));
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(NowNs(), Ms(25));
  EXPECT_EQ(value, 7);
  // A thread handle stays signalled.
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(thread));
}

TEST(Threads, ParameterReachesTheFunctionAndPriorityIsRecorded) {
  VirtualTime vt;
  // Static because a lambda that becomes a plain function pointer cannot capture; cleared below so
  // that a repeated run does not start with an old 42.
  static int seen;
  seen = 0;
  int argument = 42;
  HANDLE thread = CreateThread(
      nullptr, 0, [](LPVOID p) -> DWORD { seen = *static_cast<int*>(p); return 0; }, &argument, 0,
      nullptr);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(platform::testing::ThreadPriority(thread), std::nullopt);
  EXPECT_TRUE(SetThreadPriority(thread, THREAD_PRIORITY_NORMAL));
  EXPECT_EQ(platform::testing::ThreadPriority(thread), THREAD_PRIORITY_NORMAL);
  WaitForSingleObject(thread, INFINITE);
  EXPECT_EQ(seen, 42);
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  EXPECT_FALSE(SetThreadPriority(event, THREAD_PRIORITY_NORMAL));
  CloseHandle(event);
  CloseHandle(thread);
}

TEST(Handles, ClosedOrUnknownHandlesFail) {
  HANDLE event = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  ASSERT_TRUE(platform::testing::IsOpenHandle(event));
  EXPECT_TRUE(CloseHandle(event));
  EXPECT_FALSE(platform::testing::IsOpenHandle(event));
  // The event was created set, so a lookup that still found it would return WAIT_OBJECT_0 here.
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);
  EXPECT_FALSE(SetEvent(event));
  EXPECT_FALSE(CloseHandle(event));
  EXPECT_FALSE(CloseHandle(nullptr));
  EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
  EXPECT_EQ(WaitForSingleObject(INVALID_HANDLE_VALUE, 0), WAIT_FAILED);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(INVALID_HANDLE_VALUE), ~std::uintptr_t{0});
}

TEST(Handles, ValuesAreNeverReusedSoAStaleCopyFindsNothing) {
  HANDLE stale = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  CloseHandle(stale);
  // Starts with the closed handle's value, so handing that one out again also fails the insert.
  std::set<HANDLE> seen{stale};
  for (int i = 0; i < 200; ++i) {
    HANDLE event = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    EXPECT_TRUE(seen.insert(event).second) << "handle value handed out twice";
    EXPECT_EQ(WaitForSingleObject(stale, 0), WAIT_FAILED);
    CloseHandle(event);
  }
}

TEST(Handles, ClosingAnEventWhileAnotherThreadWaitsOnItIsSafe) {
  VirtualTime vt;
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  // 0 is also WAIT_OBJECT_0, so the later check for WAIT_TIMEOUT cannot pass on the initial value.
  DWORD result = 0;
  std::uint64_t at = 0;
  HANDLE waiter = Spawn([&] {
    result = WaitForSingleObject(event, 50);
    at = NowNs();
  });
  // The waiter blocks at 0 ms and the close comes at 10 ms; its end at 50 ms shows that closing
  // neither wakes nor restarts the wait.
  Sleep(10);
  EXPECT_TRUE(CloseHandle(event));
  WaitForSingleObject(waiter, INFINITE);
  // The object outlives its handle for as long as the wait lasts.
  EXPECT_EQ(result, WAIT_TIMEOUT);
  EXPECT_EQ(at, Ms(50));
  CloseHandle(waiter);
}

TEST(Events, NamedEventsAreRefused) {
  EXPECT_EQ(CreateEventA(nullptr, FALSE, FALSE, "Global\\poll"), nullptr);
}

TEST(FaultInjection, NextCreateEventAndCreateThreadFail) {
  platform::testing::FailNextCreateEvent();
  EXPECT_EQ(CreateEventA(nullptr, FALSE, FALSE, nullptr), nullptr);
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  EXPECT_NE(event, nullptr);
  CloseHandle(event);

  VirtualTime vt;
  bool ran = false;
  platform::testing::FailNextCreateThread();
  // Requests add up: two calls make the next two creations fail, and the third, further down,
  // succeeds.
  platform::testing::FailNextCreateThread();
  std::size_t handles = platform::testing::OpenHandleCount();
  EXPECT_EQ(Spawn([&] { ran = true; }), nullptr);
  EXPECT_EQ(Spawn([&] { ran = true; }), nullptr);
  EXPECT_EQ(platform::testing::OpenHandleCount(), handles);
  Sleep(1);
  EXPECT_FALSE(ran);
  HANDLE thread = Spawn([&] { ran = true; });
  ASSERT_NE(thread, nullptr);
  WaitForSingleObject(thread, INFINITE);
  EXPECT_TRUE(ran);
  CloseHandle(thread);
}

// Real threads and real condition variables, for the thread sanitizer: a ping-pong over two
// auto-reset events, several threads waiting on one manual-reset event, and handles made and
// closed from several threads at once.
TEST(RealTime, EventsAndThreadsWorkAcrossRealThreads) {
  // Under virtual time the threads would take turns, leaving the sanitizer no real concurrency to
  // observe.
  ASSERT_FALSE(platform::VirtualTimeActive());
  HANDLE ping = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE pong = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  int shared = 0;  // handed back and forth by the events alone
  constexpr int kRounds = 300;
  HANDLE partner = Spawn([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (WaitForSingleObject(ping, 5000) != WAIT_OBJECT_0) return;
      ++shared;
      SetEvent(pong);
    }
  });
  std::atomic<int> started{0};
  std::vector<HANDLE> crowd;
  for (int i = 0; i < 4; ++i) {
    crowd.push_back(Spawn([&] {
      if (WaitForSingleObject(go, 5000) != WAIT_OBJECT_0) return;
      for (int j = 0; j < 50; ++j) {
        HANDLE own = CreateEventA(nullptr, FALSE, TRUE, nullptr);
        WaitForSingleObject(own, 0);
        CloseHandle(own);
      }
      ++started;
    }));
  }
  // One set is enough for the whole crowd: a manual-reset event stays set, so a thread that
  // reaches its wait later passes too.
  SetEvent(go);
  for (int i = 0; i < kRounds; ++i) {
    // Main adds one before ping and the partner adds one before pong, so neither touches the
    // counter during the other's turn; 300 rounds give 600.
    ++shared;
    SetEvent(ping);
    ASSERT_EQ(WaitForSingleObject(pong, 5000), WAIT_OBJECT_0) << "round " << i;
  }
  EXPECT_EQ(shared, 2 * kRounds);
  EXPECT_EQ(WaitForSingleObject(partner, 5000), WAIT_OBJECT_0);
  for (HANDLE thread : crowd) {
    EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    CloseHandle(thread);
  }
  EXPECT_EQ(started.load(), 4);
  EXPECT_EQ(WaitForSingleObject(ping, 1), WAIT_TIMEOUT);
  for (HANDLE h : {ping, pong, go, partner}) CloseHandle(h);
}

}  // namespace
