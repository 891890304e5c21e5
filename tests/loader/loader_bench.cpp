/*
 * Plays the USB host and the I2C wiring around one emulated chip, so a test can run the preloaded
 * program and watch it from outside. The chip is powered lazily: the first operation that has to
 * advance the clock or touch the running program goes through Start, so parts must be fitted
 * before that. Time then moves only when a bench call runs the core. Control transfers send a
 * SETUP, move data packets and ask for the status stage, with Retry giving the program one more
 * frame after each NAK. A core fault met in these runs surfaces as an exception instead of a quiet
 * wrong result.
 */
#include "tests/loader/loader_bench.h"

#include <algorithm>
#include <stdexcept>

#include "tests/support/chip_load.h"

namespace loader_bench {

namespace {
ezusb::ChipOptions ChipOptionsFor(const BenchOptions& options) {
  ezusb::ChipOptions chip;
  chip.revision = options.revision;
  chip.cpucsBit3 = options.slowReconnect;
  chip.idleSkip = options.idleSkip;
  return chip;
}
}  // namespace

Bench::Bench(const PreloadRecord* table, const BenchOptions& options)
    : table_(table), chip_(ChipOptionsFor(options)) {}

eeprom::Eeprom& Bench::AddEeprom(const eeprom::Options& options) {
  if (started_) throw std::logic_error("EEPROMs are fitted before the unit is powered");
  // The chip is handed a raw pointer, so each part is held through its own heap allocation: the
  // vector may grow without moving a part already attached.
  eeproms_.push_back(std::make_unique<eeprom::Eeprom>(options));
  chip_.AttachI2c(eeproms_.back().get());
  return *eeproms_.back();
}

// Power, then the host's preload: hold, one 0xA0 per record, release, and a short wait.
void Bench::Start() {
  if (started_) return;
  // Set before anything runs, because RunFor at the end of this method calls Start again and would
  // otherwise recurse.
  started_ = true;
  chip_.PowerOn();
  chip_.RunThrough(chip_.Now() + kClocksPerMs);
  testsupport::HoldLoadRelease(chip_, table_);
  // Observed only from here on, so the trace leaves out the bus traffic of power-on and preload
  // and tests can expect it to be empty before their own requests.
  chip_.Bus().SetObserver([this](const ezusb::I2cEvent& e) { trace_.push_back(e); });
  RunFor(5);
}

void Bench::RunFor(uint64_t ms) {
  Start();
  if (chip_.RunThrough(chip_.Now() + ms * kClocksPerMs) == ezusb::RunResult::Fault)
    throw std::runtime_error("the core faulted: " + chip_.Cpu().LastFault().message);
}

// Returns the present clock at once if the state already holds. The check after the loop catches a
// change that falls exactly on the end.
uint64_t Bench::RunUntilConnection(bool connected, uint64_t ms) {
  Start();
  uint64_t end = chip_.Now() + ms * kClocksPerMs;
  while (chip_.Now() < end) {
    if (chip_.Connected() == connected) return chip_.Now();
    if (chip_.RunUntil(end) == ezusb::RunResult::Fault)
      throw std::runtime_error("the core faulted: " + chip_.Cpu().LastFault().message);
  }
  return chip_.Connected() == connected ? chip_.Now() : 0;
}

uint8_t Bench::Register(uint16_t address) {
  Start();
  return chip_.Peek(address);
}

bool Bench::Endpoint0Stalled() { return Register(0x7FB4) & 0x01; }

ezusb::Outcome Bench::Retry(const std::function<ezusb::Outcome()>& transaction, uint64_t deadline) {
  for (;;) {
    ezusb::Outcome o = transaction();
    if (o != ezusb::Outcome::Nak) return o;
    // Rounds up to the next frame boundary, always at least one clock ahead: from 2.5 frames it
    // runs to 3, and from exactly 3 it runs to 4. A boundary past the deadline gives Timeout
    // without running there.
    uint64_t next = (chip_.Now() / ezusb::kClocksPerFrame + 1) * ezusb::kClocksPerFrame;
    if (next > deadline) return ezusb::Outcome::Timeout;
    if (chip_.RunThrough(next) == ezusb::RunResult::Fault)
      throw std::runtime_error("the core faulted: " + chip_.Cpu().LastFault().message);
  }
}

ControlResult Bench::Control(uint8_t requestType, uint8_t request, uint16_t value,
                             uint16_t index, uint16_t length, const std::vector<uint8_t>& out) {
  Start();
  ControlResult result;
  // The host's next request comes in a later frame.
  RunFor(1);
  result.byChip = (requestType & 0x60) == 0 && !(chip_.Peek(0x7FD6) & 0x02);
  // One deadline covers the whole transfer, data and status together, not each packet.
  uint64_t deadline = chip_.Now() + patienceMs * kClocksPerMs;
  auto finish = [&result](ezusb::Outcome o) {
    result.stalled = o == ezusb::Outcome::Stall;
    result.timedOut = o == ezusb::Outcome::Timeout;
    result.completed = o == ezusb::Outcome::Done;
    return result;
  };
  ezusb::Outcome o = chip_.HostSetup(ezusb::SetupPacket{requestType, request, value, index, length});
  if (o != ezusb::Outcome::Done) return finish(o);

  if (length > 0 && (requestType & 0x80)) {
    // A packet under 64 bytes ends the stage early, so a device may send less than asked: 18 bytes
    // in answer to a length of 64 stop after one packet.
    while (result.data.size() < length) {
      ezusb::HostResult packet;
      o = Retry([&] {
        packet = chip_.HostIn(0);
        return packet.outcome;
      }, deadline);
      if (o != ezusb::Outcome::Done) return finish(o);
      result.packets.push_back(packet.data.size());
      // Past wLength the host controller keeps what fits and fails the transfer (babble).
      const std::size_t room = length - result.data.size();
      result.data.insert(result.data.end(), packet.data.begin(),
                         packet.data.begin() + std::min(room, packet.data.size()));
      if (packet.data.size() > room) {
        // No status stage follows, so completed stays false as well.
        result.overrun = true;
        return result;
      }
      if (packet.data.size() < 64) break;
    }
  } else if (length > 0) {
    // If out is shorter than length, only what it holds is sent before the status stage.
    std::size_t total = std::min<std::size_t>(out.size(), length);
    for (std::size_t sent = 0; sent < total;) {
      std::size_t n = std::min<std::size_t>(64, total - sent);
      std::vector<uint8_t> packet(out.begin() + sent, out.begin() + sent + n);
      o = Retry([&] { return chip_.HostOut(0, packet); }, deadline);
      if (o != ezusb::Outcome::Done) return finish(o);
      result.packets.push_back(n);
      sent += n;
    }
  }
  return finish(Retry([&] { return chip_.HostStatus(); }, deadline));
}

std::size_t Bench::StartAndAbandon(uint8_t requestType, uint8_t request, uint16_t value,
                                   uint16_t length, const std::vector<uint8_t>& out) {
  Start();
  RunFor(1);
  uint64_t deadline = chip_.Now() + patienceMs * kClocksPerMs;
  // The SETUP announces length while out may hold less, which leaves the program waiting for the
  // rest. No status stage is run.
  chip_.HostSetup(ezusb::SetupPacket{requestType, request, value, 0, length});
  std::size_t taken = 0;
  for (std::size_t sent = 0; sent < out.size(); sent += 64) {
    std::vector<uint8_t> packet(out.begin() + sent,
                                out.begin() + std::min(out.size(), sent + 64));
    if (Retry([&] { return chip_.HostOut(0, packet); }, deadline) != ezusb::Outcome::Done) break;
    ++taken;
  }
  return taken;
}

void Bench::BusReset() {
  Start();
  chip_.HostBusReset();
}

void Bench::Suspend() {
  Start();
  chip_.HostSuspend();
  RunFor(1);
}

void Bench::Resume(bool byPin) {
  if (byPin)
    chip_.PulseWakeupPin();
  else
    chip_.HostResume();
  RunFor(1);
}

uint64_t Bench::Call(uint16_t address, uint16_t argument) {
  Start();
  mcs51::Core& core = chip_.Cpu();
  constexpr uint16_t kReturn = 0x1A00;  // free RAM: a jump to itself
  chip_.LoadRam(kReturn, {0x80, 0xFE});
  // Pushes the return address low byte first, as LCALL does, so the function's RET lands on
  // kReturn, where the breakpoint stops the run. The core stays on that self-jump afterwards; the
  // interrupted program is not resumed.
  uint8_t sp = core.Sfr(mcs51::sfr::SP);
  core.Iram(++sp) = static_cast<uint8_t>(kReturn);
  core.Iram(++sp) = static_cast<uint8_t>(kReturn >> 8);
  core.Sfr(mcs51::sfr::SP) = sp;
  core.Sfr(mcs51::sfr::DPL) = static_cast<uint8_t>(argument);
  core.Sfr(mcs51::sfr::DPH) = static_cast<uint8_t>(argument >> 8);
  core.SetPc(address);
  core.SetCodeBreakpoint(kReturn);
  uint64_t start = core.Clocks();
  // Bounded at 100,000 ms of emulated time, so a function that never returns ends in an exception.
  mcs51::StopReason why = core.RunUntil(start + 100'000 * kClocksPerMs);
  core.SetCodeBreakpoint(-1);
  if (why != mcs51::StopReason::Breakpoint) throw std::runtime_error("the call did not return");
  return core.Clocks() - start;
}

}  // namespace loader_bench
