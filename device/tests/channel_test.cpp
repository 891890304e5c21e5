/*
 * Checks the exact driver requests the channel functions issue, against a recording unit that logs
 * each request and whose answers a test can replace. The fixture opens the product path before
 * each test; the tests then call a channel function and compare control code, input block, data
 * and time with the log. Polling takes no handle argument, so those tests first store the
 * fixture's handle in the global deviceHandle. The parameterized cases run one poll each, and a
 * last test covers a failed read that still reports a byte.
 */
#include "device/channel.h"

#include <gtest/gtest.h>

#include "drivers/testing/recording_driver.h"
#include "platform/clock.h"

namespace {

using testdrivers::DeviceEvent;
using testdrivers::Hex;
using Bytes = std::vector<std::uint8_t>;

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unit = testdrivers::RegisterRecordingUnit();
    handle = OpenDevice(kProductDevicePath);
    // A fatal failure here keeps the test body from running with a handle that did not open.
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    CloseHandle(handle);
    // The poll tests leave this global pointing at the handle just closed, so it is reset before
    // the next test.
    deviceHandle = nullptr;
    platform::ClearDevices();
  }
  std::vector<DeviceEvent> Requests() const { return unit.log->Requests(); }

  platform::VirtualTime virtualTime;
  testdrivers::RecordingUnit unit;
  HANDLE handle = nullptr;
};

// The input blocks expected for pipes 0 to 3: the pipe number as four bytes, low byte first.
const Bytes kPipe0 = {0, 0, 0, 0};
const Bytes kPipe1 = {1, 0, 0, 0};
const Bytes kPipe2 = {2, 0, 0, 0};
const Bytes kPipe3 = {3, 0, 0, 0};

TEST_F(ChannelTest, OpenUsesWriteAccessSharedWriteExistingSynchronous) {
  const auto& open = unit.product->LastOpen();
  EXPECT_EQ(open.path, "\\\\.\\dadar-0");
  // The numbers are spelled out to pin what reaches the driver: GENERIC_WRITE, FILE_SHARE_WRITE,
  // OPEN_EXISTING, and no flags, which means synchronous.
  EXPECT_EQ(open.access, 0x40000000u);
  EXPECT_EQ(open.share, 2u);
  EXPECT_EQ(open.disposition, 3u);
  EXPECT_EQ(open.flags, 0u);
}

TEST_F(ChannelTest, UnregisteredPathDoesNotOpen) {
  platform::ClearDevices();
  EXPECT_EQ(OpenDevice(kGenericDevicePath), INVALID_HANDLE_VALUE);
}

TEST_F(ChannelTest, SingleBytesSendTheLowEightBitsOnTheirPipe) {
  // 0x141 has a bit above the low eight, so 0x41 in the log shows that the mask was applied.
  WriteDataByte(handle, 0x141);
  SendCommandByte(handle, 0x141);
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 2u) << unit.log->Describe();
  // The literal code, rather than kIoctlBulkWrite, makes a changed constant fail here.
  EXPECT_EQ(requests[0].code, 0x00222051u);
  EXPECT_EQ(requests[0].input, kPipe0);
  EXPECT_EQ(requests[0].data, Bytes{0x41});
  EXPECT_EQ(requests[1].code, 0x00222051u);
  EXPECT_EQ(requests[1].input, kPipe1);
  EXPECT_EQ(requests[1].data, Bytes{0x41});
}

TEST_F(ChannelTest, VendorRequestPassesTheTenByteBlockAndTheDataStage) {
  std::uint8_t data[3] = {1, 2, 3};
  DWORD returned = 0;
  VendorRequest(handle, MakeVendorRequest(0xA9, 0x1234), data, sizeof data, &returned);
  // Sends 2 bytes of the 3-byte buffer, so the length argument must decide what goes out.
  RamDownload(handle, 0x0B69, data, 2, &returned);
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].code, 0x00222059u);
  // In field order: direction 0, type 2, recipient 0, reserved 0, request A9, pad 0, then value
  // 0x1234 as 34 12 and index 0.
  EXPECT_EQ(Hex(requests[0].input), "00 02 00 00 A9 00 34 12 00 00");
  EXPECT_EQ(requests[0].data, (Bytes{1, 2, 3}));
  EXPECT_EQ(requests[1].code, 0x0022206Du);
  EXPECT_EQ(Hex(requests[1].input), "69 0B");
  EXPECT_EQ(requests[1].data, (Bytes{1, 2}));
}

TEST_F(ChannelTest, DataBlockGoesOutAsOneTransferOfItsLength) {
  // 64 is the largest block that goes out whole; 5 shows that a short one is not padded.
  for (int length : {64, 5}) {
    Bytes block(static_cast<std::size_t>(length));
    for (int i = 0; i < length; ++i) block[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i + 1);
    // The log keeps growing over the loop, so the count is taken relative to this point.
    const std::size_t before = Requests().size();
    EXPECT_TRUE(WriteDataBlock(handle, block.data(), length));
    const auto requests = Requests();
    ASSERT_EQ(requests.size(), before + 1) << "length " << length;
    EXPECT_EQ(requests.back().input, kPipe0);
    EXPECT_EQ(requests.back().data, block) << "length " << length;
  }
}

TEST_F(ChannelTest, RefusedBlockIsRepeatedEveryTenMillisecondsUntilAccepted) {
  int refusals = 3;
  unit.product->SetAnswer([&](const DeviceEvent& request, std::uint8_t* out, DWORD* returned) {
    if (refusals > 0) {
      --refusals;
      return FALSE;
    }
    return testdrivers::AcceptAll(request, out, returned);
  });
  const Bytes block = {9, 8, 7};
  const std::uint64_t start = platform::NowNs() / 1000000;
  EXPECT_TRUE(WriteDataBlock(handle, block.data(), 3));
  const auto requests = Requests();
  // Three refusals and the accepted try make four requests, at 0, 10, 20 and 30 ms.
  ASSERT_EQ(requests.size(), 4u) << unit.log->Describe();
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].data, block);
    EXPECT_EQ(requests[i].timeMs, start + 10 * i);
  }
}

TEST_F(ChannelTest, BlockRefusedForFiveSecondsIsGivenUp) {
  unit.product->SetAnswer([](const DeviceEvent&, std::uint8_t*, DWORD*) { return FALSE; });
  const Bytes block = {1};
  const std::uint64_t start = platform::NowNs() / 1000000;
  EXPECT_FALSE(WriteDataBlock(handle, block.data(), 1));
  const auto requests = Requests();
  // Refusals that take no time put the tries at 0, 10 and so on to 5000 ms, which makes 501. The
  // bound is checked before the next sleep, so the call ends at 5000 ms and not 5010.
  ASSERT_EQ(requests.size(), 501u);
  EXPECT_EQ(requests.back().timeMs - start, 5000u);
  EXPECT_EQ(platform::NowNs() / 1000000 - start, 5000u);
}

// How the controller answers one poll, and what the poll then yields.
struct PollCase {
  // Becomes part of the generated test's name, so it must be unique and hold no spaces.
  const char* name;
  BOOL writeSucceeds;
  DWORD writeCount;
  DWORD readCount;
  std::uint8_t replyByte;
  int expected;
  // 1 when the poll ends at its write, 2 when it goes on to the read.
  std::size_t requests;
};

class PollReplyByteTest : public ChannelTest, public ::testing::WithParamInterface<PollCase> {};

TEST_P(PollReplyByteTest, YieldsTheReplyOrNone) {
  const PollCase c = GetParam();
  unit.product->SetAnswer([&](const DeviceEvent& request, std::uint8_t* out, DWORD* returned) {
    if (request.code == kIoctlBulkWrite) {
      *returned = c.writeCount;
      return c.writeSucceeds;
    }
    // With a count of 0 the poll's buffer is left untouched, as when no byte arrives.
    if (c.readCount) out[0] = c.replyByte;
    *returned = c.readCount;
    return TRUE;
  });
  deviceHandle = handle;
  const std::uint64_t start = platform::NowNs() / 1000000;
  EXPECT_EQ(PollReplyByte(), c.expected);
  const auto requests = Requests();
  // Fatal on a mismatch, because the lines below index into the log.
  ASSERT_EQ(requests.size(), c.requests) << unit.log->Describe();
  EXPECT_EQ(requests[0].code, kIoctlBulkWrite);
  EXPECT_EQ(requests[0].input, kPipe2);
  EXPECT_EQ(requests[0].data, Bytes{0x03});
  if (c.requests == 2) {
    EXPECT_EQ(requests[1].code, kIoctlBulkRead);
    EXPECT_EQ(requests[1].input, kPipe3);
    EXPECT_EQ(requests[1].outSize, 1u);
    EXPECT_EQ(requests[1].timeMs, start + 1) << "the controller gets 1 ms to place its answer";
  }
}

// The failing cases break one condition each and keep the rest good. WriteFails still reports 1
// byte, so only the success flag can stop it; WriteReportsNothingSent succeeds, so only its count
// of 0 can. 0xFF means no reply, while 0x00 must come back as 0 and not be mistaken for none.
INSTANTIATE_TEST_SUITE_P(
    Cases, PollReplyByteTest,
    ::testing::Values(PollCase{"WriteFails", FALSE, 1, 1, 0x41, -1, 1},
                      PollCase{"WriteReportsNothingSent", TRUE, 0, 1, 0x41, -1, 1},
                      PollCase{"ReadDeliversNoByte", TRUE, 1, 0, 0x41, -1, 2},
                      PollCase{"ControllerHasNothing", TRUE, 1, 1, 0xFF, -1, 2},
                      PollCase{"ZeroIsARealReply", TRUE, 1, 1, 0x00, 0, 2},
                      PollCase{"Colon", TRUE, 1, 1, ':', 0x3A, 2}),
    [](const ::testing::TestParamInfo<PollCase>& test) { return std::string(test.param.name); });

// The read's failure counts, not only its count: a driver may fill in a byte and a count for a
// transfer that went wrong, and a byte taken for a reply could stand in for an awaited one.
TEST_F(ChannelTest, FailedReplyReadIsNoReplyWhateverItsCount) {
  unit.product->SetAnswer([](const DeviceEvent& request, std::uint8_t* out, DWORD* returned) {
    *returned = 1;
    if (request.code == kIoctlBulkRead) {
      out[0] = 0x66;
      return FALSE;
    }
    return TRUE;
  });
  deviceHandle = handle;
  EXPECT_EQ(PollReplyByte(), -1) << "the reply read failed but reported 1 byte, 0x66 (\"f\")";
  // Two requests show that the poll got past its write, so the -1 came from the read.
  EXPECT_EQ(Requests().size(), 2u);
}

}  // namespace
