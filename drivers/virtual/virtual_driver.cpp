// The four driver requests on the virtual unit, as the product driver and the generic EZ-USB
// driver carry them out on a real one.
#include <cstring>

#include "device/channel.h"
#include "drivers/virtual/virtual_unit.h"
#include "platform/devices.h"

namespace virtualunit {

namespace {

constexpr uint8_t kGetDescriptor = 6;
constexpr uint8_t kRamLoadRequest = 0xA0;
constexpr uint16_t kCpuControl = 0x7F92;

class VirtualFile : public platform::DeviceFile {
 public:
  VirtualFile(std::shared_ptr<VirtualUnit> unit, std::uint32_t attachment)
      : unit_(std::move(unit)), attachment_(attachment) {}

  BOOL IoControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                 DWORD* returned) override {
    if (returned) *returned = 0;
    // A handle lives as long as the attachment it was opened under.
    if (!unit_->Attached() || unit_->Attachment() != attachment_) return FALSE;
    const auto* input = static_cast<const uint8_t*>(in);
    auto* data = static_cast<uint8_t*>(out);
    if (outSize && !data) return FALSE;
    DWORD moved = 0;
    BOOL ok = FALSE;
    switch (code) {
      case kIoctlVendorRequest:
        if (inSize < sizeof(VendorRequestBlock)) return FALSE;
        ok = Vendor(input, data, outSize, moved);
        break;
      case kIoctlRamDownload:
        if (inSize < 2) return FALSE;
        ok = RamLoad(static_cast<uint16_t>(input[0] | (input[1] << 8)), data, outSize, moved);
        break;
      case kIoctlBulkWrite:
      case kIoctlBulkRead:
        if (inSize < 4) return FALSE;
        ok = Pipe(code == kIoctlBulkRead, input[0] | (input[1] << 8) | (input[2] << 16) |
                                              (static_cast<uint32_t>(input[3]) << 24),
                  data, outSize, moved);
        break;
      default:
        return FALSE;
    }
    if (returned) *returned = moved;
    return ok;
  }

  void Close() override {}

 private:
  bool Control(const ezusb::SetupPacket& setup, uint8_t* data, DWORD& moved) {
    Transfer transfer;
    transfer.kind = setup.ToHost() ? Transfer::Kind::ControlIn : Transfer::Kind::ControlOut;
    transfer.setup = setup;
    if (!setup.ToHost() && setup.length) transfer.data.assign(data, data + setup.length);
    const bool ok = unit_->Carry(transfer);
    if (setup.ToHost() && !transfer.data.empty()) std::memcpy(data, transfer.data.data(), transfer.data.size());
    moved = static_cast<DWORD>(transfer.moved);
    return ok;
  }

  bool Vendor(const uint8_t* block, uint8_t* data, DWORD length, DWORD& moved) {
    if (length > 0xFFFF) return false;
    ezusb::SetupPacket setup;
    setup.requestType = static_cast<uint8_t>((block[0] ? 0x80 : 0x00) | ((block[1] & 3) << 5) |
                                             (block[2] & 0x1F));
    setup.request = block[4];
    setup.value = static_cast<uint16_t>(block[6] | (block[7] << 8));
    setup.index = static_cast<uint16_t>(block[8] | (block[9] << 8));
    setup.length = static_cast<uint16_t>(length);
    const bool ok = Control(setup, data, moved);
    if (ok && setup.request == kRamLoadRequest && setup.value <= kCpuControl &&
        kCpuControl < setup.value + length)
      pipes_.clear();  // a new program may serve other endpoints
    return ok;
  }

  bool RamLoad(uint16_t address, uint8_t* data, DWORD length, DWORD& moved) {
    uint8_t block[10] = {0, 2, 0, 0, kRamLoadRequest, 0,
                         static_cast<uint8_t>(address), static_cast<uint8_t>(address >> 8), 0, 0};
    return Vendor(block, data, length, moved);
  }

  // The pipes are the endpoints of the interface in the order it lists them, as the running
  // program's configuration descriptor gives them.
  bool LearnPipes() {
    ezusb::SetupPacket setup;
    setup.requestType = 0x80;
    setup.request = kGetDescriptor;
    setup.value = 0x0200;
    setup.length = 255;
    uint8_t descriptor[255] = {};
    DWORD length = 0;
    if (!Control(setup, descriptor, length)) return false;
    for (DWORD at = 0; at + 1 < length && descriptor[at] >= 2; at += descriptor[at]) {
      if (descriptor[at + 1] == 5 && at + 2 < length) pipes_.push_back(descriptor[at + 2]);
    }
    return !pipes_.empty();
  }

  bool Pipe(bool read, uint32_t pipe, uint8_t* data, DWORD length, DWORD& moved) {
    if (pipes_.empty() && !LearnPipes()) return false;
    if (pipe >= pipes_.size()) return false;
    const uint8_t address = pipes_[pipe];
    if (((address & 0x80) != 0) != read) return false;
    Transfer transfer;
    transfer.endpoint = address & 0x0F;
    if (read) {
      transfer.kind = Transfer::Kind::InterruptIn;
      transfer.length = length;
      const bool ok = unit_->Carry(transfer);
      if (transfer.moved) std::memcpy(data, transfer.data.data(), transfer.moved);
      moved = static_cast<DWORD>(transfer.moved);
      return ok;
    }
    // Longer writes go out as several packets of at most 64 bytes.
    for (DWORD sent = 0; sent < length || length == 0;) {
      const DWORD n = length - sent < 64 ? length - sent : 64;
      transfer.kind = Transfer::Kind::InterruptOut;
      transfer.data.assign(data + sent, data + sent + n);
      if (!unit_->Carry(transfer)) return false;
      sent += n;
      moved = sent;
      if (length == 0) break;
    }
    return true;
  }

  std::shared_ptr<VirtualUnit> unit_;
  std::uint32_t attachment_;
  std::vector<uint8_t> pipes_;  // endpoint addresses, pipe 0 first
};

class VirtualDriver : public platform::DeviceDriver {
 public:
  VirtualDriver(std::shared_ptr<VirtualUnit> unit, bool product)
      : unit_(std::move(unit)), product_(product) {}

  std::shared_ptr<platform::DeviceFile> Open(const platform::OpenParameters&) override {
    if (!unit_->Attached()) return nullptr;
    const ezusb::DeviceIdentity identity = unit_->Identity();
    if (product_ ? !IsProductIdentity(identity) : !IsGenericIdentity(identity)) return nullptr;
    return std::make_shared<VirtualFile>(unit_, unit_->Attachment());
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
  platform::RegisterSimulatedDevice(unit.get());
}

void DetachVirtualUnit() {
  if (!attachedUnit) return;
  platform::UnregisterDevice(kProductDevicePath);
  platform::UnregisterDevice(kGenericDevicePath);
  platform::UnregisterSimulatedDevice(attachedUnit.get());
  attachedUnit->SaveState();
  attachedUnit.reset();
}

}  // namespace virtualunit
