// Built against our own platform layer's declarations (platform/posix/include), not Windows'.
#include "platform/win32/tests/stand_in/unit_side.h"

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "drivers/virtual/virtual_unit.h"
#include "platform/clock.h"

namespace standin {

namespace {

// Never freed: the process may end with the unit's thread inside a transfer, and the unit
// keeps its folder up to date as it goes.
virtualunit::VirtualUnit* unit = nullptr;
// Set only by PowerOn, when the unit could not be started; Present hands it out on each call.
std::string startError;

// Runs once, through Present. On either failure unit stays null, so Present and Alive answer false
// from then on.
void PowerOn() {
  const char* folder = std::getenv("VOXALON_STAND_IN_UNIT");
  if (!folder || !*folder) {
    startError = "VOXALON_STAND_IN_UNIT names no folder";
    return;
  }
  virtualunit::UnitOptions options;
  options.stateFolder = folder;
  try {
    unit = new virtualunit::VirtualUnit(options);
  } catch (const virtualunit::StateError& failure) {
    startError = failure.what();
    return;
  }
  platform::RegisterSimulatedDevice(unit);
  // The wait also ends when the unit is out for good or the time is up, so returning from here
  // does not mean it is attached; Present checks that itself.
  platform::WaitForDevice([] { return unit->Attached() || unit->OutForGood(); },
                          virtualunit::VirtualUnit::kShowsWithinNs);
}

// The attachment is checked before the transfer, so a handle from an earlier enumeration cannot
// reach the unit under its new number.
Result Carry(std::uint32_t attachment, ezusb::Transfer& transfer) {
  if (!Alive(attachment)) return Result::Gone;
  const bool ok = unit->Carry(transfer);
  if (ok) return Result::Done;
  // A transfer can fail because the unit left or enumerated again during it. That counts as Gone,
  // ahead of whatever outcome the transfer reports.
  if (!Alive(attachment)) return Result::Gone;
  return transfer.outcome == ezusb::Outcome::Timeout ? Result::TimedOut : Result::Refused;
}

}  // namespace

bool Present(Attached& attached, std::string& error) {
  static std::once_flag once;
  // Callers arriving during the first call wait here until PowerOn has finished. A start that
  // failed with a StateError is not tried again.
  std::call_once(once, PowerOn);
  error = startError;
  if (!unit || !unit->Attached()) return false;
  const ezusb::DeviceIdentity identity = unit->Identity();
  attached.vendor = identity.vendor;
  attached.product = identity.product;
  attached.release = identity.release;
  attached.attachment = unit->Attachment();
  return true;
}

bool Alive(std::uint32_t attachment) {
  return unit && unit->Attached() && unit->Attachment() == attachment;
}

Result Control(std::uint32_t attachment, std::uint8_t requestType, std::uint8_t request,
               std::uint16_t value, std::uint16_t index, std::uint8_t* data, std::uint16_t length,
               std::uint32_t& moved) {
  // Bit 7 of the request type gives the direction: 0x80 reads from the device, 0x40 writes to it.
  const bool in = requestType & 0x80;
  ezusb::Transfer transfer;
  transfer.kind = in ? ezusb::Transfer::Kind::ControlIn : ezusb::Transfer::Kind::ControlOut;
  transfer.setup.requestType = requestType;
  transfer.setup.request = request;
  transfer.setup.value = value;
  transfer.setup.index = index;
  transfer.setup.length = length;
  // Only an OUT transfer with a data stage copies the caller's bytes; for IN, setup.length alone
  // carries the size asked for.
  if (!in && length) transfer.data.assign(data, data + length);
  const Result result = Carry(attachment, transfer);
  // Bounded by length, so a longer answer cannot run past the caller's buffer.
  if (in && !transfer.data.empty())
    std::memcpy(data, transfer.data.data(), std::min<std::size_t>(transfer.data.size(), length));
  moved = static_cast<std::uint32_t>(transfer.moved);
  return result;
}

Result Interrupt(std::uint32_t attachment, std::uint8_t endpoint, std::uint8_t* data,
                 std::uint32_t length, std::uint32_t& moved) {
  const bool in = endpoint & 0x80;
  ezusb::Transfer transfer;
  // Endpoint address 0x81 splits into IN, from bit 7, and number 1, from the low four bits.
  transfer.endpoint = endpoint & 0x0F;
  if (in) {
    transfer.kind = ezusb::Transfer::Kind::InterruptIn;
    transfer.length = length;
  } else {
    transfer.kind = ezusb::Transfer::Kind::InterruptOut;
    transfer.data.assign(data, data + length);
  }
  const Result result = Carry(attachment, transfer);
  if (in && transfer.moved)
    std::memcpy(data, transfer.data.data(), std::min<std::size_t>(transfer.moved, length));
  // Set whatever the result, so bytes moved before a failure are still counted.
  moved = static_cast<std::uint32_t>(transfer.moved);
  return result;
}

}  // namespace standin
