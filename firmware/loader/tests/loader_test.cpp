// The loader's real bytes, from the generated tables, on the bench: requests from the host's
// side, the EEPROM on the I2C bus.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "firmware/loader/tests/loader_bench.h"
#include "firmware/tables.h"

namespace {

using loader_bench::Bench;
using loader_bench::BenchOptions;
using loader_bench::ControlResult;
using Kind = ezusb::I2cEvent::Kind;

// Both are vendor requests, which the bench passes to the loader even while ReNum is clear; bit 7
// of 0xC0 makes it a read.
constexpr uint8_t kToDevice = 0x40;
constexpr uint8_t kToHost = 0xC0;

std::vector<uint8_t> Pattern(std::size_t count, uint8_t seed = 0) {
  std::vector<uint8_t> bytes(count);
  // The low byte of i * 7 repeats every 256 positions, so the block number is added: byte 0 is the
  // seed and byte 256 the seed plus 1. A block that lands in another block's place thus shows.
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + seed + (i >> 8));
  return bytes;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string text;
  char b[4];
  for (uint8_t v : bytes) {
    std::snprintf(b, sizeof b, "%02X ", v);
    text += b;
  }
  return text;
}

// A 64 KiB EEPROM at 0x51 with a short write cycle, so that thousands of bytes stay quick.
eeprom::Options Wide() {
  eeprom::Options o;
  o.size = 65536;
  o.addressBytes = 2;
  o.writeCycleClocks = 300 * 24;  // 0.3 ms
  return o;
}

// Takes one address byte and answers at 0x50, so it can share the bus with the wide part at 0x51.
eeprom::Options Small() {
  eeprom::Options o;
  o.size = 256;
  o.addressBytes = 1;
  o.writeCycleClocks = 300 * 24;
  return o;
}

// The bus seen as transfers: the bytes between one start and the next start or stop.
struct BusTransfer {
  // The device byte comes first, with the direction in bit 0: 0x51 gives 0xA2 for a write and 0xA3
  // for a read.
  std::vector<uint8_t> bytes;
  bool acknowledged = true;  // every written byte acknowledged
};

std::vector<BusTransfer> Transfers(const std::vector<ezusb::I2cEvent>& trace) {
  std::vector<BusTransfer> transfers;
  bool open = false;
  for (const ezusb::I2cEvent& e : trace) {
    // A repeated start needs no stop before it: it opens the next entry, so an address write and
    // the read after it count as two transfers.
    if (e.kind == Kind::Start) {
      transfers.push_back({});
      open = true;
    } else if (e.kind == Kind::Stop) {
      open = false;
    } else if (open) {
      transfers.back().bytes.push_back(e.byte);
      // Read bytes are left out because a master ends a read by not acknowledging the last byte.
      if (e.kind == Kind::Write && !e.ack) transfers.back().acknowledged = false;
    }
  }
  return transfers;
}

class Loader : public testing::Test {
 protected:
  // The default options set id1, so these tests run with the loader in its wide mode; each test
  // gets a fresh bench.
  Bench bench{Razar_Ud};
};

TEST_F(Loader, OneByteQueriesAnswerAtOnce) {
  struct Query {
    uint8_t request;
    uint8_t reply;
  };
  for (Query q : {Query{0xA5, 1}, Query{0xA6, 0x02}, Query{0xA7, 0x0F}}) {
    ControlResult r = bench.Control(kToHost, q.request, 0, 0, 1);
    EXPECT_TRUE(r.Succeeded()) << std::hex << int(q.request);
    EXPECT_EQ(r.data, std::vector<uint8_t>{q.reply}) << std::hex << int(q.request);
  }
}

TEST(LoaderTarget, EepromWidthFollowsWhatThePowerOnLoadFound) {
  BenchOptions narrow;
  narrow.id1 = false;
  narrow.revision = 0xB;
  Bench bench(Razar_Ud, narrow);
  EXPECT_EQ(bench.Control(kToHost, 0xA5, 0, 0, 1).data, std::vector<uint8_t>{0});
  EXPECT_EQ(bench.Control(kToHost, 0xA6, 0, 0, 1).data, std::vector<uint8_t>{0x0B});
}

TEST_F(Loader, WideWriteOf4096BytesAt0x1000) {
  eeprom::Eeprom& part = bench.AddEeprom(Wide());
  std::vector<uint8_t> chunk = Pattern(4096);
  ControlResult r = bench.Control(kToDevice, 0xA9, 0x1000, 0, 4096, chunk);
  ASSERT_TRUE(r.Succeeded());
  EXPECT_EQ(r.packets, std::vector<std::size_t>(64, 64));
  // One cycle per byte shows that the loader writes bytes singly and uses no page writes.
  EXPECT_EQ(part.WriteCycles(), 4096u);
  EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), part.Content().begin() + 0x1000));

  // Each byte: one four-byte write, then polls of the device byte alone until one is
  // acknowledged.
  std::vector<BusTransfer> transfers = Transfers(bench.BusTrace());
  std::size_t at = 0;
  for (std::size_t i = 0; i < 4096; ++i) {
    ASSERT_LT(at, transfers.size());
    const uint16_t address = static_cast<uint16_t>(0x1000 + i);
    ASSERT_EQ(Hex(transfers[at].bytes),
              Hex({0xA2, uint8_t(address >> 8), uint8_t(address), chunk[i]}))
        << "byte " << i;
    ASSERT_TRUE(transfers[at].acknowledged);
    ++at;
    std::size_t polls = 0;
    // Polls are recognised as transfers of the device byte alone. The loop stops at the first
    // acknowledged one, so a needless further poll would be compared with the next byte's write
    // and fail there.
    while (at < transfers.size() && transfers[at].bytes == std::vector<uint8_t>{0xA2}) {
      ++polls;
      if (transfers[at++].acknowledged) break;
    }
    ASSERT_GE(polls, 1u) << "byte " << i;
    ASSERT_TRUE(transfers[at - 1].acknowledged) << "byte " << i;
  }
  EXPECT_EQ(at, transfers.size());
}

TEST_F(Loader, HundredBytesArriveAsTwoPacketsAndCostHundredWriteCycles) {
  eeprom::Eeprom& part = bench.AddEeprom(Wide());
  std::vector<uint8_t> data = Pattern(100, 3);
  ControlResult r = bench.Control(kToDevice, 0xA9, 0, 0, 100, data);
  ASSERT_TRUE(r.Succeeded());
  EXPECT_EQ(r.packets, (std::vector<std::size_t>{64, 36}));
  EXPECT_EQ(part.WriteCycles(), 100u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), part.Content().begin()));
}

TEST_F(Loader, AddressesPast0xFFFFContinueAtZero) {
  eeprom::Eeprom& part = bench.AddEeprom(Wide());
  std::vector<uint8_t> data = Pattern(32, 9);
  ASSERT_TRUE(bench.Control(kToDevice, 0xA9, 0xFFF0, 0, 32, data).Succeeded());
  // 16 bytes fit from 0xFFF0 to 0xFFFF; the 17th goes to 0x0000.
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 16, part.Content().begin() + 0xFFF0));
  EXPECT_TRUE(std::equal(data.begin() + 16, data.end(), part.Content().begin()));
}

TEST_F(Loader, EmptyWideWriteTouchesNothingAndCompletes) {
  bench.AddEeprom(Wide());
  ControlResult r = bench.Control(kToDevice, 0xA9, 0, 0, 0);
  EXPECT_TRUE(r.Succeeded());
  EXPECT_TRUE(bench.BusTrace().empty());
}

TEST_F(Loader, WideReadOfHundredBytesAsTwoPackets) {
  eeprom::Eeprom& part = bench.AddEeprom(Wide());
  std::vector<uint8_t> content = Pattern(256, 5);
  part.Load(content);
  ControlResult r = bench.Control(kToHost, 0xA9, 0, 0, 100);
  ASSERT_TRUE(r.Succeeded());
  EXPECT_EQ(r.packets, (std::vector<std::size_t>{64, 36}));
  EXPECT_EQ(Hex(r.data), Hex({content.begin(), content.begin() + 100}));
  // Each packet: one address write, one sequential read.
  std::vector<BusTransfer> transfers = Transfers(bench.BusTrace());
  ASSERT_EQ(transfers.size(), 4u);
  EXPECT_EQ(Hex(transfers[0].bytes), Hex({0xA2, 0x00, 0x00}));
  // 65 is the device byte plus 64 data bytes. The second packet starts at 0x0040, which is 64, and
  // its read has 1 + 36 bytes.
  EXPECT_EQ(transfers[1].bytes.size(), 65u);
  EXPECT_EQ(transfers[1].bytes[0], 0xA3);
  EXPECT_EQ(Hex(transfers[2].bytes), Hex({0xA2, 0x00, 0x40}));
  EXPECT_EQ(transfers[3].bytes.size(), 37u);
}

TEST_F(Loader, ReadBackOf4096BytesMatchesWhatWasWritten) {
  bench.AddEeprom(Wide());
  std::vector<uint8_t> chunk = Pattern(4096, 1);
  ASSERT_TRUE(bench.Control(kToDevice, 0xA9, 0x2000, 0, 4096, chunk).Succeeded());
  ControlResult r = bench.Control(kToHost, 0xA9, 0x2000, 0, 4096);
  ASSERT_TRUE(r.Succeeded());
  EXPECT_EQ(r.packets, std::vector<std::size_t>(64, 64));
  EXPECT_TRUE(r.data == chunk);
}

TEST_F(Loader, OtherRequestTypeMovesNothing) {
  bench.AddEeprom(Wide());
  ControlResult r = bench.Control(0x41, 0xA9, 0, 0, 64, Pattern(64));
  // Only completed is checked: the bench also sets timedOut when the handshake comes before the
  // data is taken, so Succeeded() would be false here.
  EXPECT_TRUE(r.completed);
  EXPECT_TRUE(r.packets.empty());  // endpoint 0 was never armed for data
  EXPECT_TRUE(bench.BusTrace().empty());
}

TEST_F(Loader, UnknownVendorRequestsCompleteWithoutDataOrStall) {
  for (uint8_t request : {0xA4, 0xAA}) {
    // With a length of 0 there is no data stage, so a packet is recorded only if the loader arms
    // one before its handshake.
    ControlResult r = bench.Control(kToDevice, request, 0, 0, 0);
    EXPECT_TRUE(r.Succeeded()) << std::hex << int(request);
    EXPECT_TRUE(r.packets.empty());
  }
}

TEST(LoaderTarget, NarrowEepromTakesOneAddressByteSoAddresses256ApartMeet) {
  BenchOptions narrow;
  narrow.id1 = false;
  Bench bench(Razar_Ud, narrow);
  eeprom::Eeprom& part = bench.AddEeprom(Small());
  ASSERT_TRUE(bench.Control(kToDevice, 0xA2, 0x0005, 0, 1, {0x11}).Succeeded());
  // 0x0105 loses its high byte and becomes 5, so this overwrites the 0x11.
  ASSERT_TRUE(bench.Control(kToDevice, 0xA2, 0x0105, 0, 1, {0x22}).Succeeded());
  EXPECT_EQ(part.Content()[5], 0x22);
  std::vector<BusTransfer> transfers = Transfers(bench.BusTrace());
  ASSERT_FALSE(transfers.empty());
  EXPECT_EQ(Hex(transfers[0].bytes), Hex({0xA0, 0x05, 0x11}));
  ControlResult r = bench.Control(kToHost, 0xA2, 0x0105, 0, 1);
  EXPECT_EQ(r.data, std::vector<uint8_t>{0x22});
}

TEST(LoaderTarget, WideOverrideLastsOneRequest) {
  BenchOptions narrow;
  narrow.id1 = false;
  Bench bench(Razar_Ud, narrow);
  eeprom::Eeprom& small = bench.AddEeprom(Small());
  eeprom::Eeprom& wide = bench.AddEeprom(Wide());
  // The wide request reaches the part at 0x51 though the loader started narrow; the next one goes
  // to 0x50 again. Different values at the same address show which part took which write.
  ASSERT_TRUE(bench.Control(kToDevice, 0xA9, 0x0010, 0, 1, {0x5A}).Succeeded());
  ASSERT_TRUE(bench.Control(kToDevice, 0xA2, 0x0010, 0, 1, {0xA5}).Succeeded());
  EXPECT_EQ(wide.Content()[0x10], 0x5A);
  EXPECT_EQ(small.Content()[0x10], 0xA5);
  EXPECT_EQ(bench.Control(kToHost, 0xA5, 0, 0, 1).data, std::vector<uint8_t>{0});
}

TEST_F(Loader, RamTransferBothWays) {
  // 70 bytes from 0x1900 end at 0x1945, below the 0x1A00 that Bench::Call uses.
  std::vector<uint8_t> data = Pattern(70, 2);
  ASSERT_TRUE(bench.Control(kToDevice, 0xA3, 0x1900, 0, 70, data).Succeeded());
  ControlResult r = bench.Control(kToHost, 0xA3, 0x1900, 0, 70);
  ASSERT_TRUE(r.Succeeded());
  EXPECT_EQ(r.packets, (std::vector<std::size_t>{64, 6}));
  EXPECT_EQ(Hex(r.data), Hex(data));
}

// --- Failures the host must see ----------------------------------------------------------

TEST_F(Loader, MissingEepromFailsTheWriteAtOnce) {
  ControlResult r = bench.Control(kToDevice, 0xA9, 0, 0, 128, Pattern(128));
  EXPECT_TRUE(r.stalled);
  // The first packet is taken before the missing acknowledge can be noticed; the stall then keeps
  // the second from being sent.
  EXPECT_EQ(r.packets, std::vector<std::size_t>{64});
  // The loader goes on serving requests.
  EXPECT_EQ(bench.Control(kToHost, 0xA7, 0, 0, 1).data, std::vector<uint8_t>{0x0F});
}

TEST_F(Loader, EepromAnsweringAt0x50OnlyFailsTheWideWrite) {
  bench.AddEeprom(Small());
  // A wide request addresses 0x51, where nothing answers here.
  EXPECT_TRUE(bench.Control(kToDevice, 0xA9, 0, 0, 4, Pattern(4)).stalled);
}

TEST_F(Loader, AcknowledgePollGivesUpAndFailsTheRequest) {
  eeprom::Options stuck = Wide();
  // This is 10,000 ms, longer than the bench's patience of 8,000 ms, so a stall can only come from
  // the loader giving up by itself.
  stuck.writeCycleClocks = 10'000ull * 24'000;  // a write cycle that never ends in time
  bench.AddEeprom(stuck);
  uint64_t start = bench.Clocks();
  ControlResult r = bench.Control(kToDevice, 0xA9, 0, 0, 4, Pattern(4));
  EXPECT_TRUE(r.stalled);
  uint64_t ms = (bench.Clocks() - start) / loader_bench::kClocksPerMs;
  EXPECT_GE(ms, 20u) << ms;
  EXPECT_LE(ms, 60u);
}

TEST_F(Loader, WriteProtectedEepromReadsBackItsOldContent) {
  eeprom::Options o = Wide();
  o.writeProtected = true;
  eeprom::Eeprom& part = bench.AddEeprom(o);
  // Seeds 4 and 8 make the old and new content differ at every position, so even a single byte
  // written would show.
  std::vector<uint8_t> old = Pattern(256, 4);
  part.Load(old);
  // The part acknowledges every byte, so only the read-back can tell.
  ASSERT_TRUE(bench.Control(kToDevice, 0xA9, 0, 0, 64, Pattern(64, 8)).Succeeded());
  ControlResult r = bench.Control(kToHost, 0xA9, 0, 0, 64);
  EXPECT_EQ(Hex(r.data), Hex({old.begin(), old.begin() + 64}));
}

TEST_F(Loader, NewSetupDuringTheDataStageIsServed) {
  bench.AddEeprom(Wide());
  // The loader is left armed for the second of four packets. The new SETUP ends WaitEndpoint0, and
  // HostGone then reports the old request as abandoned, so HandleSetup adds neither a stall nor a
  // handshake that the new transfer would take for its own.
  EXPECT_EQ(bench.StartAndAbandon(kToDevice, 0xA9, 0, 256, Pattern(64)), 1u);
  ControlResult r = bench.Control(kToHost, 0xA7, 0, 0, 1);
  EXPECT_TRUE(r.Succeeded());
  EXPECT_EQ(r.data, std::vector<uint8_t>{0x0F});
}

TEST_F(Loader, AbandonedDataStageEndsAfterItsBound) {
  bench.AddEeprom(Wide());
  bench.StartAndAbandon(kToDevice, 0xA9, 0, 256, Pattern(64));
  uint64_t waited = 0;
  // No SETUP follows, so only the pass limit ends the wait: 5000 passes of about 1.1 ms make some
  // 5.5 s, between the bounds below. The 10 s cap lets a loader that never gives up fail the test
  // rather than hang it.
  while (!bench.Endpoint0Stalled() && waited < 10000) {
    bench.RunFor(100);
    waited += 100;
  }
  EXPECT_TRUE(bench.Endpoint0Stalled()) << "endpoint 0 stalls once the loader gives up";
  EXPECT_GE(waited, 5000u) << waited;
  EXPECT_LE(waited, 6500u);
  // The stall belongs to the old transfer: the new SETUP clears it, and the loader, back in its
  // main loop, answers.
  EXPECT_EQ(bench.Control(kToHost, 0xA7, 0, 0, 1).data, std::vector<uint8_t>{0x0F});
}

}  // namespace
