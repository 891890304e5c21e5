/*
 * Checks the link functions directly, with the index thread running and no dialog opened. Incoming
 * bytes travel from the controller through the index thread and the reply ring to the wait
 * functions; outgoing ones are read back from the device log. The fixture opens the device before
 * it starts the thread, and stops the thread before it closes the device. Elapsed times come from
 * the simulated clock, so even a wait of two minutes is checked exactly.
 */
#include "operations/link_protocol.h"

#include <deque>

#include "app/tests/dialog_harness.h"
#include "status/index_thread.h"
#include "status/reply_ring.h"

namespace {

using testdrivers::DeviceEvent;
using testdrivers::Hex;
using Kind = platform::ScriptRecord::Kind;

std::uint64_t NowMs() { return platform::NowNs() / 1000000; }

// A controller whose synthesizer sends the given bytes at the given times; each poll hands
// out the oldest byte that has arrived by then, or 0xFF.
class ScriptedController {
 public:
  // Only the front byte is looked at by a poll, so calls have to be made in order of time: an
  // early byte queued behind a later one is held up by it. ms is a reading of the clock, not a
  // delay.
  void SendAt(std::uint64_t ms, std::uint8_t byte) { pending_.push_back({ms, byte}); }
  testdrivers::Answer Answer() {
    return [this](const DeviceEvent& request, std::uint8_t* out, DWORD* returned) {
      BOOL ok = testdrivers::AcceptAll(request, out, returned);
      // AcceptAll has already filled in the result of an empty poll, and a byte that is due
      // replaces it. Two bytes due at the same moment take two polls.
      if (request.code == kIoctlBulkRead && !pending_.empty() && pending_.front().first <= NowMs()) {
        out[0] = pending_.front().second;
        pending_.pop_front();
      }
      return ok;
    };
  }

 private:
  std::deque<std::pair<std::uint64_t, std::uint8_t>> pending_;
};

class LinkProtocolTest : public DialogTest {
 protected:
  void SetUp() override {
    DialogTest::SetUp();
    unit.product->SetAnswer(controller.Answer());
    deviceHandle = OpenDevice(kProductDevicePath);
    ASSERT_EQ(StartIndexThread(), 1);
  }
  void TearDown() override {
    StopIndexThread();
    CloseHandle(deviceHandle);
    deviceHandle = nullptr;
    DialogTest::TearDown();
  }
  // The bytes sent on one pipe, each transfer as one string of hex.
  std::vector<std::string> Transfers(DWORD pipe) const {
    // A transfer of two bytes would show as one string such as 0102, so the expected lists also
    // prove how the bytes were split up.
    std::vector<std::string> sent;
    for (const auto& event : unit.log->Requests())
      if (event.code == kIoctlBulkWrite && event.input[0] == pipe) sent.push_back(Hex(event.data));
    return sent;
  }
  std::vector<std::uint64_t> BeepTimes() const {
    std::vector<std::uint64_t> times;
    for (const auto& beep : user.RecordsOf(Kind::Beep)) times.push_back(beep.timeNs / 1000000);
    return times;
  }

  ScriptedController controller;
};

using Strings = std::vector<std::string>;

// The size follows 01 02 44 as four bytes, lowest first, and the index comes last: 300 is 0x12C
// and goes out as 2C 01 00 00, then 06.
TEST_F(LinkProtocolTest, RequestsAndHeadersGoOutOneByteATransfer) {
  SendRequest(MonitorRequest);
  SendDownloadHeader(0, 1);
  SendDownloadHeader(300, 6);
  EXPECT_EQ(Transfers(DataPipe),
            (Strings{"01", "02", "42",                                      //
                     "01", "02", "44", "00", "00", "00", "00", "01",        //
                     "01", "02", "44", "2C", "01", "00", "00", "06"}));
}

TEST_F(LinkProtocolTest, LineCommandsAreSingleBytesOnTheCommandPipe) {
  for (int command : {SetBootSpeed, SetNormalSpeed, ClearReceive, ResetSynthesizer, LeaveBootMonitor})
    SendCommandByte(deviceHandle, command);
  EXPECT_EQ(Transfers(CommandPipe), (Strings{"04", "05", "06", "07", "09"}));
}

TEST_F(LinkProtocolTest, ReplyStoredBeforeTheWaitIsFoundByTheFirstRead) {
  controller.SendAt(0, BootstrapReady);
  ListenForReplies();
  Sleep(100);  // the index thread fetched it at 30 ms
  const std::uint64_t start = NowMs();
  EXPECT_TRUE(WaitForReply(BootstrapReady, 100));
  EXPECT_EQ(NowMs(), start) << "no pause";
  EXPECT_TRUE(BeepTimes().empty()) << "no beep";
}

TEST_F(LinkProtocolTest, UnansweredWaitCostsFortyNineGapsAndBeeps) {
  // The user's records run on across both gaps, so beeps are counted from beepsBefore. The two
  // waits last 4900 and 9800 ms.
  for (DWORD gap : {100u, 200u}) {
    ListenForReplies();
    const std::size_t beepsBefore = BeepTimes().size();
    const std::uint64_t start = NowMs();
    EXPECT_FALSE(WaitForReply(MonitorReady, gap));
    EXPECT_EQ(NowMs() - start, 49 * gap);
    const auto beeps = BeepTimes();
    ASSERT_EQ(beeps.size() - beepsBefore, 49u);
    EXPECT_EQ(beeps[beepsBefore] - start, gap) << "a beep follows each pause";
  }
}

TEST_F(LinkProtocolTest, OtherBytesAreConsumedAndLost) {
  ListenForReplies();
  controller.SendAt(0, 'x');
  controller.SendAt(0, 'y');
  // One byte is taken per read. The reply has arrived by the read at 400, but y is still ahead of
  // it in the ring.
  controller.SendAt(250, MonitorReady);
  EXPECT_TRUE(WaitForReply(MonitorReady, 200));
  EXPECT_EQ(NowMs(), 600u) << "read at 0 (empty), 200 (x), 400 (y), 600 (the reply)";
  EXPECT_FALSE(WaitForReply('x', 100)) << "the passed-over bytes are not seen again";
}

TEST_F(LinkProtocolTest, ListenForRepliesDropsWhatCameBefore) {
  controller.SendAt(0, MonitorReady);
  // The thread has to be polling during the sleep so that the byte reaches the ring; otherwise the
  // check below would pass with nothing dropped.
  pollPaused = false;
  Sleep(100);
  ListenForReplies();
  EXPECT_EQ(RingGet(), -1);
}

TEST_F(LinkProtocolTest, FlashWaitBeepsEveryTenthPauseAndGivesUpAfter2511) {
  ListenForReplies();
  // 2511 pauses of 50 ms make 125550 ms. Beeps fall in pauses 11, 21 and so on up to 2511, which
  // makes 251.
  const std::uint64_t start = NowMs();
  EXPECT_FALSE(WaitForFlashDone());
  EXPECT_EQ(NowMs() - start, 125550u);
  const auto beeps = BeepTimes();
  ASSERT_EQ(beeps.size(), 251u);
  EXPECT_EQ(beeps[0] - start, 550u) << "in the 11th pause";
  EXPECT_EQ(beeps[1] - start, 1050u) << "in the 21st pause";
  EXPECT_EQ(beeps.back() - start, 125550u) << "the 251st beep ends the wait";
}

TEST_F(LinkProtocolTest, FlashDoneEndsTheWait) {
  ListenForReplies();
  controller.SendAt(60000, 'q');
  controller.SendAt(60000, FlashDone);
  const std::uint64_t start = NowMs();
  EXPECT_TRUE(WaitForFlashDone());
  const std::uint64_t waited = NowMs() - start;
  // The q has to be fetched and passed over first, and the index thread polls at its own pace, so
  // up to three pauses are allowed after the arrival.
  EXPECT_GE(waited, 60000u);
  EXPECT_LE(waited, 60150u);
  EXPECT_EQ(waited % 50, 0u) << "the wait reads only after its 50 ms pauses";
}

}  // namespace
