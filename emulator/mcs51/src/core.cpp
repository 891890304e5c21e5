// The core's memory map, SFR dispatch, interrupts, event queue and run loop.
#include "emulator/mcs51/core.h"

#include <algorithm>
#include <cstdio>

#include "emulator/mcs51/src/ops.h"

namespace mcs51 {

namespace {
constexpr uint8_t kCoreSpecial = 1, kHooked = 2;
}  // namespace

Core::Core(Variant variant)
    : traits_(TraitsOf(variant)), ownCode_(0x10000, 0xFF), ownXdata_(0x10000, 0) {
  code_ = ownCode_.data();
  xdata_ = ownXdata_.data();
  clockTable_ = *traits_.clocks;
  idleSkip_ = IdleSkipByDefault();
  MarkSpecial();
  BuildSourceMasks();
  Reset();
}

void Core::MarkSpecial() {
  const uint8_t common[] = {sfr::PSW,  sfr::SBUF, sfr::SCON, sfr::PCON, sfr::TCON,
                            sfr::TMOD, sfr::TL0,  sfr::TL1,  sfr::TH0,  sfr::TH1,
                            sfr::T2CON, sfr::RCAP2L, sfr::RCAP2H, sfr::TL2, sfr::TH2,
                            sfr::IE,   sfr::IP};
  for (uint8_t a : common) sfrSpecial_[a & 0x7F] |= kCoreSpecial;
  for (uint8_t a : traits_.ownSfrs) sfrSpecial_[a & 0x7F] |= kCoreSpecial;
  // Writes to a source's flag, enable or priority register recheck the interrupt request.
  for (const InterruptSource& src : traits_.interrupts) {
    for (uint8_t a : {src.flagSfr, src.enableSfr, src.prioritySfr}) {
      if (a == 0) continue;
      sfrSpecial_[a & 0x7F] |= kCoreSpecial;
      interruptSfr_[a & 0x7F] = true;
    }
  }
  interruptSfr_[sfr::PCON & 0x7F] = true;  // power-down ends interrupts
  // The registers whose reads ReadSfr makes (most special registers are special to write
  // only: a flag the program polls reads as plain storage).
  for (uint8_t a : {sfr::PSW, sfr::SBUF, sfr::TCON, sfr::TL0, sfr::TL1, sfr::TH0, sfr::TH1,
                    sfr::T2CON, sfr::TL2, sfr::TH2})
    sfrReadSpecial_[a & 0x7F] |= kCoreSpecial;
  if (traits_.secondSerialPort) sfrReadSpecial_[sfr::SBUF1 & 0x7F] |= kCoreSpecial;
}

// ---------------------------------------------------------------- memory

void Core::MapCode(const uint8_t* mem64k) { code_ = mem64k ? mem64k : ownCode_.data(); }
void Core::MapXdata(uint8_t* mem64k) { xdata_ = mem64k ? mem64k : ownXdata_.data(); }

void Core::HookXdata(uint16_t first, uint16_t last, XdataRead read, XdataWrite write) {
  if (last < first) std::swap(first, last);
  xhooks_.push_back({first, last, std::move(read), std::move(write)});
  for (int page = first >> 8; page <= last >> 8; ++page) xhookPage_[page] = 1;
}

uint8_t Core::XReadHooked(uint16_t a) {
  if (watching_) {
    WatchXdata(a, false, 0);
    const uint8_t v = PeekXdata(a);
    watchedReads_.push_back({a, v});
    return v;
  }
  return PeekXdata(a);
}

uint8_t Core::PeekXdata(uint16_t a) const {
  for (auto it = xhooks_.rbegin(); it != xhooks_.rend(); ++it)
    if (a >= it->first && a <= it->last && it->read) return it->read(a);
  return xdata_[a];
}

void Core::XWriteHooked(uint16_t a, uint8_t v) {
  if (watching_) WatchXdata(a, true, v);
  for (auto it = xhooks_.rbegin(); it != xhooks_.rend(); ++it)
    if (a >= it->first && a <= it->last && it->write) return it->write(a, v);
  xdata_[a] = v;
}

void Core::SetFetchOverride(uint16_t address, std::function<int()> f) {
  MarkFetchOverride(false);
  fetchOverride_ = std::move(f);
  fetchOverrideAddress_ = fetchOverride_ ? address : -1;
  MarkFetchOverride(true);
  // A known loop's proof holds for the code it read, with no byte substituted.
  for (LoopProof& p : proofs_) p.valid = false;
}

void Core::ClearFetchOverride() {
  MarkFetchOverride(false);
  fetchOverride_ = nullptr;
  fetchOverrideAddress_ = -1;
}

void Core::MarkFetchOverride(bool on) {
  if (fetchOverrideAddress_ < 0) return;
  // An instruction is at most 3 bytes long.
  for (int back = 0; back < 3; ++back) {
    uint8_t& m = pcMarks_[static_cast<uint16_t>(fetchOverrideAddress_ - back)];
    m = static_cast<uint8_t>(on ? (m | kOverrideMark) : (m & ~kOverrideMark));
  }
  // A running fast loop may have passed its marks test already.
  NeedAttention();
}

uint8_t Core::FetchOverridden(uint16_t a) {
  int v = fetchOverride_();
  return v >= 0 ? static_cast<uint8_t>(v) : code_[a];
}

// ---------------------------------------------------------------- SFRs and bits

void Core::HookSfr(uint8_t address, SfrRead read, SfrWrite write) {
  uint8_t i = address & 0x7F;
  sfrHooks_[i] = {std::move(read), std::move(write)};
  if (sfrHooks_[i].read || sfrHooks_[i].write)
    sfrSpecial_[i] |= kHooked;
  else
    sfrSpecial_[i] &= static_cast<uint8_t>(~kHooked);
  if (sfrHooks_[i].read)
    sfrReadSpecial_[i] |= kHooked;
  else
    sfrReadSpecial_[i] &= static_cast<uint8_t>(~kHooked);
}

uint8_t Core::Psw() {
  uint8_t p = static_cast<uint8_t>(__builtin_parity(Acc()));
  return static_cast<uint8_t>((PswRaw() & 0xFE) | p);
}

uint16_t Core::Dptr(int which) const {
  uint8_t base = (which ? sfr::DPL1 : sfr::DPL) & 0x7F;
  return static_cast<uint16_t>(sfr_[base] | (sfr_[base + 1] << 8));
}

uint8_t Core::ReadSfr(uint8_t address) {
  if (address < 0x80) return iram_[address];
  uint8_t i = address & 0x7F;
  if (watching_) watchOpaque_ = true;
  if ((sfrSpecial_[i] & kHooked) && sfrHooks_[i].read) {
    if (watching_) watchSpoiled_ = true;  // the hook may do anything
    return sfrHooks_[i].read();
  }
  switch (address) {
    case sfr::PSW:
      return Psw();
    case sfr::SBUF:
      return serial_[0].rxBuffer;
    case sfr::TCON:
    case sfr::TL0:
    case sfr::TL1:
    case sfr::TH0:
    case sfr::TH1:
    case sfr::T2CON:
    case sfr::TL2:
    case sfr::TH2:
      SyncTimers();
      return sfr_[i];
    default:
      break;
  }
  if (traits_.secondSerialPort && address == sfr::SBUF1) return serial_[1].rxBuffer;
  return sfr_[i];
}

void Core::WriteSfr(uint8_t address, uint8_t value) {
  if (address < 0x80) {
    iram_[address] = value;
    return;
  }
  uint8_t i = address & 0x7F;
  // The other registers the core gives meaning to start or change something when written.
  if (watching_ && address != sfr::PSW) watchSpoiled_ = true;
  // A write that sets no bit of a flag, enable or priority register makes no request appear,
  // so with none pending (and none to look for) there is nothing to look at again: the
  // program clearing the flag it polls keeps the fast loop running.
  if (interruptSfr_[i] &&
      ((value & ~sfr_[i]) != 0 || recheckInterrupts_ || pendingInterrupt_ >= 0))
    InterruptsChanged();
  if ((sfrSpecial_[i] & kHooked) && sfrHooks_[i].write) return sfrHooks_[i].write(value);
  switch (address) {
    case sfr::SBUF:
      SerialWriteBuffer(0, value);
      return;
    case sfr::SCON:
    case sfr::SCON1: {
      int port = address == sfr::SCON ? 0 : 1;
      if (port == 1 && !traits_.secondSerialPort) break;
      uint8_t old = sfr_[i];
      sfr_[i] = value;
      SerialControlWritten(port, old);
      return;
    }
    case sfr::PCON:
      sfr_[i] = value;
      if (value & 0x02) {
        idle_ = powerDown_ = true;
        NeedAttention();
      } else if (value & 0x01) {
        idle_ = true;
        NeedAttention();
      }
      return;
    case sfr::IE:
    case sfr::IP:
    case sfr::EIE:
    case sfr::EIP:
      sfr_[i] = value;
      blockInterrupt_ = true;
      NeedAttention();
      return;
    case sfr::TCON:
    case sfr::TMOD:
    case sfr::TL0:
    case sfr::TL1:
    case sfr::TH0:
    case sfr::TH1:
    case sfr::T2CON:
    case sfr::RCAP2L:
    case sfr::RCAP2H:
    case sfr::TL2:
    case sfr::TH2:
    case sfr::CKCON:
      SyncTimers();
      sfr_[i] = value;
      ScheduleTimers();
      return;
    default:
      break;
  }
  if (traits_.secondSerialPort && address == sfr::SBUF1) {
    SerialWriteBuffer(1, value);
    return;
  }
  sfr_[i] = value;
}

// ---------------------------------------------------------------- reset and faults

void Core::Reset() {
  events_.Clear();
  clocks_ = 0;
  instructions_ = 0;
  SetIdleSkip(idleSkip_);
  ResetCpu();
}

void Core::SetCodeBreakpoint(int address) {
  if (breakpoint_ >= 0 && breakpoint_ <= 0xFFFF) pcMarks_[breakpoint_] &= static_cast<uint8_t>(~kBreakpointMark);
  breakpoint_ = address;
  if (address >= 0 && address <= 0xFFFF) pcMarks_[address] |= kBreakpointMark;
}

void Core::ResetCpu() {
  // The program may be a new one.
  ForgetLoopHeads();
  for (auto& t : timers_) {
    if (t.event) Cancel(t.event);
    t = Timer{};
    t.synced = clocks_;
  }
  for (auto& p : serial_) {
    if (p.txEvent) Cancel(p.txEvent);
    if (p.rxEvent) Cancel(p.rxEvent);
    SerialListener keep = std::move(p.listener);
    p = SerialPort{};
    p.listener = std::move(keep);
    p.searchFrom = clocks_;
  }
  sfr_.fill(0);
  Sfr(sfr::SP) = 0x07;
  Sfr(sfr::P0) = Sfr(sfr::P1) = Sfr(sfr::P2) = Sfr(sfr::P3) = 0xFF;
  for (const SfrValue& v : traits_.resetValues) Sfr(v.address) = v.value;
  pc_ = 0;
  stopRequested_ = false;
  idle_ = powerDown_ = false;
  faulted_ = false;
  fault_ = Fault{};
  inService_ = 0;
  blockInterrupt_ = false;
  requestMask_ = ~0u;
  InterruptsChanged();
}

void Core::SetFault(uint16_t address, uint8_t opcode, std::string message) {
  faulted_ = true;
  NeedAttention();
  char where[64];
  std::snprintf(where, sizeof where, " at 0x%04X", address);
  fault_ = Fault{address, opcode, std::move(message) + where};
}

}  // namespace mcs51
