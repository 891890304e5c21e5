// The virtual Voxalon USB: the EZ-USB chip with its boot EEPROM and the synthesizer, cabled
// to the host through the platform's clock. Driver requests from any host thread become USB
// transfers that the unit carries out in the same time as the host: in virtual time the
// scheduler advances it, in real time the platform paces it to the wall clock.
//
// When the firmware attaches again, the host enumerates the unit (bus reset, device descriptor)
// through its host engine in the host's time; the device shows once that is through.
//
// At a power-on (the constructor, a cable plugged back) the chip first reads its EEPROM, on
// the two-wire bus's time, and only then joins the bus; the host enumerates it as at a
// reattach, so the device shows some hundreds of milliseconds after the power-on.
//
// Known inaccuracies: the power-on load runs ahead of the host's clock (the 8051 is held and
// nothing of it shows meanwhile); transactions move only at frame boundaries, so every
// transfer costs at least one frame.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "drivers/virtual/fault_file.h"
#include "drivers/virtual/state_files.h"
#include "emulator/eeprom/eeprom.h"
#include "emulator/ezusb/chip.h"
#include "emulator/ezusb/usb_host.h"
#include "emulator/synthesizer/cabled_synthesizer.h"
#include "platform/clock.h"
#include "platform/folder_lock.h"

namespace virtualunit {

// A state folder the unit cannot use: the message names the folder or the file and what is
// wrong. Thrown by the constructor, before the unit powers on.
class StateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A folder that no unit can be kept in for this run: another run holds it, or it is no folder.
// Nothing in it was touched; the front ends tell it as a unit that cannot be opened.
class FolderUnavailable : public StateError {
 public:
  using StateError::StateError;
};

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
  // jumpers), as a real unit does. What the folder holds wins over the fields above: the
  // EEPROM fitted (eeprom.txt), its bytes, the flash, the jumpers and the faults (faults.txt).
  std::optional<std::filesystem::path> stateFolder;
  // Own: the unit holds the folder's lock from its power-on to its end (a unit on a folder
  // another holds throws FolderUnavailable) and keeps the folder up to date. LookOnly: the
  // unit powers on from what the folder holds, as an owner would, but neither locks nor writes
  // it, for tools that show a folder whoever holds it.
  enum class FolderUse { Own, LookOnly } folderUse = FolderUse::Own;
  // Faults beyond the EEPROM's options and synthesizer.faults (its synthesizer part is not
  // read: the fault file's is joined to synthesizer.faults); a fault file adds its own.
  FaultPlan faults;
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
  // The longest from a power-on until the host has enumerated the unit: the chip's load of a
  // whole 64 KiB EEPROM (6.5 s on its two-wire bus), the enumeration, and room beyond.
  static constexpr std::uint64_t kShowsWithinNs = 10ull * 1000 * 1000 * 1000;

  // Powers the unit on at the platform's time now: the chip loads from its EEPROM; the host
  // enumerates it as time runs on (AttachVirtualUnit waits for that, RunUntilShown runs a unit
  // of one's own to it). Throws StateError for a state folder it cannot read whole or cannot
  // write in.
  explicit VirtualUnit(UnitOptions options = {});
  ~VirtualUnit() override;

  std::uint64_t RunUntil(std::uint64_t targetNs) override;

  // Carries out one transfer for a host thread: waits, as the platform's clock runs, until
  // it has finished. False when the unit went away or made no progress in time.
  bool Carry(Transfer& transfer);

  // The identity the host found at its last enumeration, and how many times it has been
  // attached; a handle opened under one attachment is dead after the next.
  ezusb::DeviceIdentity Identity();
  bool Attached();
  std::uint32_t Attachment();
  // The cable is out and nothing will plug it back: there is nothing to wait for.
  bool OutForGood();
  // For tools and tests that run the unit themselves, without the platform's clock: runs it
  // until the host has enumerated it, at most kShowsWithinNs; whether it shows.
  bool RunUntilShown();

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
  // Writes the whole state to its folder (the unit writes each change as it happens; this is
  // for tests and tools that change the models directly), and the time the unit reached.
  void SaveState();
  // The platform time the unit has been run to, in ns.
  std::uint64_t TimeReached();
  // Notes that time in the folder's last-run.txt ("unit-time-ms N"), for scripts, and how
  // the synthesizer stands 200 ms later (its mode, its monitor latch, the reset pulses it took
  // in the whole run, the boot monitors loaded since the last power-on), the unit going on
  // alone meanwhile.
  void NoteLastRun();

 private:
  void ReadStateFolder();
  void ApplyFaults();
  bool Keeps() const {
    return options_.stateFolder && options_.folderUse == UnitOptions::FolderUse::Own;
  }
  void OpenFollowingFiles();
  void SaveEeprom();
  void FlushEeprom();
  void SaveModule(int index);
  void ReportSaveError(const std::string& error);
  void BeginEnumeration();
  void EndEnumeration();
  // The identity a device descriptor read at enumeration gives; kept when the read failed.
  void Identify(ezusb::Outcome outcome, const std::vector<uint8_t>& descriptor);
  // 24 clocks a microsecond, from the last power-on.
  uint64_t ChipClockFor(uint64_t ns) const { return ns > powerOnNs_ ? (ns - powerOnNs_) * 3 / 125 : 0; }
  uint64_t NsForChipClock(uint64_t clock) const { return powerOnNs_ + clock * 125 / 3; }
  uint64_t RunChip(uint64_t targetNs);
  std::optional<uint64_t> NextPlannedNs() const;
  void ApplyPlanned(uint64_t ns);
  void PowerOff(uint64_t ns);
  void PowerUp(uint64_t ns);
  void NoteFault();

  UnitOptions options_;
  FolderLock folderLock_;
  FollowingFile eepromFile_;
  std::array<FollowingFile, synthesizer::kModuleCount> moduleFiles_;
  std::mutex lock_;  // the chip, the host side and the identity; never held across a wait
  std::unique_ptr<ezusb::Chip> chip_;
  std::unique_ptr<eeprom::Eeprom> eeprom_;
  std::unique_ptr<synthesizer::CabledSynthesizer> synthesizer_;  // goes before the chip
  ezusb::UsbHost host_;
  Transfer enumeration_;  // the host's own Get Descriptor after an attachment
  bool enumerating_ = false;
  ezusb::DeviceIdentity identity_;
  std::uint32_t attachment_ = 0;      // counts every enumeration, across power cycles
  std::uint32_t chipAttachments_ = 0;  // the chip's count at the last one
  uint64_t lastFrame_ = ~uint64_t{0};
  bool faultReported_ = false;
  bool saveErrorReported_ = false;

  // Power and the planned faults, in platform ns.
  bool powered_ = true;
  uint64_t powerOnNs_ = 0;
  uint64_t reachedNs_ = 0;
  std::optional<uint64_t> unplugAtNs_, replugAtNs_, hangAtNs_;
  uint64_t requests_ = 0;
  uint64_t earlierResets_ = 0;  // reset pulses the synthesizer took before a power loss
  uint64_t unplugRequests_ = 0;  // those the unplug counts
};

// Registers the unit under both device paths and with the platform's clock, and waits, as a
// person does before starting a job, until the host has enumerated it (at most
// VirtualUnit::kShowsWithinNs, less when its cable is out for good). Detach undoes it and notes
// the time the unit reached in its folder (last-run.txt).
void AttachVirtualUnit(std::shared_ptr<VirtualUnit> unit);
void DetachVirtualUnit();

}  // namespace virtualunit
