// The virtual Voxalon USB: the EZ-USB chip with its boot EEPROM and the synthesizer, cabled
// to the host through the platform's clock. Driver requests from any host thread become USB
// transfers that the unit carries out in the same time as the host: in virtual time the
// scheduler advances it, in real time the platform paces it to the wall clock.
//
// Known inaccuracies: the host's enumeration after a reconnect (bus reset, device descriptor)
// runs on the chip's own time, a few milliseconds ahead of the host's clock; transactions move
// only at frame boundaries, so every transfer costs at least one frame.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "drivers/virtual/usb_host.h"
#include "emulator/eeprom/eeprom.h"
#include "emulator/ezusb/chip.h"
#include "emulator/synthesizer/cabled_synthesizer.h"
#include "platform/clock.h"

namespace virtualunit {

struct UnitOptions {
  bool eepromFitted = true;
  eeprom::Options eeprom = DefaultEeprom();
  // The EEPROM's content when the unit has no saved state: as the unit leaves the factory,
  // the main controller program, which presents the product's identity and its pipes.
  std::vector<uint8_t> eepromContent = FactoryImage();
  // The synthesizer behind the controller's serial line: jumpers, faults and the flash it has
  // when the state folder holds none.
  synthesizer::Options synthesizer;
  // A folder that keeps the unit's state between runs (its EEPROM, the synthesizer's flash and
  // jumpers), as a real unit does.
  std::optional<std::filesystem::path> stateFolder;
  // The controller skips the turns of its idle loops (the same run, only faster); off for
  // comparisons and debugging. Unset: on unless VOXALON_IDLE_SKIP=0.
  std::optional<bool> idleSkip;
  // For tests: called with the chip, under the unit's lock, as each host transfer reaches it.
  std::function<void(ezusb::Chip&)> onRequest;

  static eeprom::Options DefaultEeprom();
  static std::vector<uint8_t> FactoryImage();
};

// The identity a driver binds to: the product driver to the product's own, the generic
// driver to the chip maker's.
bool IsProductIdentity(const ezusb::DeviceIdentity& identity);
bool IsGenericIdentity(const ezusb::DeviceIdentity& identity);

class VirtualUnit : public platform::SimulatedDevice {
 public:
  // Powers the unit on: the chip loads from its EEPROM and the host enumerates it.
  explicit VirtualUnit(UnitOptions options = {});
  ~VirtualUnit() override;  // saves the state, if it has a folder

  std::uint64_t RunUntil(std::uint64_t targetNs) override;

  // Carries out one transfer for a host thread: waits, as the platform's clock runs, until
  // it has finished. False when the unit went away or made no progress in time.
  bool Carry(Transfer& transfer);

  // The identity the host found at its last enumeration, and how many times it has been
  // attached; a handle opened under one attachment is dead after the next.
  ezusb::DeviceIdentity Identity();
  bool Attached();
  std::uint32_t Attachment();

  // For tests and tools: the chip and the EEPROM under the unit's lock.
  template <typename F>
  auto WithChip(F f) {
    std::lock_guard<std::mutex> hold(lock_);
    return f(*chip_, eeprom_.get());
  }
  template <typename F>
  auto WithSynthesizer(F f) {
    std::lock_guard<std::mutex> hold(lock_);
    return f(synthesizer_->Model());
  }
  void SaveState();

 private:
  void Enumerate();
  uint64_t ChipClockFor(uint64_t ns) const { return ns * 3 / 125; }  // 24 clocks a microsecond
  uint64_t NsForChipClock(uint64_t clock) const { return clock * 125 / 3; }
  void NoteFault();

  UnitOptions options_;
  std::mutex lock_;  // the chip, the host side and the identity; never held across a wait
  std::unique_ptr<ezusb::Chip> chip_;
  std::unique_ptr<eeprom::Eeprom> eeprom_;
  std::unique_ptr<synthesizer::CabledSynthesizer> synthesizer_;  // goes before the chip
  UsbHost host_;
  ezusb::DeviceIdentity identity_;
  std::uint32_t attachment_ = 0;
  uint64_t lastFrame_ = ~uint64_t{0};
  bool faultReported_ = false;
};

// Registers the unit under both device paths and with the platform's clock. Detach undoes it
// and saves the unit's state.
void AttachVirtualUnit(std::shared_ptr<VirtualUnit> unit);
void DetachVirtualUnit();

}  // namespace virtualunit
