// Endpoint 0: control transfers, the requests the chip answers itself, frames and the bus
// connection.
#include <algorithm>

#include "emulator/ezusb/usb_engine.h"
#include "emulator/ezusb/registers.h"
#include "emulator/ezusb/scheduler.h"

namespace ezusb {

namespace {
constexpr uint8_t kRequestFirmwareLoad = 0xA0;
constexpr uint8_t kGetStatus = 0, kClearFeature = 1, kSetFeature = 3, kSetAddress = 5,
                  kGetDescriptor = 6, kGetConfiguration = 8, kSetConfiguration = 9,
                  kGetInterface = 10, kSetInterface = 11;
constexpr uint8_t kEiconResumeFlag = 0x10;
}  // namespace

// ---------------------------------------------------------------- firmware side

uint8_t UsbEngine::ReadEp0Cs() const {
  // The IN side reads busy for an armed buffer and for a descriptor still being sent, so firmware
  // can poll one bit for both.
  return static_cast<uint8_t>((ep0Stall_ ? reg::Ep0Stall : 0) |
                              (ep0HandshakeNak_ ? reg::Ep0HandshakeNak : 0) |
                              (ep0InArmed_ || descriptorActive_ ? reg::Ep0InBusy : 0) |
                              (ep0OutArmed_ ? reg::Ep0OutBusy : 0));
}

void UsbEngine::WriteEp0Cs(uint8_t v) {
  bool stall = v & reg::Ep0Stall;
  // Worked out before the flags change: the host is told only when a stall begins or the status
  // NAKs end. The stall bit follows each write, so writing the handshake bit alone also drops a
  // stall.
  bool decided = (stall && !ep0Stall_) || ((v & reg::Ep0HandshakeNak) && ep0HandshakeNak_);
  ep0Stall_ = stall;
  // Writing 1 to the handshake bit ends the NAKs of the status stage.
  if (v & reg::Ep0HandshakeNak) ep0HandshakeNak_ = false;
  if (decided) HostEvent();
}

uint16_t UsbEngine::DescriptorLength(uint16_t a) const {
  // A configuration is sent with its interfaces and endpoints: wTotalLength.
  if (Peek(static_cast<uint16_t>(a + 1)) == 2)
    return static_cast<uint16_t>(Peek(static_cast<uint16_t>(a + 2)) |
                                 Peek(static_cast<uint16_t>(a + 3)) << 8);
  // Other descriptors give their own length in the first byte. For a configuration that byte
  // covers just its 9-byte header.
  return Peek(a);
}

// Runs when firmware writes SUDPTRL, so SUDPTRH has to be written first. The descriptor is not
// copied here: Ep0In reads it packet by packet, and it must stay intact until the last one.
void UsbEngine::WriteSetupPointer() {
  uint16_t a = static_cast<uint16_t>(mem_[reg::SUDPTRH] << 8 | mem_[reg::SUDPTRL]);
  uint16_t total = std::min(DescriptorLength(a), setup_.length);
  descriptorAddress_ = a;
  descriptorRemaining_ = total;
  // A reply shorter than asked for that fills its last packet ends with a zero-length one.
  descriptorZeroLength_ = total < setup_.length && total % 64 == 0;
  // A 128-byte reply to a 255-byte request goes out as 64, 64 and 0 bytes; to a 128-byte request
  // it stops after the second packet.
  descriptorActive_ = total > 0 || descriptorZeroLength_;
  HostEvent();
}

// ---------------------------------------------------------------- host side

void UsbEngine::AbortControl() {
  // Shared by a new SETUP, a bus reset and a detach. chipReply_ and chipSent_ must be cleared
  // together, as Ep0In subtracts one from the other unsigned. Dropping pendingAddress_ keeps an
  // unfinished SET_ADDRESS from taking effect later.
  ep0Stall_ = ep0HandshakeNak_ = false;
  ep0InArmed_ = ep0OutArmed_ = false;
  descriptorActive_ = false;
  owner_ = ControlOwner::None;
  chipStall_ = false;
  chipReply_.clear();
  chipSent_ = 0;
  chipOutOffset_ = 0;
  pendingAddress_ = -1;
}

Outcome UsbEngine::HostSetup(const SetupPacket& setup) {
  if (!connected_) return Outcome::NoDevice;
  if (suspended_) HostResume();
  // A SETUP always ends what endpoint 0 was doing.
  AbortControl();
  setup_ = setup;
  auto bytes = setup.Bytes();
  std::copy(bytes.begin(), bytes.end(), mem_ + reg::SETUPDAT);
  // Bits 5 and 6 give the request type, 0 for standard and 2 for vendor: 0xC0 >> 5 is 6, and 6 & 3
  // is 2.
  int type = (setup.requestType >> 5) & 3;
  bool firmwareLoad = type == 2 && setup.request == kRequestFirmwareLoad;
  bool setAddress = type == 0 && setup.request == kSetAddress;
  // Setting ReNum hands the other standard requests to the firmware, but firmware load and
  // SET_ADDRESS stay with the chip.
  if (firmwareLoad || setAddress || (type == 0 && !(usbcs_ & reg::ReNum))) {
    owner_ = ControlOwner::Chip;
    ChipRequest();
  } else {
    owner_ = ControlOwner::Firmware;
    // HostStatus answers NAK until the firmware writes the handshake bit in WriteEp0Cs or stalls.
    ep0HandshakeNak_ = true;
    Raise(usbIrq_, reg::SetupToken | reg::SetupData);
  }
  return Outcome::Done;
}

HostResult UsbEngine::Ep0In() {
  if (owner_ == ControlOwner::None || !setup_.ToHost()) return {Outcome::Stall, {}, 0, 0, false};
  if (owner_ == ControlOwner::Chip) {
    if (chipStall_) return {Outcome::Stall, {}, 0, 0, false};
    size_t n = std::min<size_t>(64, chipReply_.size() - chipSent_);
    std::vector<uint8_t> data(chipReply_.begin() + chipSent_, chipReply_.begin() + chipSent_ + n);
    chipSent_ += n;
    return {Outcome::Done, std::move(data), n, 0, false};
  }
  if (ep0Stall_) return {Outcome::Stall, {}, 0, 0, false};
  std::vector<uint8_t> data;
  if (descriptorActive_) {
    size_t n = std::min<size_t>(64, descriptorRemaining_);
    for (size_t i = 0; i < n; ++i) data.push_back(Peek(static_cast<uint16_t>(descriptorAddress_ + i)));
    descriptorAddress_ = static_cast<uint16_t>(descriptorAddress_ + n);
    descriptorRemaining_ = static_cast<uint16_t>(descriptorRemaining_ - n);
    if (n == 0) descriptorZeroLength_ = false;
    if (descriptorRemaining_ == 0 && !descriptorZeroLength_) descriptorActive_ = false;
  } else if (ep0InArmed_) {
    data.assign(mem_ + reg::In0Buf, mem_ + reg::In0Buf + ep0InCount_);
    ep0InArmed_ = false;
  } else {
    return {Outcome::Nak, {}, 0, 0, false};
  }
  Raise(inIrq_, 0x01);
  size_t n = data.size();
  return {Outcome::Done, std::move(data), n, 0, false};
}

Outcome UsbEngine::Ep0Out(const std::vector<uint8_t>& data) {
  if (owner_ == ControlOwner::None || setup_.ToHost()) return Outcome::Stall;
  if (owner_ == ControlOwner::Chip) {
    if (chipStall_) return Outcome::Stall;
    // chipOutOffset_ carries on across packets: with wValue 0x1000, a second packet after a full
    // 64-byte one starts at 0x1040. Bytes beyond wLength are dropped.
    for (size_t i = 0; i < data.size() && chipOutOffset_ < setup_.length; ++i, ++chipOutOffset_)
      wiring_.loaderWrite(static_cast<uint16_t>(setup_.value + chipOutOffset_), data[i]);
    return Outcome::Done;
  }
  if (ep0Stall_) return Outcome::Stall;
  if (!ep0OutArmed_) return Outcome::Nak;
  // Relies on HostOut having refused packets of more than 64 bytes. The buffer takes no further
  // packet until the firmware writes OUT0BC again.
  std::copy(data.begin(), data.end(), mem_ + reg::Out0Buf);
  ep0OutCount_ = static_cast<uint8_t>(data.size());
  ep0OutArmed_ = false;
  Raise(outIrq_, 0x01);
  return Outcome::Done;
}

Outcome UsbEngine::HostStatus() {
  if (!connected_) return Outcome::NoDevice;
  if (owner_ == ControlOwner::None) return Outcome::Stall;
  if (owner_ == ControlOwner::Chip) {
    if (chipStall_) return Outcome::Stall;
    // The new address takes effect once the status stage is through.
    if (pendingAddress_ >= 0) address_ = static_cast<uint8_t>(pendingAddress_);
    owner_ = ControlOwner::None;
    pendingAddress_ = -1;
    return Outcome::Done;
  }
  // The status stage's handshake waits for the 8051's write to HSNAK, a stall included: a
  // STALL without it leaves the status stage NAKed.
  if (ep0HandshakeNak_) return Outcome::Nak;
  if (ep0Stall_) return Outcome::Stall;
  owner_ = ControlOwner::None;
  return Outcome::Done;
}

Outcome UsbEngine::HostBusReset() {
  if (!connected_) return Outcome::NoDevice;
  // Only control, address, configuration and toggle state goes back; pairing, endpoint enables and
  // queued buffers stay as the firmware left them.
  AbortControl();
  address_ = 0;
  chipConfiguration_ = chipAlternate_ = 0;
  toggle_ = {};
  suspended_ = false;
  Raise(usbIrq_, reg::BusReset);
  return Outcome::Done;
}

Outcome UsbEngine::HostSuspend() {
  if (!connected_) return Outcome::NoDevice;
  if (!suspended_) {
    suspended_ = true;
    Raise(usbIrq_, reg::Suspend);
  }
  return Outcome::Done;
}

Outcome UsbEngine::HostResume() {
  if (!connected_) return Outcome::NoDevice;
  if (suspended_) {
    suspended_ = false;
    // Resume is signalled through EICON directly, not through usbIrq_, so the USB interrupt
    // enables do not affect it.
    core_.SetSfrBits(mcs51::sfr::EICON, kEiconResumeFlag);
  }
  return Outcome::Done;
}

// ---------------------------------------------------------------- the chip's own answers

void UsbEngine::ChipRequest() {
  // Replies are built in full at SETUP time, so a firmware-load read returns memory as it was
  // then, even if it changes before the IN tokens. For a firmware-load write nothing is prepared;
  // Ep0Out stores the bytes as they come.
  chipReply_.clear();
  chipStall_ = false;
  if (setup_.request == kRequestFirmwareLoad && ((setup_.requestType >> 5) & 3) == 2) {
    if (setup_.ToHost())
      for (uint32_t i = 0; i < setup_.length; ++i)
        chipReply_.push_back(Peek(static_cast<uint16_t>(setup_.value + i)));
    return;
  }
  if (setup_.request == kSetAddress) {
    // A USB address has 7 bits. It is only noted here, because the status stage must still run at
    // the old address.
    if (setup_.ToHost() || setup_.value > 127)
      chipStall_ = true;
    else
      pendingAddress_ = setup_.value;
    return;
  }
  std::vector<uint8_t> reply;
  if (!ChipStandardRequest(reply)) {
    chipStall_ = true;
    return;
  }
  // A host asking for the first 8 bytes of the 18-byte device descriptor gets just those 8.
  if (reply.size() > setup_.length) reply.resize(setup_.length);
  chipReply_ = std::move(reply);
}

bool UsbEngine::ChipStandardRequest(std::vector<uint8_t>& reply) {
  int recipient = setup_.requestType & 0x1F;
  bool toHost = setup_.ToHost();
  uint8_t feature = static_cast<uint8_t>(setup_.value);
  int ep = setup_.index & 0x07;
  bool epIn = setup_.index & 0x80;
  auto stallBit = [&](bool set, bool value) -> bool {
    if (ep == 0) {
      if (set) ep0Stall_ = value;
      return ep0Stall_;
    }
    bool& s = epIn ? in_[ep].stall : out_[ep].stall;
    if (set) s = value;
    return s;
  };
  switch (setup_.request) {
    case kGetStatus:
      if (!toHost) return false;
      if (recipient == 0) reply = {0x00, 0x00};  // bus-powered, no remote wake-up
      else if (recipient == 1 && setup_.index == 0) reply = {0x00, 0x00};
      else if (recipient == 2 && EndpointValid(ep, epIn))
        reply = {static_cast<uint8_t>(stallBit(false, false) ? 1 : 0), 0x00};
      else return false;
      return true;
    case kClearFeature:
    case kSetFeature: {
      if (toHost) return false;
      bool set = setup_.request == kSetFeature;
      if (recipient == 0 && feature == 1) return true;  // remote wake-up: nothing to keep
      if (recipient == 2 && feature == 0 && EndpointValid(ep, epIn)) {
        if (ep != 0) stallBit(true, set);
        if (!set) toggle_[epIn][ep] = 0;
        return true;
      }
      return false;
    }
    case kGetDescriptor: {
      if (!toHost) return false;
      bool found = false;
      reply = BuiltInDescriptor(static_cast<uint8_t>(setup_.value >> 8),
                                static_cast<uint8_t>(setup_.value), found);
      return found;
    }
    case kGetConfiguration:
      if (!toHost) return false;
      reply = {chipConfiguration_};
      return true;
    case kSetConfiguration:
      if (toHost || setup_.value > 1) return false;
      chipConfiguration_ = static_cast<uint8_t>(setup_.value);
      toggle_ = {};
      return true;
    case kGetInterface:
      if (!toHost || setup_.index != 0) return false;
      reply = {chipAlternate_};
      return true;
    case kSetInterface:
      if (toHost || setup_.index != 0 || setup_.value != 0) return false;
      chipAlternate_ = 0;
      toggle_ = {};
      return true;
    default:
      return false;
  }
}

// The chip's built-in descriptors: one configuration with one vendor-specific interface and a
// bulk endpoint pair on endpoint 2; no strings.
std::vector<uint8_t> UsbEngine::BuiltInDescriptor(uint8_t type, uint8_t index, bool& found) const {
  found = false;
  auto lo = [](uint16_t v) { return static_cast<uint8_t>(v); };
  auto hi = [](uint16_t v) { return static_cast<uint8_t>(v >> 8); };
  if (type == 1 && index == 0) {
    found = true;
    return {18,   1,    0x00, 0x01, 0xFF, 0xFF, 0xFF, 64,
            lo(identity_.vendor), hi(identity_.vendor), lo(identity_.product),
            hi(identity_.product), lo(identity_.release), hi(identity_.release),
            0, 0, 0, 1};
  }
  if (type == 2 && index == 0) {
    found = true;
    // The total length 32 is 9 + 9 + 7 + 7 and must be kept in step with the entries below.
    return {9, 2, 32, 0, 1, 1, 0, 0x80, 50,         // configuration 1, bus-powered, 100 mA
            9, 4, 0, 0, 2, 0xFF, 0xFF, 0xFF, 0,     // interface 0, two endpoints
            7, 5, 0x82, 2, 64, 0, 0,                // endpoint 2 IN, bulk, 64 bytes
            7, 5, 0x02, 2, 64, 0, 0};               // endpoint 2 OUT, bulk, 64 bytes
  }
  return {};
}

// ---------------------------------------------------------------- frames and connection

void UsbEngine::ScheduleFrame() {
  // Always the next multiple strictly ahead, so a call right on a frame boundary waits a whole
  // frame and the period does not drift.
  uint64_t next = (core_.Clocks() / kClocksPerFrame + 1) * kClocksPerFrame;
  core_.ScheduleAt(next, [this] {
    if (connected_ && !suspended_) {
      // The frame number has 11 bits and goes from 0x7FF back to 0.
      frame_ = static_cast<uint16_t>((frame_ + 1) & 0x07FF);
      Raise(usbIrq_, reg::StartOfFrame);
    }
    // Rescheduling goes on while suspended or detached, so frames pick up again by themselves.
    // Each event sets up one successor; a second call to ScheduleFrame from outside would double
    // the frame rate.
    ScheduleFrame();
  });
}

void UsbEngine::UpdateConnection() {
  // The pull-up reaches the bus while the disconnect pin is enabled and not asserted.
  bool attached = (usbcs_ & reg::DisconnectEnable) && !(usbcs_ & reg::Disconnect);
  // Each USBCS write ends up here, so only a real change may count as an attachment or abort a
  // transfer.
  if (attached == connected_) return;
  connected_ = attached;
  if (attached) {
    ++attachments_;
  } else {
    AbortControl();
    suspended_ = false;
    address_ = 0;
  }
  HostEvent();
}

}  // namespace ezusb
