/*
 * Runs a whole emulated chip and plays the USB host against it, checking start-up, endpoint
 * transfers, data toggles, disconnect, interrupt vectors and the two-wire bus. Many tests load an
 * 8051 program, tell it what to do with a vendor request, and read the effect from RAM with Peek
 * or from the next transfer. The single Host calls make one transaction, so tests put RunMs
 * between them to let the program react; ControlTransfer, TransferIn and TransferOut run the chip
 * themselves until they end or time out. The fixtures build on each other: a bare chip, one with
 * the program started, one with devices on the two-wire bus.
 */
#include "emulator/ezusb/chip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "contract/identity.h"
#include "emulator/eeprom/eeprom.h"
#include "emulator/ezusb/registers.h"
#include "emulator/ezusb/tests/test_programs.h"
#include "tests/support/chip_load.h"

namespace {

using ezusb::Chip;
using ezusb::DeviceIdentity;
using ezusb::HexBytes;
using ezusb::kClocksPerMs;
using ezusb::Outcome;
using ezusb::OutcomeName;
using ezusb::SetupPacket;
using ezusb_test::VendorIn;
using ezusb_test::VendorOut;

// Addresses the test program reports through.
constexpr uint16_t kStore = 0x1000, kMark = 0x1300, kIn2State = 0x1301, kStoreCount = 0x1304,
                   kI2cResult = 0x1306;
// What the test program reports for itself; it shows only once ReNum sends the standard requests
// to the program.
constexpr DeviceIdentity kProgramIdentity{0x1234, 0x5678, 0x0102};
constexpr DeviceIdentity kDefaultIdentity{EZUSB_VENDOR_ID, EZUSB_BARE_PRODUCT_ID, 0x0000};

// Byte i is seed + 3i modulo 256, and as 3 is odd no value repeats within 256 bytes, so a shifted
// or swapped packet shows. Pattern(100, 7) starts 7, 10, 13 and wraps to 0 at byte 83.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 3);
  return v;
}

// Asks over the bus, as a host would, so the answer is the chip's or the program's depending on
// ReNum. The checks are EXPECTs because an ASSERT cannot return from a function that yields a
// value.
DeviceIdentity IdentityOf(Chip& chip) {
  ezusb::HostResult r = chip.GetDeviceDescriptor();
  DeviceIdentity id;
  EXPECT_EQ(r.outcome, Outcome::Done) << OutcomeName(r.outcome);
  EXPECT_TRUE(ezusb::ParseDeviceDescriptor(r.data, id)) << HexBytes(r.data);
  return id;
}

struct ChipTest : ::testing::Test {
  Chip chip;
  // Uses RunThrough, which goes on to the given clock, where RunUntil would return early at a host
  // event. A failed ASSERT here leaves only this helper, not the test that called it.
  void RunMs(uint64_t ms) {
    ASSERT_EQ(chip.RunThrough(chip.Now() + ms * kClocksPerMs), ezusb::RunResult::ClockReached)
        << chip.Cpu().LastFault().message;
  }
  // Leaves the 8051 released, but it has executed nothing the caller can count on yet: follow it
  // with RunMs before reading what the program reports.
  void Load(const std::string& program) {
    ASSERT_NO_THROW(testsupport::HoldLoadRelease(
        chip, ezusb_test::PreloadTableOf(ezusb_test::LoadProgram(program)).data()));
  }
};

// ---------------------------------------------------------------- power-on identity

TEST_F(ChipTest, WithoutEepromTheChipShowsItsDefaultIdentityAndHoldsThe8051) {
  EXPECT_EQ(chip.Boot(), ezusb::BootKind::NoEeprom);
  EXPECT_TRUE(chip.CpuHeld());
  // The mask keeps the high four bits and bit 0; bits 1 to 3 are not checked.
  EXPECT_EQ(chip.Peek(ezusb::reg::CPUCS) & 0xF1, 0x11) << "revision 1, held";
  EXPECT_EQ(IdentityOf(chip), kDefaultIdentity);
  EXPECT_EQ(chip.Attachments(), 1u);
}

// One EEPROM and what the power-on load must make of it. idBits are the two ID bits as they stand
// in I2CS: 0x08 for a part with one address byte, 0x10 for two, 0 when nobody acknowledged.
struct BootCase {
  const char* name;
  int addressBytes;
  bool dead;
  std::vector<uint8_t> content;
  ezusb::BootKind kind;
  DeviceIdentity identity;
  uint8_t idBits;
};

// GoogleTest finds this by argument lookup and prints the case's name in place of a dump of its
// bytes.
void PrintTo(const BootCase& c, std::ostream* os) { *os << c.name; }

class PowerOnLoad : public ::testing::TestWithParam<BootCase> {};

TEST_P(PowerOnLoad, IdentityAndIdBitsFollowTheEeprom) {
  const BootCase& c = GetParam();
  // One address byte can reach only 256 bytes; the 8192-byte part needs two.
  eeprom::Eeprom part{eeprom::Options{.size = c.addressBytes == 1 ? 256u : 8192u,
                                      .addressBytes = c.addressBytes,
                                      .neverAcknowledges = c.dead}};
  part.Load(c.content);
  Chip chip;
  // The power-on load looks for the EEPROM, so the part has to be on the bus before PowerOn.
  chip.AttachI2c(&part);
  chip.PowerOn();
  EXPECT_EQ(chip.Boot(), c.kind);
  EXPECT_TRUE(chip.CpuHeld());
  // 0x18 is Id1 and Id0 together.
  EXPECT_EQ(chip.Peek(ezusb::reg::I2CS) & 0x18, c.idBits);
  // The identity the chip holds and the one it gives over the bus must agree, as no program has
  // taken over the requests.
  EXPECT_EQ(chip.BuiltInIdentity(), c.identity);
  EXPECT_EQ(IdentityOf(chip), c.identity);
}

// After the 0xB0 come vendor, product and release, each low byte first: D0 16 01 20 04 01 gives
// 0x16D0, 0x2001, 0x0104. The ID bits tell which part answered, not whether its content was
// usable, so the unrecognised cases still set them.
INSTANTIATE_TEST_SUITE_P(
    Eeproms, PowerOnLoad,
    ::testing::Values(
        BootCase{"B0OneByteAt50", 1, false, {0xB0, 0xD0, 0x16, 0x01, 0x20, 0x04, 0x01},
                 ezusb::BootKind::IdOnly, {0x16D0, 0x2001, 0x0104}, 0x08},
        BootCase{"B0TwoBytesAt51", 2, false, {0xB0, 0x47, 0x05, 0x02, 0x10, 0x00, 0x00},
                 ezusb::BootKind::IdOnly, {0x0547, 0x1002, 0x0000}, 0x10},
        BootCase{"ErasedAt51", 2, false, {}, ezusb::BootKind::Unrecognised, kDefaultIdentity,
                 0x10},
        BootCase{"OtherFirstByteAt50", 1, false, {0xB1, 1, 2, 3, 4, 5, 6},
                 ezusb::BootKind::Unrecognised, kDefaultIdentity, 0x08},
        BootCase{"DeadPart", 2, true, {0xB0, 1, 2, 3, 4, 5, 6}, ezusb::BootKind::NoEeprom,
                 kDefaultIdentity, 0x00}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(PowerOnB2, LoadsTheRecordsAndStartsThe8051WithReNum) {
  auto program = ezusb_test::LoadProgram("usb_test.ihx");
  std::vector<uint8_t> image = ezusb_test::BootImage(program, 0x16D0, 0x2001, 0x0001);
  eeprom::Eeprom part{eeprom::Options{.size = 8192, .addressBytes = 2}};
  part.Load(image);
  Chip chip;
  chip.AttachI2c(&part);
  chip.PowerOn();
  EXPECT_EQ(chip.Boot(), ezusb::BootKind::Firmware);
  EXPECT_FALSE(chip.CpuHeld());
  EXPECT_TRUE(chip.Peek(ezusb::reg::USBCS) & ezusb::reg::ReNum);
  // Compared before the 8051 is run any further, since the program writes to RAM once it works.
  for (const auto& r : program)
    for (size_t i = 0; i < r.data.size(); ++i)
      ASSERT_EQ(chip.Peek(static_cast<uint16_t>(r.address + i)), r.data[i]) << r.address + i;
  // Every byte read from the EEPROM took its bus time before the 8051 started.
  EXPECT_GE(chip.Now(), image.size() * ezusb::I2cController::kByteClocks);
  chip.RunThrough(chip.Now() + 2 * kClocksPerMs);
  EXPECT_EQ(chip.Peek(kMark), 0x5A);
  // With ReNum set the standard requests reach the program, which has its own identity.
  EXPECT_EQ(IdentityOf(chip), kProgramIdentity);
}

// ---------------------------------------------------------------- 0xA0 and CPUCS

TEST_F(ChipTest, FirmwareLoadWritesRamWhileHeldAndReleaseStartsFromZero) {
  auto program = ezusb_test::LoadProgram("usb_test.ihx");
  Load("usb_test.ihx");
  EXPECT_FALSE(chip.CpuHeld());
  RunMs(2);
  ASSERT_EQ(chip.Peek(kMark), 0x5A);

  // Hold again; RAM reads back through 0xA0 and can be written while nothing runs.
  ASSERT_TRUE(chip.ControlTransfer(VendorOut(0xA0, 0x7F92, 1), {1}).Ok());
  EXPECT_TRUE(chip.CpuHeld());
  // Asks for 16 bytes although the first record may be shorter; only the record's own length is
  // compared, so that record must not be longer than 16.
  auto first = chip.ControlTransfer(VendorIn(0xA0, program[0].address, 16));
  ASSERT_TRUE(first.Ok());
  EXPECT_EQ(std::vector<uint8_t>(first.data.begin(), first.data.begin() + program[0].data.size()),
            program[0].data);
  // Wipes the mark, so that a later 0x5A can only come from a new start.
  ASSERT_TRUE(chip.ControlTransfer(VendorOut(0xA0, kMark, 1), {0x00}).Ok());
  // 5 ms is well over the 2 ms in which a running program sets its mark.
  RunMs(5);
  EXPECT_EQ(chip.Peek(kMark), 0x00) << "a held 8051 runs nothing";
  // Released, it starts again at 0: start-up writes the mark anew.
  ASSERT_TRUE(chip.ControlTransfer(VendorOut(0xA0, 0x7F92, 1), {0}).Ok());
  RunMs(2);
  EXPECT_EQ(chip.Peek(kMark), 0x5A);
}

TEST_F(ChipTest, UnknownOpcodeStopsTheRunAsAFault) {
  // 0xA5 is the one opcode the 8051 leaves undefined; at address 0 it is the first thing fetched.
  ASSERT_NO_THROW(testsupport::HoldLoadRelease(chip, 0x0000, {0xA5}));
  // RunMs would not do here: it asserts that the clock is reached.
  EXPECT_EQ(chip.RunFor(kClocksPerMs), ezusb::RunResult::Fault);
  EXPECT_TRUE(chip.Cpu().Faulted());
}

// ---------------------------------------------------------------- endpoint 0

struct FirmwareTest : ChipTest {
  // A fatal failure in here, even inside Load or RunMs, makes GoogleTest skip the test body, so
  // each test can rely on a started program.
  void SetUp() override {
    Load("usb_test.ihx");
    RunMs(2);
    ASSERT_EQ(chip.Peek(kMark), 0x5A) << "the test program did not start";
  }
};

TEST_F(FirmwareTest, DataStageReachesTheFirmwareAndComesBack) {
  // 100 bytes take two packets, 64 and 36, so both directions cross a packet boundary. Request
  // 0x51 stores the data at kStore and 0x52 sends it back.
  std::vector<uint8_t> data = Pattern(100, 7);
  auto out = chip.ControlTransfer(VendorOut(0x51, 0, 100), data);
  ASSERT_EQ(out.outcome, Outcome::Done) << OutcomeName(out.outcome);
  EXPECT_EQ(out.count, 100u);
  EXPECT_EQ(chip.Peek(kStoreCount), 100);
  for (size_t i = 0; i < data.size(); ++i)
    ASSERT_EQ(chip.Peek(static_cast<uint16_t>(kStore + i)), data[i]) << "byte " << i;
  auto in = chip.ControlTransfer(VendorIn(0x52, 0, 100));
  ASSERT_EQ(in.outcome, Outcome::Done) << OutcomeName(in.outcome);
  EXPECT_EQ(in.data, data);
}

TEST_F(FirmwareTest, OutPacketsAndStatusWaitForTheFirmware) {
  // Made of single transactions, because ControlTransfer would retry the NAKs this test wants to
  // see.
  ASSERT_EQ(chip.HostSetup(VendorOut(0x51, 0, 64)), Outcome::Done);
  std::vector<uint8_t> data = Pattern(64, 1);
  EXPECT_EQ(chip.HostOut(0, data), Outcome::Nak) << "endpoint 0 OUT not yet armed";
  RunMs(1);
  EXPECT_EQ(chip.HostOut(0, data), Outcome::Done);
  EXPECT_EQ(chip.HostStatus(), Outcome::Nak) << "no handshake yet";
  RunMs(1);
  EXPECT_EQ(chip.HostStatus(), Outcome::Done);
}

TEST_F(FirmwareTest, InDataComesInPacketsOf64) {
  ASSERT_TRUE(chip.ControlTransfer(VendorOut(0x51, 0, 100), Pattern(100, 9)).Ok());
  ASSERT_EQ(chip.HostSetup(VendorIn(0x52, 0, 100)), Outcome::Done);
  EXPECT_EQ(chip.HostIn(0).outcome, Outcome::Nak);
  RunMs(1);
  auto p1 = chip.HostIn(0);
  ASSERT_EQ(p1.outcome, Outcome::Done);
  EXPECT_EQ(p1.data.size(), 64u);
  // The program has to load the second packet after the first is taken, so it needs time here.
  RunMs(1);
  auto p2 = chip.HostIn(0);
  ASSERT_EQ(p2.outcome, Outcome::Done);
  EXPECT_EQ(p2.data.size(), 36u);
  RunMs(1);
  EXPECT_EQ(chip.HostStatus(), Outcome::Done);
}

TEST_F(FirmwareTest, StallEndsTheTransferAndTheNextSetupClearsIt) {
  auto r = chip.ControlTransfer(VendorIn(0x53, 0, 1));
  EXPECT_EQ(r.outcome, Outcome::Stall) << OutcomeName(r.outcome);
  // The bit is still set after the transfer has failed; the SETUP of the next request has to clear
  // it.
  EXPECT_TRUE(chip.Peek(ezusb::reg::EP0CS) & ezusb::reg::Ep0Stall);
  auto next = chip.ControlTransfer(VendorIn(0x5A, 0, 1));
  EXPECT_EQ(next.outcome, Outcome::Done) << OutcomeName(next.outcome);
}

TEST_F(FirmwareTest, ChipStallsStandardRequestsItHasNoAnswerFor) {
  // ReNum is clear: the chip answers, and it has no strings.
  auto r = chip.ControlTransfer(SetupPacket{0x80, 6, 0x0301, 0x0409, 255});
  EXPECT_EQ(r.outcome, Outcome::Stall) << OutcomeName(r.outcome);
  EXPECT_EQ(chip.Peek(0x1307), 0) << "the firmware saw no SETUP";
  // The configuration descriptor is 32 bytes, far below the 255 asked for; its short packet ends
  // the data stage. It also shows that the stall before it did not stick.
  auto config = chip.ControlTransfer(SetupPacket{0x80, 6, 0x0200, 0, 255});
  ASSERT_TRUE(config.Ok());
  EXPECT_EQ(config.data.size(), 32u);
}

TEST_F(FirmwareTest, SetupDataPointerSendsTheDescriptorCutToWLength) {
  ASSERT_EQ(chip.HostSetup(VendorIn(0x54, 0, 255)), Outcome::Done);
  RunMs(1);
  // No run between the two packets: the chip itself refills endpoint 0 from the setup data
  // pointer, without the program.
  auto p1 = chip.HostIn(0);
  auto p2 = chip.HostIn(0);
  ASSERT_EQ(p1.outcome, Outcome::Done);
  ASSERT_EQ(p2.outcome, Outcome::Done);
  EXPECT_EQ(p1.data.size(), 64u);
  EXPECT_EQ(p2.data.size(), 36u) << "wTotalLength 100";
  // Length 9, type 2, then the total length 100, low byte first. That total, not the 255 asked
  // for, ends the data at 64 + 36.
  EXPECT_EQ(std::vector<uint8_t>(p1.data.begin(), p1.data.begin() + 4),
            (std::vector<uint8_t>{9, 2, 100, 0}));
  EXPECT_EQ(chip.HostStatus(), Outcome::Done);

  // Now wLength is the smaller of the two, so 64 of the 100 bytes are sent.
  auto cut = chip.ControlTransfer(VendorIn(0x54, 0, 64));
  ASSERT_TRUE(cut.Ok());
  EXPECT_EQ(cut.data.size(), 64u);
}

// ---------------------------------------------------------------- endpoints 2 and 6

TEST_F(FirmwareTest, OutEndpointNaksUntilReArmedAndInPacketWaitsForTheHost) {
  // Different seeds and lengths, so the echo shows which packet the endpoint took.
  std::vector<uint8_t> first = Pattern(10, 0x40), second = Pattern(20, 0x80);
  ASSERT_EQ(chip.HostOut(2, first), Outcome::Done);
  // A NAK leaves the host's toggle alone, so the same packet can be offered again later and still
  // match.
  EXPECT_EQ(chip.HostOut(2, second), Outcome::Nak);
  RunMs(5);
  EXPECT_EQ(chip.HostOut(2, second), Outcome::Nak) << "the firmware has not re-armed";
  EXPECT_EQ(chip.HostIn(2).outcome, Outcome::Nak) << "nothing loaded yet";

  // 0x55 echoes the packet on IN 2 and re-arms OUT 2.
  ASSERT_TRUE(chip.ControlTransfer(VendorOut(0x55, 0, 0)).Ok());
  RunMs(3);
  EXPECT_TRUE(chip.Peek(kIn2State) & ezusb::reg::EpBusy) << "IN 2 busy until the host takes it";
  auto echo = chip.HostIn(2);
  ASSERT_EQ(echo.outcome, Outcome::Done);
  EXPECT_EQ(echo.data, first);
  EXPECT_EQ(chip.HostIn(2).outcome, Outcome::Nak);
  // kIn2State is the program's own copy of the IN 2 state, so it changes only after the 8051 has
  // run again.
  RunMs(1);
  EXPECT_FALSE(chip.Peek(kIn2State) & ezusb::reg::EpBusy);
  EXPECT_EQ(chip.HostOut(2, second), Outcome::Done);
}

TEST_F(FirmwareTest, TransferOutRetriesAtFramesUntilTheEndpointIsArmed) {
  ASSERT_TRUE(chip.TransferOut(2, Pattern(64, 1)).Ok());
  // The next packet waits until the timeout: nobody re-arms.
  uint64_t start = chip.Now();
  auto r = chip.TransferOut(2, Pattern(8, 2), 10 * kClocksPerMs);
  EXPECT_EQ(r.outcome, Outcome::Timeout);
  // Exact to the clock wherever in a frame the transfer began: when the next frame boundary lies
  // past the deadline, RunTransfer runs just to the deadline. Started 0.4 ms into a frame, it
  // stops 10.4 ms after that frame's start, not at 11.
  EXPECT_EQ(chip.Now() - start, 10 * kClocksPerMs);
}

TEST_F(FirmwareTest, PairedEndpointTakesOneMorePacket) {
  ASSERT_EQ(chip.HostOut(6, {1}), Outcome::Done);
  ASSERT_EQ(chip.HostOut(6, {2}), Outcome::Done) << "the second buffer of the pair";
  EXPECT_EQ(chip.HostOut(6, {3}), Outcome::Nak);
  ASSERT_TRUE(chip.ControlTransfer(VendorOut(0x56, 0, 0)).Ok());  // one re-arm
  // One re-arm gives back one buffer: packet 3 fits, packet 4 does not.
  EXPECT_EQ(chip.HostOut(6, {3}), Outcome::Done);
  EXPECT_EQ(chip.HostOut(6, {4}), Outcome::Nak);
}

TEST_F(FirmwareTest, PairedInEndpointHoldsTwoPacketsInOrder) {
  // Request 0x5B loads the low byte of wValue as a one-byte packet on IN 6; the program leaves the
  // endpoint's state at 0x1308.
  ASSERT_TRUE(chip.ControlTransfer(VendorOut(0x5B, 0x11, 0)).Ok());
  EXPECT_FALSE(chip.Peek(0x1308) & ezusb::reg::EpBusy) << "the second buffer is free";
  ASSERT_TRUE(chip.ControlTransfer(VendorOut(0x5B, 0x22, 0)).Ok());
  EXPECT_TRUE(chip.Peek(0x1308) & ezusb::reg::EpBusy) << "both buffers wait for the host";
  // HostIn empties a packet whose toggle is wrong, so getting both bytes also shows that the pair
  // sends DATA0, then DATA1.
  EXPECT_EQ(chip.HostIn(6).data, (std::vector<uint8_t>{0x11}));
  EXPECT_EQ(chip.HostIn(6).data, (std::vector<uint8_t>{0x22}));
  EXPECT_EQ(chip.HostIn(6).outcome, Outcome::Nak);
}

TEST_F(FirmwareTest, DataTogglesFollowPacketsAndClearFeature) {
  // Reads the chip's toggle through the program: the low digit of value is the endpoint, 0x10
  // selects IN, and 0x100 resets the toggle first. The answer's bit 7 is the toggle, so 0x80 gives
  // 1; -1 means no data came. The request travels on endpoint 0 and leaves the toggles of endpoint
  // 2 alone unless told to reset them.
  auto toggle = [&](uint16_t value) {
    auto r = chip.ControlTransfer(VendorIn(0x5C, value, 1));
    EXPECT_TRUE(r.Ok());
    return r.data.empty() ? -1 : r.data[0] >> 7;
  };
  EXPECT_EQ(toggle(0x02), 0);
  ASSERT_EQ(chip.HostOut(2, {1}), Outcome::Done);
  EXPECT_EQ(toggle(0x02), 1) << "one packet on OUT 2";
  EXPECT_EQ(toggle(0x12), 0) << "IN 2 untouched";
  // The chip answers Clear Feature (endpoint halt) itself while ReNum is clear.
  ASSERT_TRUE(chip.ControlTransfer(SetupPacket{0x02, 1, 0, 0x02, 0}).Ok());
  EXPECT_EQ(toggle(0x02), 0);
  // Clear Feature restarts the toggle but does not arm the endpoint.
  ASSERT_EQ(chip.HostOut(2, {1}), Outcome::Nak) << "not re-armed yet";
  ASSERT_TRUE(chip.ControlTransfer(VendorOut(0x55, 0, 0)).Ok());
  ASSERT_EQ(chip.HostOut(2, {1}), Outcome::Done);
  EXPECT_EQ(toggle(0x102), 0) << "reset through TOGCTL";
}

// A disabled endpoint stays silent, which the host sees as a time-out and not as a NAK.
TEST_F(FirmwareTest, EndpointsNotEnabledGiveNoAnswer) {
  EXPECT_EQ(chip.HostOut(4, {1}), Outcome::Timeout);
  EXPECT_EQ(chip.HostIn(3).outcome, Outcome::Timeout);
  EXPECT_EQ(chip.HostOut(7, {1}), Outcome::Timeout) << "endpoint 7 lends its buffer to 6";
}

TEST_F(FirmwareTest, RunUntilReturnsWhenAnInPacketIsLoaded) {
  ASSERT_EQ(chip.HostOut(2, {0x42}), Outcome::Done);
  // Only the SETUP is sent: ControlTransfer would run the chip itself and could pass the event
  // before RunUntil starts.
  ASSERT_EQ(chip.HostSetup(VendorOut(0x55, 0, 0)), Outcome::Done);
  uint64_t start = chip.Now();
  EXPECT_EQ(chip.RunUntil(start + 100 * kClocksPerMs), ezusb::RunResult::HostEvent);
  // Far short of the 100 ms limit, so it was the event that ended the run.
  EXPECT_LT(chip.Now() - start, kClocksPerMs);
  // The event was the packet on IN 2 (the re-arm of OUT 2 comes after it).
  EXPECT_EQ(chip.HostIn(2).data, (std::vector<uint8_t>{0x42}));
}

// ---------------------------------------------------------------- as strict as a host

// The status stage's handshake waits for the 8051's write to HSNAK, a stall included: STALL
// alone stalls a data stage, but leaves the status stage NAKed until the host gives up.
TEST_F(FirmwareTest, StatusStageWaitsForTheHandshakeBitAStallIncluded) {
  struct Case {
    const char* what;
    SetupPacket setup;
    Outcome outcome;
  };
  // Request 0x5E takes the bits for EP0CS from wValue: 0x01 is STALL, 0x02 is HSNAK. The last case
  // has a data stage, where STALL alone is enough.
  const Case cases[] = {
      {"STALL alone, no data stage", VendorOut(0x5E, 0x01, 0), Outcome::Timeout},
      {"STALL and HSNAK in one write", VendorOut(0x5E, 0x03, 0), Outcome::Stall},
      {"HSNAK alone", VendorOut(0x5E, 0x02, 0), Outcome::Done},
      {"STALL alone in a data stage", VendorIn(0x5E, 0x01, 1), Outcome::Stall},
  };
  for (const Case& c : cases) {
    // The 20 ms bound is what ends the case whose status stage is NAKed for good.
    auto r = chip.ControlTransfer(c.setup, {}, 20 * kClocksPerMs);
    EXPECT_EQ(r.outcome, c.outcome) << c.what << ": " << OutcomeName(r.outcome);
  }
  // The first case again in single steps: the stall bit is already set while the status stage
  // still gets a NAK.
  ASSERT_EQ(chip.HostSetup(VendorOut(0x5E, 0x01, 0)), Outcome::Done);
  RunMs(1);
  EXPECT_TRUE(chip.Peek(ezusb::reg::EP0CS) & ezusb::reg::Ep0Stall);
  EXPECT_EQ(chip.HostStatus(), Outcome::Nak);
}

// The host keeps its own toggles: a packet that comes with the toggle the other side took last
// is a repeat, acknowledged and its data dropped.
TEST_F(FirmwareTest, OutPacketWithTheToggleTheChipTookLastIsAcknowledgedAndDropped) {
  // On an OUT endpoint the busy bit means armed: set while it waits for a packet, clear once one
  // has arrived.
  auto busy = [&] { return chip.Peek(ezusb::reg::OutCs(2)) & ezusb::reg::EpBusy; };
  ASSERT_EQ(chip.HostOut(2, {1}), Outcome::Done);
  ASSERT_TRUE(chip.ControlTransfer(VendorOut(0x55, 0, 0)).Ok());  // echo on IN 2, re-arm
  EXPECT_EQ(chip.HostIn(2).data, (std::vector<uint8_t>{1}));
  ASSERT_TRUE(chip.ControlTransfer(VendorIn(0x5C, 0x102, 1)).Ok());  // the chip's OUT 2 to DATA0
  EXPECT_EQ(chip.HostToggle(2, false), 1);
  // The host sends DATA1 while the chip, just reset, expects DATA0, so the chip takes it for a
  // repeat. The acknowledge still flips the host to DATA0, which is why packet 3 matches and is
  // kept.
  EXPECT_EQ(chip.HostOut(2, {2}), Outcome::Done) << "acknowledged";
  EXPECT_TRUE(busy()) << "dropped: the endpoint still waits for a packet";
  EXPECT_EQ(chip.HostOut(2, {3}), Outcome::Done);
  EXPECT_FALSE(busy());
  ASSERT_TRUE(chip.ControlTransfer(VendorOut(0x55, 0, 0)).Ok());
  EXPECT_EQ(chip.HostIn(2).data, (std::vector<uint8_t>{3}));
}

TEST_F(FirmwareTest, InPacketWithTheToggleTheHostTookLastIsDroppedAndEndsNoTransfer) {
  // Sends one byte to OUT 2 and has the program echo it on IN 2. With resetInToggle, request 0x5C
  // first puts the chip's IN 2 toggle back to DATA0 (0x112: reset, IN, endpoint 2).
  auto echo = [&](uint8_t byte, bool resetInToggle) {
    ASSERT_EQ(chip.HostOut(2, {byte}), Outcome::Done);
    if (resetInToggle) {
      ASSERT_TRUE(chip.ControlTransfer(VendorIn(0x5C, 0x112, 1)).Ok());
    }
    ASSERT_TRUE(chip.ControlTransfer(VendorOut(0x55, 0, 0)).Ok());
  };
  echo(1, false);
  auto first = chip.HostIn(2);
  EXPECT_EQ(first.data, (std::vector<uint8_t>{1}));
  EXPECT_FALSE(first.repeated);

  echo(2, true);  // the chip sends DATA0 where the host waits for DATA1
  auto repeat = chip.HostIn(2);
  EXPECT_EQ(repeat.outcome, Outcome::Done) << "acknowledged";
  EXPECT_TRUE(repeat.repeated);
  EXPECT_TRUE(repeat.data.empty());
  // The dropped packet moved the chip on to DATA1, but the host still waits for DATA1, as HostIn
  // flips its toggle only on a match.
  EXPECT_EQ(chip.HostIn(2).outcome, Outcome::Nak) << "the packet is gone";

  // A whole transfer goes on past a repeat: it is no short packet.
  echo(3, true);
  auto lost = chip.TransferIn(2, 64, 10 * kClocksPerMs);
  EXPECT_EQ(lost.outcome, Outcome::Timeout) << OutcomeName(lost.outcome);
  EXPECT_EQ(lost.count, 0u);
  // After the lost packet the chip stands at DATA1 again, just where the host waits, so without a
  // reset this one is accepted. A single byte is a short packet and ends the transfer before 64.
  echo(4, false);
  EXPECT_EQ(chip.TransferIn(2, 64).data, (std::vector<uint8_t>{4}));
}

// Both sides start endpoint 2 OUT at DATA0 again after the request, or neither does: a host
// resets its toggles once the request has gone through, and a program that does not (this
// one's Set Configuration) loses the next packet.
TEST(HostToggles, RestartOnBothSidesAfterClearFeatureSetConfigurationAndSetInterface) {
  // outcome is what the request itself ends with; lost says whether the packet after it is dropped
  // for a wrong toggle.
  struct Case {
    const char* what;
    bool programAnswers;  // ReNum set
    SetupPacket setup;
    Outcome outcome;
    bool lost;
  };
  const Case cases[] = {
      {"the chip's Clear Feature", false, {0x02, 1, 0, 0x02, 0}, Outcome::Done, false},
      {"the chip's Set Configuration", false, {0x00, 9, 1, 0, 0}, Outcome::Done, false},
      {"the chip's Set Interface", false, {0x01, 11, 0, 0, 0}, Outcome::Done, false},
      {"a Set Configuration that leaves the toggles", true, {0x00, 9, 1, 0, 0}, Outcome::Done,
       true},
      {"a Set Interface that stalls", true, {0x01, 11, 0, 0, 0}, Outcome::Stall, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new chip for each case, since toggles and ReNum would carry over to the next.
    Chip chip;
    ASSERT_NO_THROW(testsupport::HoldLoadRelease(
        chip, ezusb_test::PreloadTableOf(ezusb_test::LoadProgram("usb_test.ihx")).data()));
    chip.RunThrough(chip.Now() + 2 * kClocksPerMs);
    // Moves both sides to DATA1; from DATA0 a restart could not be told from none.
    ASSERT_EQ(chip.HostOut(2, {1}), Outcome::Done);
    ASSERT_TRUE(chip.ControlTransfer(VendorOut(0x55, 0, 0)).Ok());  // re-arm
    if (c.programAnswers) {
      // Must come before the request under test, so that the program and not the chip answers it.
      ASSERT_TRUE(chip.ControlTransfer(VendorOut(0x5F, 0, 0)).Ok());
    }
    // The host restarts its toggles only when the status stage is done. After the stall neither
    // side restarts, so DATA1 still meets DATA1 and nothing is lost.
    EXPECT_EQ(chip.ControlTransfer(c.setup).outcome, c.outcome);
    EXPECT_EQ(chip.HostOut(2, {2}), Outcome::Done);
    // The packet is acknowledged either way; an endpoint still armed afterwards shows that its
    // data was dropped.
    EXPECT_EQ(static_cast<bool>(chip.Peek(ezusb::reg::OutCs(2)) & ezusb::reg::EpBusy), c.lost);
  }
}

// A host controller takes no more than wLength: a packet past it is babble, and the transfer
// fails with what fitted.
TEST_F(FirmwareTest, ControlReadPastWLengthFailsAsAnOverrun) {
  const std::vector<uint8_t> store = Pattern(128, 5);
  ASSERT_TRUE(chip.ControlTransfer(VendorOut(0x51, 0, 128), store).Ok());
  struct Case {
    // sent is how much the program sends (wValue of request 0x60), asked is wLength, and kept is
    // what the host must be left with.
    uint16_t sent, asked;
    Outcome outcome;
    size_t kept;
  };
  // In the last case the first packet brings 64 bytes and the second 64 more where only 6 are
  // still wanted: 70 are kept and the transfer fails.
  const Case cases[] = {
      {4, 4, Outcome::Done, 4},        {3, 4, Outcome::Done, 3},
      {5, 4, Outcome::Overrun, 4},     {64, 64, Outcome::Done, 64},
      {128, 70, Outcome::Overrun, 70},
  };
  for (const Case& c : cases) {
    auto r = chip.ControlTransfer(VendorIn(0x60, c.sent, c.asked), {}, 20 * kClocksPerMs);
    EXPECT_EQ(r.outcome, c.outcome) << c.sent << " of " << c.asked << ": "
                                    << OutcomeName(r.outcome);
    EXPECT_EQ(r.data, std::vector<uint8_t>(store.begin(), store.begin() + c.kept))
        << c.sent << " of " << c.asked;
  }
}

// ---------------------------------------------------------------- disconnect

TEST_F(FirmwareTest, ReconnectShowsTheFirmwaresIdentity) {
  EXPECT_EQ(IdentityOf(chip), kDefaultIdentity);
  ASSERT_TRUE(chip.ControlTransfer(VendorOut(0x57, 0, 0)).Ok());
  // RunUntil also returns at other host events, so it is called again until the connection
  // changes, with one deadline for leaving and coming back.
  uint64_t deadline = chip.Now() + 100 * kClocksPerMs;
  while (chip.Connected() && chip.Now() < deadline) chip.RunUntil(deadline);
  ASSERT_FALSE(chip.Connected()) << "the device never left the bus";
  // With the device off the bus a SETUP finds nobody, which is not the same as a time-out.
  EXPECT_EQ(chip.HostSetup(SetupPacket{0x80, 6, 0x0100, 0, 18}), Outcome::NoDevice);
  uint64_t left = chip.Now();
  while (!chip.Connected() && chip.Now() < deadline) chip.RunUntil(deadline);
  ASSERT_TRUE(chip.Connected()) << "the device never came back";
  EXPECT_GT(chip.Now(), left);
  EXPECT_EQ(chip.Attachments(), 2u);
  // A host resets a device that has newly attached; this also puts the host's own toggles back to
  // DATA0.
  chip.HostBusReset();
  EXPECT_EQ(IdentityOf(chip), kProgramIdentity);
}

// ---------------------------------------------------------------- autovector

TEST_F(ChipTest, AutovectorLandsInTheTableEntryOfEachCause) {
  auto program = ezusb_test::LoadProgram("autovector.ihx");
  // The filler must differ from whatever the program logs, and 0x00 is a real entry here (setup
  // data).
  program.push_back({0x1000, std::vector<uint8_t>(8, 0xEE)});  // the log, unwritten
  ASSERT_NO_THROW(testsupport::HoldLoadRelease(chip, ezusb_test::PreloadTableOf(program).data()));
  RunMs(1);
  EXPECT_TRUE(chip.Cpu().Idle());
  // Two causes at once: suspend comes before bus reset in the chip's order.
  EXPECT_EQ(chip.HostSuspend(), Outcome::Done);
  // No run between suspend and reset, so both are pending when the 8051 next looks.
  EXPECT_EQ(chip.HostBusReset(), Outcome::Done);
  RunMs(1);
  // Suspended again, a SETUP is bus activity: the resume interrupt, then setup data.
  chip.HostSuspend();
  RunMs(1);
  ASSERT_EQ(chip.HostSetup(VendorOut(0x70, 0, 0)), Outcome::Done);
  RunMs(1);
  std::vector<uint8_t> log;
  for (uint16_t a = 0x1000; a < 0x1007; ++a) log.push_back(chip.Peek(a));
  // Suspend 0x0C, bus reset 0x10, suspend 0x0C, resume 0x33 and setup data 0x00; the two 0xEE left
  // over show that no further interrupt was taken.
  EXPECT_EQ(log, (std::vector<uint8_t>{0x0C, 0x10, 0x0C, 0x33, 0x00, 0xEE, 0xEE}))
      << HexBytes(log);
}

// ---------------------------------------------------------------- I2C through the firmware

struct Recorder : ezusb::I2cDevice {
  // Answers at address 0x20 in both directions and acknowledges each byte it is given.
  std::vector<uint8_t> written;
  bool Address(uint8_t a, bool, uint64_t) override { return a == 0x20; }
  bool Write(uint8_t b, uint64_t) override {
    written.push_back(b);
    return true;
  }
  // The value depends only on how many bytes were written, so reading does not advance it: after
  // three writes each read gives 0xC3.
  uint8_t Read(bool, uint64_t) override { return static_cast<uint8_t>(0xC0 + written.size()); }
};

struct I2cFirmwareTest : ChipTest {
  eeprom::Eeprom part{eeprom::Options{.size = 8192, .addressBytes = 2}};
  Recorder recorder;
  void SetUp() override {
    chip.AttachI2c(&part);
    chip.AttachI2c(&recorder);
    // Powers on with both devices attached. The EEPROM is empty, so the program comes from Load.
    chip.PowerOn();
    Load("usb_test.ihx");
    RunMs(1);
  }
  // Writes bytes to a device; returns what the firmware found (1 acknowledged, 0 not).
  int Write(uint8_t device, const std::vector<uint8_t>& bytes) {
    auto r = chip.ControlTransfer(VendorOut(0x58, device, static_cast<uint16_t>(bytes.size())),
                                  bytes);
    EXPECT_TRUE(r.Ok()) << OutcomeName(r.outcome);
    // The write request has no data stage towards the host, so a second request fetches the
    // result; -1 means none came.
    auto result = chip.ControlTransfer(VendorIn(0x5A, 0, 1));
    EXPECT_TRUE(result.Ok()) << OutcomeName(result.outcome);
    return result.data.empty() ? -1 : result.data[0];
  }
  std::vector<uint8_t> Read(uint8_t device, uint16_t count) {
    auto r = chip.ControlTransfer(VendorIn(0x59, device, count));
    EXPECT_TRUE(r.Ok()) << OutcomeName(r.outcome);
    return r.data;
  }
};

TEST_F(I2cFirmwareTest, WriteAndReadATestDevice) {
  EXPECT_EQ(Write(0x20, {1, 2, 3}), 1);
  EXPECT_EQ(recorder.written, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(Read(0x20, 2), (std::vector<uint8_t>{0xC3, 0xC3}));
  EXPECT_EQ(Write(0x30, {1}), 0) << "nobody at 0x30";
}

TEST_F(I2cFirmwareTest, InterruptDrivenWriteTakesOneInterruptPerByte) {
  auto r = chip.ControlTransfer(VendorOut(0x5D, 0x20, 3), {7, 8, 9});
  ASSERT_TRUE(r.Ok()) << OutcomeName(r.outcome);
  EXPECT_EQ(recorder.written, (std::vector<uint8_t>{7, 8, 9}));
  // One interrupt for each byte clocked out, the address included: 1 + 3.
  EXPECT_EQ(chip.Peek(0x1309), 4) << "the address byte and three data bytes";
  EXPECT_FALSE(chip.Cpu().Sfr(mcs51::sfr::EXIF) & 0x20) << "the handler cleared its request";
}

TEST_F(I2cFirmwareTest, EepromRefusesDuringItsWriteCycleThenReadsBackAcrossTheWrap) {
  // 0x1FFF is the last byte of the 8192, so a read that goes on from it must wrap to 0.
  ASSERT_EQ(Write(0x51, {0x1F, 0xFF, 0x11}), 1);
  uint64_t written = chip.Now();
  int polls = 0;
  // An empty write sends only the address byte, which the EEPROM leaves unacknowledged until its
  // write cycle is over.
  while (Write(0x51, {}) != 1) {
    ++polls;
    ASSERT_LT(chip.Now() - written, 20 * kClocksPerMs) << "the EEPROM never answered again";
  }
  EXPECT_GT(polls, 0) << "the first poll came during the write cycle";
  // The clock was read after the request that fetched the result, when part of the 5 ms cycle had
  // already passed; 2 ms are allowed for that.
  EXPECT_GE(chip.Now() - written, 5 * kClocksPerMs - 2 * kClocksPerMs);
  ASSERT_EQ(Write(0x51, {0x00, 0x00, 0x22}), 1);
  chip.RunFor(6 * kClocksPerMs);
  // Two address bytes and no data: this only sets where the read begins.
  ASSERT_EQ(Write(0x51, {0x1F, 0xFF}), 1);
  // The bytes at 0x1FFF, 0x0000 and 0x0001; the last was never written and reads as erased.
  EXPECT_EQ(Read(0x51, 3), (std::vector<uint8_t>{0x11, 0x22, 0xFF}));
}

TEST_F(I2cFirmwareTest, WriteProtectedEepromAcknowledgesAndKeepsItsByte) {
  ASSERT_EQ(Write(0x51, {0x00, 0x10, 0xAB}), 1);
  chip.RunFor(6 * kClocksPerMs);
  part.SetWriteProtected(true);
  // The acknowledge does not tell that the byte was refused; only reading it back does.
  EXPECT_EQ(Write(0x51, {0x00, 0x10, 0xCD}), 1);
  chip.RunFor(6 * kClocksPerMs);
  ASSERT_EQ(Write(0x51, {0x00, 0x10}), 1);
  EXPECT_EQ(Read(0x51, 1), (std::vector<uint8_t>{0xAB}));
}

TEST_F(I2cFirmwareTest, StuckBusIsABusErrorForTheFirmware) {
  chip.Bus().SetStuck(true);
  // 2 stands apart from 0, which is a missing acknowledge on a working bus. The USB requests
  // inside Write still succeed.
  EXPECT_EQ(Write(0x51, {0x00, 0x10, 0xAB}), 2);
}

}  // namespace
