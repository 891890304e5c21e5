// Every write to a pipe gives up after 5 s of elapsed time, however long the driver takes to
// refuse once; an interrupt request ends the repeats at once; a poll whose handle was retired
// while its write was pending reads nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "device/channel.h"
#include "drivers/testing/recording_driver.h"
#include "platform/clock.h"

namespace {

using testdrivers::DeviceEvent;

// A driver that takes refusalMs to refuse every write.
testdrivers::Answer SlowRefusals(std::uint64_t refusalMs) {
  return [refusalMs](const DeviceEvent&, std::uint8_t*, DWORD*) {
    if (refusalMs) platform::WaitForDevice([] { return false; }, refusalMs * 1000000);
    return FALSE;
  };
}

class BoundedTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unit = testdrivers::RegisterRecordingUnit();
    handle = OpenDevice(kProductDevicePath);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    transferAbandon = nullptr;
    CloseHandle(handle);
    deviceHandle = nullptr;
    platform::ClearDevices();
  }
  std::uint64_t NowMs() const { return platform::NowNs() / 1000000; }

  platform::VirtualTime virtualTime;
  testdrivers::RecordingUnit unit;
  HANDLE handle = nullptr;
};

struct Transfer {
  const char* name;
  std::function<bool(HANDLE)> send;
};

const Transfer kTransfers[] = {
    {"data block", [](HANDLE h) {
       const std::uint8_t block[64] = {};
       return WriteDataBlock(h, block, 64);
     }},
    {"data byte", [](HANDLE h) { return WriteDataByte(h, 0x41) == TRUE; }},
    {"line command", [](HANDLE h) { return SendCommandByte(h, 7) == TRUE; }},
};

TEST_F(BoundedTransferTest, RefusedWriteEndsAfterFiveSecondsWhateverEachRefusalTakes) {
  struct Case {
    std::uint64_t refusalMs;
    std::size_t requests;
    std::uint64_t endMs;
  };
  // 5 s of repeats 10 ms apart; one refusal that itself takes the driver's 5 s timeout; and
  // refusals of 3 s, where the second one passes the bound.
  for (const Case& c : {Case{0, 501, 5000}, Case{5000, 1, 5000}, Case{3000, 2, 6010}}) {
    for (const Transfer& transfer : kTransfers) {
      unit.product->SetAnswer(SlowRefusals(c.refusalMs));
      const std::size_t before = unit.log->Requests().size();
      const std::uint64_t start = NowMs();
      EXPECT_FALSE(transfer.send(handle)) << transfer.name;
      EXPECT_EQ(unit.log->Requests().size() - before, c.requests)
          << transfer.name << ", refusals of " << c.refusalMs << " ms";
      EXPECT_EQ(NowMs() - start, c.endMs) << transfer.name << ", refusals of " << c.refusalMs << " ms";
    }
  }
}

TEST_F(BoundedTransferTest, ByteRefusedTwiceGoesThroughOnTheThirdTry) {
  int refusals = 2;
  unit.product->SetAnswer([&](const DeviceEvent& request, std::uint8_t* out, DWORD* returned) {
    if (refusals-- > 0) return FALSE;
    return testdrivers::AcceptAll(request, out, returned);
  });
  const std::uint64_t start = NowMs();
  EXPECT_TRUE(SendCommandByte(handle, 0x104));
  const auto requests = unit.log->Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].data, std::vector<std::uint8_t>{4});
    EXPECT_EQ(requests[i].timeMs, start + 10 * i);
  }
}

std::atomic<bool> interrupt{false};

TEST_F(BoundedTransferTest, InterruptRequestEndsTheRepeatsAtTheNextRefusal) {
  transferAbandon = &interrupt;
  for (const Transfer& transfer : kTransfers) {
    interrupt = false;
    unit = testdrivers::RegisterRecordingUnit();  // a fresh log for each transfer
    unit.product->SetAnswer([&](const DeviceEvent&, std::uint8_t*, DWORD*) {
      if (unit.log->Requests().size() == 3) interrupt = true;
      return FALSE;
    });
    HANDLE h = OpenDevice(kProductDevicePath);
    const std::uint64_t start = NowMs();
    EXPECT_FALSE(transfer.send(h)) << transfer.name;
    EXPECT_EQ(unit.log->Requests().size(), 3u) << transfer.name;
    EXPECT_EQ(NowMs() - start, 20u) << transfer.name;
    CloseHandle(h);
  }
}

TEST_F(BoundedTransferTest, PollRetiredWhileItsWriteWasPendingIssuesNoRead) {
  unit.product->SetAnswer([](const DeviceEvent& request, std::uint8_t* out, DWORD* returned) {
    // The dialog thread stops the index thread and closes the handle while the write hangs.
    if (request.code == kIoctlBulkWrite) deviceGeneration.fetch_add(1);
    return testdrivers::AcceptAll(request, out, returned);
  });
  deviceHandle = handle;
  EXPECT_EQ(PollReplyByte(), -1);
  const auto requests = unit.log->Requests();
  ASSERT_EQ(requests.size(), 1u) << unit.log->Describe();
  EXPECT_EQ(requests[0].code, kIoctlBulkWrite);
}

}  // namespace
