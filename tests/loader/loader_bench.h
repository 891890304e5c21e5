// A bench for the loader's real bytes: the emulated EZ-USB chip with EEPROMs on its I2C bus,
// the table preloaded through 0xA0 and released through CPUCS as the host does it, and control
// transfers run one transaction at a time from the host's side.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "contract/wire.h"
#include "emulator/eeprom/eeprom.h"
#include "emulator/ezusb/chip.h"

namespace loader_bench {

inline constexpr uint64_t kClocksPerMs = ezusb::kClocksPerMs;

// What the host saw of one control transfer.
struct ControlResult {
  bool completed = false;  // the status stage went through
  bool stalled = false;    // endpoint 0 stalled: the host's request failed
  bool timedOut = false;   // the device kept answering NAK past the host's patience
  bool byChip = false;     // a standard request the chip answered itself (ReNum clear)
  bool overrun = false;    // a data packet ran past wLength: the host failed the transfer
  std::vector<uint8_t> data;         // IN data received
  std::vector<std::size_t> packets;  // sizes of the data packets moved, in order
  bool Succeeded() const { return completed && !stalled && !timedOut && !overrun; }
};

struct BenchOptions {
  uint8_t revision = 0x2;      // CPUCS bits 7 to 4
  bool slowReconnect = false;  // CPUCS bit 3
  std::optional<bool> idleSkip;  // unset: the chip's default
};

class Bench {
 public:
  explicit Bench(const PreloadRecord* table, const BenchOptions& options = {});

  // EEPROMs are fitted before the unit is powered, which happens at the first use of the
  // bench: the chip's power-on load finds them, then the host preloads the table.
  eeprom::Eeprom& AddEeprom(const eeprom::Options& options);
  ezusb::I2cBus& Bus() { return chip_.Bus(); }
  std::vector<ezusb::I2cEvent>& BusTrace() { return trace_; }

  // One control transfer as the host runs it, NAKed transactions retried every frame; `out`
  // is the data stage of a request to the device.
  ControlResult Control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                        uint16_t length, const std::vector<uint8_t>& out = {});
  // The SETUP and the first OUT packets of a transfer that the host then abandons; returns
  // how many packets the loader took.
  std::size_t StartAndAbandon(uint8_t requestType, uint8_t request, uint16_t value,
                              uint16_t length, const std::vector<uint8_t>& out);
  void BusReset();
  void Suspend();
  // Bus activity, or the wake-up pin when byPin, ends the suspend.
  void Resume(bool byPin);
  void RunFor(uint64_t ms);
  // Runs until the device leaves or joins the bus, or ms pass; the clock of the change, or 0.
  uint64_t RunUntilConnection(bool connected, uint64_t ms);
  // Calls the program's function at address with its first argument in DPTR, and returns the
  // clocks until it returns.
  uint64_t Call(uint16_t address, uint16_t argument);

  uint64_t patienceMs = 8000;

  uint64_t Clocks() const { return chip_.Now(); }
  ezusb::Chip& Chip() { return chip_; }
  uint8_t Register(uint16_t address);
  bool Endpoint0Stalled();
  bool CoreIdle() { return chip_.Cpu().Idle(); }
  bool Connected() const { return chip_.Connected(); }
  uint32_t ResumeSignals() const { return chip_.ResumeSignals(); }

 private:
  void Start();
  ezusb::Outcome Retry(const std::function<ezusb::Outcome()>& transaction, uint64_t deadline);

  const PreloadRecord* table_;
  ezusb::Chip chip_;
  std::vector<std::unique_ptr<eeprom::Eeprom>> eeproms_;
  std::vector<ezusb::I2cEvent> trace_;
  bool started_ = false;
};

}  // namespace loader_bench
