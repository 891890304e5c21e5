// Dezur_Or in the loop: the real program on the emulated core, driven at its pipes and its line.
#include <gtest/gtest.h>

#include <numeric>

#include "contract/identity.h"
#include "contract/windows_usb.h"
#include "tests/controller/controller_rig.h"
#include "tests/support/windows_descriptors.h"

namespace controller_test {
namespace {

constexpr int kDataPipe = 2, kCommandPipe = 4, kPollPipe = 6;
constexpr uint32_t kNormalPeriod = 1248;  // 24 MHz / 1248 = 19,231 baud
constexpr uint32_t kBootPeriod = 416;     // 24 MHz / 416 = 57,692 baud

double Ms(uint64_t clocks) { return static_cast<double>(clocks) / kClocksPerMs; }

class Controller : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.SetPeerBaud(19200);
    rig.FinishStartUp();
  }
  // The synthesizer's bytes, sent at the peer's rate and given time to arrive and be collected.
  void PeerSends(const std::vector<uint8_t>& bytes) {
    rig.PeerSend(bytes);
    rig.RunMs(bytes.size() * 10.0 * rig.PeerPeriod() / kClocksPerMs + 1);
  }
  void Command(const std::vector<uint8_t>& packet) {
    ASSERT_TRUE(rig.SendOutWaiting(kCommandPipe, packet, 500)) << "command packet refused";
  }
  // Runs the packet to its end, which shows when the pipe takes the next packet (a lone 0x00,
  // which does nothing); returns how long that took, in ms.
  double RunCommand(const std::vector<uint8_t>& packet) {
    Command(packet);
    uint64_t start = rig.AcceptedAt();
    EXPECT_TRUE(rig.SendOutWaiting(kCommandPipe, {0x00}, 1000)) << "command pipe not re-armed";
    return Ms(rig.AcceptedAt() - start);
  }
  std::vector<int> PollAll(size_t count) {
    std::vector<int> replies;
    for (size_t i = 0; i < count; i++) replies.push_back(rig.PollByte());
    return replies;
  }
  ControllerRig rig;
};

TEST_F(Controller, PollOnEmptyRingAnswersNothingByte) { EXPECT_EQ(rig.PollByte(), 0xFF); }

TEST_F(Controller, PeerBytesComeOutInOrderAndAn0xFFAsTheNothingByte) {
  PeerSends({0x3A, 0x00, 0xFF, 0x66});
  EXPECT_EQ(PollAll(5), (std::vector<int>{0x3A, 0x00, 0xFF, 0x66, 0xFF}));
}

TEST_F(Controller, RingKeeps1023UnpolledBytesAndLosesLaterOnes) {
  std::vector<uint8_t> sent(1030);
  for (size_t i = 0; i < sent.size(); i++) sent[i] = static_cast<uint8_t>(i % 251);
  PeerSends(sent);
  std::vector<int> replies = PollAll(1024);
  std::vector<int> expected(sent.begin(), sent.begin() + 1023);
  expected.push_back(0xFF);
  EXPECT_EQ(replies, expected);
  // Room again: the next byte is kept.
  PeerSends({0x42});
  EXPECT_EQ(rig.PollByte(), 0x42);
}

TEST_F(Controller, PollPacketsAnsweredByTheirFirstByte) {
  PeerSends({0x11, 0x22});
  struct Case {
    std::vector<uint8_t> poll;
    std::vector<uint8_t> reply;
  };
  const Case cases[] = {
      {{0x01}, {}},            // unknown poll byte: empty reply, ring untouched
      {{}, {}},                // empty poll packet: empty reply, not a stale buffer byte
      {{0x03, 0x02}, {0x11}},  // only the first byte counts
      {{0x02}, {0x08}},        // PollPinState: port B pin 3, serial port 1's idle line
      {{0x03}, {0x22}},
  };
  for (const Case& c : cases) {
    std::optional<std::vector<uint8_t>> reply = rig.Poll(c.poll);
    ASSERT_TRUE(reply.has_value()) << "no reply to a poll of " << c.poll.size() << " bytes";
    EXPECT_EQ(*reply, c.reply);
  }
}

TEST_F(Controller, EmptyPollPacketIsNotAnsweredFromTheStaleBuffer) {
  PeerSends({0x11, 0x22});
  ASSERT_EQ(rig.PollByte(), 0x11);  // leaves 0x03 in the poll buffer
  EXPECT_EQ(rig.Poll({}), std::vector<uint8_t>{});
  EXPECT_EQ(rig.PollByte(), 0x22);
}

TEST_F(Controller, ClearThenUnknownByteEndsThePacketBeforeReset) {
  PeerSends({0x01, 0x02});
  size_t edges = rig.ResetLineEdges().size();
  RunCommand({6, 0x00, 7});
  EXPECT_EQ(rig.PollByte(), 0xFF);
  EXPECT_EQ(rig.ResetLineEdges().size(), edges) << "reset line pulsed";
}

TEST_F(Controller, BootSpeedThenResetTakes110msWithA10msPulse) {
  PeerSends({0x55});
  size_t before = rig.ResetLineEdges().size();
  uint64_t start = rig.Now();
  double took = RunCommand({4, 7});
  EXPECT_GE(took, 110.0);
  EXPECT_LE(took, 111.5);
  std::vector<PinEdge> edges(rig.ResetLineEdges().begin() + before, rig.ResetLineEdges().end());
  ASSERT_EQ(edges.size(), 2u) << "one low pulse on port C pin 4";
  EXPECT_FALSE(edges[0].level);
  EXPECT_TRUE(edges[1].level);
  EXPECT_GE(Ms(edges[0].clock - start), 100.0);  // after the speed change's wait
  EXPECT_GE(Ms(edges[1].clock - edges[0].clock), 10.0);
  EXPECT_LE(Ms(edges[1].clock - edges[0].clock), 10.2);
  // The ring was emptied, and the line now runs at boot speed.
  EXPECT_EQ(rig.PollByte(), 0xFF);
  rig.SetPeerBaud(57600);
  ASSERT_TRUE(rig.SendOutWaiting(kDataPipe, {0x61}, 10));
  rig.RunMs(2);
  ASSERT_EQ(rig.Line().size(), 1u);
  EXPECT_EQ(rig.Line()[0].byte, 0x61);
  EXPECT_EQ(rig.Line()[0].bitPeriodClocks, kBootPeriod);
  EXPECT_FALSE(rig.Line()[0].garbled);
}

TEST_F(Controller, SpeedChangeKeepsTheRingButDropsAnUncollectedByte) {
  PeerSends({0x10, 0x20});
  Command({4, 4});
  // During the first command's 100 ms wait a byte arrives at boot speed; the second change
  // drops it before anything collects it.
  rig.RunMs(20);
  rig.SetPeerBaud(57600);
  PeerSends({0x99});
  rig.RunMs(200);
  EXPECT_EQ(PollAll(3), (std::vector<int>{0x10, 0x20, 0xFF}));
  // At boot speed now: the peer's next byte at 57600 arrives intact.
  PeerSends({0x77});
  EXPECT_EQ(rig.PollByte(), 0x77);
}

TEST_F(Controller, ResetEmptiesTheRingBeforeThePulseAndKeepsLaterBytes) {
  PeerSends({0x01, 0x02, 0x03});
  RunCommand({7});
  PeerSends({0x3A});
  EXPECT_EQ(PollAll(2), (std::vector<int>{0x3A, 0xFF}));
}

TEST_F(Controller, LeaveBootMonitorSendsAtTheOldSpeedAndKeepsAWaitingByte) {
  RunCommand({4});
  rig.SetPeerBaud(57600);
  PeerSends({0x05});  // emptied by the command
  Command({9});
  rig.RunMs(2.5);  // the three bytes are out; the 10 ms wait runs
  PeerSends({0x02});
  rig.RunMs(150);
  ASSERT_EQ(rig.Line().size(), 3u);
  EXPECT_EQ(rig.LineBytes(), (std::vector<uint8_t>{0x01, 0x02, 0x4E}));
  for (const LineByte& b : rig.Line()) EXPECT_EQ(b.bitPeriodClocks, kBootPeriod);
  EXPECT_EQ(PollAll(2), (std::vector<int>{0x02, 0xFF}));
  // Back at normal speed.
  rig.SetPeerBaud(19200);
  ASSERT_TRUE(rig.SendOutWaiting(kDataPipe, {0x4E}, 10));
  rig.RunMs(2);
  EXPECT_EQ(rig.Line().back().bitPeriodClocks, kNormalPeriod);
}

TEST_F(Controller, EnterBootMonitorSendsAtNormalSpeedThenSwitches) {
  double took = RunCommand({8});
  EXPECT_GE(took, 110.0);
  EXPECT_LE(took, 113.0);
  EXPECT_EQ(rig.LineBytes(), (std::vector<uint8_t>{0x01, 0x02, 0x42}));
  for (const LineByte& b : rig.Line()) EXPECT_EQ(b.bitPeriodClocks, kNormalPeriod);
  rig.SetPeerBaud(57600);
  ASSERT_TRUE(rig.SendOutWaiting(kDataPipe, {0x44}, 10));
  rig.RunMs(2);
  EXPECT_EQ(rig.Line().back().bitPeriodClocks, kBootPeriod);
}

TEST_F(Controller, DataBlockAtBootSpeedTakes11msAndDelaysAPoll) {
  RunCommand({4});
  rig.SetPeerBaud(57600);
  std::vector<uint8_t> block(64);
  std::iota(block.begin(), block.end(), 0x20);
  uint64_t start = rig.Now();
  ASSERT_TRUE(rig.SendOut(kDataPipe, block));
  ASSERT_TRUE(rig.SendOut(kPollPipe, {0x03}));
  ASSERT_TRUE(rig.WaitReply(50).has_value());
  double replyAt = Ms(rig.RepliedAt() - start);
  EXPECT_GE(replyAt, 10.5);
  EXPECT_LE(replyAt, 11.5);
  EXPECT_EQ(rig.LineBytes(), block);
  for (const LineByte& b : rig.Line()) EXPECT_FALSE(b.garbled);
}

TEST_F(Controller, BytesThatArriveWhileBlocksGoOutAreAllKept) {
  RunCommand({4});
  // A synthesizer whose clock runs 2% fast, as serial lines tolerate: its bytes come a little
  // closer together than the controller's own, so one check for a received byte per byte sent
  // would fall behind.
  rig.SetPeerBaud(58800);
  std::vector<uint8_t> blocks(128, 0x55);
  std::vector<uint8_t> answer(120);
  std::iota(answer.begin(), answer.end(), 0x10);
  // It talks back the whole time the two blocks go out, about 22 ms.
  const std::vector<uint8_t> first(blocks.begin(), blocks.begin() + 64);
  const std::vector<uint8_t> second(blocks.begin() + 64, blocks.end());
  ASSERT_TRUE(rig.SendOut(kDataPipe, first));
  rig.PeerSend(answer);
  ASSERT_TRUE(rig.SendOutWaiting(kDataPipe, second, 20));
  rig.RunMs(25);
  EXPECT_EQ(rig.LineBytes(), blocks);
  std::vector<int> expected(answer.begin(), answer.end());
  expected.push_back(0xFF);
  EXPECT_EQ(PollAll(answer.size() + 1), expected)
      << "every byte received while the blocks went out, in order";
}

TEST_F(Controller, PollWaitsWhileBothReplyBuffersAreWithTheHost) {
  PeerSends({0x31, 0x32, 0x33});
  // Three polls before the host reads a reply: the first two replies fill 6 IN's two buffers,
  // so the third poll waits until the host has read one.
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(rig.SendOutWaiting(kPollPipe, {0x03}, 20)) << "poll " << i + 1 << " not taken";
    rig.RunMs(1);
  }
  std::vector<int> replies;
  for (int i = 0; i < 3; i++) {
    std::optional<std::vector<uint8_t>> reply = rig.WaitReply(20);
    replies.push_back(reply && reply->size() == 1 ? (*reply)[0] : -1);
  }
  EXPECT_EQ(replies, (std::vector<int>{0x31, 0x32, 0x33})) << "one reply per poll, in order";
  rig.RunMs(2);
  EXPECT_FALSE(rig.TakeReply().has_value()) << "a reply no poll asked for";
}

TEST_F(Controller, LineRatesAre19231And57692Baud) {
  ASSERT_TRUE(rig.SendOutWaiting(kDataPipe, {0x41, 0x42}, 10));
  rig.RunMs(3);
  RunCommand({4});
  ASSERT_TRUE(rig.SendOutWaiting(kDataPipe, {0x43, 0x44}, 10));
  rig.RunMs(3);
  ASSERT_EQ(rig.Line().size(), 4u);
  const LineByte* line = rig.Line().data();
  // Back-to-back bytes start ten bit times apart, plus the few cycles the program takes to see
  // the transmitter idle.
  EXPECT_GE(line[1].startClock - line[0].startClock, 10u * kNormalPeriod);
  EXPECT_LE(line[1].startClock - line[0].startClock, 10u * kNormalPeriod + 240);
  EXPECT_GE(line[3].startClock - line[2].startClock, 10u * kBootPeriod);
  EXPECT_LE(line[3].startClock - line[2].startClock, 10u * kBootPeriod + 240);
  EXPECT_EQ(24000000 / line[0].bitPeriodClocks, 19230u);
  EXPECT_EQ(24000000 / line[2].bitPeriodClocks, 57692u);
  // The peer still at 19200 reads boot-speed bytes as garbage.
  EXPECT_FALSE(line[0].garbled);
  EXPECT_TRUE(line[2].garbled);
}

TEST_F(Controller, PinsAtTheirLevels) {
  using ezusb::Port;
  ezusb::Ports& ports = rig.Ports();
  EXPECT_EQ(ports.ReadOutputEnable(Port::C), 0xF4);  // port C outputs: 2, 4, 5, 6, 7
  EXPECT_EQ(ports.Pins(Port::C) & 0xF4, 0xF0);       // reset line and 5-7 high, pin 2 low
  EXPECT_EQ(ports.ReadConfig(Port::C), 0x03);        // pins 0 and 1 serve serial port 0
  EXPECT_EQ(ports.ReadOutputEnable(Port::B), 0x23);  // port B outputs: 0, 1, 5
  EXPECT_EQ(ports.Pins(Port::B) & 0x23, 0x23);
  EXPECT_EQ(ports.ReadConfig(Port::B), 0x0C);        // port B pins 2 and 3 serve serial port 1
}

TEST_F(Controller, BusResetSuspendAndResumeChangeNothing) {
  RunCommand({4});
  rig.SetPeerBaud(57600);
  PeerSends({0x31, 0x32});
  size_t edges = rig.ResetLineEdges().size();
  rig.Chip().HostBusReset();
  rig.RunMs(2);
  rig.Chip().HostSuspend();
  rig.RunMs(5);
  // Suspended, the program still collects what the synthesizer sends.
  PeerSends({0x33});
  rig.Chip().HostResume();
  rig.RunMs(2);
  EXPECT_FALSE(rig.Chip().Cpu().Sfr(0xD8) & 0x10) << "resume flag not acknowledged";
  EXPECT_EQ(PollAll(4), (std::vector<int>{0x31, 0x32, 0x33, 0xFF}));
  ASSERT_TRUE(rig.SendOutWaiting(kDataPipe, {0x34}, 10));
  rig.RunMs(1);
  ASSERT_EQ(rig.Line().size(), 1u);
  EXPECT_EQ(rig.Line()[0].bitPeriodClocks, kBootPeriod);
  EXPECT_EQ(rig.ResetLineEdges().size(), edges);
  EXPECT_TRUE(rig.Ports().Level(ezusb::Port::B, 5));
}

// --- The data stream at the line's rate.

// A host that offers an OUT packet once a frame until the endpoint takes it, as the host
// controller polls an interrupt endpoint every 1 ms.
bool SendAtFrames(ControllerRig& rig, int endpoint, const std::vector<uint8_t>& packet,
                  double limitMs) {
  uint64_t limit = rig.Chip().Now() + static_cast<uint64_t>(limitMs * kClocksPerMs);
  while (!rig.SendOut(endpoint, packet)) {
    uint64_t frame = (rig.Chip().Now() / ezusb::kClocksPerFrame + 1) * ezusb::kClocksPerFrame;
    if (frame > limit) return false;
    rig.RunMs(static_cast<double>(frame - rig.Chip().Now()) / kClocksPerMs);
  }
  return true;
}

// Many blocks back to back while the synthesizer talks: every byte reaches the line once and
// in order, the line never waits for the next frame, and every byte the synthesizer sent
// meanwhile is collected.
TEST_F(Controller, StreamOfBlocksGoesOutWholeInOrderAndWithoutGaps) {
  RunCommand({4});
  rig.SetPeerBaud(57600);
  std::vector<uint8_t> peer(300);
  for (size_t i = 0; i < peer.size(); i++) peer[i] = static_cast<uint8_t>(i * 13 + 1);
  rig.PeerSend(peer);

  std::vector<uint8_t> sent;
  for (int b = 0; b < 40; b++) {
    std::vector<uint8_t> block(b == 39 ? 17 : 64);
    for (size_t i = 0; i < block.size(); i++) block[i] = static_cast<uint8_t>(b * 31 + i * 7);
    ASSERT_TRUE(SendAtFrames(rig, kDataPipe, block, 30)) << "block " << b;
    sent.insert(sent.end(), block.begin(), block.end());
  }
  rig.RunMs(15);

  ASSERT_EQ(rig.LineBytes(), sent);
  const std::vector<LineByte>& line = rig.Line();
  for (size_t i = 1; i < line.size(); i++) {
    ASSERT_FALSE(line[i].garbled) << i;
    // Ten bit times apart, plus the few cycles the program takes to see the transmitter idle
    // and, at most, to collect a received byte meanwhile (20 us): never a frame's wait.
    ASSERT_LE(line[i].startClock - line[i - 1].startClock, 10u * kBootPeriod + 480) << i;
  }
  std::vector<int> expected(peer.begin(), peer.end());
  expected.push_back(0xFF);
  EXPECT_EQ(PollAll(peer.size() + 1), expected);
}

// The endpoint takes the next block while one is being sent; a line command still runs in the
// order the host sent it relative to that block.
TEST_F(Controller, LineCommandKeepsItsPlaceAmongBlocks) {
  struct Case {
    const char* what;
    bool commandBeforeSecondBlock;
  };
  for (const Case c : {Case{"command after the second block", false},
                       Case{"command before the second block", true}}) {
    ControllerRig fresh;
    fresh.FinishStartUp();
    ASSERT_TRUE(fresh.SendOutWaiting(kCommandPipe, {4}, 10));
    fresh.RunMs(110);
    std::vector<uint8_t> first(64, 0x11), second(64, 0x22);
    ASSERT_TRUE(fresh.SendOutWaiting(kDataPipe, first, 10)) << c.what;
    fresh.RunMs(2);
    // One transfer a frame, as the host sends them one after another.
    if (c.commandBeforeSecondBlock) {
      ASSERT_TRUE(fresh.SendOut(kCommandPipe, {7})) << c.what;
      fresh.RunMs(1);
    }
    ASSERT_TRUE(fresh.SendOut(kDataPipe, second)) << c.what << ": the next block must be taken";
    if (!c.commandBeforeSecondBlock) {
      fresh.RunMs(1);
      ASSERT_TRUE(fresh.SendOut(kCommandPipe, {7})) << c.what;
    }
    fresh.RunMs(40);

    ASSERT_EQ(fresh.Line().size(), 128u) << c.what;
    ASSERT_FALSE(fresh.ResetLineEdges().empty()) << c.what;
    uint64_t pulse = fresh.ResetLineEdges()[0].clock;
    uint64_t firstEnds = fresh.Line()[63].startClock + 10 * kBootPeriod;
    uint64_t secondStarts = fresh.Line()[64].startClock;
    EXPECT_GT(pulse, fresh.Line()[63].startClock) << c.what;
    if (c.commandBeforeSecondBlock) {
      EXPECT_LT(pulse, secondStarts) << c.what;
      EXPECT_GE(secondStarts, pulse + 10 * kClocksPerMs) << c.what << ": after the pulse";
    } else {
      EXPECT_GT(pulse, fresh.Line()[127].startClock) << c.what;
      EXPECT_LE(secondStarts, firstEnds + 240) << c.what << ": straight after the first";
    }
  }
}

// --- Start-up: without the fixture's finished start-up.

TEST(ControllerStartUp, PacketsDuringStartUpAreServedAfterItInLoopOrder) {
  ControllerRig rig;
  rig.RunMs(1);
  ASSERT_TRUE(rig.SendOut(kPollPipe, {0x03}));
  ASSERT_TRUE(rig.SendOut(kDataPipe, {0x5A}));
  ASSERT_TRUE(rig.SendOut(kCommandPipe, {5}));
  EXPECT_FALSE(rig.SendOut(kCommandPipe, {0x00})) << "a second command packet must wait";
  // Port B pin 5 rises as start-up ends, and the command pipe takes a packet again once the
  // first command (a speed change with its 100 ms wait) has run.
  ASSERT_TRUE(rig.SendOutWaiting(kCommandPipe, {0x00}, 700));
  double commandDone = Ms(rig.AcceptedAt());
  std::optional<std::vector<uint8_t>> reply = rig.WaitReply(50);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, std::vector<uint8_t>{0xFF});
  double startUpEnd = Ms(rig.PortBPin5RoseAt());
  EXPECT_GE(startUpEnd, 510.0);
  EXPECT_LE(startUpEnd, 515.0);
  ASSERT_EQ(rig.Line().size(), 1u);
  double dataSent = Ms(rig.Line()[0].startClock);
  double replied = Ms(rig.RepliedAt());
  EXPECT_GE(commandDone, startUpEnd + 100.0);  // the line command came first
  EXPECT_GT(dataSent, commandDone);           // then the data
  EXPECT_GT(replied, dataSent);               // then the poll
  // The reset line went from its pull-up to driven high without a moment low.
  for (const PinEdge& edge : rig.ResetLineEdges())
    EXPECT_TRUE(edge.level) << "reset line low at " << Ms(edge.clock) << " ms";
}

// --- Endpoint 0: the standard requests.

TEST_F(Controller, DeviceDescriptorNamesTheProduct) {
  ControlOutcome got = rig.Control(0x80, 6, 0x0100, 0, 64);
  ASSERT_FALSE(got.stalled);
  EXPECT_TRUE(got.completed);
  ASSERT_EQ(got.data.size(), 18u);
  EXPECT_EQ(got.data[0], 18);
  EXPECT_EQ(got.data[1], 1);
  EXPECT_EQ(got.data[2] | got.data[3] << 8, 0x0100);
  EXPECT_EQ(got.data[7], 64);
  EXPECT_EQ(got.data[8] | got.data[9] << 8, VOXALON_VENDOR_ID);
  EXPECT_EQ(got.data[10] | got.data[11] << 8, VOXALON_PRODUCT_ID);
  EXPECT_EQ(got.data[12] | got.data[13] << 8, 0x0104);
  EXPECT_EQ((std::vector<uint8_t>(got.data.begin() + 14, got.data.end())),
            (std::vector<uint8_t>{1, 2, 0, 1}));
}

TEST_F(Controller, ConfigurationListsFiveInterruptEndpointsInPipeOrder) {
  ControlOutcome got = rig.Control(0x80, 6, 0x0200, 0, 255);
  ASSERT_FALSE(got.stalled);
  ASSERT_EQ(got.data.size(), 53u);
  EXPECT_EQ(got.data[2] | got.data[3] << 8, 53);
  EXPECT_EQ(got.data[4], 1);     // interfaces
  EXPECT_EQ(got.data[5], 1);     // configuration value
  EXPECT_EQ(got.data[7], 0xA0);  // bus-powered, remote wake-up
  EXPECT_EQ(got.data[8], 0xC8);
  EXPECT_EQ(got.data[9 + 4], 5);  // endpoints
  EXPECT_EQ(got.data[9 + 5], 0xFF);
  const uint8_t addresses[] = {0x02, 0x04, 0x06, 0x86, 0x84};
  for (int i = 0; i < 5; i++) {
    const uint8_t* e = &got.data[18 + 7 * i];
    EXPECT_EQ(e[0], 7);
    EXPECT_EQ(e[1], 5);
    EXPECT_EQ(e[2], addresses[i]) << "pipe " << i;
    EXPECT_EQ(e[3], 3) << "interrupt";
    EXPECT_EQ(e[4] | e[5] << 8, 64);
    EXPECT_EQ(e[6], 1);
  }
  // The chip cuts it to the request's length.
  EXPECT_EQ(rig.Control(0x80, 6, 0x0200, 0, 9).data.size(), 9u);
}

TEST_F(Controller, StringsAndTheirLimits) {
  std::vector<uint8_t> manufacturer = {0, 3};
  for (const char* c = VOXALON_MANUFACTURER; *c; c++) {
    manufacturer.push_back(static_cast<uint8_t>(*c));
    manufacturer.push_back(0);
  }
  manufacturer[0] = static_cast<uint8_t>(manufacturer.size());
  std::vector<uint8_t> product = {24, 3};
  for (char c : std::string("Voxalon USB")) {
    product.push_back(static_cast<uint8_t>(c));
    product.push_back(0);
  }
  struct Case {
    uint8_t index;
    uint16_t length;
    std::vector<uint8_t> data;
  };
  const Case cases[] = {
      {0, 255, {4, 3, 0x09, 0x04}},
      {1, 255, manufacturer},
      {2, 255, product},
      {2, 2, {24, 3}},
  };
  for (const Case& c : cases) {
    ControlOutcome got = rig.Control(0x80, 6, 0x0300 | c.index, 0x0409, c.length);
    EXPECT_FALSE(got.stalled) << "string " << int(c.index);
    EXPECT_TRUE(got.completed);
    EXPECT_EQ(got.data, c.data) << "string " << int(c.index) << " length " << c.length;
  }
}

// --- Endpoint 0: what Windows reads before it binds WinUSB.

testsupport::ControlIn ControlInOf(ControllerRig& rig) {
  return [&rig](uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
    ControlOutcome got = rig.Control(type, request, value, index, length);
    return testsupport::ControlInReply{got.completed && !got.stalled, got.data};
  };
}

TEST_F(Controller, DescribesItselfToWindowsAsAWinUsbDeviceWithOurInterface) {
  testsupport::WindowsDescription got = testsupport::ReadWindowsDescription(ControlInOf(rig));
  ASSERT_EQ(got.error, "");
  EXPECT_EQ(got.vendorCode, WINDOWS_VENDOR_CODE);
  ASSERT_EQ(got.functions.size(), 1u);
  EXPECT_EQ(got.functions[0].firstInterface, 0);
  EXPECT_EQ(got.functions[0].compatibleId, "WINUSB");
  EXPECT_EQ(got.functions[0].subCompatibleId, "");
  ASSERT_EQ(got.properties.size(), 1u);
  EXPECT_EQ(got.properties[0].type, 1u) << "REG_SZ";
  EXPECT_EQ(got.properties[0].name, "DeviceInterfaceGUID");
  EXPECT_EQ(got.properties[0].value, VOXALON_INTERFACE_GUID_TEXT);
  // The pipes keep their numbers: the configuration is what it was.
  EXPECT_EQ(rig.Control(0x80, 6, 0x0200, 0, 255).data.size(), 53u);
}

// The chip's 0xA0 and every request of the loader lie in the chip maker's 0xA0 to 0xAF.
TEST(WindowsVendorCode, LiesOutsideTheChipMakersRequests) {
  EXPECT_TRUE(WINDOWS_VENDOR_CODE < 0xA0 || WINDOWS_VENDOR_CODE > 0xAF);
}

TEST_F(Controller, WindowsFeatureDescriptorsAreCutToTheHostsLength) {
  struct Case {
    uint8_t type;
    uint16_t index, length;
    std::size_t expected;
  };
  // The properties are 142 bytes: two full packets and 14 bytes.
  const Case cases[] = {
      {0xC0, 4, 16, 16}, {0xC0, 4, 255, 40}, {0xC1, 4, 40, 40},
      {0xC1, 5, 10, 10}, {0xC1, 5, 64, 64},  {0xC1, 5, 100, 100},
      {0xC1, 5, 128, 128}, {0xC1, 5, 142, 142}, {0xC0, 5, 0x1000, 142},
  };
  std::vector<uint8_t> whole = rig.Control(0xC1, WINDOWS_VENDOR_CODE, 0, 5, 142).data;
  ASSERT_EQ(whole.size(), 142u);
  for (const Case& c : cases) {
    ControlOutcome got = rig.Control(c.type, WINDOWS_VENDOR_CODE, 0, c.index, c.length);
    EXPECT_TRUE(got.completed && !got.stalled) << "index " << c.index << " length " << c.length;
    ASSERT_EQ(got.data.size(), c.expected) << "index " << c.index << " length " << c.length;
    if (c.index == 5) {
      EXPECT_TRUE(std::equal(got.data.begin(), got.data.end(), whole.begin())) << c.length;
    }
  }
  ControlOutcome string = rig.Control(0x80, 6, 0x03EE, 0, 2);
  EXPECT_EQ(string.data, (std::vector<uint8_t>{18, 3})) << "the string too";
}

TEST_F(Controller, UnsupportedRequestsStall) {
  struct Case {
    const char* what;
    uint8_t type, request;
    uint16_t value, index;
  };
  const Case cases[] = {
      {"string past the last", 0x80, 6, 0x0303, 0},
      {"configuration past the last", 0x80, 6, 0x0201, 0},
      {"other descriptor type", 0x80, 6, 0x0600, 0},
      {"vendor request", 0xC0, 0xA9, 0, 0},
      {"vendor request with a standard code", 0xC0, 6, 0x0100, 0},
      {"Set Descriptor", 0x00, 7, 0x0100, 0},
      {"Get Status of another recipient", 0x83, 0, 0, 0},
      {"Set Feature of a device feature other than wake-up", 0x00, 3, 2, 0},
      {"string past Windows' string", 0x80, 6, 0x03EF, 0},
      {"Windows' code for a feature it has not", 0xC0, WINDOWS_VENDOR_CODE, 0, 6},
      {"Windows' code to the device", 0x40, WINDOWS_VENDOR_CODE, 0, 4},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(rig.Control(c.type, c.request, c.value, c.index, 64).stalled) << c.what;
    // The handshake after the stall leaves endpoint 0 ready for the next request.
    EXPECT_TRUE(rig.Control(0x80, 8, 0, 0, 1).completed) << "after " << c.what;
  }
}

TEST_F(Controller, StatusFeatureAndConfigurationRequests) {
  EXPECT_EQ(rig.Control(0x80, 0, 0, 0, 2).data, (std::vector<uint8_t>{0x00, 0x00}));
  EXPECT_FALSE(rig.Control(0x00, 3, 1, 0, 0).stalled);  // remote wake-up on
  EXPECT_EQ(rig.Control(0x80, 0, 0, 0, 2).data, (std::vector<uint8_t>{0x02, 0x00}));
  EXPECT_FALSE(rig.Control(0x00, 1, 1, 0, 0).stalled);  // and off
  EXPECT_EQ(rig.Control(0x80, 0, 0, 0, 2).data, (std::vector<uint8_t>{0x00, 0x00}));
  EXPECT_EQ(rig.Control(0x81, 0, 0, 0, 2).data, (std::vector<uint8_t>{0x00, 0x00}));
  // Endpoint halt: Set Feature halts 2 OUT, Get Status reports it, Clear Feature clears it.
  EXPECT_TRUE(rig.Control(0x02, 3, 0, 0x02, 0).completed);
  EXPECT_EQ(rig.HostOut(kDataPipe, {0x41}), ezusb::Outcome::Stall);
  EXPECT_EQ(rig.Control(0x82, 0, 0, 0x02, 2).data, (std::vector<uint8_t>{0x01, 0x00}));
  EXPECT_TRUE(rig.Control(0x02, 1, 0, 0x02, 0).completed);
  EXPECT_EQ(rig.Control(0x82, 0, 0, 0x02, 2).data, (std::vector<uint8_t>{0x00, 0x00}));
  EXPECT_EQ(rig.HostOut(kDataPipe, {0x41}), ezusb::Outcome::Done);
  EXPECT_EQ(rig.Control(0x80, 8, 0, 0, 1).data, std::vector<uint8_t>{0});
  EXPECT_FALSE(rig.Control(0x00, 9, 1, 0, 0).stalled);
  EXPECT_EQ(rig.Control(0x80, 8, 0, 0, 1).data, std::vector<uint8_t>{1});
  EXPECT_FALSE(rig.Control(0x01, 11, 3, 0, 0).stalled);
  EXPECT_EQ(rig.Control(0x81, 10, 0, 0, 1).data, std::vector<uint8_t>{3});
}

// A host starts an endpoint's packets at DATA0 again after each of these requests; an endpoint
// the program leaves at DATA1 has its next packet taken for a repeat and dropped, by the chip
// (OUT) or by the host (IN). One packet on every pipe first brings each to DATA1.
TEST(ControllerToggles, EveryPipeCarriesItsNextPacketAfterTheRequestsThatRestartThem) {
  struct Case {
    const char* what;
    uint8_t type, request;
    uint16_t value, index;
  };
  const Case cases[] = {
      {"Clear Feature of DataPipe", 0x02, 1, 0, 0x02},
      {"Clear Feature of CommandPipe", 0x02, 1, 0, 0x04},
      {"Clear Feature of PollPipe", 0x02, 1, 0, 0x06},
      {"Clear Feature of ReplyPipe", 0x02, 1, 0, 0x86},
      {"Set Configuration", 0x00, 9, 1, 0},
      {"Set Interface", 0x01, 11, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ControllerRig rig;
    rig.FinishStartUp();
    ezusb::Chip& chip = rig.Chip();
    auto poll = [&] {
      ASSERT_TRUE(rig.SendOutWaiting(kPollPipe, {0x03}, 50));
      std::optional<std::vector<uint8_t>> reply = rig.WaitReply(50);
      ASSERT_TRUE(reply.has_value()) << "no reply";
      ASSERT_EQ(reply->size(), 1u);
      EXPECT_EQ((*reply)[0], 0x5A);
    };
    ASSERT_TRUE(rig.SendOutWaiting(kDataPipe, {0x20}, 50));
    ASSERT_TRUE(rig.SendOutWaiting(kCommandPipe, {0x00}, 50));
    rig.PeerSend({0x5A});
    rig.RunMs(1);
    poll();
    for (auto [endpoint, in] : {std::pair{kDataPipe, false}, {kCommandPipe, false},
                                {kPollPipe, false}, {6, true}})
      ASSERT_EQ(chip.HostToggle(endpoint, in), 1) << "endpoint " << endpoint;
    ASSERT_TRUE(rig.Control(c.type, c.request, c.value, c.index, 0).completed);

    ASSERT_TRUE(rig.SendOutWaiting(kDataPipe, {0x21}, 50));
    rig.RunMs(3);
    EXPECT_EQ(rig.LineBytes(), (std::vector<uint8_t>{0x20, 0x21})) << "DataPipe";
    rig.PeerSend({0x11});
    rig.RunMs(1);
    ASSERT_TRUE(rig.SendOutWaiting(kCommandPipe, {0x06}, 50));  // ClearReceive
    rig.RunMs(1);
    rig.PeerSend({0x5A});
    rig.RunMs(1);
    poll();  // 0x11 here would mean the command was lost
  }
}

// A host controller fails a control read whose data stage brings more than wLength.
TEST_F(Controller, RepliesNeverRunPastTheRequestedLength) {
  struct Case {
    const char* what;
    uint8_t type, request;
    uint16_t index, length;
    std::vector<uint8_t> data;
  };
  const Case cases[] = {
      {"device status, 1 byte", 0x80, 0, 0, 1, {0x00}},
      {"interface status, 1 byte", 0x81, 0, 0, 1, {0x00}},
      {"endpoint status, 1 byte", 0x82, 0, 0x02, 1, {0x00}},
      {"device status, none", 0x80, 0, 0, 0, {}},
      {"configuration, none", 0x80, 8, 0, 0, {}},
      {"interface, none", 0x81, 10, 0, 0, {}},
  };
  for (const Case& c : cases) {
    ControlOutcome got = rig.Control(c.type, c.request, 0, c.index, c.length);
    EXPECT_FALSE(got.overrun) << c.what;
    EXPECT_TRUE(got.completed) << c.what;
    EXPECT_EQ(got.data, c.data) << c.what;
  }
}

}  // namespace
}  // namespace controller_test
