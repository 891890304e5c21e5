// The product driver and the generic EZ-USB driver on the virtual unit: the unit's cable is
// the transport under the drivers' common request handling.
#include <cstring>

#include "contract/wire.h"
#include "drivers/common/ezusb_file.h"
#include "drivers/virtual/virtual_unit.h"
#include "platform/clock.h"
#include "platform/devices.h"

namespace virtualunit {

namespace {

// One open handle's way to the unit. It shares ownership, so the unit outlives a detach while a
// handle is open, and it remembers the attachment number to notice when the device has attached
// anew.
class VirtualTransport : public drivers::UsbTransport {
 public:
  VirtualTransport(std::shared_ptr<VirtualUnit> unit, std::uint32_t attachment)
      : unit_(std::move(unit)), attachment_(attachment) {}

  // A handle lives as long as the attachment it was opened under.
  bool Alive() override { return unit_->Attached() && unit_->Attachment() == attachment_; }

  // The Transfer can live on the stack because Carry blocks until it is finished or withdrawn. The
  // caller's buffer must hold setup.length bytes, the most that a read copies back.
  bool Control(const drivers::Setup& setup, std::uint8_t* data, DWORD& moved) override {
    Transfer transfer;
    transfer.kind = setup.ToHost() ? Transfer::Kind::ControlIn : Transfer::Kind::ControlOut;
    transfer.setup.requestType = setup.requestType;
    transfer.setup.request = setup.request;
    transfer.setup.value = setup.value;
    transfer.setup.index = setup.index;
    transfer.setup.length = setup.length;
    if (!setup.ToHost() && setup.length) transfer.data.assign(data, data + setup.length);
    const bool ok = unit_->Carry(transfer);
    // Done even when Carry failed, so the caller gets the bytes that arrived before the failure,
    // matching moved.
    if (setup.ToHost() && !transfer.data.empty())
      std::memcpy(data, transfer.data.data(), transfer.data.size());
    moved = static_cast<DWORD>(transfer.moved);
    return ok;
  }

  bool Interrupt(std::uint8_t endpoint, std::uint8_t* data, DWORD length, DWORD& moved) override {
    Transfer transfer;
    // The low four bits are the endpoint number and the top bit is the direction: 0x82 reads from
    // endpoint 2, 0x02 writes to it.
    transfer.endpoint = endpoint & 0x0F;
    if (endpoint & 0x80) {
      transfer.kind = Transfer::Kind::InterruptIn;
      transfer.length = length;
    } else {
      transfer.kind = Transfer::Kind::InterruptOut;
      transfer.data.assign(data, data + length);
    }
    const bool ok = unit_->Carry(transfer);
    if ((endpoint & 0x80) && transfer.moved) std::memcpy(data, transfer.data.data(), transfer.moved);
    moved = static_cast<DWORD>(transfer.moved);
    return ok;
  }

 private:
  std::shared_ptr<VirtualUnit> unit_;
  std::uint32_t attachment_;
};

// Two of these share one unit, one for each device path. Open succeeds only while the identity
// from the last enumeration suits product_, so firmware that attaches under another identity
// changes which path opens.
class VirtualDriver : public platform::DeviceDriver {
 public:
  VirtualDriver(std::shared_ptr<VirtualUnit> unit, bool product)
      : unit_(std::move(unit)), product_(product) {}

  std::shared_ptr<platform::DeviceFile> Open(const platform::OpenParameters&) override {
    if (!unit_->Attached()) return nullptr;
    const ezusb::DeviceIdentity identity = unit_->Identity();
    if (product_ ? !IsProductIdentity(identity) : !IsGenericIdentity(identity)) return nullptr;
    return std::make_shared<drivers::EzUsbFile>(
        std::make_unique<VirtualTransport>(unit_, unit_->Attachment()));
  }

 private:
  std::shared_ptr<VirtualUnit> unit_;
  bool product_;
};

std::shared_ptr<VirtualUnit> attachedUnit;

}  // namespace

void AttachVirtualUnit(std::shared_ptr<VirtualUnit> unit) {
  DetachVirtualUnit();
  attachedUnit = unit;
  platform::RegisterDevice(kProductDevicePath, std::make_shared<VirtualDriver>(unit, true));
  platform::RegisterDevice(kGenericDevicePath, std::make_shared<VirtualDriver>(unit, false));
  // Must come before the wait: enumeration advances only as the clock runs the unit. The wait's
  // result is not used, and a unit that has not shown by then simply fails to open.
  platform::RegisterSimulatedDevice(unit.get());
  platform::WaitForDevice([&] { return unit->Attached() || unit->OutForGood(); },
                          VirtualUnit::kShowsWithinNs);
}

void DetachVirtualUnit() {
  if (!attachedUnit) return;
  platform::UnregisterDevice(kProductDevicePath);
  platform::UnregisterDevice(kGenericDevicePath);
  platform::UnregisterSimulatedDevice(attachedUnit.get());
  // Runs the unit a little further by itself, so it comes after the clock has let go of the unit
  // and before the reference is dropped.
  attachedUnit->NoteLastRun();
  attachedUnit.reset();
}

}  // namespace virtualunit
