// The loader's real bytes, from the generated tables, on the bench: requests from the host's
// side, the EEPROM on the I2C bus.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Razar_Ud_symbols.h"
#include "contract/identity.h"
#include "contract/windows_usb.h"
#include "emulator/ezusb/i2c_controller.h"
#include "tests/loader/loader_bench.h"
#include "tests/support/hex_dump.h"
#include "tests/support/windows_descriptors.h"
#include "firmware/tables.h"

namespace {

using loader_bench::Bench;
using loader_bench::BenchOptions;
using loader_bench::ControlResult;
using testsupport::HexDump;
using Kind = ezusb::I2cEvent::Kind;

// Vendor requests addressed to the device; bit 7 gives the direction, so the two differ only
// there.
constexpr uint8_t kToDevice = 0x40;
constexpr uint8_t kToHost = 0xC0;

std::vector<uint8_t> Pattern(std::size_t count, uint8_t seed = 0) {
  std::vector<uint8_t> bytes(count);
  // Without the last term the bytes would repeat every 256, since 256 * 7 is a multiple of 256.
  // With it byte 0 is seed and byte 256 is seed + 1, so data landing a whole page off is noticed.
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + seed + (i >> 8));
  return bytes;
}

// A 64 KiB EEPROM at 0x51 with a short write cycle, so that thousands of bytes stay quick.
eeprom::Options Wide() {
  eeprom::Options o;
  o.size = 65536;
  o.addressBytes = 2;
  o.writeCycleClocks = 300 * 24;  // 0.3 ms
  return o;
}

// The narrow counterpart: 256 bytes, one address byte, answering at 0x50 (device byte 0xA0 for
// writes).
eeprom::Options Small() {
  eeprom::Options o;
  o.size = 256;
  o.addressBytes = 1;
  o.writeCycleClocks = 300 * 24;
  return o;
}

// The bus seen as transfers: the bytes between one start and the next start or stop.
struct BusTransfer {
  std::vector<uint8_t> bytes;
  bool acknowledged = true;  // every written byte acknowledged
};

// A repeated start opens a new transfer without a stop before it, so start, 0xA2, start, 0xA2,
// stop gives two transfers of one byte. Bytes outside an open transfer are dropped.
std::vector<BusTransfer> Transfers(const std::vector<ezusb::I2cEvent>& trace) {
  std::vector<BusTransfer> transfers;
  bool open = false;
  for (const ezusb::I2cEvent& e : trace) {
    if (e.kind == Kind::Start) {
      transfers.push_back({});
      open = true;
    } else if (e.kind == Kind::Stop) {
      open = false;
    } else if (open) {
      transfers.back().bytes.push_back(e.byte);
      // Only written bytes count: in a read the receiver gives the acknowledge, and on I2C it
      // withholds it on the last byte by design.
      if (e.kind == Kind::Write && !e.ack) transfers.back().acknowledged = false;
    }
  }
  return transfers;
}

class Loader : public testing::Test {
 protected:
  // Not powered until its first use, so each test can still fit the EEPROMs it needs or leave the
  // bus empty.
  Bench bench{Razar_Ud};
};

// With the wide part fitted 0xA5 answers 1, while 0xA6 gives the revision from the bench's default
// options, 2.
TEST_F(Loader, OneByteQueriesAnswerAtOnce) {
  bench.AddEeprom(Wide());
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

// The counterpart to the query test: the narrow part turns the 0xA5 answer to 0, and a revision
// other than the default shows that 0xA6 reports the chip's value and not a constant.
TEST(LoaderTarget, EepromWidthFollowsWhatThePowerOnLoadFound) {
  BenchOptions options;
  options.revision = 0xB;
  Bench bench(Razar_Ud, options);
  bench.AddEeprom(Small());
  EXPECT_EQ(bench.Control(kToHost, 0xA5, 0, 0, 1).data, std::vector<uint8_t>{0});
  EXPECT_EQ(bench.Control(kToHost, 0xA6, 0, 0, 1).data, std::vector<uint8_t>{0x0B});
}

TEST_F(Loader, WideWriteOf4096BytesAt0x1000) {
  eeprom::Eeprom& part = bench.AddEeprom(Wide());
  std::vector<uint8_t> chunk = Pattern(4096);
  ControlResult r = bench.Control(kToDevice, 0xA9, 0x1000, 0, 4096, chunk);
  ASSERT_TRUE(r.Succeeded());
  // Sixty-four packets of 64 bytes each, 4096 in all.
  EXPECT_EQ(r.packets, std::vector<std::size_t>(64, 64));
  // One write cycle per byte: the loader does not use page writes.
  EXPECT_EQ(part.WriteCycles(), 4096u);
  EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), part.Content().begin() + 0x1000));

  // Each byte: one four-byte write, then polls of the device byte alone until one is
  // acknowledged.
  std::vector<BusTransfer> transfers = Transfers(bench.BusTrace());
  // Walks the transfers in step with the bytes; each byte must consume its own write and its own
  // polls, so a missing, extra or reordered transfer breaks the match at that byte.
  std::size_t at = 0;
  for (std::size_t i = 0; i < 4096; ++i) {
    ASSERT_LT(at, transfers.size());
    const uint16_t address = static_cast<uint16_t>(0x1000 + i);
    ASSERT_EQ(HexDump(transfers[at].bytes),
              HexDump({0xA2, uint8_t(address >> 8), uint8_t(address), chunk[i]}))
        << "byte " << i;
    ASSERT_TRUE(transfers[at].acknowledged);
    ++at;
    std::size_t polls = 0;
    // The loop can end on an acknowledged poll or because the next transfer is no poll. The two
    // checks after it tell these apart: at least one poll, and the last one acknowledged.
    while (at < transfers.size() && transfers[at].bytes == std::vector<uint8_t>{0xA2}) {
      ++polls;
      if (transfers[at++].acknowledged) break;
    }
    ASSERT_GE(polls, 1u) << "byte " << i;
    ASSERT_TRUE(transfers[at - 1].acknowledged) << "byte " << i;
  }
  // Nothing may follow the last byte's polls.
  EXPECT_EQ(at, transfers.size());
}

// The polls follow one another at the bus's pace, joined by repeated starts, so each byte's
// wait ends within one poll (a start and the device byte, plus the program's few steps) of
// the end of the EEPROM's write cycle, and one stop closes them.
TEST_F(Loader, AcknowledgePollEndsWithinOnePollOfTheWriteCycle) {
  eeprom::Options options = Wide();
  bench.AddEeprom(options);
  ASSERT_TRUE(bench.Control(kToDevice, 0xA9, 0, 0, 8, Pattern(8)).Succeeded());
  // The bus time of one poll: a start condition plus one byte with its acknowledge.
  constexpr uint64_t kPoll = ezusb::I2cController::kBitClocks + ezusb::I2cController::kByteClocks;
  const std::vector<ezusb::I2cEvent>& trace = bench.BusTrace();
  int bytes = 0;
  for (std::size_t i = 0; i + 4 < trace.size(); ++i) {
    // A four-byte write: start, device, two address bytes, data, stop.
    if (trace[i].kind != Kind::Start ||
        !std::all_of(trace.begin() + i + 1, trace.begin() + i + 5,
                     [](const ezusb::I2cEvent& e) { return e.kind == Kind::Write; }))
      continue;
    // A poll's start is followed by a single written byte, so only the data writes get this far
    // and the event after the four bytes must be their stop.
    std::size_t stop = i + 5;
    ASSERT_EQ(trace[stop].kind, Kind::Stop);
    // The stop starts the part's internal write cycle, so readiness is counted from there and not
    // from the last data byte.
    const uint64_t ready = trace[stop].clock + options.writeCycleClocks;
    std::size_t at = stop + 1;
    // Steps over start and device byte pairs until the first acknowledged one. A stop between
    // polls would sit where a start is expected and fail.
    for (; at + 1 < trace.size(); at += 2) {
      ASSERT_EQ(trace[at].kind, Kind::Start) << "byte " << bytes << ": no stop between polls";
      ASSERT_EQ(trace[at + 1].byte, 0xA2);
      if (trace[at + 1].ack) break;
    }
    ASSERT_LT(at + 2, trace.size());
    EXPECT_GE(trace[at + 1].clock, ready) << "byte " << bytes;
    // The part may become ready just after a poll has begun, which costs up to one more whole
    // poll; the extra 240 clocks allow for the program's own steps between polls.
    EXPECT_LT(trace[at + 1].clock, ready + kPoll + 240) << "byte " << bytes;
    EXPECT_EQ(trace[at + 2].kind, Kind::Stop) << "byte " << bytes;
    ++bytes;
  }
  // Guards the scan itself: if the pattern matched nothing, the loop would check nothing and still
  // pass.
  EXPECT_EQ(bytes, 8);
}

// 100 bytes split as 64 + 36, and a short last packet must be written in full, with nothing past
// it.
TEST_F(Loader, HundredBytesArriveAsTwoPacketsAndCostHundredWriteCycles) {
  eeprom::Eeprom& part = bench.AddEeprom(Wide());
  std::vector<uint8_t> data = Pattern(100, 3);
  ControlResult r = bench.Control(kToDevice, 0xA9, 0, 0, 100, data);
  ASSERT_TRUE(r.Succeeded());
  EXPECT_EQ(r.packets, (std::vector<std::size_t>{64, 36}));
  EXPECT_EQ(part.WriteCycles(), 100u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), part.Content().begin()));
}

// 0xFFF0 plus 16 reaches 0x10000, so the first 16 bytes fill the end of the part and the other 16
// start again at address 0.
TEST_F(Loader, AddressesPast0xFFFFContinueAtZero) {
  eeprom::Eeprom& part = bench.AddEeprom(Wide());
  std::vector<uint8_t> data = Pattern(32, 9);
  ASSERT_TRUE(bench.Control(kToDevice, 0xA9, 0xFFF0, 0, 32, data).Succeeded());
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 16, part.Content().begin() + 0xFFF0));
  EXPECT_TRUE(std::equal(data.begin() + 16, data.end(), part.Content().begin()));
}

// With a length of 0 there is no data stage, and the loader must go straight to the status stage
// without addressing the EEPROM.
TEST_F(Loader, EmptyWideWriteTouchesNothingAndCompletes) {
  bench.AddEeprom(Wide());
  ControlResult r = bench.Control(kToDevice, 0xA9, 0, 0, 0);
  EXPECT_TRUE(r.Succeeded());
  EXPECT_TRUE(bench.BusTrace().empty());
}

TEST_F(Loader, WideReadOfHundredBytesAsTwoPackets) {
  eeprom::Eeprom& part = bench.AddEeprom(Wide());
  std::vector<uint8_t> content = Pattern(256, 5);
  // Filled directly in the part, so the read is tested without relying on the loader's own write
  // path.
  part.Load(content);
  ControlResult r = bench.Control(kToHost, 0xA9, 0, 0, 100);
  ASSERT_TRUE(r.Succeeded());
  EXPECT_EQ(r.packets, (std::vector<std::size_t>{64, 36}));
  EXPECT_EQ(HexDump(r.data), HexDump({content.begin(), content.begin() + 100}));
  // Each packet: one address write, one sequential read.
  std::vector<BusTransfer> transfers = Transfers(bench.BusTrace());
  // Two transfers per packet. The read transfers hold the device byte 0xA3 plus the data, 1 + 64 =
  // 65 and 1 + 36 = 37 bytes, and the second address is 0x0040, 64 bytes on.
  ASSERT_EQ(transfers.size(), 4u);
  EXPECT_EQ(HexDump(transfers[0].bytes), HexDump({0xA2, 0x00, 0x00}));
  EXPECT_EQ(transfers[1].bytes.size(), 65u);
  EXPECT_EQ(transfers[1].bytes[0], 0xA3);
  EXPECT_EQ(HexDump(transfers[2].bytes), HexDump({0xA2, 0x00, 0x40}));
  EXPECT_EQ(transfers[3].bytes.size(), 37u);
}

// Write and read both go through the loader here, across 64 packets each way, so both must advance
// the address alike from one packet to the next.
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
  // The data packet is expected to be NAKed until patience runs out, so a short patience keeps the
  // test quick; the default would run 8000 ms.
  bench.patienceMs = 50;
  // 0x41 is also a vendor request but is addressed to an interface, so the loader must match the
  // whole type byte and not only the request code.
  ControlResult r = bench.Control(0x41, 0xA9, 0, 0, 64, Pattern(64));
  EXPECT_FALSE(r.stalled);
  EXPECT_TRUE(r.packets.empty()) << "endpoint 0 is never armed for the data";
  EXPECT_TRUE(bench.BusTrace().empty());
}

// Codes the loader does not know still get their status stage; it does not signal them with a
// stall.
TEST_F(Loader, UnknownVendorRequestsCompleteWithoutDataOrStall) {
  for (uint8_t request : {0xA4, 0xAA}) {
    ControlResult r = bench.Control(kToDevice, request, 0, 0, 0);
    EXPECT_TRUE(r.Succeeded()) << std::hex << int(request);
    EXPECT_TRUE(r.packets.empty());
  }
}

TEST(LoaderTarget, NarrowEepromTakesOneAddressByteSoAddresses256ApartMeet) {
  Bench bench(Razar_Ud);
  eeprom::Eeprom& part = bench.AddEeprom(Small());
  ASSERT_TRUE(bench.Control(kToDevice, 0xA2, 0x0005, 0, 1, {0x11}).Succeeded());
  ASSERT_TRUE(bench.Control(kToDevice, 0xA2, 0x0105, 0, 1, {0x22}).Succeeded());
  // Only the low address byte reaches the part, so 0x0005 and 0x0105 are the same cell and the
  // second write replaces 0x11 with 0x22.
  EXPECT_EQ(part.Content()[5], 0x22);
  std::vector<BusTransfer> transfers = Transfers(bench.BusTrace());
  ASSERT_FALSE(transfers.empty());
  // Device byte, a single address byte, then the data.
  EXPECT_EQ(HexDump(transfers[0].bytes), HexDump({0xA0, 0x05, 0x11}));
  ControlResult r = bench.Control(kToHost, 0xA2, 0x0105, 0, 1);
  EXPECT_EQ(r.data, std::vector<uint8_t>{0x22});
}

TEST(LoaderTarget, WideOverrideLastsOneRequest) {
  // The power-on load finds the part at 0x50 first: the target is narrow.
  Bench bench(Razar_Ud);
  eeprom::Eeprom& small = bench.AddEeprom(Small());
  eeprom::Eeprom& wide = bench.AddEeprom(Wide());
  // 0xA9 goes to the wide part although the loader's target is narrow. The 0xA2 request after it,
  // at the same address with another value, must reach the small part again.
  ASSERT_TRUE(bench.Control(kToDevice, 0xA9, 0x0010, 0, 1, {0x5A}).Succeeded());
  ASSERT_TRUE(bench.Control(kToDevice, 0xA2, 0x0010, 0, 1, {0xA5}).Succeeded());
  EXPECT_EQ(wide.Content()[0x10], 0x5A);
  EXPECT_EQ(small.Content()[0x10], 0xA5);
  // The stored width is unchanged too: 0xA5 still answers narrow.
  EXPECT_EQ(bench.Control(kToHost, 0xA5, 0, 0, 1).data, std::vector<uint8_t>{0});
}

// No EEPROM is fitted, so the round trip at 0x1900 depends on RAM alone; 70 bytes cover one full
// and one short packet.
TEST_F(Loader, RamTransferBothWays) {
  std::vector<uint8_t> data = Pattern(70, 2);
  ASSERT_TRUE(bench.Control(kToDevice, 0xA3, 0x1900, 0, 70, data).Succeeded());
  ControlResult r = bench.Control(kToHost, 0xA3, 0x1900, 0, 70);
  ASSERT_TRUE(r.Succeeded());
  EXPECT_EQ(r.packets, (std::vector<std::size_t>{64, 6}));
  EXPECT_EQ(HexDump(r.data), HexDump(data));
}

// --- Failures the host must see ----------------------------------------------------------

TEST_F(Loader, MissingEepromFailsTheWriteAtOnce) {
  ControlResult r = bench.Control(kToDevice, 0xA9, 0, 0, 128, Pattern(128));
  EXPECT_TRUE(r.stalled);
  // The first packet is taken before the loader can find the EEPROM missing, so the stall reaches
  // the host on the second packet or later, never on the SETUP.
  EXPECT_EQ(r.packets, std::vector<std::size_t>{64});
  // The loader goes on serving requests.
  EXPECT_EQ(bench.Control(kToHost, 0xA7, 0, 0, 1).data, std::vector<uint8_t>{0x0F});
}

TEST_F(Loader, ReadFromMissingEepromKeepsTheFillBytes) {
  ControlResult r = bench.Control(kToHost, 0xA9, 0, 0, 70);
  ASSERT_TRUE(r.Succeeded()) << "the packets still go to the host";
  EXPECT_EQ(r.packets, (std::vector<std::size_t>{64, 6}));
  // The transfer succeeds, so the host can only notice the missing part by the data: 0xCD
  // throughout.
  EXPECT_EQ(HexDump(r.data), HexDump(std::vector<uint8_t>(70, 0xCD)));
}

// A wide write addresses 0x51 and does not fall back to the part that answers at 0x50.
TEST_F(Loader, EepromAnsweringAt0x50OnlyFailsTheWideWrite) {
  bench.AddEeprom(Small());
  EXPECT_TRUE(bench.Control(kToDevice, 0xA9, 0, 0, 4, Pattern(4)).stalled);
}

TEST_F(Loader, AcknowledgePollGivesUpAndFailsTheRequest) {
  eeprom::Options stuck = Wide();
  stuck.writeCycleClocks = 10'000ull * 24'000;  // a write cycle that never ends in time
  bench.AddEeprom(stuck);
  // Taken before the first request, so the measured time also holds power-on, preload and the
  // short waits before the SETUP.
  uint64_t start = bench.Clocks();
  ControlResult r = bench.Control(kToDevice, 0xA9, 0, 0, 4, Pattern(4));
  EXPECT_TRUE(r.stalled);
  uint64_t ms = (bench.Clocks() - start) / loader_bench::kClocksPerMs;
  // The lower bound shows that the loader keeps polling for a while, far longer than the 0.3 ms
  // cycle of the other tests. The upper one shows that it stops long before the 10,000 ms cycle
  // ends.
  EXPECT_GE(ms, 20u) << ms;
  EXPECT_LE(ms, 60u);
}

TEST_F(Loader, BusErrorFailsTheWrite) {
  bench.AddEeprom(Wide());
  // The bench is still unpowered here, so power-on and preload also run with the bus stuck; the
  // later success shows that nothing of this sticks.
  bench.Bus().SetStuck(true);
  EXPECT_TRUE(bench.Control(kToDevice, 0xA9, 0, 0, 4, Pattern(4)).stalled);
  bench.Bus().SetStuck(false);
  EXPECT_TRUE(bench.Control(kToDevice, 0xA9, 0, 0, 4, Pattern(4)).Succeeded()) << "and recovers";
}

TEST_F(Loader, WriteProtectedEepromReadsBackItsOldContent) {
  eeprom::Options o = Wide();
  o.writeProtected = true;
  eeprom::Eeprom& part = bench.AddEeprom(o);
  std::vector<uint8_t> old = Pattern(256, 4);
  part.Load(old);
  // The part acknowledges every byte, so only the read-back can tell.
  ASSERT_TRUE(bench.Control(kToDevice, 0xA9, 0, 0, 64, Pattern(64, 8)).Succeeded());
  ControlResult r = bench.Control(kToHost, 0xA9, 0, 0, 64);
  EXPECT_EQ(HexDump(r.data), HexDump({old.begin(), old.begin() + 64}));
}

TEST_F(Loader, NewSetupDuringTheDataStageIsServed) {
  bench.AddEeprom(Wide());
  // The SETUP announces 256 bytes but only 64 are sent, which leaves the loader waiting for the
  // second packet when the next SETUP arrives.
  EXPECT_EQ(bench.StartAndAbandon(kToDevice, 0xA9, 0, 256, Pattern(64)), 1u);
  ControlResult r = bench.Control(kToHost, 0xA7, 0, 0, 1);
  EXPECT_TRUE(r.Succeeded());
  EXPECT_EQ(r.data, std::vector<uint8_t>{0x0F});
}

TEST_F(Loader, BusResetEndsAWaitingDataStage) {
  bench.AddEeprom(Wide());
  bench.StartAndAbandon(kToDevice, 0xA9, 0, 256, Pattern(64));
  bench.BusReset();
  // Ended at once: the wait's own bound never comes to stall endpoint 0.
  bench.RunFor(7000);
  EXPECT_FALSE(bench.Endpoint0Stalled());
  EXPECT_EQ(bench.Control(kToHost, 0xA7, 0, 0, 1).data, std::vector<uint8_t>{0x0F});
}

TEST_F(Loader, AbandonedDataStageEndsAfterItsBound) {
  bench.AddEeprom(Wide());
  bench.StartAndAbandon(kToDevice, 0xA9, 0, 256, Pattern(64));
  uint64_t waited = 0;
  while (!bench.Endpoint0Stalled() && waited < 10000) {
    // Looked at every 100 ms, so the measured time is up to 100 ms late. The loop's own limit of
    // 10 s keeps a loader that never gives up from hanging the test.
    bench.RunFor(100);
    waited += 100;
  }
  EXPECT_TRUE(bench.Endpoint0Stalled()) << "endpoint 0 stalls once the loader gives up";
  EXPECT_GE(waited, 5000u) << waited;
  EXPECT_LE(waited, 6500u);
  // The stall must not outlive the transfer: the next SETUP is served as usual.
  EXPECT_EQ(bench.Control(kToHost, 0xA7, 0, 0, 1).data, std::vector<uint8_t>{0x0F});
}


// --- Reconnect and the standard requests --------------------------------------------------

// The table's program as loaded into RAM.
std::vector<uint8_t> Image(const PreloadRecord* table) {
  // Bytes that no record covers stay zero in both images, so only loaded bytes can differ. The
  // walk stops at the first record that is not a data record.
  std::vector<uint8_t> ram(0x2000, 0);
  for (const PreloadRecord* r = table; r->type == kPreloadDataRecord; ++r)
    std::copy_n(r->data, r->length, ram.begin() + r->address);
  return ram;
}

TEST(LoaderTables, DifferOnlyInVendorAndProductIds) {
  std::vector<uint8_t> product = Image(Razar_Ud);
  std::vector<uint8_t> generic = Image(Vend_Ep);
  std::vector<std::size_t> differing;
  for (std::size_t i = 0; i < product.size(); ++i)
    if (product[i] != generic[i]) differing.push_back(i);
  ASSERT_LE(differing.size(), 4u);
  // Two identical images would pass the offset checks below without checking anything, so at least
  // one difference is required.
  ASSERT_FALSE(differing.empty());
  // They lie in the device descriptor (18 bytes, type 1, USB 1.0, 64-byte endpoint 0), in the
  // ids at its offsets 8 to 11.
  const uint8_t head[] = {18, 1, 0x00, 0x01, 0, 0, 0, 64};
  // Searched for in one image only. The head itself holds no ids, and the checks below show every
  // difference lying after it, so the offset holds for the other image as well.
  auto found = std::search(product.begin(), product.end(), std::begin(head), std::end(head));
  ASSERT_NE(found, product.end());
  std::size_t descriptor = static_cast<std::size_t>(found - product.begin());
  for (std::size_t i : differing) {
    EXPECT_GE(i, descriptor + 8);
    EXPECT_LE(i, descriptor + 11);
  }
  EXPECT_EQ(product[descriptor], 18);
  EXPECT_EQ(product[descriptor + 1], 1);
  // USB stores ids low byte first, so the byte at the higher offset is shifted up by 8.
  EXPECT_EQ(generic[descriptor + 8] | generic[descriptor + 9] << 8, EZUSB_VENDOR_ID);
  EXPECT_EQ(generic[descriptor + 10] | generic[descriptor + 11] << 8, EZUSB_LOADER_PRODUCT_ID);
  EXPECT_EQ(product[descriptor + 8] | product[descriptor + 9] << 8, VOXALON_VENDOR_ID);
  EXPECT_EQ(product[descriptor + 10] | product[descriptor + 11] << 8, VOXALON_PRODUCT_ID);
}

// Brings a bench to the state where the loader itself answers standard requests. It returns the
// reply to 0xA8 and does not check the waits, so a device that never came back shows only in the
// requests that follow.
ControlResult Reconnect(Bench& bench) {
  ControlResult r = bench.Control(kToHost, 0xA8, 0, 0, 1);
  bench.RunUntilConnection(false, 1100);
  bench.RunUntilConnection(true, 1600);
  // A host resets a device that has just joined the bus before it talks to it.
  bench.BusReset();
  return r;
}

// One preload table with the ids its program must report after the reconnect.
struct Identity {
  const PreloadRecord* table;
  uint16_t vendor;
  uint16_t product;
};

class LoaderReconnect : public testing::TestWithParam<Identity> {};

TEST_P(LoaderReconnect, LeavesTheBusAndComesBackWithItsOwnIdentity) {
  Bench bench(GetParam().table);
  EXPECT_TRUE(bench.Control(0x80, 6, 0x0100, 0, 18).byChip) << "the chip answers until then";
  ControlResult r = bench.Control(kToHost, 0xA8, 0, 0, 1);
  ASSERT_TRUE(r.Succeeded());
  EXPECT_EQ(r.data, std::vector<uint8_t>{0x07});

  // Off the bus about 1 s after the reply, back 1.5 s later, answering the standard requests.
  uint64_t replied = bench.Clocks();
  // A result of 0 means that the device never left within the limit, so it is checked before the
  // times are subtracted.
  uint64_t off = bench.RunUntilConnection(false, 1100);
  ASSERT_NE(off, 0u);
  uint64_t on = bench.RunUntilConnection(true, 1600);
  ASSERT_NE(on, 0u);
  uint64_t offAfter = (off - replied) / loader_bench::kClocksPerMs;
  uint64_t offFor = (on - off) / loader_bench::kClocksPerMs;
  // The ranges start at the nominal time and leave room above it because a DelayMs millisecond
  // lasts 1.0077 ms: 1000 of them take about 1008 ms, 1500 about 1512 ms.
  EXPECT_GE(offAfter, 1000u);
  EXPECT_LE(offAfter, 1010u);
  EXPECT_GE(offFor, 1500u);
  EXPECT_LE(offFor, 1515u);

  bench.BusReset();
  // Asks for 64 bytes of an 18-byte descriptor: the reply must stop at its own length, and the
  // short packet ends the data stage.
  ControlResult device = bench.Control(0x80, 6, 0x0100, 0, 64);
  ASSERT_TRUE(device.Succeeded());
  EXPECT_FALSE(device.byChip);
  ASSERT_EQ(device.data.size(), 18u);
  EXPECT_EQ(device.data[8] | device.data[9] << 8, GetParam().vendor);
  EXPECT_EQ(device.data[10] | device.data[11] << 8, GetParam().product);
}

INSTANTIATE_TEST_SUITE_P(Tables, LoaderReconnect,
                         testing::Values(Identity{Razar_Ud, VOXALON_VENDOR_ID, VOXALON_PRODUCT_ID},
                                         Identity{Vend_Ep, EZUSB_VENDOR_ID, EZUSB_LOADER_PRODUCT_ID}),
                         [](const testing::TestParamInfo<Identity>& p) {
                           return std::string(p.param.table == Razar_Ud ? "Razar_Ud" : "Vend_Ep");
                         });

// Adapts the bench to the function the descriptor reader calls. The lambda keeps a reference, so
// the bench must outlive it; a stall, a timeout and an overrun all become a plain failure.
testsupport::ControlIn ControlInOf(Bench& bench) {
  return [&bench](uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                  uint16_t length) {
    ControlResult got = bench.Control(type, request, value, index, length);
    return testsupport::ControlInReply{got.Succeeded(), got.data};
  };
}

// Until the reconnect the chip answers the standard requests with its own descriptors, which
// say nothing to Windows; from then on the loader does, under either identity.
TEST_P(LoaderReconnect, DescribesItselfToWindowsOnceItAnswersTheStandardRequests) {
  Bench bench(GetParam().table);
  // Value 0x03EE is a string descriptor (type 3), index 0xEE, which Windows reads first to learn
  // whether a device offers its own descriptors.
  ControlResult before = bench.Control(0x80, 6, 0x03EE, 0, 18);
  EXPECT_TRUE(before.byChip);
  EXPECT_TRUE(before.stalled) << "the bare chip has no string 0xEE";

  ASSERT_TRUE(Reconnect(bench).Succeeded());
  testsupport::WindowsDescription got = testsupport::ReadWindowsDescription(ControlInOf(bench));
  ASSERT_EQ(got.error, "");
  EXPECT_EQ(got.vendorCode, WINDOWS_VENDOR_CODE);
  ASSERT_EQ(got.functions.size(), 1u);
  EXPECT_EQ(got.functions[0].firstInterface, 0);
  EXPECT_EQ(got.functions[0].compatibleId, "WINUSB");
  ASSERT_EQ(got.properties.size(), 1u);
  EXPECT_EQ(got.properties[0].type, 1u) << "REG_SZ";
  EXPECT_EQ(got.properties[0].name, "DeviceInterfaceGUID");
  EXPECT_EQ(got.properties[0].value, VOXALON_INTERFACE_GUID_TEXT);

  // 142 bytes arrive as 64 + 64 + 14, so a reply longer than one packet must continue correctly
  // into the third.
  ControlResult properties = bench.Control(0xC1, WINDOWS_VENDOR_CODE, 0, 5, 142);
  EXPECT_EQ(properties.packets, (std::vector<std::size_t>{64, 64, 14}));
  // Its own requests are as they were.
  EXPECT_EQ(bench.Control(kToHost, 0xA7, 0, 0, 1).data, std::vector<uint8_t>{0x0F});
  ControlResult string2 = bench.Control(0x80, 6, 0x0302, 0x0409, 256);
  // Two header bytes and two for each of 13 characters; the reply stops there although 256 were
  // asked for.
  EXPECT_EQ(string2.data.size(), 28u);
}

TEST(LoaderReconnectSlow, WaitsTwiceAsLongWhenTheChipAsks) {
  BenchOptions slow;
  slow.slowReconnect = true;
  Bench bench(Razar_Ud, slow);
  ASSERT_TRUE(bench.Control(kToHost, 0xA8, 0, 0, 1).Succeeded());
  uint64_t off = bench.RunUntilConnection(false, 1100);
  // Only the time off the bus doubles, from 1500 to 3000 ms, so this limit grows while the one for
  // leaving stays at 1100.
  uint64_t on = bench.RunUntilConnection(true, 3100);
  ASSERT_NE(off, 0u);
  ASSERT_NE(on, 0u);
  uint64_t offFor = (on - off) / loader_bench::kClocksPerMs;
  EXPECT_GE(offFor, 3000u);
  // 3000 DelayMs milliseconds are about 3023 ms, which fits under this limit.
  EXPECT_LE(offFor, 3030u);
}

class LoaderStandard : public testing::Test {
 protected:
  // The chip answers standard requests itself until the reconnect, so without this step these
  // tests would be testing the chip and not the loader.
  void SetUp() override { ASSERT_TRUE(Reconnect(bench).Succeeded()); }
  Bench bench{Razar_Ud};
};

TEST_F(LoaderStandard, DeviceStatusShowsRemoteWakeupUntilCleared) {
  // Bit 1 of the device status is remote wake-up, set from the beginning. Request 1 clears feature
  // 1 and request 3 sets it again, and each change must show in the next status.
  EXPECT_EQ(HexDump(bench.Control(0x80, 0, 0, 0, 2).data), HexDump({0x02, 0x00}));
  EXPECT_TRUE(bench.Control(0x00, 1, 1, 0, 0).Succeeded());
  EXPECT_EQ(HexDump(bench.Control(0x80, 0, 0, 0, 2).data), HexDump({0x00, 0x00}));
  EXPECT_TRUE(bench.Control(0x00, 3, 1, 0, 0).Succeeded());
  EXPECT_EQ(HexDump(bench.Control(0x80, 0, 0, 0, 2).data), HexDump({0x02, 0x00}));
  EXPECT_EQ(HexDump(bench.Control(0x81, 0, 0, 0, 2).data), HexDump({0x00, 0x00}));
  // 0x83 names a recipient that is neither device, interface nor endpoint, so it stalls, while the
  // interface status before it is a plain zero.
  EXPECT_TRUE(bench.Control(0x83, 0, 0, 0, 2).stalled);
  EXPECT_TRUE(bench.Control(0x00, 1, 2, 0, 0).stalled) << "an unknown device feature";
}

TEST_F(LoaderStandard, EndpointHaltIsSetReportedAndClearedWithItsToggle) {
  // Index 0x82 is IN endpoint 2 and 0x02 is OUT endpoint 2. Each has its own control register, and
  // the halt must set bit 0 in the right one.
  ASSERT_TRUE(bench.Control(0x02, 3, 0, 0x82, 0).Succeeded());
  EXPECT_EQ(bench.Register(0x7FB8) & 0x01, 0x01);
  EXPECT_EQ(HexDump(bench.Control(0x82, 0, 0, 0x82, 2).data), HexDump({0x01, 0x00}));
  ASSERT_TRUE(bench.Control(0x02, 1, 0, 0x82, 0).Succeeded());
  EXPECT_EQ(bench.Register(0x7FB8) & 0x01, 0x00);
  ASSERT_TRUE(bench.Control(0x02, 3, 0, 0x02, 0).Succeeded());
  EXPECT_EQ(bench.Register(0x7FC8) & 0x01, 0x01) << "OUT 2";
  EXPECT_TRUE(bench.Control(0x02, 3, 5, 0x02, 0).stalled) << "an unknown endpoint feature";
}

TEST_F(LoaderStandard, DescriptorsAndTheirStalls) {
  // The value's high byte is the descriptor type and the low byte its index, so 0x0200 is
  // configuration 0 and 0x0201 below asks for one that does not exist.
  ControlResult configuration = bench.Control(0x80, 6, 0x0200, 0, 255);
  ASSERT_TRUE(configuration.Succeeded());
  ASSERT_EQ(configuration.data.size(), 32u);
  // Bytes 2 and 3 hold the total length, 0x0020 = 32, which must agree with the number of bytes
  // received. The 0xA0 among the attributes announces remote wake-up.
  EXPECT_EQ(HexDump({configuration.data.begin(), configuration.data.begin() + 9}),
            HexDump({0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0xA0, 0x00}));
  EXPECT_TRUE(bench.Control(0x80, 6, 0x0201, 0, 255).stalled) << "configuration 1";
  EXPECT_TRUE(bench.Control(0x80, 6, 0x0303, 0, 255).stalled) << "string 3";
  EXPECT_TRUE(bench.Control(0x80, 6, 0x2200, 0, 255).stalled) << "another type";

  ControlResult string0 = bench.Control(0x80, 6, 0x0300, 0, 255);
  EXPECT_EQ(HexDump(string0.data), HexDump({0x04, 0x03, 0x09, 0x04}));

  ControlResult string1 = bench.Control(0x80, 6, 0x0301, 0x0409, 2);
  ASSERT_TRUE(string1.Succeeded());
  // Cut to the two header bytes, the reply still names the full length, 26, so a host can ask
  // again for the whole string.
  EXPECT_EQ(HexDump(string1.data), HexDump({26, 0x03}));
  EXPECT_EQ(string1.packets, std::vector<std::size_t>{2});

  ControlResult string2 = bench.Control(0x80, 6, 0x0302, 0x0409, 256);
  ASSERT_TRUE(string2.Succeeded());
  ASSERT_EQ(string2.data.size(), 28u);
  std::string text;
  // Characters are two bytes each, low byte first. Starting at 2 skips the header, and the low
  // bytes are enough for this ASCII text.
  for (std::size_t i = 2; i < 28; i += 2) text += static_cast<char>(string2.data[i]);
  EXPECT_EQ(text, "EZ-USB Device");
}

TEST_F(LoaderStandard, ConfigurationAndInterfaceAreKept) {
  EXPECT_EQ(bench.Control(0x80, 8, 0, 0, 1).data, std::vector<uint8_t>{0});
  ASSERT_TRUE(bench.Control(0x00, 9, 1, 0, 0).Succeeded());
  EXPECT_EQ(bench.Control(0x80, 8, 0, 0, 1).data, std::vector<uint8_t>{1});
  ASSERT_TRUE(bench.Control(0x01, 11, 3, 7, 0).Succeeded());
  // Set with index 7 and read with index 5, yet the same 3 comes back: one setting is kept,
  // whatever interface the request names.
  EXPECT_EQ(bench.Control(0x81, 10, 0, 5, 1).data, std::vector<uint8_t>{3});
}

// A host controller fails a control read that brings more than wLength.
TEST_F(LoaderStandard, RepliesNeverRunPastTheRequestedLength) {
  struct Case {
    const char* what;
    uint8_t type, request;
    uint16_t index, length;
    std::vector<uint8_t> data;
  };
  // Each reply is asked for with less than its natural size, such as 1 byte of the 2-byte status.
  // With a length of 0 the host goes straight to the status stage, which must still complete.
  const Case cases[] = {
      {"device status, 1 byte", 0x80, 0, 0, 1, {0x02}},
      {"endpoint status, 1 byte", 0x82, 0, 0x82, 1, {0x00}},
      {"interface status, none", 0x81, 0, 0, 0, {}},
      {"configuration, none", 0x80, 8, 0, 0, {}},
  };
  for (const Case& c : cases) {
    ControlResult r = bench.Control(c.type, c.request, 0, c.index, c.length);
    EXPECT_FALSE(r.overrun) << c.what;
    EXPECT_TRUE(r.Succeeded()) << c.what;
    EXPECT_EQ(HexDump(r.data), HexDump(c.data)) << c.what;
  }
}

// Only requests of the standard type are standard: a vendor request that shares a standard
// code is the loader's own, and it knows none by that code.
TEST_F(LoaderStandard, VendorRequestWithAStandardCodeIsNotTakenForIt) {
  // Code 9 would set the configuration to 5 if the type bits were ignored. It completes like any
  // unknown vendor request, and the configuration must still read 0.
  ControlResult r = bench.Control(0x40, 9, 5, 0, 0);
  EXPECT_TRUE(r.Succeeded());
  EXPECT_EQ(bench.Control(0x80, 8, 0, 0, 1).data, std::vector<uint8_t>{0});
}

// --- DelayMs ---------------------------------------------------------------------------

// A millisecond is 603 steps of 40 clocks (INC DPTR, MOV A,DPL, ORL A,DPH, JNZ) and 64 clocks
// of loop; a borrow into the count's high byte costs 4 more; the call's own entry and return
// 52. At 24 MHz a millisecond comes to 1.0077 ms.
TEST(LoaderDelay, TakesItsCalibratedClocks) {
  Bench bench(Razar_Ud);
  // A count of 0 leaves only the 52 clocks of call and return, and 1 gives 52 + 24,184 = 24,236.
  // From 256 on the high byte has to be borrowed from: 1000 >> 8 is 3 borrows, 12 clocks more.
  for (uint16_t count : {0, 1, 2, 20, 256, 1000}) {
    uint64_t expected = 52 + uint64_t{count} * (603 * 40 + 64) + (count >> 8) * 4;
    EXPECT_EQ(bench.Call(Razar_Ud_symbols::DelayMs, count), expected) << "DelayMs(" << count << ")";
  }
}

// --- Suspend ---------------------------------------------------------------------------

TEST_F(Loader, SuspendIdlesTheCoreUntilTheBusWakesIt) {
  bench.Suspend();
  EXPECT_TRUE(bench.CoreIdle());
  bench.Resume(false);
  EXPECT_FALSE(bench.CoreIdle());
  bench.RunFor(30);
  EXPECT_EQ(bench.ResumeSignals(), 0u) << "the bus woke it: no resume signalling";
  EXPECT_EQ(bench.Control(kToHost, 0xA7, 0, 0, 1).data, std::vector<uint8_t>{0x0F});
}

// Here the device wakes the host, so it must signal resume exactly once and then release the
// signal bit, still able to serve requests afterwards.
TEST_F(Loader, WakeupPinSignalsResume) {
  bench.Suspend();
  bench.Resume(true);
  bench.RunFor(30);
  EXPECT_EQ(bench.ResumeSignals(), 1u);
  EXPECT_EQ(bench.Register(0x7FD6) & 0x01, 0) << "signalling ended";
  EXPECT_EQ(bench.Control(kToHost, 0xA7, 0, 0, 1).data, std::vector<uint8_t>{0x0F});
}

TEST_F(Loader, WakeupPinWithRemoteWakeupOffGoesBackToSleep) {
  // The feature request that turns remote wake-up off is a standard one, so the loader has to be
  // answering those first.
  ASSERT_TRUE(Reconnect(bench).Succeeded());
  ASSERT_TRUE(bench.Control(0x00, 1, 1, 0, 0).Succeeded());  // remote wake-up off
  bench.Suspend();
  bench.Resume(true);
  // Resume runs for 1 ms after the pin's pulse; by then the core must have idled again without
  // signalling the host.
  EXPECT_TRUE(bench.CoreIdle());
  EXPECT_EQ(bench.ResumeSignals(), 0u);
}

}  // namespace
