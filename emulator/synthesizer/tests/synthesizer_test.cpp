/*
 * Plays the controller's side of the serial line against the synthesizer model and checks which
 * bytes come back, at which rate and at which clock. The fixture queues frames on a simulated
 * clock, the model hands its replies to a callback that stores them with period and time, and the
 * tests read that record filtered by rate. Nothing moves until the clock is run, so a test queues
 * bytes, runs far enough for the reply or the change of program, then checks. The receiver is also
 * tested alone, against a plain sampler of the same waveform. Reset, bootstrap, download and fault
 * tests share the fixture, whose clock and record outlive a model that is replaced.
 */
#include "emulator/synthesizer/synthesizer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "tests/support/hex_dump.h"
#include "tests/support/manual_clock.h"

namespace synthesizer {
namespace {

using testsupport::HexDump;

// The controller's side of the line: its two rates as its baud generator makes them.
constexpr uint32_t kControllerNormal = 1248;  // 19,231 baud
// Neither controller period equals the model's own, 1250 and 417, so ordinary exchanges already
// run with a small mismatch of 2 clocks in 1250 and 1 in 417.
constexpr uint32_t kControllerBoot = 416;     // 57,692 baud
constexpr uint64_t kMs = kClocksPerMs;

// A clock of its own, at which the scripted serial peer starts each frame.
using Peer = testsupport::ManualClock;

// One byte sent by the model: its value, the bit period it went out at and the clock at which its
// frame started.
struct Heard {
  uint8_t byte;
  uint32_t period;
  uint64_t clock;
};

const std::vector<uint8_t> kMonitorRequest = {0x01, 0x02, 'B'};
const std::vector<uint8_t> kNormalRequest = {0x01, 0x02, 'N'};

// Neither argument is checked, because some tests need an index or a size that the monitor
// refuses. A size of 65537 is sent as 1, 0, 1, 0.
std::vector<uint8_t> Header(uint32_t size, uint8_t index) {
  return {0x01, 0x02, 'D', static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8),
          static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 24), index};
}

// The i >> 8 term keeps blocks of 256 bytes from being equal, since 7 * 256 is 0 mod 256. With
// seed 1, byte 0 is 1 and byte 256 is 2, so a module shifted by a whole block does not compare
// equal.
std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + seed + (i >> 8));
  return bytes;
}

class SynthesizerTest : public ::testing::Test {
 protected:
  // Replaces an earlier model, but the clock, heard and lineFree carry on. A test that calls this
  // in a loop therefore goes on from the current time and has to clear heard itself.
  void Make(Options options = {}) {
    synth = std::make_unique<Synthesizer>(
        peer, [this](uint8_t byte, uint32_t period) { heard.push_back({byte, period, peer.Now()}); },
        std::move(options));
    synth->PowerOn(true);
  }
  void RunMs(double ms) { peer.RunUntil(peer.Now() + static_cast<uint64_t>(ms * kMs)); }
  // The maximum keeps the target from lying in the past when the line has already been idle for a
  // while.
  void RunUntilLineFree() { peer.RunUntil(std::max(peer.Now(), lineFree)); }
  // Frames back to back, each handed over as it starts.
  void Send(const std::vector<uint8_t>& bytes, uint32_t period) {
    // Successive calls queue behind each other without overlap, even when no time has passed
    // between them. Three bytes at period 1248 from clock 0 start at 0, 12480 and 24960 and leave
    // lineFree at 37440. An empty vector leaves lastStart as it was.
    uint64_t start = std::max(peer.Now(), lineFree);
    for (uint8_t b : bytes) {
      // The byte, period and start are captured by value because the event runs after this loop
      // has moved on.
      peer.ScheduleAt(start, [this, b, period, start] { synth->LineFrame(b, period, start); });
      lastStart = start;
      start += uint64_t{period} * 10;
    }
    lineFree = start;
  }
  // Queued frames are let through first, so the reset does not cut into a request. On return the
  // line has just risen, so peer.Now() is the moment from which start delays count.
  void PulseReset() {
    RunUntilLineFree();
    synth->ResetLine(false);
    RunMs(10);
    synth->ResetLine(true);
  }
  // Bytes heard at the given controller rate; bytes at another rate would reach the
  // controller garbled and are left out.
  std::vector<uint8_t> HeardAt(uint32_t controllerPeriod) const {
    std::vector<uint8_t> bytes;
    for (const Heard& h : heard) {
      const uint32_t d = h.period > controllerPeriod ? h.period - controllerPeriod
                                                     : controllerPeriod - h.period;
      // Accepts a difference of up to 3 percent, in whole numbers to avoid rounding. For 1248 that
      // is 37 clocks: the model's 1250 passes, its 417 does not. The subtraction above is ordered
      // by size because the periods are unsigned.
      if (d * 100 <= controllerPeriod * 3) bytes.push_back(h.byte);
    }
    return bytes;
  }
  // Powers on and brings the synthesizer into its boot monitor at boot speed.
  void IntoMonitor(Options options = {}) {
    // The first 100 ms cover the 50 ms power-on start. The request takes about 1.6 ms and the
    // monitor starts 20 ms after it, so 50 ms more are enough. The confirmation sent at normal
    // speed is then cleared, leaving heard empty for the test.
    Make(std::move(options));
    RunMs(100);
    Send(kMonitorRequest, kControllerNormal);
    RunMs(50);
    ASSERT_EQ(synth->CurrentMode(), Mode::BootMonitor);
    heard.clear();
  }

  // Declared before synth so that it is destroyed after it: the model holds a reference to this
  // clock.
  Peer peer;
  std::unique_ptr<Synthesizer> synth;
  std::vector<Heard> heard;
  // The clock at which the last queued frame's stop bit ends; it may lie ahead of peer.Now().
  uint64_t lineFree = 0;
  // Start of the last queued frame, from which tests work out when the receiver flags that byte.
  uint64_t lastStart = 0;
};

using Bytes = std::vector<uint8_t>;

// Checks the clock just before the start and the start itself, so a delay that is off by one clock
// fails.
TEST_F(SynthesizerTest, PowerOnStartsTheNormalProgramAtNormalSpeed) {
  Make();
  peer.RunUntil(kPowerOnStart - 1);
  EXPECT_EQ(synth->CurrentMode(), Mode::Starting);
  EXPECT_EQ(synth->BitPeriod(), 0u);
  peer.RunUntil(kPowerOnStart);
  EXPECT_EQ(synth->CurrentMode(), Mode::NormalProgram);
  EXPECT_EQ(synth->BitPeriod(), kNormalBitPeriod);
}

// The three frames end after about 1.6 ms, while the receiver is still off. The test runs past the
// start-up to show that they are not answered late either.
TEST_F(SynthesizerTest, BytesSentBeforeStartUpEndsAreLost) {
  Make();
  Send(kMonitorRequest, kControllerNormal);
  RunMs(100);
  EXPECT_EQ(synth->CurrentMode(), Mode::NormalProgram);
  EXPECT_TRUE(heard.empty());
}

TEST_F(SynthesizerTest, MonitorRequestAtNormalSpeedIsConfirmedThereThenTheMonitorRuns) {
  Make();
  RunMs(100);
  Send(kMonitorRequest, kControllerNormal);
  RunMs(5);
  EXPECT_EQ(HeardAt(kControllerNormal), Bytes{kMonitorReady});
  // HeardAt accepts a range of periods; this pins the confirmation to the model's exact period.
  EXPECT_EQ(heard.at(0).period, kNormalBitPeriod);
  RunMs(kMonitorStart / kMs);
  EXPECT_EQ(synth->CurrentMode(), Mode::BootMonitor);
  EXPECT_EQ(synth->BitPeriod(), kBootBitPeriod);
  EXPECT_TRUE(synth->MonitorLatched());
}

// With the receiver's period of 1250 the reply is due 11250 + 625 + 2400 = 14275 clocks after the
// last frame's start. The controller's own period of 1248 plays no part in it.
TEST_F(SynthesizerTest, ReplyLeavesAfterTheRequestsLastStopBit) {
  Make();
  RunMs(100);
  Send(kMonitorRequest, kControllerNormal);
  RunMs(5);
  ASSERT_EQ(heard.size(), 1u);
  // The receiver flags the byte at the middle of its stop bit, at its own rate.
  EXPECT_EQ(heard[0].clock, lastStart + 9 * kNormalBitPeriod + kNormalBitPeriod / 2 + kReplyDelay);
}

// A request sent at peerPeriod to the boot monitor or, if inMonitor is false, to the normal
// program, and whether a confirmation is expected.
struct RateCase {
  const char* name;
  bool inMonitor;
  uint32_t peerPeriod;
  bool answered;
};

class RateTest : public SynthesizerTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(RateTest, RequestIsUnderstoodOnlyAtTheProgramsOwnRate) {
  const RateCase& c = GetParam();
  if (c.inMonitor) {
    IntoMonitor();
  } else {
    Make();
    RunMs(100);
  }
  Send(kMonitorRequest, c.peerPeriod);
  RunMs(50);
  // The reply goes out at the program's rate whatever rate the request came at, so it is looked
  // for at that rate and not at peerPeriod.
  const uint32_t own = c.inMonitor ? kControllerBoot : kControllerNormal;
  EXPECT_EQ(HeardAt(own), c.answered ? Bytes{kMonitorReady} : Bytes{}) << HexDump(HeardAt(own));
}

// The receiver samples the stop bit 11875 clocks after the start edge. At 1275 the stop bit begins
// at 11475, so the sample hits it. At 1325 it begins only at 11925, so the sample still reads data
// bit 7, which is 0 in all three request bytes, and the frames are dropped as framing errors.
INSTANTIATE_TEST_SUITE_P(
    Rates, RateTest,
    ::testing::Values(RateCase{"NormalAtNormal", false, kControllerNormal, true},
                      RateCase{"NormalTwoPercentSlow", false, 1275, true},
                      RateCase{"NormalAtBoot", false, kControllerBoot, false},
                      RateCase{"NormalSixPercentSlow", false, 1325, false},
                      RateCase{"MonitorAtBoot", true, kControllerBoot, true},
                      RateCase{"MonitorAtNormal", true, kControllerNormal, false},
                      RateCase{"MonitorAt9600", true, 2500, false}),
    [](const auto& test) { return std::string(test.param.name); });

// The receiver on its own: what a byte at another rate turns into.
TEST(SerialReceiverTest, WrongRateGarblesDeterministically) {
  struct Case {
    uint32_t peerPeriod;
    bool intact;
  };
  const Bytes sent = {0x55, 0x01, 0x42, 0xAA, 0x0F, 0x02, 0x61, 0xF0};
  // The stop sample at 11875 falls inside the stop bit for 1220, which spans 10980 to 12200. For
  // 1340 it falls before the stop bit begins at 12060.
  for (const Case c : {Case{1248, true}, Case{1220, true}, Case{1340, false}, Case{416, false},
                       Case{2500, false}}) {
    Peer peer;
    Bytes decoded;
    int framingErrors = 0;
    SerialReceiver receiver(peer, [&](uint8_t byte, bool framingError, uint64_t) {
      if (framingError)
        ++framingErrors;
      else
        decoded.push_back(byte);
    });
    receiver.SetBitPeriod(kNormalBitPeriod);
    uint64_t start = 1000;
    for (uint8_t b : sent) {
      peer.ScheduleAt(start, [&receiver, b, c, start] { receiver.Frame(b, c.peerPeriod, start); });
      start += uint64_t{c.peerPeriod} * 10;
    }
    // The extra time lets a byte still being sampled after the last frame finish before the
    // results are compared.
    peer.RunUntil(start + 20 * kMs);
    if (c.intact) {
      EXPECT_EQ(decoded, sent) << "peer period " << c.peerPeriod;
      EXPECT_EQ(framingErrors, 0);
    } else {
      // Only the difference is checked here; what exactly a wrong rate decodes to is compared with
      // a reference sampler further down.
      EXPECT_NE(decoded, sent) << "peer period " << c.peerPeriod << ": " << HexDump(decoded);
    }
  }
}

TEST(SerialReceiverTest, ReceiverSwitchedOnMidFrameSeesNoStartBitThere) {
  Peer peer;
  Bytes decoded;
  SerialReceiver receiver(peer, [&](uint8_t byte, bool, uint64_t) { decoded.push_back(byte); });
  peer.ScheduleAt(0, [&] { receiver.Frame(0xFF, 1250, 0); });  // only its start bit is low
  peer.RunUntil(2000);
  // At clock 2000 the start bit, low from 0 to 1250, is over and the line stays high. The receiver
  // gets no falling edge until the second frame at 20000.
  receiver.SetBitPeriod(1250);
  peer.ScheduleAt(20000, [&] { receiver.Frame(0x42, 1250, 20000); });
  peer.RunUntil(40000);
  EXPECT_EQ(decoded, Bytes{0x42});
}

// What a receiver sampling the finished waveform clock by clock decodes: the reference for the
// receiver, which works from the frames as they arrive.
struct Decoded {
  // The clock is that of the stop bit's sample. The defaulted comparison lets whole vectors be
  // compared, including the timing.
  uint8_t byte;
  bool framingError;
  uint64_t clock;
  bool operator==(const Decoded&) const = default;
};

std::vector<Decoded> SampleClockByClock(const Bytes& sent, uint32_t peerPeriod, uint64_t first,
                                        uint32_t period, uint64_t until) {
  const uint64_t frameClocks = uint64_t{peerPeriod} * 10;
  // Level of the line at clock t: high outside the burst, otherwise the bit of the frame that t
  // falls in. A frame is laid out with its start bit lowest, so 0x42 becomes 0x284: a 0, the data
  // bits from the lowest up, then a 1.
  auto level = [&](uint64_t t) {
    if (t < first || t >= first + frameClocks * sent.size()) return 1;
    const uint64_t i = (t - first) / frameClocks;
    const uint64_t bit = (t - first - i * frameClocks) / peerPeriod;
    const unsigned bits = (unsigned{sent[i]} << 1) | (1u << 9);
    return static_cast<int>((bits >> bit) & 1);
  };
  std::vector<Decoded> out;
  uint64_t t = first;
  while (t < until) {
    // A start needs a falling edge, so a line that merely stays low does not begin another byte.
    // The t == 0 case comes first to keep t - 1 from wrapping.
    if (!(level(t) == 0 && (t == 0 || level(t - 1) == 1))) {
      ++t;
      continue;
    }
    const uint64_t middle = t + period / 2;
    // A line that is high again at the middle of the supposed start bit was a glitch. The search
    // resumes from that sample, not from the end of a bit.
    if (level(middle) != 0) {
      t = middle;
      continue;
    }
    unsigned data = 0;
    for (int j = 0; j < 8; ++j)
      data |= static_cast<unsigned>(level(t + uint64_t{period} * (j + 1) + period / 2)) << j;
    // At period 1250 the data samples lie at 1875 to 10625 after the edge and this one at 11875. A
    // byte with a low stop bit is still recorded, marked as a framing error.
    const uint64_t stop = t + uint64_t{period} * 9 + period / 2;
    out.push_back({static_cast<uint8_t>(data), level(stop) == 0, stop});
    // The search goes on from the stop sample rather than the frame's end, so a faster peer's next
    // edge can be found right away.
    t = stop;
  }
  return out;
}

// A clock that counts what is scheduled on it.
class CountingPeer : public Peer {
 public:
  // Counts each call before passing it on, so events that are cancelled or replaced later count
  // too.
  EventId ScheduleAt(uint64_t clock, mcs51::EventCallback&& callback) override {
    ++scheduled;
    return Peer::ScheduleAt(clock, std::move(callback));
  }
  int scheduled = 0;
};

// The peer sends the bytes back to back at its period from start; returns where they end.
uint64_t SendBurst(Peer& peer, SerialReceiver& receiver, const Bytes& bytes, uint32_t period,
                   uint64_t start) {
  for (uint8_t b : bytes) {
    // Running the clock up to each frame, instead of scheduling the frames, adds no events of the
    // test's own. CountingPeer then counts only what the receiver schedules.
    peer.RunUntil(start);
    receiver.Frame(b, period, start);
    start += uint64_t{period} * 10;
  }
  return start;
}

// Bytes, framing errors and the clock each byte is flagged at, at the right rate and at wrong
// ones (where samples fall past a frame's end, on glitches and on the next frame's bits, and at
// 1375 exactly on an edge between two of its bits); at the right rate, one event a byte.
TEST(SerialReceiverTest, DecodesAsASamplerOfTheWholeLineWouldAndCheaply) {
  const Bytes sent = {0x55, 0x01, 0x42, 0xAA, 0x0F, 0x02, 0x61, 0xF0, 0x00, 0xFF, 0x80, 0x7E};
  // At 1375, data bit 4 is sampled 5 * 1250 + 625 = 6875 clocks after the edge, exactly where that
  // bit begins (5 * 1375). The reference takes the bit that starts there, and the receiver must do
  // the same.
  for (const uint32_t peerPeriod :
       {1250u, 1248u, 1220u, 1340u, 1375u, 1100u, 416u, 600u, 50u, 2500u, 5000u}) {
    CountingPeer peer;
    std::vector<Decoded> decoded;
    SerialReceiver receiver(peer, [&](uint8_t byte, bool framingError, uint64_t clock) {
      EXPECT_EQ(clock, peer.Now());
      decoded.push_back({byte, framingError, clock});
    });
    receiver.SetBitPeriod(kNormalBitPeriod);
    const uint64_t first = 1000;
    const uint64_t until = SendBurst(peer, receiver, sent, peerPeriod, first) + 20 * kMs;
    peer.RunUntil(until);
    const auto expected = SampleClockByClock(sent, peerPeriod, first, kNormalBitPeriod, until);
    // Equal sizes are required before the loop below indexes both vectors.
    ASSERT_EQ(decoded.size(), expected.size()) << "peer period " << peerPeriod;
    for (size_t i = 0; i < expected.size(); ++i)
      EXPECT_EQ(decoded[i], expected[i]) << "peer period " << peerPeriod << ", byte " << i;
    if (peerPeriod == kNormalBitPeriod) {
      EXPECT_EQ(peer.scheduled, static_cast<int>(sent.size()));
    }
  }
  // One receiver while the peer changes its rate between bursts: each burst decodes as it
  // would alone.
  Peer peer;
  std::vector<Decoded> decoded;
  SerialReceiver receiver(peer, [&](uint8_t byte, bool framingError, uint64_t clock) {
    decoded.push_back({byte, framingError, clock});
  });
  receiver.SetBitPeriod(kNormalBitPeriod);
  uint64_t start = 1000;
  // Each burst starts after 20 ms of idle line, so the reference can treat it as standing alone.
  // State left over from the previous rate would show up as a difference.
  for (const uint32_t peerPeriod : {1248u, 1220u, 1248u, 1250u, 1340u, 1220u}) {
    decoded.clear();
    const uint64_t first = start;
    const uint64_t until = SendBurst(peer, receiver, sent, peerPeriod, first) + 20 * kMs;
    peer.RunUntil(until);
    EXPECT_EQ(decoded, SampleClockByClock(sent, peerPeriod, first, kNormalBitPeriod, until))
        << "peer period " << peerPeriod << " after another";
    start = until;
  }
}

// startDelay counts from the rise of the reset line to the clock at which mode is entered and the
// receiver runs at period.
struct ResetCase {
  const char* name;
  Jumpers jumpers;
  bool latchFirst;  // a MonitorRequest taken before the reset
  uint64_t startDelay;
  Mode mode;
  uint32_t period;
};

class ResetTest : public SynthesizerTest, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(ResetTest, ProgramAfterResetFollowsJumpersAndLatch) {
  const ResetCase& c = GetParam();
  Options options;
  options.jumpers = c.jumpers;
  Make(options);
  RunMs(100);
  if (c.latchFirst) Send(kMonitorRequest, kControllerNormal);
  RunMs(50);
  // Drops the confirmation of the latching request, so that the last check shows that the new
  // program starts without sending anything.
  heard.clear();
  synth->ResetLine(false);
  RunMs(10);
  EXPECT_EQ(synth->CurrentMode(), Mode::Reset);
  synth->ResetLine(true);
  const uint64_t released = peer.Now();
  peer.RunUntil(released + c.startDelay - 1);
  EXPECT_EQ(synth->CurrentMode(), Mode::Starting);
  peer.RunUntil(released + c.startDelay);
  EXPECT_EQ(synth->CurrentMode(), c.mode);
  EXPECT_EQ(synth->BitPeriod(), c.period);
  EXPECT_TRUE(heard.empty());
}

// Both bootstrap rows expect the loader: the jumpers are decided on before the latch, which
// matters only in the normal position.
INSTANTIATE_TEST_SUITE_P(
    Jumpers, ResetTest,
    ::testing::Values(
        ResetCase{"NormalJumpers", Jumpers::Normal, false, kRequestWindowStart,
                  Mode::RequestWindow, kBootBitPeriod},
        ResetCase{"NormalJumpersLatched", Jumpers::Normal, true, kMonitorStart,
                  Mode::BootMonitor, kBootBitPeriod},
        ResetCase{"BootstrapJumpers", Jumpers::Bootstrap, false, kLoaderStart,
                  Mode::BootstrapLoader, kBootBitPeriod},
        ResetCase{"BootstrapJumpersLatched", Jumpers::Bootstrap, true, kLoaderStart,
                  Mode::BootstrapLoader, kBootBitPeriod}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(SynthesizerTest, RequestWindowEndsInTheNormalProgram) {
  Make();
  RunMs(100);
  PulseReset();
  const uint64_t released = peer.Now();
  // The sum is 5 + 5000 + 30 ms after the release. The request that follows is at boot speed,
  // which the window would have answered and the normal program cannot read.
  peer.RunUntil(released + kRequestWindowStart + kRequestWindow + kNormalStart);
  EXPECT_EQ(synth->CurrentMode(), Mode::NormalProgram);
  Send(kMonitorRequest, kControllerBoot);
  RunMs(50);
  EXPECT_TRUE(heard.empty());
}

TEST_F(SynthesizerTest, NormalRequestInTheWindowStartsTheNormalProgram) {
  Make();
  RunMs(100);
  PulseReset();
  // The window opens 5 ms after the release, so the request falls well inside it.
  RunMs(100);
  Send(kNormalRequest, kControllerBoot);
  RunMs(50);
  EXPECT_EQ(synth->CurrentMode(), Mode::NormalProgram);
  EXPECT_TRUE(heard.empty());
}

TEST_F(SynthesizerTest, ResetHoldsTheProcessorAndCutsOffWhatItWasSending) {
  Make();
  RunMs(100);
  Send(kMonitorRequest, kControllerNormal);
  // Stops 12480 clocks after the last frame's start. The receiver has flagged the byte at 11875,
  // but the reply would leave only at 14275, so the reset hits a request already taken.
  RunUntilLineFree();
  synth->ResetLine(false);  // before the reply's delay has passed
  RunMs(100);
  Send(kMonitorRequest, kControllerBoot);
  RunMs(100);
  EXPECT_EQ(synth->CurrentMode(), Mode::Reset);
  EXPECT_TRUE(heard.empty());
}

// The host's entry with a first request at normal speed: confirmation at normal speed, then
// reset, boot speed and the second request, which the monitor confirms again.
TEST_F(SynthesizerTest, HostEntryFirstAtNormalThenAfterResetAtBoot) {
  Make();
  RunMs(700);
  Send(kMonitorRequest, kControllerNormal);
  RunMs(2000);
  EXPECT_EQ(HeardAt(kControllerNormal), Bytes{kMonitorReady});
  PulseReset();
  // The first request set the latch, so the monitor has been running since 20 ms after the release
  // and answers the second request itself.
  RunMs(2000 + 100 + 500 + 10);
  heard.clear();
  Send(kMonitorRequest, kControllerBoot);
  RunMs(400);
  EXPECT_EQ(HeardAt(kControllerBoot), Bytes{kMonitorReady});
  EXPECT_EQ(synth->CurrentMode(), Mode::BootMonitor);
}

// A later download of the same run: no first request, only reset and boot speed. It works
// whether the monitor was latched or the synthesizer was back in normal operation.
TEST_F(SynthesizerTest, HostEntryAtBootSpeedRightAfterReset) {
  for (bool latched : {true, false}) {
    heard.clear();
    IntoMonitor();
    if (!latched) {
      Send(kNormalRequest, kControllerBoot);
      RunMs(100);
      ASSERT_EQ(synth->CurrentMode(), Mode::NormalProgram);
    }
    PulseReset();
    // At 2610 ms after the release the monitor is running if latched. If not, the request window,
    // open until 5005 ms, takes the request and enters the monitor.
    RunMs(2000 + 100 + 500 + 10);
    Send(kMonitorRequest, kControllerBoot);
    RunMs(400);
    EXPECT_EQ(HeardAt(kControllerBoot), Bytes{kMonitorReady}) << "latched " << latched;
  }
}

TEST_F(SynthesizerTest, NormalRequestReturnsToTheNormalProgramSilently) {
  IntoMonitor();
  Send(kNormalRequest, kControllerBoot);
  RunMs(kNormalStart / kMs + 5);
  EXPECT_EQ(synth->CurrentMode(), Mode::NormalProgram);
  EXPECT_EQ(synth->BitPeriod(), kNormalBitPeriod);
  EXPECT_FALSE(synth->MonitorLatched());
  EXPECT_TRUE(heard.empty());
  // The latch is gone: a reset no longer lands in the monitor.
  PulseReset();
  // Long enough to tell the cases apart: the window opens after 5 ms, while a latch still set
  // would have led to the monitor after 20 ms.
  RunMs(50);
  EXPECT_EQ(synth->CurrentMode(), Mode::RequestWindow);
}

TEST_F(SynthesizerTest, PartialRequestPrefixStartsOver) {
  IntoMonitor();
  // The second 01 counts as a new beginning, so the first B completes a request. The bare 02 B and
  // the B after X do not. In 01 02 01 02 B the prefix restarts again, which makes two
  // confirmations in all.
  Send({0x01, 0x01, 0x02, 'B', 0x02, 'B', 0x01, 0x02, 'X', 'B', 0x01, 0x02, 0x01, 0x02, 'B'},
       kControllerBoot);
  RunMs(50);
  EXPECT_EQ(HeardAt(kControllerBoot), (Bytes{kMonitorReady, kMonitorReady}));
}

class BootstrapTest : public SynthesizerTest {
 protected:
  // Power-on starts the normal program even with bootstrap jumpers, so it takes a reset pulse to
  // reach the loader.
  void IntoLoader() {
    Options options;
    options.jumpers = Jumpers::Bootstrap;
    Make(options);
    RunMs(100);
    PulseReset();
    RunMs(2000);
  }
};

TEST_F(BootstrapTest, ProbeIsAnsweredAtBootSpeedOnly) {
  IntoLoader();
  Send({'a'}, kControllerNormal);
  RunMs(100);
  EXPECT_TRUE(HeardAt(kControllerBoot).empty());
  Send({'a'}, kControllerBoot);
  RunMs(100);
  EXPECT_EQ(HeardAt(kControllerBoot), Bytes{kBootstrapReady});
  EXPECT_EQ(heard.back().period, kBootBitPeriod);
}

TEST_F(BootstrapTest, NormalJumpersGiveNoLoader) {
  Make();
  RunMs(100);
  PulseReset();
  RunMs(2000);
  // The request window is open and listens at boot speed, so the silence is due to the program and
  // not to the rate.
  Send({'a'}, kControllerBoot);
  RunMs(100);
  EXPECT_TRUE(heard.empty());
}

TEST_F(BootstrapTest, BootFilesTakenSilentlyThenTheMonitorRuns) {
  IntoLoader();
  // The loader ignores boot files until it has answered a probe, so this has to come first.
  Send({'a'}, kControllerBoot);
  RunMs(100);
  heard.clear();
  Send(BootFile(BootFileKind::Init, Pattern(700, 1)), kControllerBoot);
  // Waits by line time because the file is long: 8 header bytes, 700 of payload and the checksum
  // take about 123 ms.
  RunUntilLineFree();
  RunMs(1000);
  EXPECT_EQ(synth->CurrentMode(), Mode::BootstrapLoader);
  Send(BootFile(BootFileKind::Monitor, Pattern(1500, 2)), kControllerBoot);
  RunUntilLineFree();
  RunMs(kMonitorStart / kMs + 1);
  EXPECT_EQ(synth->CurrentMode(), Mode::BootMonitor);
  EXPECT_TRUE(heard.empty()) << HexDump(HeardAt(kControllerBoot));
  RunMs(500);
  Send(kMonitorRequest, kControllerBoot);
  RunMs(50);
  EXPECT_EQ(HeardAt(kControllerBoot), Bytes{kMonitorReady});
}

TEST_F(BootstrapTest, DamagedOrMisorderedBootFilesLeaveNoMonitor) {
  struct Case {
    const char* name;
    std::vector<Bytes> files;
  };
  Bytes damaged = BootFile(BootFileKind::Monitor, Pattern(300, 4));
  // Index 100 lies past the 8 header bytes, in the payload. Flipping one bit there changes the sum
  // by 16, so it is no longer 0 mod 256.
  damaged[100] ^= 0x10;
  const Bytes init = BootFile(BootFileKind::Init, Pattern(200, 3));
  for (const Case& c : {Case{"damaged monitor", {init, damaged}},
                        Case{"monitor without init", {BootFile(BootFileKind::Monitor, Pattern(300, 4))}},
                        Case{"no probe first", {}},
                        Case{"plain bytes", {Pattern(500, 9), Pattern(500, 8)}}}) {
    heard.clear();
    IntoLoader();
    if (std::string(c.name) != "no probe first") Send({'a'}, kControllerBoot);
    for (const Bytes& file : c.files) Send(file, kControllerBoot);
    // The case without a probe has no files of its own: it sends an intact init and monitor file,
    // so only the missing probe can keep the monitor from running.
    if (c.files.empty()) {
      Send(init, kControllerBoot);
      Send(BootFile(BootFileKind::Monitor, Pattern(300, 4)), kControllerBoot);
    }
    RunUntilLineFree();
    RunMs(500);
    EXPECT_EQ(synth->CurrentMode(), Mode::BootstrapLoader) << c.name;
    // Removes the answers to the probe and to bytes equal to 'a' among the plain bytes, so that
    // only a reply to the request can fail the check.
    heard.clear();
    Send(kMonitorRequest, kControllerBoot);
    RunMs(50);
    EXPECT_TRUE(heard.empty()) << c.name;
  }
}

TEST_F(BootstrapTest, ResetLosesTheLoadedMonitor) {
  IntoLoader();
  // The probe and both files are queued back to back, without waiting for the loader's answer.
  Send({'a'}, kControllerBoot);
  Send(BootFile(BootFileKind::Init, Pattern(10, 1)), kControllerBoot);
  Send(BootFile(BootFileKind::Monitor, Pattern(10, 2)), kControllerBoot);
  RunUntilLineFree();
  RunMs(100);
  ASSERT_EQ(synth->CurrentMode(), Mode::BootMonitor);
  PulseReset();
  RunMs(100);
  EXPECT_EQ(synth->CurrentMode(), Mode::BootstrapLoader);
}

// Erase of every started sector (at least one), then every byte, then "f".
uint64_t ProgrammingClocks(uint32_t size) {
  // Rounds up to whole sectors: 65537 bytes take 2, 300 take 1, and the maximum gives 1 for an
  // empty module. For 300 bytes the total is 12,000,000 + 86,400 clocks.
  const uint64_t sectors = std::max<uint64_t>(1, (size + kSectorSize - 1) / kSectorSize);
  return sectors * kEraseClocksPerSector + uint64_t{size} * kProgramClocksPerByte;
}

class DownloadTest : public SynthesizerTest,
                     public ::testing::WithParamInterface<std::pair<uint32_t, uint8_t>> {};

TEST_P(DownloadTest, ModuleIsProgrammedAndFlashDoneFollowsTheProgrammingTime) {
  const auto [size, index] = GetParam();
  IntoMonitor();
  const Bytes module = Pattern(size, index);
  Send(Header(size, index), kControllerBoot);
  Send(module, kControllerBoot);
  // Programming starts when the last byte is flagged. For size 0 no data is sent, so lastStart
  // still belongs to the header's last byte, which is then the one that starts it.
  const uint64_t lastSample = lastStart + 9 * kBootBitPeriod + kBootBitPeriod / 2;
  const uint64_t done = lastSample + ProgrammingClocks(size) + kReplyDelay;
  // The three stops are the last clock of programming, the last clock of the reply delay and a
  // point after the reply. They show that programming ends before the "f" leaves, and that the "f"
  // leaves exactly at done.
  peer.RunUntil(done - kReplyDelay - 1);
  EXPECT_TRUE(synth->Programming());
  peer.RunUntil(done - 1);
  EXPECT_FALSE(synth->Programming());
  EXPECT_TRUE(heard.empty());
  peer.RunUntil(done + 10 * kMs);
  ASSERT_EQ(HeardAt(kControllerBoot), Bytes{kFlashDone});
  EXPECT_EQ(heard[0].clock, done);
  EXPECT_EQ(synth->Module(index), module);
}

// The sizes cover no data, part of one sector and one byte into a second sector; the indices
// include the lowest and the highest.
INSTANTIATE_TEST_SUITE_P(Sizes, DownloadTest,
                         ::testing::Values(std::pair<uint32_t, uint8_t>{0, 3},
                                           std::pair<uint32_t, uint8_t>{300, 0},
                                           std::pair<uint32_t, uint8_t>{65537, 6}),
                         [](const auto& test) {
                           return "Size" + std::to_string(test.param.first) + "Module" +
                                  std::to_string(test.param.second);
                         });

// 100000 bytes need 2 sectors and 1200 ms of programming, 2200 ms in all. A full module needs 32
// sectors, about 41,200 ms.
TEST_F(SynthesizerTest, HundredKilobyteModuleFinishesWellWithinTheHostsWait) {
  EXPECT_LT(ProgrammingClocks(100000), 10'000 * kMs);
  EXPECT_LT(ProgrammingClocks(kModuleCapacity), 100'000 * kMs);
}

TEST_F(SynthesizerTest, MonitorTakesFurtherRequestsAfterFlashDone) {
  IntoMonitor();
  Send(Header(5, 2), kControllerBoot);
  Send({1, 2, 'B', 1, 2}, kControllerBoot);  // data that look like requests stay data
  // Bytes that arrive during programming are ignored, so the next request has to wait for the
  // erase of 500 ms and the "f".
  RunMs(1000);
  Send(kMonitorRequest, kControllerBoot);
  RunMs(50);
  EXPECT_EQ(HeardAt(kControllerBoot), (Bytes{kFlashDone, kMonitorReady}));
  EXPECT_EQ(synth->Module(2), (Bytes{1, 2, 'B', 1, 2}));
}

TEST_F(SynthesizerTest, UnknownModuleOrOversizeIsSwallowedWithoutFlashDone) {
  // Index 7 is one past the last module. In the oversize case only 40 of the announced bytes are
  // sent, so that monitor is left still swallowing; each round starts with a new model.
  for (const auto& header : {Header(40, 7), Header(kModuleCapacity + 1, 1)}) {
    heard.clear();
    Options options;
    options.flash[1] = {9, 9, 9};
    IntoMonitor(options);
    Send(header, kControllerBoot);
    Send(Pattern(40, 0), kControllerBoot);
    RunMs(2000);
    EXPECT_TRUE(heard.empty());
    EXPECT_EQ(synth->Module(1), (Bytes{9, 9, 9}));
  }
  // After the 40 bytes of an unknown module the monitor listens for requests again.
  Options options;
  IntoMonitor(options);
  Send(Header(40, 7), kControllerBoot);
  Send(Pattern(40, 0), kControllerBoot);
  // Follows the 40 bytes without a gap, so swallowing one byte too many would break the request.
  Send(kMonitorRequest, kControllerBoot);
  RunMs(50);
  EXPECT_EQ(HeardAt(kControllerBoot), Bytes{kMonitorReady});
}

TEST_F(SynthesizerTest, ResetDuringProgrammingKeepsWhatWasProgrammed) {
  Options options;
  options.flash[4] = Pattern(5000, 77);
  IntoMonitor(options);
  const Bytes module = Pattern(3000, 4);
  Send(Header(3000, 4), kControllerBoot);
  Send(module, kControllerBoot);
  const uint64_t lastSample = lastStart + 9 * kBootBitPeriod + kBootBitPeriod / 2;
  // The erase and exactly 1000 of the 3000 bytes are done at this clock. The module is then 1000
  // bytes long, with nothing left of its former 5000.
  peer.RunUntil(lastSample + kEraseClocksPerSector + 1000 * kProgramClocksPerByte);
  synth->ResetLine(false);
  EXPECT_EQ(synth->Module(4), Bytes(module.begin(), module.begin() + 1000));
  RunMs(10);
  synth->ResetLine(true);
  RunMs(5000);
  EXPECT_TRUE(heard.empty());
}

// configure is a plain function pointer, so the cases below can use only lambdas without captures.
struct FaultCase {
  const char* name;
  void (*configure)(Faults&);
  Bytes expected;  // what the controller hears after a MonitorRequest at normal speed
};

class FaultTest : public SynthesizerTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTest, MonitorRequestAtNormalSpeed) {
  Options options;
  GetParam().configure(options.faults);
  Make(options);
  RunMs(100);
  Send(kMonitorRequest, kControllerNormal);
  RunMs(100);
  EXPECT_EQ(HeardAt(kControllerNormal), GetParam().expected)
      << HexDump(HeardAt(kControllerNormal));
}

// The request is three bytes long: losing every third removes the B, losing every fourth touches
// nothing. Corrupting every second turns 02 into 23 hex and breaks the prefix. The same flip on
// the reply makes 23 hex of the 02 the controller should hear.
INSTANTIATE_TEST_SUITE_P(
    Faults, FaultTest,
    ::testing::Values(
        FaultCase{"None", [](Faults&) {}, {kMonitorReady}},
        FaultCase{"Silent", [](Faults& f) { f.silent = true; }, {}},
        FaultCase{"EveryThirdReceivedLost", [](Faults& f) { f.received.dropEvery = 3; }, {}},
        FaultCase{"EveryFourthReceivedLost", [](Faults& f) { f.received.dropEvery = 4; },
                  {kMonitorReady}},
        FaultCase{"EverySecondReceivedCorrupted", [](Faults& f) { f.received.corruptEvery = 2; },
                  {}},
        FaultCase{"SentCorrupted", [](Faults& f) { f.sent.corruptEvery = 1; },
                  {kMonitorReady ^ 0x21}},
        FaultCase{"SentLost", [](Faults& f) { f.sent.dropEvery = 1; }, {}},
        FaultCase{"UnpluggedAtThirdByte", [](Faults& f) { f.unplugAtByte = 3; }, {}}),
    [](const auto& test) { return std::string(test.param.name); });

// The fault stops only the sending, so success shows in the mode, checked on the way into the
// monitor, and in the flash.
TEST_F(SynthesizerTest, SilentSynthesizerStillEntersItsMonitorAndProgramsFlash) {
  Options options;
  options.faults.silent = true;
  IntoMonitor(options);
  Send(Header(3, 5), kControllerBoot);
  Send({7, 8, 9}, kControllerBoot);
  RunMs(1000);
  EXPECT_EQ(synth->Module(5), (Bytes{7, 8, 9}));
  EXPECT_TRUE(heard.empty());
}

TEST_F(SynthesizerTest, FlashThatNeverFinishesNeverSaysSo) {
  Options options;
  options.flash[1] = {1, 2, 3};
  options.faults.flashNeverFinishes = true;
  IntoMonitor(options);
  Send(Header(100, 1), kControllerBoot);
  Send(Pattern(100, 0), kControllerBoot);
  // Programming 100 bytes would normally take about 501 ms, so this wait leaves no doubt that it
  // does not end.
  RunMs(130'000);
  EXPECT_TRUE(synth->Programming());
  EXPECT_TRUE(heard.empty());
  EXPECT_TRUE(synth->Module(1).empty());  // erased, never programmed
}

TEST(BootFileTest, FrameHoldsKindLengthAndChecksum) {
  // The payload sums to 0x60, so the last byte is 0xA0 to reach 0x100. The header is not part of
  // the sum.
  const Bytes file = BootFile(BootFileKind::Init, {0x10, 0x20, 0x30});
  EXPECT_EQ(file, (Bytes{'V', 'X', 'B', 'I', 3, 0, 0, 0, 0x10, 0x20, 0x30, 0xA0}));
}

}  // namespace
}  // namespace synthesizer
