/*
 * Runs the loader's code on an emulated 8051 core and plays the USB host against it, one control
 * transfer at a time. Program and data share one 64 KiB array, and hooks on the chip's registers
 * turn the loader's writes into endpoint 0 flags. A write the host may be waiting for stops the
 * core, so that the host side can look at the flags, move a packet through the array and let the
 * core run on. Time is the core's clock alone, which also drives the I2C controller and bounds the
 * host's waits.
 */
#include "firmware/loader/tests/loader_bench.h"

#include <algorithm>
#include <stdexcept>

#include "emulator/ezusb/scheduler.h"
#include "firmware/ezusb_registers.h"

namespace loader_bench {

namespace reg = ezusb_registers;

// Lends the core's own event queue to the I2C controller, so that bus timing and instruction
// timing advance on one clock.
class Bench::CoreScheduler : public ezusb::Scheduler {
 public:
  explicit CoreScheduler(mcs51::Core& core) : core_(core) {}
  uint64_t Now() const override { return core_.Clocks(); }
  EventId ScheduleAt(uint64_t clock, std::function<void()> callback) override {
    return core_.ScheduleAt(clock, std::move(callback));
  }
  void Cancel(EventId id) override { core_.Cancel(id); }

 private:
  mcs51::Core& core_;
};

Bench::Bench(const PreloadRecord* table, const BenchOptions& options) : options_(options) {
  for (const PreloadRecord* r = table; r->type == kPreloadDataRecord; ++r)
    std::copy_n(r->data, r->length, ram_.begin() + r->address);
  core_.MapCode(ram_.data());
  core_.MapXdata(ram_.data());
  scheduler_ = std::make_unique<CoreScheduler>(core_);
  i2c_ = std::make_unique<ezusb::I2cController>(
      *scheduler_, bus_, [this] { core_.SetSfrBits(mcs51::sfr::EXIF, 0x20); });
  i2c_->Reset(options.id1 ? ezusb::i2cs::Id1 : 0);
  bus_.SetObserver([this](const ezusb::I2cEvent& e) { trace_.push_back(e); });
  core_.HookXdata(reg::CPUCS, 0x7FFF, [this](uint16_t a) { return ReadRegister(a); },
                  [this](uint16_t a, uint8_t v) { WriteRegister(a, v); });
  // The chip puts the cause's offset into the low address byte of the jump at 0x0043.
  core_.SetFetchOverride(0x0045, [this]() -> int {
    if (!(ram_[reg::USBBAV] & reg::USBBAV_AVEN)) return -1;
    // The lowest-numbered cause that is both raised and enabled wins, and the jumps lie 4 bytes
    // apart: with bits 2 and 3 pending the offset is 8.
    uint8_t pending = usbirq_ & ram_[reg::USBIEN];
    for (int bit = 0; bit < 5; ++bit)
      if (pending & (1 << bit)) return bit * 4;
    return -1;
  });
  core_.Reset();
  // Internal RAM keeps whatever the previous program left: the loader must clear it itself.
  for (int a = 0; a < 256; ++a) core_.Iram(static_cast<uint8_t>(a)) = static_cast<uint8_t>(0xA5 ^ a);
  // The host waits before its first request; the start-up is done well within it.
  RunFor(1);
}

// Defined here because destroying the scheduler's unique_ptr needs the complete CoreScheduler.
Bench::~Bench() = default;

eeprom::Eeprom& Bench::AddEeprom(const eeprom::Options& options) {
  // The bus gets a plain pointer while this vector owns the part. The part itself does not move
  // when a second EEPROM makes the vector grow, so the pointer and the returned reference stay
  // valid.
  eeproms_.push_back(std::make_unique<eeprom::Eeprom>(options));
  bus_.Attach(eeproms_.back().get());
  return *eeproms_.back();
}

uint8_t Bench::ReadRegister(uint16_t address) {
  switch (address) {
    case reg::CPUCS:
      return static_cast<uint8_t>(options_.revision << 4 | (options_.slowReconnect ? 0x08 : 0));
    case reg::I2CS:
      return i2c_->ReadControl();
    case reg::I2DAT:
      return i2c_->ReadData();
    case reg::EP0CS:
      return static_cast<uint8_t>((stall_ ? reg::EP0CS_STALL : 0) |
                                  (inBusy_ ? reg::EP0CS_IN0BSY : 0) |
                                  (outBusy_ ? reg::EP0CS_OUT0BSY : 0));
    case reg::OUT0BC:
      return outCount_;
    case reg::USBIRQ:
      return usbirq_;
    case reg::USBCS:
      return usbcs_;
    default:
      return ram_[address];
  }
}

void Bench::WriteRegister(uint16_t address, uint8_t value) {
  switch (address) {
    case reg::I2CS:
      i2c_->WriteControl(value);
      return;
    case reg::I2DAT:
      i2c_->WriteData(value);
      return;
    case reg::EP0CS:
      // Bits are only set here: writing 0 leaves both flags as they are, and the next SETUP clears
      // them.
      if (value & reg::EP0CS_STALL) stall_ = true;
      if (value & reg::EP0CS_HSNAK) handshake_ = true;
      core_.RequestStop();
      return;
    case reg::IN0BC:
      inBusy_ = true;
      inCount_ = value;
      core_.RequestStop();
      return;
    case reg::OUT0BC:
      outBusy_ = true;
      core_.RequestStop();
      return;
    // The low byte starts the transfer, so SUDPTRH must already hold the high byte, the order
    // SendThroughPointer keeps.
    case reg::SUDPTRL:
      ram_[address] = value;
      pointerWritten_ = true;
      core_.RequestStop();
      return;
    case reg::USBIRQ:
      usbirq_ &= static_cast<uint8_t>(~value);
      return;
    case reg::IN07IRQ:
    case reg::OUT07IRQ:
      ram_[address] &= static_cast<uint8_t>(~value);
      return;
    case reg::USBCS: {
      // WAKESRC is cleared by writing 1; the rest holds what the program writes.
      uint8_t kept = static_cast<uint8_t>(usbcs_ & reg::USBCS_WAKESRC & ~value);
      usbcs_ = static_cast<uint8_t>((value & ~reg::USBCS_WAKESRC) | kept);
      usbcsWrites_.push_back({core_.Clocks(), value});
      return;
    }
    case reg::TOGCTL:
      togctlWrites_.push_back(value);
      ram_[address] = value;
      return;
    default:
      ram_[address] = value;
  }
}

void Bench::RaiseUsb(uint8_t requestBits) {
  usbirq_ |= requestBits;
  if (usbirq_ & ram_[reg::USBIEN]) core_.SetSfrBits(mcs51::sfr::EXIF, 0x10);
}

void Bench::RunFor(uint64_t ms) {
  // A register write can stop the core early, so the run is repeated until the clock reaches the
  // end.
  uint64_t end = core_.Clocks() + ms * kClocksPerMs;
  while (core_.Clocks() < end && !core_.Faulted()) core_.RunUntil(end);
  if (core_.Faulted()) throw std::runtime_error("the core faulted: " + core_.LastFault().message);
}

// Runs until the loader does something the host waits for, or the host's patience ends.
Bench::Wait Bench::RunUntilEvent() {
  uint64_t end = core_.Clocks() + patienceMs * kClocksPerMs;
  // Flags are tested before the core runs, so a pending event returns at once, and does so again
  // until the caller clears its flag. A packet comes before the handshake in this order, so that
  // the zero-length packet SendString arms just before its handshake is still taken.
  for (;;) {
    if (stall_) return Wait::Stall;
    if (inBusy_) return Wait::InPacket;
    if (pointerWritten_) return Wait::Pointer;
    if (handshake_) return Wait::Handshake;
    if (outBusy_) return Wait::OutArmed;
    if (core_.Clocks() >= end) return Wait::Timeout;
    core_.RunUntil(end);
    if (core_.Faulted()) throw std::runtime_error("the core faulted: " + core_.LastFault().message);
  }
}

void Bench::SendSetup(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                      uint16_t length) {
  const uint8_t setup[8] = {requestType,
                            request,
                            static_cast<uint8_t>(value),
                            static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(index),
                            static_cast<uint8_t>(index >> 8),
                            static_cast<uint8_t>(length),
                            static_cast<uint8_t>(length >> 8)};
  // Words go low byte first: a length of 4096 is stored as 00 10. The packet must be in place
  // before the interrupt is raised below.
  std::copy_n(setup, 8, ram_.begin() + reg::SETUPDAT);
  // A SETUP clears what the previous transfer left on endpoint 0.
  stall_ = handshake_ = inBusy_ = outBusy_ = pointerWritten_ = false;
  RaiseUsb(reg::USBIRQ_SUDAV);
}

ControlResult Bench::Control(uint8_t requestType, uint8_t request, uint16_t value,
                             uint16_t index, uint16_t length, const std::vector<uint8_t>& out) {
  ControlResult result;
  // While ReNum is clear the chip answers standard requests without the loader, so the core is not
  // run and no data is returned.
  if (!(usbcs_ & reg::USBCS_RENUM) && (requestType & 0x60) == 0) {
    result.completed = result.byChip = true;
    return result;
  }
  // The host's next request comes in a later frame: the loader finishes the last one first.
  RunFor(1);
  SendSetup(requestType, request, value, index, length);
  const bool toHost = requestType & 0x80;
  if (length > 0 && toHost) {
    for (;;) {
      Wait w = RunUntilEvent();
      if (w == Wait::Stall) return result.stalled = true, result;
      if (w == Wait::Timeout || w == Wait::OutArmed) return result.timedOut = true, result;
      if (w == Wait::Pointer) {
        // The chip sends the descriptor at the pointer itself, cut to wLength.
        uint16_t at = static_cast<uint16_t>(ram_[reg::SUDPTRH] << 8 | ram_[reg::SUDPTRL]);
        // A configuration descriptor (type 2) gives the length of its whole set in bytes 2 and 3,
        // low first; other types give their own length in byte 0. A set starting 09 02 20 00
        // yields 32 bytes, or 9 when wLength is 9.
        std::size_t size = ram_[at + 1] == 2 ? (ram_[at + 2] | ram_[at + 3] << 8) : ram_[at];
        size = std::min<std::size_t>(size, length);
        result.data.assign(ram_.begin() + at, ram_.begin() + at + size);
        result.packets.push_back(size);
        pointerWritten_ = false;
        break;
      }
      if (w == Wait::Handshake) {
        // The status stage came before the data the host asked for: it never gets its data.
        result.completed = true;
        result.timedOut = true;
        return result;
      }
      uint8_t n = inCount_;
      result.data.insert(result.data.end(), ram_.begin() + reg::IN0BUF,
                         ram_.begin() + reg::IN0BUF + n);
      result.packets.push_back(n);
      inBusy_ = false;
      // A short packet or enough bytes ends the stage: 100 bytes end with the 36-byte packet, 128
      // with the second full one.
      if (n < 64 || result.data.size() >= length) break;
    }
  } else if (length > 0) {
    std::size_t sent = 0;
    while (sent < out.size()) {
      Wait w = RunUntilEvent();
      if (w == Wait::Stall) return result.stalled = true, result;
      if (w == Wait::Handshake) {
        // Completed without taking the data: the host's data packets are never accepted.
        result.completed = true;
        result.timedOut = true;
        return result;
      }
      if (w != Wait::OutArmed) return result.timedOut = true, result;
      std::size_t n = std::min<std::size_t>(64, out.size() - sent);
      std::copy_n(out.begin() + sent, n, ram_.begin() + reg::OUT0BUF);
      outCount_ = static_cast<uint8_t>(n);
      // WaitEndpoint0 takes the cleared busy bit as the packet's arrival. The core stands still
      // meanwhile, so it finds data and count complete.
      outBusy_ = false;
      result.packets.push_back(n);
      sent += n;
    }
  }
  // Status stage. A zero-length packet armed after the data (strings do this) is taken.
  for (;;) {
    Wait w = RunUntilEvent();
    if (w == Wait::Stall) return result.stalled = true, result;
    if (w == Wait::Handshake) break;
    if (w != Wait::InPacket) return result.timedOut = true, result;
    result.packets.push_back(inCount_);
    inBusy_ = false;
  }
  result.completed = true;
  return result;
}

std::size_t Bench::StartAndAbandon(uint8_t requestType, uint8_t request, uint16_t value,
                                   uint16_t length, const std::vector<uint8_t>& out) {
  // Unlike Control, this neither gives the loader time to finish its last request nor runs a
  // status stage.
  SendSetup(requestType, request, value, 0, length);
  std::size_t taken = 0;
  for (std::size_t sent = 0; sent < out.size(); sent += 64) {
    if (RunUntilEvent() != Wait::OutArmed) break;
    std::size_t n = std::min<std::size_t>(64, out.size() - sent);
    std::copy_n(out.begin() + sent, n, ram_.begin() + reg::OUT0BUF);
    outCount_ = static_cast<uint8_t>(n);
    outBusy_ = false;
    ++taken;
  }
  // Let the loader take in the last packet and arm for the next, which never comes.
  RunUntilEvent();
  return taken;
}

uint64_t Bench::Call(uint16_t address, uint16_t argument) {
  constexpr uint16_t kReturn = 0x1A00;  // free RAM: a jump to itself
  ram_[kReturn] = 0x80;
  ram_[kReturn + 1] = 0xFE;
  // Does what an LCALL would: the return address goes on the stack low byte first, so that the
  // function's RET lands on the breakpoint. Interrupts served meanwhile count in the result, and
  // the limit is 100 s of emulated time. Afterwards the core stays at kReturn; the loader's main
  // loop does not go on.
  uint8_t sp = core_.Sfr(mcs51::sfr::SP);
  core_.Iram(++sp) = static_cast<uint8_t>(kReturn);
  core_.Iram(++sp) = static_cast<uint8_t>(kReturn >> 8);
  core_.Sfr(mcs51::sfr::SP) = sp;
  core_.Sfr(mcs51::sfr::DPL) = static_cast<uint8_t>(argument);
  core_.Sfr(mcs51::sfr::DPH) = static_cast<uint8_t>(argument >> 8);
  core_.SetPc(address);
  core_.SetCodeBreakpoint(kReturn);
  uint64_t start = core_.Clocks();
  mcs51::StopReason why = core_.RunUntil(start + 100'000 * kClocksPerMs);
  core_.SetCodeBreakpoint(-1);
  if (why != mcs51::StopReason::Breakpoint) throw std::runtime_error("the call did not return");
  return core_.Clocks() - start;
}

void Bench::BusReset() { RaiseUsb(reg::USBIRQ_URES); }

void Bench::Suspend() {
  RaiseUsb(reg::USBIRQ_SUSP);
  RunFor(1);
}

void Bench::Resume(bool byPin) {
  // The pin's flag must be in place before the core wakes, because the loader's idle loop tests it
  // at once. A resume signal lasts 20 ms there, so this method returns while it is still on.
  if (byPin) usbcs_ |= reg::USBCS_WAKESRC;
  core_.SetSfrBits(mcs51::sfr::EICON, 0x10);
  RunFor(1);
}

}  // namespace loader_bench
