/*
 * Ties the 8051 core to its memory, registers, ports and USB engine, and runs it through time.
 * MOVX from 0x2000 up passes through CpuRead and CpuWrite, which sort the address into isochronous
 * RAM, endpoint buffers or the register page. Loads enter by LoaderWrite instead, which can also
 * hold or release the core. Code that has to interrupt a run calls RequestStop, and RunUntil
 * decides from hostEvent_ whether to return or go on. The handlers are registered once, before the
 * first PowerOn.
 */
#include "emulator/ezusb/chip.h"

#include <algorithm>

#include "emulator/ezusb/registers.h"

namespace ezusb {

namespace {
// Ends are inclusive, so sizes and end iterators add 1: 0x27FF - 0x2000 + 1 gives 0x800 bytes of
// isochronous RAM.
constexpr uint16_t kRamEnd = 0x1FFF;
constexpr uint16_t kIsoRamStart = 0x2000, kIsoRamEnd = 0x27FF;
constexpr uint8_t kExifI2c = 0x20;

// Register handlers capture nothing; they get the chip back from the owner pointer given to
// page_.Add.
Chip& Of(void* owner) { return RegisterPage::Owner<Chip>(owner); }
}  // namespace

Scheduler::EventId Chip::CoreScheduler::ScheduleAt(uint64_t clock, mcs51::EventCallback&& cb) {
  return chip_.core_.ScheduleAt(clock, std::move(cb));
}

// The core, page_ and usb_ are handed raw pointers into mem_, so mem_ must keep its size and
// storage for the chip's lifetime; PowerOn refills it in place.
Chip::Chip(const ChipOptions& options)
    : options_(options),
      core_(mcs51::Variant::EzUsb),
      scheduler_(*this),
      mem_(0x10000, 0xFF),
      isoRam_(kIsoRamEnd - kIsoRamStart + 1, 0),
      page_(mem_.data() + (RegisterPage::kStart & 0xFF00)),
      i2c_(scheduler_, bus_, [this] { core_.SetSfrBits(mcs51::sfr::EXIF, kExifI2c); }),
      usb_(core_, mem_.data(), page_,
           {.hostEvent = [this] { HostEvent(); },
            .peek = [this](uint16_t a) { return Peek(a); },
            .loaderWrite = [this](uint16_t a, uint8_t v) { LoaderWrite(a, v); }}) {
  AddRegisters();
  core_.MapCode(mem_.data());
  core_.MapXdata(mem_.data());
  core_.HookXdata(kRamEnd + 1, 0xFFFF, [this](uint16_t a) { return CpuRead(a); },
                  [this](uint16_t a, uint8_t v) { CpuWrite(a, v); });
  core_.SetIdleSkip(options_.idleSkip.value_or(mcs51::Core::IdleSkipByDefault()));
  // These answers let the core skip turns of an idle loop. A wrong true would skip an access that
  // had an effect.
  core_.SetXdataIdleOracle([this](uint16_t a) { return ReadChangesNothing(a); },
                           [this](uint16_t a, uint8_t v) { return WriteChangesNothing(a, v); });
  PowerOn();
}

// hung_ outlasts the hold itself: WriteCpucsFromHost will not release the core while it is set.
void Chip::Hang() {
  hung_ = true;
  core_.SetHeld(true);
  if (running_) core_.RequestStop();
}

void Chip::HostEvent() {
  // The flag tells RunUntil this stop from others, such as a release through CPUCS, which do not
  // end the run.
  hostEvent_ = true;
  if (running_) core_.RequestStop();
}

// ---------------------------------------------------------------- power and time

void Chip::PowerOn() {
  // Cleared before the EEPROM load, whose CPUCS write could not release the 8051 otherwise.
  hung_ = false;
  core_.Reset();
  core_.SetHeld(true);
  // 0xFF everywhere first, for the unmapped ranges, then zeros over RAM and from the buffers up.
  std::fill(mem_.begin(), mem_.end(), 0xFF);
  std::fill(mem_.begin(), mem_.begin() + kRamEnd + 1, 0x00);
  std::fill(mem_.begin() + reg::PageStart, mem_.begin() + 0x10000, 0x00);
  std::fill(isoRam_.begin(), isoRam_.end(), 0);
  ResetRegisters();
  hostToggle_ = {};
  hostSetup_ = {};
  ports_.Reset();
  i2c_.Reset(0);
  bus_.PowerOn();
  // The load needs the bus devices powered, and the identity and ReNum it sets must stand before
  // the USB engine starts.
  LoadFromEeprom();
  usb_.Start();
}

void Chip::ResetRegisters() {
  cpucs_ = 0x02;  // the 24 MHz clock output runs
  autoPointer_ = 0;
  isoctl_ = 0;
  usb_.Reset();
}

RunResult Chip::RunUntil(uint64_t clock) {
  // An event raised between runs is dropped here, so it cannot end this run at once.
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
  // Also reports an earlier fault when clock has already passed and the loop never ran.
  if (core_.Faulted()) result = RunResult::Fault;
  return result;
}

RunResult Chip::RunThrough(uint64_t clock) {
  while (Now() < clock)
    if (RunUntil(clock) == RunResult::Fault) return RunResult::Fault;
  return core_.Faulted() ? RunResult::Fault : RunResult::ClockReached;
}

// ---------------------------------------------------------------- memory

uint8_t Chip::CpuRead(uint16_t a) {
  if (a >= kIsoRamStart && a <= kIsoRamEnd)
    return (isoctl_ & reg::IsoDisable) ? isoRam_[a - kIsoRamStart] : 0xFF;
  if (a < reg::PageStart || a > 0x7FFF) return 0xFF;
  // The USB engine picks the cell behind a buffer address for the 8051; Peek and LoaderWrite index
  // mem_ with the address itself.
  if (a <= reg::BuffersEnd) return mem_[usb_.CpuBufferAddress(a)];
  return ReadRegister(a);
}

void Chip::CpuWrite(uint16_t a, uint8_t v) {
  if (a >= kIsoRamStart && a <= kIsoRamEnd) {
    if (isoctl_ & reg::IsoDisable) isoRam_[a - kIsoRamStart] = v;
    return;
  }
  if (a < reg::PageStart || a > 0x7FFF) return;
  if (a <= reg::BuffersEnd) {
    mem_[usb_.CpuBufferAddress(a)] = v;
    return;
  }
  page_.WriteAt(a, v);
}

uint8_t Chip::Peek(uint16_t a) const {
  if (a <= kRamEnd || (a >= reg::PageStart && a <= reg::BuffersEnd)) return mem_[a];
  if (a >= kIsoRamStart && a <= kIsoRamEnd)
    return (isoctl_ & reg::IsoDisable) ? isoRam_[a - kIsoRamStart] : 0xFF;
  // The two registers whose reads move something on are answered first; the const_cast below
  // relies on that.
  if (a == reg::I2DAT) return i2c_.PeekData();
  if (a == reg::AUTODATA) return 0xFF;
  if (a >= reg::PageStart && a <= 0x7FFF) return const_cast<Chip*>(this)->ReadRegister(a);
  return 0xFF;
}

void Chip::LoadRam(uint16_t address, const std::vector<uint8_t>& bytes) {
  // Addresses wrap from 0xFFFF to 0, and a byte that falls on CPUCS can hold or release the 8051
  // midway through the block.
  for (size_t i = 0; i < bytes.size(); ++i)
    LoaderWrite(static_cast<uint16_t>(address + i), bytes[i]);
}

// The chip's own writes (request 0xA0 and the power-on load) reach RAM, the endpoint buffers
// and CPUCS; nothing else.
void Chip::LoaderWrite(uint16_t a, uint8_t v) {
  // During the power-on load a CPUCS value is only noted, the last one winning, so the 8051 cannot
  // start on half-loaded RAM.
  if (a <= kRamEnd || (a >= reg::PageStart && a <= reg::BuffersEnd))
    mem_[a] = v;
  else if (a == reg::CPUCS && booting_)
    bootCpucs_ = v;
  else if (a == reg::CPUCS)
    WriteCpucsFromHost(v);
}

void Chip::WriteCpucsFromHost(uint8_t v) {
  bool hold = v & reg::CpuHold;
  // Only a change of the hold bit acts: releasing an 8051 that already runs does not restart it.
  if (hold == core_.Held()) return;
  if (hold) {
    core_.SetHeld(true);
    return;
  }
  if (hung_) return;
  // Out of reset the 8051 starts from address 0; the USB side keeps its state.
  core_.ResetCpu();
  core_.SetHeld(false);
  usb_.CpuReset();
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
  // Follows CpuWrite's branches, and must change with them: with IsoDisable clear the write is
  // dropped, so it changes nothing.
  if (a >= kIsoRamStart && a <= kIsoRamEnd)
    return !(isoctl_ & IsoDisable) || isoRam_[a - kIsoRamStart] == v;
  if (a < PageStart || a > 0x7FFF) return true;
  if (a <= BuffersEnd) return mem_[usb_.CpuBufferAddress(a)] == v;
  return page_.WriteChangesNothing(a, v);
}

// CPU control's registers; the ports, the I2C controller and the USB engine add their own.
void Chip::AddRegisters() {
  using P = void*;
  using A = uint16_t;
  i2c_.AddRegisters(page_);
  ports_.AddRegisters(page_);
  // Put together at each read, with the hold bit taken from the core. Revision 1, no strap and
  // cpucs_ 0x02 give a running 8051 0x12.
  page_.Add(reg::CPUCS, this, [](P p, A) {
    const Chip& chip = Of(p);
    return static_cast<uint8_t>((chip.options_.revision << 4) |
                                (chip.options_.cpucsBit3 ? 0x08 : 0) | (chip.cpucs_ & 0x06) |
                                (chip.core_.Held() ? reg::CpuHold : 0));
  }, [](P p, A, uint8_t v) {
    // The 8051 cannot put itself in reset: bit 0 belongs to the USB host.
    Of(p).cpucs_ = v & 0x06;
  });
  // Clearing IsoDisable hides isoRam_ from MOVX without erasing it.
  page_.Add(reg::ISOCTL, this, [](P p, A) { return Of(p).isoctl_; },
            [](P p, A, uint8_t v) { Of(p).isoctl_ = v; });
  page_.Add(
      reg::AUTOPTRH, this, [](P p, A) { return static_cast<uint8_t>(Of(p).autoPointer_ >> 8); },
      [](P p, A, uint8_t v) {
        Chip& chip = Of(p);
        // Each half is replaced alone: 0x56 written here turns 0x1234 into 0x5634.
        chip.autoPointer_ = static_cast<uint16_t>((chip.autoPointer_ & 0x00FF) | v << 8);
      });
  page_.Add(
      reg::AUTOPTRL, this, [](P p, A) { return static_cast<uint8_t>(Of(p).autoPointer_); },
      [](P p, A, uint8_t v) {
        Chip& chip = Of(p);
        chip.autoPointer_ = static_cast<uint16_t>((chip.autoPointer_ & 0xFF00) | v);
      });
  // The autopointer reaches the data space as MOVX does, and steps on.
  page_.Add(reg::AUTODATA, this, [](P p, A) {
    // RAM is read directly because CpuRead gives 0xFF below the isochronous range. A pointer at
    // AUTODATA itself would enter this handler again and step twice.
    Chip& chip = Of(p);
    const uint16_t at = chip.autoPointer_++;
    if (at <= kRamEnd) return chip.mem_[at];
    return at == reg::AUTODATA ? uint8_t{0xFF} : chip.CpuRead(at);
  }, [](P p, A, uint8_t v) {
    Chip& chip = Of(p);
    // Stepping comes before the write, so a byte that lands on AUTOPTRH or AUTOPTRL stays as
    // written.
    const uint16_t at = chip.autoPointer_++;
    if (at <= kRamEnd)
      chip.mem_[at] = v;
    else if (at != reg::AUTODATA)
      chip.CpuWrite(at, v);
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
  // The pin's function is checked at each frame, since firmware may switch it after the listener
  // is set.
  core_.SetSerialListener(port & 1, [this, port](uint8_t byte, uint32_t period, uint64_t start) {
    bool onPin = (port & 1) ? ports_.AlternateFunction(Port::B, 3)
                            : ports_.AlternateFunction(Port::C, 1);
    if (onPin && serialListeners_[port & 1]) serialListeners_[port & 1](byte, period, start);
  });
}

bool Chip::SendSerial(int port, uint8_t byte, uint32_t bitPeriodClocks) {
  bool onPin = (port & 1) ? ports_.AlternateFunction(Port::B, 2)
                          : ports_.AlternateFunction(Port::C, 0);
  // A held 8051 loses the frame too, so false does not tell which of the two was the cause.
  if (!onPin || core_.Held()) return false;
  core_.ReceiveSerial(port & 1, byte, bitPeriodClocks);
  return true;
}

}  // namespace ezusb
