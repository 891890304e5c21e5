#include "emulator/ezusb/chip.h"

#include <algorithm>

#include "emulator/ezusb/registers.h"

namespace ezusb {

namespace {
constexpr uint16_t kRamEnd = 0x1FFF;
constexpr uint16_t kIsoRamStart = 0x2000, kIsoRamEnd = 0x27FF;
constexpr uint16_t kLowAddressOfUsbJump = 0x0045;  // the LJMP at the USB vector 0x0043
constexpr uint8_t kExifUsb = 0x10, kExifI2c = 0x20;
constexpr uint8_t kEiconResumeFlag = 0x10;
}  // namespace

Scheduler::EventId Chip::CoreScheduler::ScheduleAt(uint64_t clock, std::function<void()> cb) {
  return chip_.core_.ScheduleAt(clock, std::move(cb));
}

Chip::Chip(const ChipOptions& options)
    : options_(options),
      core_(mcs51::Variant::EzUsb),
      scheduler_(*this),
      mem_(0x10000, 0xFF),
      isoRam_(kIsoRamEnd - kIsoRamStart + 1, 0),
      i2c_(scheduler_, bus_, [this] { core_.SetSfrBits(mcs51::sfr::EXIF, kExifI2c); }) {
  core_.MapCode(mem_.data());
  core_.MapXdata(mem_.data());
  core_.HookXdata(kRamEnd + 1, 0xFFFF, [this](uint16_t a) { return CpuRead(a); },
                  [this](uint16_t a, uint8_t v) { CpuWrite(a, v); });
  core_.SetIdleSkip(options_.idleSkip.value_or(mcs51::Core::IdleSkipByDefault()));
  core_.SetXdataIdleOracle([this](uint16_t a) { return ReadChangesNothing(a); },
                           [this](uint16_t a, uint8_t v) { return WriteChangesNothing(a, v); });
  PowerOn();
}

void Chip::Hang() {
  hung_ = true;
  core_.SetHeld(true);
  if (running_) core_.RequestStop();
}

void Chip::HostEvent() {
  hostEvent_ = true;
  if (running_) core_.RequestStop();
}

// ---------------------------------------------------------------- power and time

void Chip::PowerOn() {
  hung_ = false;
  core_.Reset();
  core_.SetHeld(true);
  std::fill(mem_.begin(), mem_.end(), 0xFF);
  std::fill(mem_.begin(), mem_.begin() + kRamEnd + 1, 0x00);
  std::fill(mem_.begin() + reg::PageStart, mem_.begin() + 0x10000, 0x00);
  std::fill(isoRam_.begin(), isoRam_.end(), 0);
  ResetRegisters();
  ports_.Reset();
  i2c_.Reset(0);
  bus_.PowerOn();
  LoadFromEeprom();
  UpdateConnection();
  ScheduleFrame();
}

void Chip::ResetRegisters() {
  cpucs_ = 0x02;  // the 24 MHz clock output runs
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
  autoPointer_ = 0;
  isoctl_ = 0;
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

RunResult Chip::RunUntil(uint64_t clock) {
  hostEvent_ = false;
  running_ = true;
  RunResult result = RunResult::ClockReached;
  while (Now() < clock) {
    mcs51::StopReason why = core_.RunUntil(clock);
    if (why == mcs51::StopReason::Fault) {
      result = RunResult::Fault;
      break;
    }
    if (hostEvent_) {
      result = RunResult::HostEvent;
      break;
    }
  }
  running_ = false;
  if (core_.Faulted()) result = RunResult::Fault;
  return result;
}

RunResult Chip::RunThrough(uint64_t clock) {
  while (Now() < clock)
    if (RunUntil(clock) == RunResult::Fault) return RunResult::Fault;
  return core_.Faulted() ? RunResult::Fault : RunResult::ClockReached;
}

// ---------------------------------------------------------------- memory

uint16_t Chip::CpuBufferAddress(uint16_t a) const {
  // A paired endpoint's two buffers take turns behind the even endpoint's address.
  for (int e = 2; e <= 6; e += 2) {
    uint16_t even = reg::InBuf(e), odd = reg::InBuf(e + 1);
    if (Paired(e, true) && in_[e].cpuBuffer == 1) {
      if (a >= even && a < even + 64) return static_cast<uint16_t>(a - even + odd);
      if (a >= odd && a < odd + 64) return static_cast<uint16_t>(a - odd + even);
    }
    even = reg::OutBuf(e);
    odd = reg::OutBuf(e + 1);
    if (Paired(e, false) && out_[e].cpuView == 1) {
      if (a >= even && a < even + 64) return static_cast<uint16_t>(a - even + odd);
      if (a >= odd && a < odd + 64) return static_cast<uint16_t>(a - odd + even);
    }
  }
  return a;
}

uint8_t Chip::CpuRead(uint16_t a) {
  if (a >= kIsoRamStart && a <= kIsoRamEnd)
    return (isoctl_ & reg::IsoDisable) ? isoRam_[a - kIsoRamStart] : 0xFF;
  if (a < reg::PageStart || a > 0x7FFF) return 0xFF;
  if (a <= reg::BuffersEnd) return mem_[CpuBufferAddress(a)];
  return ReadRegister(a);
}

void Chip::CpuWrite(uint16_t a, uint8_t v) {
  if (a >= kIsoRamStart && a <= kIsoRamEnd) {
    if (isoctl_ & reg::IsoDisable) isoRam_[a - kIsoRamStart] = v;
    return;
  }
  if (a < reg::PageStart || a > 0x7FFF) return;
  if (a <= reg::BuffersEnd) {
    mem_[CpuBufferAddress(a)] = v;
    return;
  }
  WriteRegister(a, v);
}

uint8_t Chip::Peek(uint16_t a) const {
  if (a <= kRamEnd || (a >= reg::PageStart && a <= reg::BuffersEnd)) return mem_[a];
  if (a >= kIsoRamStart && a <= kIsoRamEnd)
    return (isoctl_ & reg::IsoDisable) ? isoRam_[a - kIsoRamStart] : 0xFF;
  if (a == reg::I2DAT) return i2c_.PeekData();
  if (a == reg::AUTODATA) return 0xFF;
  if (a >= reg::PageStart && a <= 0x7FFF) return const_cast<Chip*>(this)->ReadRegister(a);
  return 0xFF;
}

void Chip::LoadRam(uint16_t address, const std::vector<uint8_t>& bytes) {
  for (size_t i = 0; i < bytes.size(); ++i)
    LoaderWrite(static_cast<uint16_t>(address + i), bytes[i]);
}

// The chip's own writes (request 0xA0 and the power-on load) reach RAM, the endpoint buffers
// and CPUCS; nothing else.
void Chip::LoaderWrite(uint16_t a, uint8_t v) {
  if (a <= kRamEnd || (a >= reg::PageStart && a <= reg::BuffersEnd))
    mem_[a] = v;
  else if (a == reg::CPUCS && booting_)
    bootCpucs_ = v;
  else if (a == reg::CPUCS)
    WriteCpucsFromHost(v);
}

void Chip::WriteCpucsFromHost(uint8_t v) {
  bool hold = v & reg::CpuHold;
  if (hold == core_.Held()) return;
  if (hold) {
    core_.SetHeld(true);
    return;
  }
  if (hung_) return;
  // Out of reset the 8051 starts from address 0; the USB side keeps its state.
  core_.ResetCpu();
  core_.SetHeld(false);
  usbLine_ = false;
  UpdateUsbInterrupt(false);
  if (running_) core_.RequestStop();
}

// ---------------------------------------------------------------- registers

// Only these reads move something on: the I2C data byte starts the next one, AUTODATA steps.
bool Chip::ReadChangesNothing(uint16_t a) const {
  return a != reg::I2DAT && a != reg::AUTODATA;
}

// Plain storage and the port latches keep what they hold; any other register write may start
// something, whatever its value.
bool Chip::WriteChangesNothing(uint16_t a, uint8_t v) const {
  using namespace reg;
  if (a >= kIsoRamStart && a <= kIsoRamEnd)
    return !(isoctl_ & IsoDisable) || isoRam_[a - kIsoRamStart] == v;
  if (a < PageStart || a > 0x7FFF) return true;
  if (a <= BuffersEnd) return mem_[CpuBufferAddress(a)] == v;
  switch (a) {
    case OUTA: return ports_.ReadOutput(Port::A) == v;
    case OUTB: return ports_.ReadOutput(Port::B) == v;
    case OUTC: return ports_.ReadOutput(Port::C) == v;
    case OEA: return ports_.ReadOutputEnable(Port::A) == v;
    case OEB: return ports_.ReadOutputEnable(Port::B) == v;
    case OEC: return ports_.ReadOutputEnable(Port::C) == v;
    case PORTACFG: return ports_.ReadConfig(Port::A) == v;
    case PORTBCFG: return ports_.ReadConfig(Port::B) == v;
    case PORTCCFG: return ports_.ReadConfig(Port::C) == v;
    default: return false;
  }
}

uint8_t Chip::ReadRegister(uint16_t a) {
  using namespace reg;
  if (a >= InCs(0) && a <= OutBc(7)) {
    if (a == EP0CS) return ReadEp0Cs();
    if (a == IN0BC) return ep0InCount_;
    if (a == OUT0BC) return ep0OutCount_;
    if (a == OutCs(0)) return mem_[a];
    if (a < OutCs(0)) {
      int n = (a - InCs(0)) / 2;
      return ((a - InCs(0)) & 1) ? in_[n].count : ReadInCs(n);
    }
    int n = (a - OutCs(0)) / 2;
    return ((a - OutCs(0)) & 1) ? ReadOutBc(n) : ReadOutCs(n);
  }
  switch (a) {
    case CPUCS:
      return static_cast<uint8_t>((options_.revision << 4) | (options_.cpucsBit3 ? 0x08 : 0) |
                                  (cpucs_ & 0x06) | (core_.Held() ? CpuHold : 0));
    case PORTACFG: return ports_.ReadConfig(Port::A);
    case PORTBCFG: return ports_.ReadConfig(Port::B);
    case PORTCCFG: return ports_.ReadConfig(Port::C);
    case OUTA: return ports_.ReadOutput(Port::A);
    case OUTB: return ports_.ReadOutput(Port::B);
    case OUTC: return ports_.ReadOutput(Port::C);
    case PINSA: return ports_.Pins(Port::A);
    case PINSB: return ports_.Pins(Port::B);
    case PINSC: return ports_.Pins(Port::C);
    case OEA: return ports_.ReadOutputEnable(Port::A);
    case OEB: return ports_.ReadOutputEnable(Port::B);
    case OEC: return ports_.ReadOutputEnable(Port::C);
    case ISOCTL: return isoctl_;
    case I2CS: return i2c_.ReadControl();
    case I2DAT: return i2c_.ReadData();
    case IVEC: {
      int cause = HighestUsbCause();
      return static_cast<uint8_t>(cause < 0 ? 0 : cause * 4);
    }
    case IN07IRQ: return inIrq_;
    case OUT07IRQ: return outIrq_;
    case USBIRQ: return usbIrq_;
    case IN07IEN: return inIen_;
    case OUT07IEN: return outIen_;
    case USBIEN: return usbIen_;
    case USBBAV: return usbBav_;
    case SUDPTRH: case SUDPTRL: return mem_[a];
    case USBCS: return usbcs_;
    case TOGCTL: {
      int ep = togctl_ & 0x07;
      bool in = togctl_ & ToggleIn;
      return static_cast<uint8_t>((togctl_ & 0x17) | (toggle_[in][ep] ? ToggleValue : 0));
    }
    case USBFRAMEL: return static_cast<uint8_t>(frame_);
    case USBFRAMEH: return static_cast<uint8_t>(frame_ >> 8);
    case FNADDR: return address_;
    case USBPAIR: return pairing_;
    case IN07VAL: return inValid_;
    case OUT07VAL: return outValid_;
    case AUTOPTRH: return static_cast<uint8_t>(autoPointer_ >> 8);
    case AUTOPTRL: return static_cast<uint8_t>(autoPointer_);
    case AUTODATA: {
      // The autopointer reaches the data space as MOVX does, and steps on.
      uint16_t p = autoPointer_++;
      return p <= kRamEnd ? mem_[p] : (p == AUTODATA ? 0xFF : CpuRead(p));
    }
    default:
      return mem_[a];
  }
}

void Chip::WriteRegister(uint16_t a, uint8_t v) {
  using namespace reg;
  if (a >= InCs(0) && a <= OutBc(7)) {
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
      int n = (a - InCs(0)) / 2;
      if ((a - InCs(0)) & 1)
        WriteInBc(n, v);
      else
        in_[n].stall = v & EpStall;
      return;
    }
    int n = (a - OutCs(0)) / 2;
    if ((a - OutCs(0)) & 1)
      WriteOutBc(n, v);
    else
      out_[n].stall = v & EpStall;
    return;
  }
  switch (a) {
    case CPUCS:
      // The 8051 cannot put itself in reset: bit 0 belongs to the USB host.
      cpucs_ = v & 0x06;
      return;
    case PORTACFG: return ports_.WriteConfig(Port::A, v);
    case PORTBCFG: return ports_.WriteConfig(Port::B, v);
    case PORTCCFG: return ports_.WriteConfig(Port::C, v);
    case OUTA: return ports_.WriteOutput(Port::A, v);
    case OUTB: return ports_.WriteOutput(Port::B, v);
    case OUTC: return ports_.WriteOutput(Port::C, v);
    case OEA: return ports_.WriteOutputEnable(Port::A, v);
    case OEB: return ports_.WriteOutputEnable(Port::B, v);
    case OEC: return ports_.WriteOutputEnable(Port::C, v);
    case PINSA: case PINSB: case PINSC: case IVEC: case USBFRAMEL: case USBFRAMEH:
    case FNADDR:
      return;  // read-only
    case ISOCTL: isoctl_ = v; return;
    case I2CS: return i2c_.WriteControl(v);
    case I2DAT: return i2c_.WriteData(v);
    case IN07IRQ:
      inIrq_ &= static_cast<uint8_t>(~v);
      return UpdateUsbInterrupt(true);
    case OUT07IRQ:
      outIrq_ &= static_cast<uint8_t>(~v);
      return UpdateUsbInterrupt(true);
    case USBIRQ:
      usbIrq_ &= static_cast<uint8_t>(~v);
      return UpdateUsbInterrupt(true);
    case IN07IEN: inIen_ = v; return UpdateUsbInterrupt(false);
    case OUT07IEN: outIen_ = v; return UpdateUsbInterrupt(false);
    case USBIEN: usbIen_ = v & 0x1F; return UpdateUsbInterrupt(false);
    case USBBAV:
      usbBav_ = v;
      return InstallAutovector();
    case SUDPTRH: mem_[a] = v; return;
    case SUDPTRL:
      mem_[a] = v;
      return WriteSetupPointer();
    case USBCS: {
      if (v & WakeSource) usbcs_ &= static_cast<uint8_t>(~WakeSource);
      bool resumeBefore = usbcs_ & SignalResume;
      usbcs_ = static_cast<uint8_t>((usbcs_ & WakeSource) | (v & 0x0F));
      if (!resumeBefore && (usbcs_ & SignalResume)) {
        ++resumeSignals_;
        HostEvent();
      }
      return UpdateConnection();
    }
    case TOGCTL: {
      togctl_ = v & 0x17;
      int ep = v & 0x07;
      bool in = v & ToggleIn;
      if (v & ToggleReset) toggle_[in][ep] = 0;
      if (v & ToggleSet) toggle_[in][ep] = 1;
      return;
    }
    case USBPAIR:
      pairing_ = v;
      return ResetEndpoints();
    case IN07VAL: inValid_ = v; return;
    case OUT07VAL: outValid_ = v; return;
    case AUTOPTRH: autoPointer_ = static_cast<uint16_t>((autoPointer_ & 0x00FF) | v << 8); return;
    case AUTOPTRL: autoPointer_ = static_cast<uint16_t>((autoPointer_ & 0xFF00) | v); return;
    case AUTODATA: {
      uint16_t p = autoPointer_++;
      if (p <= kRamEnd)
        mem_[p] = v;
      else if (p != AUTODATA)
        CpuWrite(p, v);
      return;
    }
    default:
      mem_[a] = v;
  }
}

// ---------------------------------------------------------------- interrupts

int Chip::HighestUsbCause() const {
  uint8_t usb = usbIrq_ & usbIen_;
  for (int i = 0; i < 5; ++i)
    if ((usb >> i) & 1) return i;
  uint8_t in = inIrq_ & inIen_, out = outIrq_ & outIen_;
  for (int n = 0; n < 8; ++n) {
    if ((in >> n) & 1) return 6 + 2 * n;
    if ((out >> n) & 1) return 7 + 2 * n;
  }
  return -1;
}

// The USB interrupt is edge-triggered: EXIF bit 4 rises when a first enabled request comes.
// While others stay pending, clearing one request makes a new edge, so the 8051 is
// interrupted again for the next cause.
void Chip::UpdateUsbInterrupt(bool retrigger) {
  bool line = HighestUsbCause() >= 0;
  if (line && (!usbLine_ || retrigger)) core_.SetSfrBits(mcs51::sfr::EXIF, kExifUsb);
  usbLine_ = line;
}

// A request raised while another is pending gives no new edge; the clearing of the other
// makes one.
void Chip::Raise(uint8_t& request, uint8_t bits) {
  request |= bits;
  UpdateUsbInterrupt(false);
}

void Chip::InstallAutovector() {
  if (!(usbBav_ & reg::AutoVector)) {
    core_.ClearFetchOverride();
    return;
  }
  // The chip puts the cause's offset in place of the low address byte of the jump at the USB
  // vector, so the jump lands in the page-aligned table entry of that cause.
  core_.SetFetchOverride(kLowAddressOfUsbJump, [this]() -> int {
    int cause = HighestUsbCause();
    return cause < 0 ? -1 : cause * 4;
  });
}

// ---------------------------------------------------------------- ports and serial lines

void Chip::AddPinListener(std::function<void(Port, int, bool, uint64_t)> listener) {
  ports_.AddListener([this, l = std::move(listener)](Port p, int pin, bool level) {
    l(p, pin, level, Now());
  });
}

void Chip::SetSerialListener(int port, mcs51::Core::SerialListener listener) {
  serialListeners_[port & 1] = std::move(listener);
  core_.SetSerialListener(port & 1, [this, port](uint8_t byte, uint32_t period, uint64_t start) {
    bool onPin = (port & 1) ? ports_.AlternateFunction(Port::B, 3)
                            : ports_.AlternateFunction(Port::C, 1);
    if (onPin && serialListeners_[port & 1]) serialListeners_[port & 1](byte, period, start);
  });
}

bool Chip::SendSerial(int port, uint8_t byte, uint32_t bitPeriodClocks) {
  bool onPin = (port & 1) ? ports_.AlternateFunction(Port::B, 2)
                          : ports_.AlternateFunction(Port::C, 0);
  if (!onPin || core_.Held()) return false;
  core_.ReceiveSerial(port & 1, byte, bitPeriodClocks);
  return true;
}

void Chip::PulseWakeupPin() {
  if (!suspended_) return;
  usbcs_ |= reg::WakeSource;
  suspended_ = false;
  core_.SetSfrBits(mcs51::sfr::EICON, kEiconResumeFlag);
}

}  // namespace ezusb
