#include "status/index_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "device/channel.h"
#include "drivers/testing/recording_driver.h"
#include "platform/clock.h"
#include "platform/devices.h"
#include "platform/testing.h"
#include "status/reply_ring.h"

namespace {

using testdrivers::DeviceEvent;

std::uint64_t NowMs() { return platform::NowNs() / 1000000; }

// A poll is a bulk write followed by a bulk read. Matching only the write counts each poll once,
// at the moment it begins.
bool IsPoll(const DeviceEvent& event) {
  return event.kind == DeviceEvent::Request && event.code == kIoctlBulkWrite &&
         event.input.size() == 4 && event.input[0] == PollPipe;
}

// Answers every poll's read with the given byte.
testdrivers::Answer ReplyWith(std::uint8_t byte) {
  return [byte](const DeviceEvent& request, std::uint8_t* out, DWORD* returned) {
    // AcceptAll runs first, so whatever it writes to out cannot replace the chosen byte.
    BOOL ok = testdrivers::AcceptAll(request, out, returned);
    if (request.code == kIoctlBulkRead) out[0] = byte;
    return ok;
  };
}

// The first poll does not return for 100 s; everything else is accepted at once.
testdrivers::Answer HangFirstPoll() {
  // The flag must outlive this function and change inside a const lambda; copies of the lambda
  // share it.
  auto hung = std::make_shared<bool>(false);
  return [hung](const DeviceEvent& request, std::uint8_t* out, DWORD* returned) {
    // The flag is set before the sleep, so a second thread that polls during those 100 s is
    // answered at once.
    if (!*hung && IsPoll(request)) {
      *hung = true;
      Sleep(100000);
    }
    return testdrivers::AcceptAll(request, out, returned);
  };
}

class IndexThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unit = testdrivers::RegisterRecordingUnit();
    handle = OpenDevice(kProductDevicePath);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    deviceHandle = handle;
    RingFlush();
    // Taken with the device already open, so the count includes the device handle.
    baselineHandles = platform::testing::OpenHandleCount();
  }
  void TearDown() override {
    // The thread goes first, since it may still be polling through the handle closed next.
    StopIndexThread();
    CloseHandle(handle);
    deviceHandle = nullptr;
    platform::ClearDevices();
    platform::testing::ClearFaults();
  }
  // The serial tells device openings apart: 1 is the handle from SetUp, 2 the one a test opens
  // after it.
  std::vector<std::uint64_t> PollTimes(std::uint64_t serial = 1) const {
    std::vector<std::uint64_t> times;
    for (const auto& event : unit.log->Events())
      if (IsPoll(event) && event.handleSerial == serial) times.push_back(event.timeMs);
    return times;
  }

  platform::VirtualTime virtualTime;
  testdrivers::RecordingUnit unit;
  HANDLE handle = nullptr;
  std::size_t baselineHandles = 0;
};

TEST_F(IndexThreadTest, StopWithoutStartReturnsAtOnceAndClosesNothing) {
  StopIndexThread();
  EXPECT_EQ(NowMs(), 0u);
  EXPECT_EQ(platform::testing::OpenHandleCount(), baselineHandles);
}

TEST_F(IndexThreadTest, PausedThreadNeverPollsEvenWhenWoken) {
  ASSERT_EQ(StartIndexThread(), 1);
  EXPECT_TRUE(pollPaused);
  for (int i = 0; i < 20; ++i) {
    // RingGet signals the event each time, so the thread wakes every 10 ms and not only at its 30
    // ms timeout.
    EXPECT_EQ(RingGet(), -1);
    Sleep(10);
  }
  EXPECT_TRUE(unit.log->Requests().empty()) << unit.log->Describe();
}

TEST_F(IndexThreadTest, PollsEvery36MillisecondsWhileNobodyReads) {
  ASSERT_EQ(StartIndexThread(), 1);
  pollPaused = false;
  Sleep(200);
  // First poll after the 30 ms wait, then every 30 + 1 + 5 = 36 ms; the next would be at 210,
  // after the sleep ends.
  EXPECT_EQ(PollTimes(), (std::vector<std::uint64_t>{30, 66, 102, 138, 174}));
}

TEST_F(IndexThreadTest, EachReadWakesThePollerAtOnce) {
  ASSERT_EQ(StartIndexThread(), 1);
  pollPaused = false;
  std::vector<std::uint64_t> reads;
  // The read at 100 falls in the wait from 72 to 102 and cuts it short. The cadence restarts there
  // (136, 172), so the read at 200 again falls in a wait, from 178 to 208, and so on.
  for (int i = 0; i < 5; ++i) {
    Sleep(100);
    reads.push_back(NowMs());
    EXPECT_EQ(RingGet(), -1) << "the controller has nothing, so the ring stays empty";
  }
  // Lets the thread woken by the last read run and log its poll.
  Sleep(1);
  const auto polls = PollTimes();
  for (std::uint64_t read : reads) {
    EXPECT_NE(std::find(polls.begin(), polls.end(), read), polls.end())
        << "no poll at the read at " << read << " ms";
  }
}

TEST_F(IndexThreadTest, NonZeroAndZeroRepliesAreQueuedInOrder) {
  int next = 0;
  const std::uint8_t replies[] = {0x00, 0xFF, 0x3A, 0xFF, 0x02};
  unit.product->SetAnswer([&](const DeviceEvent& request, std::uint8_t* out, DWORD* returned) {
    BOOL ok = testdrivers::AcceptAll(request, out, returned);
    if (request.code == kIoctlBulkRead && next < 5) out[0] = replies[next++];
    return ok;
  });
  ASSERT_EQ(StartIndexThread(), 1);
  pollPaused = false;
  // Five polls, at 30 to 174 ms, use up the replies. The two 0xFF answers mean no reply and never
  // enter the ring, while 0x00 is a real entry.
  Sleep(400);
  StopIndexThread();
  EXPECT_EQ(RingGet(), 0x00);
  EXPECT_EQ(RingGet(), 0x3A);
  EXPECT_EQ(RingGet(), 0x02);
  EXPECT_EQ(RingGet(), -1);
}

TEST_F(IndexThreadTest, StopDuringTheWaitEndsAfterThatWaitAndOnePass) {
  unit.product->SetAnswer(ReplyWith(0xFF));
  ASSERT_EQ(StartIndexThread(), 1);
  pollPaused = false;
  Sleep(50);  // the thread polled at 30 and waits from 36 to 66
  StopIndexThread();
  EXPECT_EQ(NowMs(), 72u) << "wait to 66, one poll of 1 ms, 5 ms sleep";
  EXPECT_EQ(PollTimes(), (std::vector<std::uint64_t>{30, 66}));
  EXPECT_EQ(platform::testing::OpenHandleCount(), baselineHandles)
      << "the thread closes its event and the stop closes the thread handle";
}

TEST_F(IndexThreadTest, HungPollLetsStopReturnAfterItsBoundAndNeverReachesTheClosedDevice) {
  unit.product->SetAnswer(HangFirstPoll());
  ASSERT_EQ(StartIndexThread(), 1);
  pollPaused = false;
  Sleep(40);
  StopIndexThread();
  EXPECT_EQ(NowMs(), 40u + kIndexThreadStopWaitMs);
  CloseHandle(handle);
  handle = nullptr;
  deviceHandle = nullptr;
  Sleep(200000);  // long past the moment the hung request returns

  const auto events = unit.log->Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, DeviceEvent::Close) << unit.log->Describe();
  EXPECT_EQ(unit.log->Requests().size(), 1u) << unit.log->Describe();
  EXPECT_EQ(platform::testing::OpenHandleCount(), baselineHandles - 1);
}

// A stop that comes just as a poll's write begins: the write may take the driver's 5 s, then
// the poll reads nothing and the thread sleeps its 5 ms. The stop waits for all of it, so that
// the thread has ended (its event closed) before anything it uses is taken down.
TEST_F(IndexThreadTest, StopWaitsForThePollUnderWay) {
  auto slow = std::make_shared<bool>(true);
  unit.product->SetAnswer([slow](const DeviceEvent& request, std::uint8_t* out, DWORD* returned) {
    if (*slow && IsPoll(request)) {
      *slow = false;
      Sleep(5000);
    }
    return testdrivers::AcceptAll(request, out, returned);
  });
  ASSERT_EQ(StartIndexThread(), 1);
  pollPaused = false;
  Sleep(31);  // the poll's write began at 30
  StopIndexThread();
  EXPECT_EQ(NowMs(), 30u + 5000 + 1 + 5);
  EXPECT_EQ(platform::testing::OpenHandleCount(), baselineHandles) << "the thread has ended";
  EXPECT_EQ(unit.log->Requests().size(), 1u) << "no read after the stop";
}

// A poll that hangs past the stop's bound, in its write or in its read, and then returns (the
// read with a reply byte, 0x02, that the later connection may be waiting for): nothing of the
// old thread reaches the later connection's device or its ring.
TEST_F(IndexThreadTest, ThreadThatOutlivedItsStopNeverPollsALaterConnection) {
  struct Case {
    const char* where;
    DWORD hungCode;
  };
  for (const Case c : {Case{"write", kIoctlBulkWrite}, Case{"read", kIoctlBulkRead}}) {
    SCOPED_TRACE(c.where);
    auto hung = std::make_shared<bool>(false);
    unit.product->SetAnswer([hung, c](const DeviceEvent& request, std::uint8_t* out, DWORD* returned) {
      BOOL ok = testdrivers::AcceptAll(request, out, returned);
      if (!*hung && request.code == c.hungCode && request.input.size() == 4 &&
          request.input[0] == (c.hungCode == kIoctlBulkWrite ? PollPipe : ReplyPipe)) {
        *hung = true;
        Sleep(100000);
        if (request.code == kIoctlBulkRead) out[0] = 0x02;
      }
      return ok;
    });
    const std::uint64_t begin = NowMs();
    const std::size_t firstEvent = unit.log->Events().size();
    ASSERT_EQ(StartIndexThread(), 1);
    pollPaused = false;
    Sleep(40);
    StopIndexThread();  // gives up 6 s on while the poll at 30 still hangs
    EXPECT_EQ(NowMs() - begin, 6040u);
    CloseHandle(handle);
    handle = OpenDevice(kProductDevicePath);
    deviceHandle = handle;
    ASSERT_EQ(StartIndexThread(), 1);
    pollPaused = false;
    Sleep(100100);  // the old poll returns at 100 030

    const auto events = unit.log->Events();
    std::uint64_t serial = 0, polls = 0;
    for (std::size_t i = firstEvent; i < events.size(); ++i) {
      if (events[i].kind == DeviceEvent::Open) serial = events[i].handleSerial;
      if (serial == 0 || !IsPoll(events[i]) || events[i].handleSerial != serial) continue;
      ++polls;
      EXPECT_EQ((events[i].timeMs - begin - 6070) % 36, 0u)
          << "a poll at " << events[i].timeMs - begin << " ms is off the new thread's cadence";
    }
    EXPECT_GT(polls, 2000u);
    bool stale = false;
    for (int reply = RingGet(); reply != -1; reply = RingGet()) stale = stale || reply == 0x02;
    EXPECT_FALSE(stale) << "the old thread's reply reached the later connection's ring";
    StopIndexThread();
  }
}

TEST_F(IndexThreadTest, FailedEventCreationStartsNothing) {
  platform::testing::FailNextCreateEvent();
  EXPECT_EQ(StartIndexThread(), 0);
  EXPECT_EQ(platform::testing::OpenHandleCount(), baselineHandles);
  // Unpaused on purpose: the log must stay empty because no thread exists, not because polling is
  // held back.
  pollPaused = false;
  Sleep(100);
  EXPECT_TRUE(unit.log->Requests().empty());
  StopIndexThread();
  // Only the Sleep(100) took time; with no thread handle held, the stop does not wait.
  EXPECT_EQ(NowMs(), 100u);
}

TEST_F(IndexThreadTest, FailedThreadCreationClosesTheEventAgain) {
  platform::testing::FailNextCreateThread();
  EXPECT_EQ(StartIndexThread(), 0);
  // The event is created before the thread, so the failure path has to close it to get back to the
  // baseline.
  EXPECT_EQ(platform::testing::OpenHandleCount(), baselineHandles);
  EXPECT_EQ(RingGet(), -1);  // no event left to signal
}

// Real threads under the real scheduler: the ring and the thread shared between two threads.
TEST(IndexThreadRealTime, RepliesArriveInOrderWhileTheDialogThreadReads) {
  auto unit = testdrivers::RegisterRecordingUnit();
  std::atomic<int> next{1};
  unit.product->SetAnswer([&](const DeviceEvent& request, std::uint8_t* out, DWORD* returned) {
    BOOL ok = testdrivers::AcceptAll(request, out, returned);
    if (request.code == kIoctlBulkRead) {
      const int value = next.load();
      // After 30 the answer is 0xFF, which the thread drops, so exactly the values 1 to 30 reach
      // the ring.
      out[0] = value <= 30 ? static_cast<std::uint8_t>(value) : 0xFF;
      if (value <= 30) next = value + 1;
    }
    return ok;
  });
  deviceHandle = OpenDevice(kProductDevicePath);
  RingFlush();
  ASSERT_EQ(StartIndexThread(), 1);
  pollPaused = false;
  std::vector<int> received;
  // Thirty passes take little more than a second even if no read wakes the thread; the deadline
  // only keeps a failing run from looping forever.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (received.size() < 30 && std::chrono::steady_clock::now() < deadline) {
    const int value = RingGet();
    if (value >= 0) received.push_back(value);
    else Sleep(2);
  }
  StopIndexThread();
  CloseHandle(deviceHandle);
  deviceHandle = nullptr;
  platform::ClearDevices();
  ASSERT_EQ(received.size(), 30u);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(received[static_cast<std::size_t>(i)], i + 1);
}

}  // namespace
