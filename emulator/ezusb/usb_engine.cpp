// The USB engine's registers, its interrupt and its power-on state.
#include "emulator/ezusb/usb_engine.h"

#include <algorithm>

#include "emulator/ezusb/registers.h"
#include "emulator/ezusb/scheduler.h"

namespace ezusb {

namespace {
constexpr uint16_t kLowAddressOfUsbJump = 0x0045;  // the LJMP at the USB vector 0x0043
constexpr uint8_t kExifUsb = 0x10;
constexpr uint8_t kEiconResumeFlag = 0x10;

UsbEngine& Of(void* owner) { return RegisterPage::Owner<UsbEngine>(owner); }
void ReadOnly(void*, uint16_t, uint8_t) {}
}  // namespace

UsbEngine::UsbEngine(mcs51::Core& core, uint8_t* memory, RegisterPage& page, Wiring wiring)
    : core_(core), mem_(memory), wiring_(std::move(wiring)) {
  AddRegisters(page);
}

// Each register is a handler of its own; the lambdas reach the engine's state as its members.
void UsbEngine::AddRegisters(RegisterPage& page) {
  using namespace reg;
  using P = void*;
  using A = uint16_t;
  for (uint16_t at = InCs(0); at <= OutBc(7); ++at)
    page.Add(at, this, [](P p, A a) { return Of(p).ReadEndpointRegister(a); },
             [](P p, A a, uint8_t v) { Of(p).WriteEndpointRegister(a, v); });
  page.Add(IVEC, this, [](P p, A) {
    const int cause = Of(p).HighestUsbCause();
    return static_cast<uint8_t>(cause < 0 ? 0 : cause * 4);
  }, ReadOnly);
  // Writing 1 clears a request; the others pending make a new edge.
  page.Add(IN07IRQ, this, [](P p, A) { return Of(p).inIrq_; }, [](P p, A, uint8_t v) {
    Of(p).inIrq_ &= static_cast<uint8_t>(~v);
    Of(p).UpdateUsbInterrupt(true);
  });
  page.Add(OUT07IRQ, this, [](P p, A) { return Of(p).outIrq_; }, [](P p, A, uint8_t v) {
    Of(p).outIrq_ &= static_cast<uint8_t>(~v);
    Of(p).UpdateUsbInterrupt(true);
  });
  page.Add(USBIRQ, this, [](P p, A) { return Of(p).usbIrq_; }, [](P p, A, uint8_t v) {
    Of(p).usbIrq_ &= static_cast<uint8_t>(~v);
    Of(p).UpdateUsbInterrupt(true);
  });
  page.Add(IN07IEN, this, [](P p, A) { return Of(p).inIen_; }, [](P p, A, uint8_t v) {
    Of(p).inIen_ = v;
    Of(p).UpdateUsbInterrupt(false);
  });
  page.Add(OUT07IEN, this, [](P p, A) { return Of(p).outIen_; }, [](P p, A, uint8_t v) {
    Of(p).outIen_ = v;
    Of(p).UpdateUsbInterrupt(false);
  });
  page.Add(USBIEN, this, [](P p, A) { return Of(p).usbIen_; }, [](P p, A, uint8_t v) {
    Of(p).usbIen_ = v & 0x1F;
    Of(p).UpdateUsbInterrupt(false);
  });
  page.Add(USBBAV, this, [](P p, A) { return Of(p).usbBav_; }, [](P p, A, uint8_t v) {
    Of(p).usbBav_ = v;
    Of(p).InstallAutovector();
  });
  page.Add(SUDPTRL, this, nullptr, [](P p, A a, uint8_t v) {
    Of(p).mem_[a] = v;
    Of(p).WriteSetupPointer();
  });
  page.Add(USBCS, this, [](P p, A) { return Of(p).usbcs_; }, [](P p, A, uint8_t v) {
    UsbEngine& e = Of(p);
    if (v & WakeSource) e.usbcs_ &= static_cast<uint8_t>(~WakeSource);
    const bool resumeBefore = e.usbcs_ & SignalResume;
    e.usbcs_ = static_cast<uint8_t>((e.usbcs_ & WakeSource) | (v & 0x0F));
    if (!resumeBefore && (e.usbcs_ & SignalResume)) {
      ++e.resumeSignals_;
      e.HostEvent();
    }
    e.UpdateConnection();
  });
  page.Add(TOGCTL, this, [](P p, A) {
    const UsbEngine& e = Of(p);
    const int ep = e.togctl_ & 0x07;
    const bool in = e.togctl_ & ToggleIn;
    return static_cast<uint8_t>((e.togctl_ & 0x17) | (e.toggle_[in][ep] ? ToggleValue : 0));
  }, [](P p, A, uint8_t v) {
    UsbEngine& e = Of(p);
    e.togctl_ = v & 0x17;
    const int ep = v & 0x07;
    const bool in = v & ToggleIn;
    if (v & ToggleReset) e.toggle_[in][ep] = 0;
    if (v & ToggleSet) e.toggle_[in][ep] = 1;
  });
  page.Add(USBFRAMEL, this, [](P p, A) { return static_cast<uint8_t>(Of(p).frame_); }, ReadOnly);
  page.Add(USBFRAMEH, this, [](P p, A) { return static_cast<uint8_t>(Of(p).frame_ >> 8); },
           ReadOnly);
  page.Add(FNADDR, this, [](P p, A) { return Of(p).address_; }, ReadOnly);
  // What the host meets at an endpoint changes with these: a host event each.
  page.Add(USBPAIR, this, [](P p, A) { return Of(p).pairing_; }, [](P p, A, uint8_t v) {
    Of(p).pairing_ = v;
    Of(p).ResetEndpoints();
    Of(p).HostEvent();
  });
  page.Add(IN07VAL, this, [](P p, A) { return Of(p).inValid_; }, [](P p, A, uint8_t v) {
    if (v != Of(p).inValid_) Of(p).HostEvent();
    Of(p).inValid_ = v;
  });
  page.Add(OUT07VAL, this, [](P p, A) { return Of(p).outValid_; }, [](P p, A, uint8_t v) {
    if (v != Of(p).outValid_) Of(p).HostEvent();
    Of(p).outValid_ = v;
  });
}

// EP0CS to OUT7BC: control/status and byte count of each endpoint, IN 0 to 7 then OUT 0 to 7.
uint8_t UsbEngine::ReadEndpointRegister(uint16_t a) const {
  using namespace reg;
  if (a == EP0CS) return ReadEp0Cs();
  if (a == IN0BC) return ep0InCount_;
  if (a == OUT0BC) return ep0OutCount_;
  if (a == OutCs(0)) return mem_[a];
  if (a < OutCs(0)) {
    const int n = (a - InCs(0)) / 2;
    return ((a - InCs(0)) & 1) ? in_[n].count : ReadInCs(n);
  }
  const int n = (a - OutCs(0)) / 2;
  return ((a - OutCs(0)) & 1) ? ReadOutBc(n) : ReadOutCs(n);
}

void UsbEngine::WriteEndpointRegister(uint16_t a, uint8_t v) {
  using namespace reg;
  if (a == EP0CS) return WriteEp0Cs(v);
  if (a == IN0BC) {
    ep0InCount_ = std::min<uint8_t>(v, 64);
    ep0InArmed_ = true;
    HostEvent();
    return;
  }
  if (a == OUT0BC) {
    if (!ep0OutArmed_) HostEvent();
    ep0OutArmed_ = true;
    return;
  }
  if (a == OutCs(0)) {
    mem_[a] = v & EpStall;
    return;
  }
  if (a < OutCs(0)) {
    const int n = (a - InCs(0)) / 2;
    if ((a - InCs(0)) & 1)
      WriteInBc(n, v);
    else
      SetStall(in_[n].stall, v & EpStall);
    return;
  }
  const int n = (a - OutCs(0)) / 2;
  if ((a - OutCs(0)) & 1)
    WriteOutBc(n, v);
  else
    SetStall(out_[n].stall, v & EpStall);
}

void UsbEngine::SetStall(bool& stall, bool on) {
  if (stall != on) HostEvent();
  stall = on;
}

// ---------------------------------------------------------------- power-on

void UsbEngine::Reset() {
  usbcs_ = reg::DisconnectEnable;
  usbIrq_ = inIrq_ = outIrq_ = 0;
  usbIen_ = inIen_ = outIen_ = 0;
  usbBav_ = 0;
  usbLine_ = false;
  // Endpoints 0 to 2 in both directions are enabled after reset.
  inValid_ = 0x07;
  outValid_ = 0x07;
  pairing_ = 0;
  togctl_ = 0;
  toggle_ = {};
  frame_ = 0;
  address_ = 0;
  ResetEndpoints();
  ep0Stall_ = ep0HandshakeNak_ = ep0InArmed_ = ep0OutArmed_ = false;
  ep0InCount_ = ep0OutCount_ = 0;
  descriptorActive_ = false;
  owner_ = ControlOwner::None;
  pendingAddress_ = -1;
  chipConfiguration_ = chipAlternate_ = 0;
  connected_ = suspended_ = false;
  attachments_ = resumeSignals_ = 0;
  InstallAutovector();
}

void UsbEngine::Start() {
  UpdateConnection();
  ScheduleFrame();
}

void UsbEngine::CpuReset() {
  usbLine_ = false;
  UpdateUsbInterrupt(false);
}

void UsbEngine::SetReNum() { usbcs_ |= reg::ReNum; }

void UsbEngine::PulseWakeupPin() {
  if (!suspended_) return;
  usbcs_ |= reg::WakeSource;
  suspended_ = false;
  core_.SetSfrBits(mcs51::sfr::EICON, kEiconResumeFlag);
}

// ---------------------------------------------------------------- interrupts

int UsbEngine::HighestUsbCause() const {
  const uint8_t usb = usbIrq_ & usbIen_;
  for (int i = 0; i < 5; ++i)
    if ((usb >> i) & 1) return i;
  const uint8_t in = inIrq_ & inIen_, out = outIrq_ & outIen_;
  for (int n = 0; n < 8; ++n) {
    if ((in >> n) & 1) return 6 + 2 * n;
    if ((out >> n) & 1) return 7 + 2 * n;
  }
  return -1;
}

// The USB interrupt is edge-triggered: EXIF bit 4 rises when a first enabled request comes.
// While others stay pending, clearing one request makes a new edge, so the 8051 is
// interrupted again for the next cause.
void UsbEngine::UpdateUsbInterrupt(bool retrigger) {
  const bool line = HighestUsbCause() >= 0;
  if (line && (!usbLine_ || retrigger)) core_.SetSfrBits(mcs51::sfr::EXIF, kExifUsb);
  usbLine_ = line;
}

// A request raised while another is pending gives no new edge; the clearing of the other
// makes one.
void UsbEngine::Raise(uint8_t& request, uint8_t bits) {
  request |= bits;
  UpdateUsbInterrupt(false);
}

void UsbEngine::InstallAutovector() {
  if (!(usbBav_ & reg::AutoVector)) {
    core_.ClearFetchOverride();
    return;
  }
  // The chip puts the cause's offset in place of the low address byte of the jump at the USB
  // vector, so the jump lands in the page-aligned table entry of that cause.
  core_.SetFetchOverride(kLowAddressOfUsbJump, [this]() -> int {
    const int cause = HighestUsbCause();
    return cause < 0 ? -1 : cause * 4;
  });
}

}  // namespace ezusb
