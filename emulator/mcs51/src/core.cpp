// The core's memory map, SFR dispatch, interrupts, event queue and run loop.
#include "emulator/mcs51/core.h"

#include <algorithm>
#include <cstdio>

#include "emulator/mcs51/src/ops.h"

namespace mcs51 {

namespace {
constexpr uint8_t kCoreSpecial = 1, kHooked = 2;

struct InterruptSource {
  uint16_t vector;
  uint8_t flagSfr, flagMask;
  uint8_t enableSfr, enableMask;
  uint8_t prioritySfr, priorityMask;  // prioritySfr 0: always low priority
  uint8_t clearOnEntry;               // flag bits the hardware clears when it vectors
  bool ezUsbOnly;
};

// Polling order within one priority level. The resume interrupt has no priority bit here and
// polls first.
constexpr InterruptSource kSources[] = {
    {vector::Resume, sfr::EICON, 0x10, sfr::EICON, 0x20, 0, 0, 0, true},
    {vector::External0, sfr::TCON, 0x02, sfr::IE, 0x01, sfr::IP, 0x01, 0x02, false},
    {vector::Timer0, sfr::TCON, 0x20, sfr::IE, 0x02, sfr::IP, 0x02, 0x20, false},
    {vector::External1, sfr::TCON, 0x08, sfr::IE, 0x04, sfr::IP, 0x04, 0x08, false},
    {vector::Timer1, sfr::TCON, 0x80, sfr::IE, 0x08, sfr::IP, 0x08, 0x80, false},
    {vector::Serial0, sfr::SCON, 0x03, sfr::IE, 0x10, sfr::IP, 0x10, 0, false},
    {vector::Timer2, sfr::T2CON, 0xC0, sfr::IE, 0x20, sfr::IP, 0x20, 0, false},
    {vector::Serial1, sfr::SCON1, 0x03, sfr::IE, 0x40, sfr::IP, 0x40, 0, true},
    {vector::Usb, sfr::EXIF, 0x10, sfr::EIE, 0x01, sfr::EIP, 0x01, 0, true},
    {vector::I2c, sfr::EXIF, 0x20, sfr::EIE, 0x02, sfr::EIP, 0x02, 0, true},
    {vector::External4, sfr::EXIF, 0x40, sfr::EIE, 0x04, sfr::EIP, 0x04, 0, true},
    {vector::External5, sfr::EXIF, 0x80, sfr::EIE, 0x08, sfr::EIP, 0x08, 0, true},
    {vector::External6, sfr::EICON, 0x08, sfr::EIE, 0x10, sfr::EIP, 0x10, 0, true},
};
constexpr int kSourceCount = sizeof(kSources) / sizeof(kSources[0]);
}  // namespace

Core::Core(Variant variant)
    : variant_(variant),
      hasDualDptr_(variant == Variant::EzUsb),
      ownCode_(0x10000, 0xFF),
      ownXdata_(0x10000, 0) {
  code_ = ownCode_.data();
  xdata_ = ownXdata_.data();
  clockTable_ = variant == Variant::EzUsb ? kClocksEzUsb.data() : kClocksPlain8052.data();
  MarkSpecial();
  Reset();
}

void Core::MarkSpecial() {
  const uint8_t common[] = {sfr::PSW,  sfr::SBUF, sfr::SCON, sfr::PCON, sfr::TCON,
                            sfr::TMOD, sfr::TL0,  sfr::TL1,  sfr::TH0,  sfr::TH1,
                            sfr::T2CON, sfr::RCAP2L, sfr::RCAP2H, sfr::TL2, sfr::TH2,
                            sfr::IE,   sfr::IP};
  for (uint8_t a : common) sfrSpecial_[a & 0x7F] |= kCoreSpecial;
  if (variant_ == Variant::EzUsb) {
    const uint8_t ez[] = {sfr::SBUF1, sfr::SCON1, sfr::CKCON, sfr::EIE, sfr::EIP, sfr::EICON};
    for (uint8_t a : ez) sfrSpecial_[a & 0x7F] |= kCoreSpecial;
  }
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
  for (auto it = xhooks_.rbegin(); it != xhooks_.rend(); ++it)
    if (a >= it->first && a <= it->last && it->read) return it->read(a);
  return xdata_[a];
}

void Core::XWriteHooked(uint16_t a, uint8_t v) {
  for (auto it = xhooks_.rbegin(); it != xhooks_.rend(); ++it)
    if (a >= it->first && a <= it->last && it->write) return it->write(a, v);
  xdata_[a] = v;
}

void Core::SetFetchOverride(uint16_t address, std::function<int()> f) {
  fetchOverride_ = std::move(f);
  fetchOverrideAddress_ = fetchOverride_ ? address : -1;
}

void Core::ClearFetchOverride() {
  fetchOverride_ = nullptr;
  fetchOverrideAddress_ = -1;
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
  if ((sfrSpecial_[i] & kHooked) && sfrHooks_[i].read) return sfrHooks_[i].read();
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
  if (variant_ == Variant::EzUsb && address == sfr::SBUF1) return serial_[1].rxBuffer;
  return sfr_[i];
}

void Core::WriteSfr(uint8_t address, uint8_t value) {
  if (address < 0x80) {
    iram_[address] = value;
    return;
  }
  uint8_t i = address & 0x7F;
  if ((sfrSpecial_[i] & kHooked) && sfrHooks_[i].write) return sfrHooks_[i].write(value);
  switch (address) {
    case sfr::SBUF:
      SerialWriteBuffer(0, value);
      return;
    case sfr::SCON:
    case sfr::SCON1: {
      int port = address == sfr::SCON ? 0 : 1;
      if (port == 1 && variant_ != Variant::EzUsb) break;
      uint8_t old = sfr_[i];
      sfr_[i] = value;
      SerialControlWritten(port, old);
      return;
    }
    case sfr::PCON:
      sfr_[i] = value;
      if (value & 0x02) {
        idle_ = powerDown_ = attention_ = true;
      } else if (value & 0x01) {
        idle_ = attention_ = true;
      }
      return;
    case sfr::IE:
    case sfr::IP:
    case sfr::EIE:
    case sfr::EIP:
      sfr_[i] = value;
      blockInterrupt_ = attention_ = true;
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
  if (variant_ == Variant::EzUsb && address == sfr::SBUF1) {
    SerialWriteBuffer(1, value);
    return;
  }
  sfr_[i] = value;
}

bool Core::BitRead(uint8_t bit, bool latch) {
  if (bit < 0x80) return (iram_[0x20 + (bit >> 3)] >> (bit & 7)) & 1;
  uint8_t a = bit & 0xF8;
  uint8_t v = latch ? DirReadLatch(a) : DirRead(a);
  return (v >> (bit & 7)) & 1;
}

void Core::BitWrite(uint8_t bit, bool value) {
  uint8_t mask = static_cast<uint8_t>(1u << (bit & 7));
  if (bit < 0x80) {
    uint8_t& b = iram_[0x20 + (bit >> 3)];
    b = static_cast<uint8_t>(value ? (b | mask) : (b & ~mask));
    return;
  }
  uint8_t a = bit & 0xF8;
  uint8_t v = DirReadLatch(a);
  DirWrite(a, static_cast<uint8_t>(value ? (v | mask) : (v & ~mask)));
}

// ---------------------------------------------------------------- reset and faults

void Core::Reset() {
  events_.clear();
  eventClock_.clear();
  nextEventClock_ = UINT64_MAX;
  clocks_ = 0;
  instructions_ = 0;
  ResetCpu();
}

void Core::ResetCpu() {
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
  if (variant_ == Variant::EzUsb) {
    Sfr(sfr::CKCON) = 0x01;
    Sfr(sfr::EICON) = 0x40;
  }
  pc_ = 0;
  stopRequested_ = false;
  idle_ = powerDown_ = false;
  faulted_ = false;
  fault_ = Fault{};
  inService_ = 0;
  blockInterrupt_ = false;
}

void Core::SetFault(uint16_t address, uint8_t opcode, std::string message) {
  faulted_ = attention_ = true;
  char where[64];
  std::snprintf(where, sizeof where, " at 0x%04X", address);
  fault_ = Fault{address, opcode, std::move(message) + where};
}

// ---------------------------------------------------------------- interrupts

// True when some enabled source requests service; cheap enough for every instruction.
bool Core::AnyInterruptFlag() const {
  uint8_t ie = sfr_[sfr::IE & 0x7F];
  if (!(ie & 0x80)) return false;
  uint8_t tcon = sfr_[sfr::TCON & 0x7F];
  // IE0, TF0, IE1, TF1 onto EX0, ET0, EX1, ET1.
  unsigned req = ((tcon >> 1) & 0x01) | ((tcon >> 4) & 0x02) | ((tcon >> 1) & 0x04) |
                 ((tcon >> 4) & 0x08);
  if (sfr_[sfr::SCON & 0x7F] & 0x03) req |= 0x10;
  if (sfr_[sfr::T2CON & 0x7F] & 0xC0) req |= 0x20;
  if (variant_ != Variant::EzUsb) return req & ie & 0x3F;
  if (sfr_[sfr::SCON1 & 0x7F] & 0x03) req |= 0x40;
  if (req & ie & 0x7F) return true;
  uint8_t eicon = sfr_[sfr::EICON & 0x7F];
  unsigned ext = (sfr_[sfr::EXIF & 0x7F] >> 4) | ((eicon & 0x08) << 1);
  return (ext & sfr_[sfr::EIE & 0x7F] & 0x1F) || ((eicon & 0x30) == 0x30);
}

int Core::PendingInterrupt() {
  if (!(sfr_[sfr::IE & 0x7F] & 0x80) || powerDown_ || !AnyInterruptFlag()) return -1;
  if (inService_ & 2) return -1;  // a high-priority handler is not interrupted
  int low = -1;
  for (int s = 0; s < kSourceCount; ++s) {
    const InterruptSource& src = kSources[s];
    if (src.ezUsbOnly && variant_ != Variant::EzUsb) continue;
    if (!(sfr_[src.flagSfr & 0x7F] & src.flagMask)) continue;
    if (!(sfr_[src.enableSfr & 0x7F] & src.enableMask)) continue;
    bool high = src.prioritySfr && (sfr_[src.prioritySfr & 0x7F] & src.priorityMask);
    if (high) return s;
    if (low < 0 && inService_ == 0) low = s;
  }
  return low;
}

void Core::EnterInterrupt(int source) {
  const InterruptSource& src = kSources[source];
  bool high = src.prioritySfr && (sfr_[src.prioritySfr & 0x7F] & src.priorityMask);
  if (src.clearOnEntry) {
    bool timer = src.vector == vector::Timer0 || src.vector == vector::Timer1;
    if (timer) SyncTimers();
    // External interrupt flags are cleared on entry only when edge-triggered (IT0/IT1 set).
    bool clear = true;
    if (src.vector == vector::External0) clear = sfr_[sfr::TCON & 0x7F] & 0x01;
    if (src.vector == vector::External1) clear = sfr_[sfr::TCON & 0x7F] & 0x04;
    if (clear) sfr_[src.flagSfr & 0x7F] &= static_cast<uint8_t>(~src.clearOnEntry);
    if (timer) ScheduleTimers();
  }
  Push(static_cast<uint8_t>(pc_));
  Push(static_cast<uint8_t>(pc_ >> 8));
  pc_ = src.vector;
  inService_ |= high ? 2 : 1;
  if (idle_) {
    idle_ = false;
    sfr_[sfr::PCON & 0x7F] &= static_cast<uint8_t>(~0x01);
  }
  // The hardware's call to the vector takes as long as an LCALL.
  clocks_ += clockTable_[0x12];
}

void Core::Reti() {
  if (inService_ & 2)
    inService_ &= ~2;
  else
    inService_ &= ~1;
  blockInterrupt_ = attention_ = true;
}

// ---------------------------------------------------------------- events

Core::EventId Core::ScheduleAt(uint64_t clock, std::function<void()> callback) {
  EventId id = nextEventId_++;
  events_.emplace(std::make_pair(clock, id), std::move(callback));
  eventClock_.emplace(id, clock);
  if (clock < nextEventClock_) nextEventClock_ = clock;
  return id;
}

bool Core::Cancel(EventId id) {
  auto it = eventClock_.find(id);
  if (it == eventClock_.end()) return false;
  events_.erase(std::make_pair(it->second, id));
  eventClock_.erase(it);
  UpdateNextEvent();
  return true;
}

void Core::UpdateNextEvent() {
  nextEventClock_ = events_.empty() ? UINT64_MAX : events_.begin()->first.first;
}

void Core::RunDueEvents() {
  while (!events_.empty() && events_.begin()->first.first <= clocks_) {
    auto node = events_.extract(events_.begin());
    eventClock_.erase(node.key().second);
    UpdateNextEvent();
    node.mapped()();
  }
  UpdateNextEvent();
}

// ---------------------------------------------------------------- running

int Core::Step() {
  if (faulted_) return 0;
  uint64_t start = clocks_;
  if (clocks_ >= nextEventClock_) RunDueEvents();
  if (held_ || idle_) {
    if (!held_) {
      int s = PendingInterrupt();
      if (s >= 0) {
        EnterInterrupt(s);
        return static_cast<int>(clocks_ - start);
      }
    }
    if (nextEventClock_ == UINT64_MAX) return static_cast<int>(clocks_ - start);
    clocks_ = std::max(clocks_, nextEventClock_);
    RunDueEvents();
    return static_cast<int>(clocks_ - start);
  }
  if (blockInterrupt_) {
    blockInterrupt_ = false;
  } else {
    int s = PendingInterrupt();
    if (s >= 0) {
      EnterInterrupt(s);
      return static_cast<int>(clocks_ - start);
    }
  }
  uint8_t op = Fetch();
  clocks_ += clockTable_[op];
  kOpHandlers[op](*this);
  ++instructions_;
  return static_cast<int>(clocks_ - start);
}

StopReason Core::RunUntil(uint64_t clockLimit) {
  bool first = true;
  for (;;) {
    attention_ = false;
    if (faulted_) return StopReason::Fault;
    if (clocks_ >= nextEventClock_) RunDueEvents();
    if (stopRequested_) {
      stopRequested_ = false;
      return StopReason::StopRequested;
    }
    if (clocks_ >= clockLimit) return StopReason::ClockLimit;
    if (held_ || idle_) {
      if (!held_) {
        int s = PendingInterrupt();
        if (s >= 0) {
          EnterInterrupt(s);
          first = false;
          continue;
        }
      }
      if (nextEventClock_ < clockLimit) {
        clocks_ = std::max(clocks_, nextEventClock_);
        continue;
      }
      // Nothing can happen before the limit without the outside world: time passes to it.
      clocks_ = std::max(clocks_, clockLimit);
      return held_ ? StopReason::ClockLimit : StopReason::Idle;
    }
    if (blockInterrupt_) {
      blockInterrupt_ = false;
    } else {
      int s = PendingInterrupt();
      if (s >= 0) {
        EnterInterrupt(s);
        first = false;
        continue;
      }
    }
    // A run that starts at the breakpoint leaves it first.
    if (pc_ == breakpoint_ && !first) return StopReason::Breakpoint;
    first = false;
    // One instruction here, then the fast loop while nothing needs attention.
    uint8_t op = Fetch();
    clocks_ += clockTable_[op];
    kOpHandlers[op](*this);
    ++instructions_;
    RunFastPath(*this, clockLimit);
  }
}

}  // namespace mcs51
