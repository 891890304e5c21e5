// The virtual unit's side of the USB cable: the host's enumeration of a unit that attaches again.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "contract/identity.h"
#include "drivers/virtual/virtual_unit.h"
#include "emulator/ezusb/registers.h"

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
  const auto first = unit.Attachment();
  ASSERT_TRUE(virtualunit::IsProductIdentity(unit.Identity()));
  auto runTo = [&](uint64_t ns) {
    while (unit.RunUntil(ns) < ns) {
    }
  };
  auto connected = [&] {
    return unit.WithChip([](ezusb::Chip& chip, eeprom::Eeprom*) { return chip.Connected(); });
  };
  // The host's clock first catches up with the power-on load.
  uint64_t ns = unit.WithChip([](ezusb::Chip& chip, eeprom::Eeprom*) { return chip.Now(); }) *
                    125 / 3 + kNsPerMs;
  runTo(ns);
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

}  // namespace
