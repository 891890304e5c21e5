// The virtual unit's side of the USB cable: the host's enumeration of a unit that attaches again.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "contract/identity.h"
#include "drivers/virtual/virtual_unit.h"
#include "emulator/ezusb/registers.h"
#include "platform/clock.h"

namespace {

using virtualunit::VirtualUnit;
using Bytes = std::vector<uint8_t>;

// The firmware leaving the bus and coming back with the chip's own descriptors: the host
// enumerates it through its frames, in the host's time, so for a while the unit is on the bus
// but not yet shown; then it shows under its new identity and a new attachment.
TEST(ReattachTest, TheHostEnumeratesAReattachedUnitInItsOwnTime) {
  namespace reg = ezusb::reg;
  constexpr uint64_t kNsPerMs = 1000 * 1000;
  constexpr uint8_t kOff = reg::DisconnectEnable | reg::Disconnect, kOn = reg::DisconnectEnable;
  const Bytes program = {
      0x90, reg::USBCS >> 8, reg::USBCS & 0xFF,  // MOV DPTR,#USBCS
      0x74, kOff, 0xF0,                          // leave the bus, ReNum clear
      0x7F, 0x00, 0x7E, 0x00, 0xDE, 0xFE, 0xDF, 0xFA,  // about 22 ms
      0x74, kOn, 0xF0,                           // come back
      0x80, 0xFE};
  VirtualUnit unit;
  ASSERT_TRUE(unit.RunUntilShown());
  const auto first = unit.Attachment();
  ASSERT_TRUE(virtualunit::IsProductIdentity(unit.Identity()));
  auto runTo = [&](uint64_t ns) {
    while (unit.RunUntil(ns) < ns) {
    }
  };
  auto connected = [&] {
    return unit.WithChip([](ezusb::Chip& chip, eeprom::Eeprom*) { return chip.Connected(); });
  };
  uint64_t ns = unit.TimeReached();
  unit.WithChip([&](ezusb::Chip& chip, eeprom::Eeprom*) {
    chip.LoadRam(reg::CPUCS, {reg::CpuHold});
    chip.LoadRam(0, program);
    chip.LoadRam(reg::CPUCS, {0});
  });
  bool left = false, onBusNotShown = false;
  for (int step = 0; step < 1000 && !(left && unit.Attached()); ++step) {
    runTo(ns += kNsPerMs / 10);
    if (!connected()) left = true;
    if (left && connected() && !unit.Attached()) onBusNotShown = true;
  }
  EXPECT_TRUE(left);
  EXPECT_TRUE(onBusNotShown);
  ASSERT_TRUE(unit.Attached());
  EXPECT_EQ(unit.Attachment(), first + 1);
  EXPECT_EQ(unit.Identity(), (ezusb::DeviceIdentity{EZUSB_VENDOR_ID, EZUSB_BARE_PRODUCT_ID, 0}));
}

// At a power-on the chip reads its EEPROM on the two-wire bus before it joins the USB, and the
// host enumerates it in the host's time: the unit shows only then. The factory image loads
// for 241 ms and its program starts for 510 ms more before it answers the host; the chip's own
// answers come at the first frame after the load. Exact figures in virtual time.
TEST(ReattachTest, APoweredOnUnitShowsOnlyOnceTheHostHasEnumeratedIt) {
  struct Case {
    const char* name;
    bool fitted;
    Bytes content;
    uint64_t showsAtMs;
    ezusb::DeviceIdentity identity;
  };
  const Case cases[] = {
      {"factory image", true, virtualunit::UnitOptions::FactoryImage(), 756,
       {VOXALON_VENDOR_ID, VOXALON_PRODUCT_ID, 0x0104}},
      {"identity only", true, {0xB0, 0x34, 0x12, 0x78, 0x56, 0x01, 0x00}, 2, {0x1234, 0x5678, 1}},
      {"erased EEPROM", true, {}, 1, {EZUSB_VENDOR_ID, EZUSB_BARE_PRODUCT_ID, 0}},
      {"no EEPROM", false, {}, 1, {EZUSB_VENDOR_ID, EZUSB_BARE_PRODUCT_ID, 0}},
  };
  constexpr uint64_t kNsPerMs = 1000 * 1000;
  for (const Case& c : cases) {
    virtualunit::UnitOptions options;
    options.eepromFitted = c.fitted;
    options.eepromContent = c.content;
    VirtualUnit unit(options);
    const uint64_t shows = unit.TimeReached() + c.showsAtMs * kNsPerMs;
    auto runTo = [&](uint64_t ns) {
      while (unit.RunUntil(ns) < ns) {
      }
    };
    runTo(shows - 1000);
    EXPECT_FALSE(unit.Attached()) << c.name;
    runTo(shows);
    EXPECT_TRUE(unit.Attached()) << c.name;
    EXPECT_EQ(unit.Identity(), c.identity) << c.name;
  }
}

// While the host's transfer is refused (endpoint 2 OUT took one packet and is not armed
// again), the frames it would only be refused at go by unlooked at with idle skipping; what the
// program then does to the endpoint ends the transfer at the same frame, and the same unit time,
// as when every frame is looked at.
TEST(ReattachTest, ARefusedTransferEndsAtTheFrameAfterTheDevicesChangeEitherWay) {
  namespace reg = ezusb::reg;
  struct Case {
    const char* name;
    uint16_t address;
    uint8_t value;
    ezusb::Outcome outcome;
  };
  const Case cases[] = {
      {"endpoint stalled", reg::OutCs(2), reg::EpStall, ezusb::Outcome::Stall},
      {"endpoint no longer valid", reg::table::OUT07VAL, 0x01, ezusb::Outcome::Timeout},
      {"endpoint armed", reg::OutBc(2), 0x00, ezusb::Outcome::Done},
  };
  for (const Case& c : cases) {
    const Bytes program = {
        0x90, static_cast<uint8_t>(c.address >> 8), static_cast<uint8_t>(c.address),  // MOV DPTR
        0x7F, 0x00, 0x7E, 0x00, 0xDE, 0xFE, 0xDF, 0xFA,  // about 22 ms
        0x74, c.value, 0xF0,                            // MOV A,#value; MOVX @DPTR,A
        0x80, 0xFE};
    uint64_t ended[2] = {};
    for (bool skip : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (skip ? ", frames skipped" : ", every frame"));
      platform::VirtualTime time;
      virtualunit::UnitOptions options;
      options.idleSkip = skip;
      auto unit = std::make_shared<VirtualUnit>(options);
      virtualunit::AttachVirtualUnit(unit);
      ASSERT_TRUE(unit->Attached());
      unit->WithChip([&](ezusb::Chip& chip, eeprom::Eeprom*) {
        chip.LoadRam(reg::CPUCS, {reg::CpuHold});
        chip.LoadRam(0, program);
        chip.LoadRam(reg::CPUCS, {0});
      });
      const uint64_t start = platform::NowNs();
      ezusb::Transfer transfer;
      transfer.kind = ezusb::Transfer::Kind::InterruptOut;
      transfer.endpoint = 2;
      transfer.data.assign(128, 0x55);
      unit->Carry(transfer);
      EXPECT_TRUE(transfer.finished);
      EXPECT_EQ(transfer.outcome, c.outcome);
      ended[skip] = platform::NowNs() - start;
      EXPECT_LT(ended[skip], 100u * 1000 * 1000) << "long before the host's stall limit";
      virtualunit::DetachVirtualUnit();
    }
    EXPECT_EQ(ended[true], ended[false]) << c.name;
  }
}

}  // namespace
