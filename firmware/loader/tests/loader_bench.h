// A bench for the loader's real bytes: the 8051 core, the chip's I2C controller and EEPROMs on
// its bus, and a small stand-in for the chip's endpoint 0 driven from the host's side. The
// stand-in covers what the loader touches (setup data, EP0CS, the byte counts, the setup-data
// pointer, the USB interrupt with its autovector); the chip emulator's own USB engine replaces
// it once it exists.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "device/preload_record.h"
#include "emulator/eeprom/eeprom.h"
#include "emulator/ezusb/i2c_bus.h"
#include "emulator/ezusb/i2c_controller.h"
#include "emulator/mcs51/core.h"

namespace loader_bench {

inline constexpr uint64_t kClocksPerMs = 24000;
// As the host found the unit: connected, the chip answering the standard requests.
inline constexpr uint8_t kUsbcsConnected = 0x04;

// What the host saw of one control transfer.
struct ControlResult {
  bool completed = false;  // the status stage was completed (the handshake)
  bool byChip = false;     // a standard request the chip answered itself (ReNum clear)
  bool stalled = false;    // endpoint 0 stalled: the host's request failed
  bool timedOut = false;   // the loader did neither within the host's patience
  std::vector<uint8_t> data;          // IN data received
  std::vector<std::size_t> packets;   // sizes of the data packets moved, in order
  bool Succeeded() const { return completed && !stalled && !timedOut; }
};

struct BenchOptions {
  bool id1 = true;             // what the chip's power-on load found: an EEPROM at 0x51
  uint8_t revision = 0x2;      // CPUCS bits 7 to 4
  bool slowReconnect = false;  // CPUCS bit 3
};

class Bench {
 public:
  // Loads the table's records into RAM as the host does with 0xA0, then releases the core.
  Bench(const PreloadRecord* table, const BenchOptions& options = {});
  ~Bench();

  eeprom::Eeprom& AddEeprom(const eeprom::Options& options);
  ezusb::I2cBus& Bus() { return bus_; }
  std::vector<ezusb::I2cEvent>& BusTrace() { return trace_; }

  // One control transfer as the host runs it; `out` is the data stage of a request to the
  // device. Each wait for the loader gives up after patienceMs of emulated time.
  ControlResult Control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                        uint16_t length, const std::vector<uint8_t>& out = {});
  // The first steps of a transfer that the host then abandons: the SETUP and some OUT packets.
  // Returns the number of packets the loader took.
  std::size_t StartAndAbandon(uint8_t requestType, uint8_t request, uint16_t value,
                              uint16_t length, const std::vector<uint8_t>& out);
  void BusReset();
  void Suspend();
  // Bus activity, or the wake-up pin when byPin, ends the suspend.
  void Resume(bool byPin);
  void RunFor(uint64_t ms);
  // Calls the program's function at address with its first argument in DPTR, and returns the
  // clocks until it returns.
  uint64_t Call(uint16_t address, uint16_t argument);
  bool CoreIdle() const { return core_.Idle(); }

  uint64_t patienceMs = 8000;

  uint64_t Clocks() const { return core_.Clocks(); }
  uint8_t Register(uint16_t address) const { return ram_[address]; }
  uint8_t UsbControl() const { return usbcs_; }
  struct RegisterWrite {
    uint64_t clock;
    uint8_t value;
  };
  const std::vector<RegisterWrite>& UsbControlWrites() const { return usbcsWrites_; }
  const std::vector<uint8_t>& ToggleWrites() const { return togctlWrites_; }
  bool Endpoint0Stalled() const { return stall_; }
  bool Faulted() const { return core_.Faulted(); }

 private:
  class CoreScheduler;
  enum class Wait { Nothing, InPacket, OutArmed, Handshake, Stall, Pointer, Timeout };

  void SendSetup(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                 uint16_t length);
  Wait RunUntilEvent();
  void RaiseUsb(uint8_t requestBits);
  uint8_t ReadRegister(uint16_t address);
  void WriteRegister(uint16_t address, uint8_t value);

  mcs51::Core core_{mcs51::Variant::EzUsb};
  std::vector<uint8_t> ram_ = std::vector<uint8_t>(65536, 0);
  std::unique_ptr<CoreScheduler> scheduler_;
  ezusb::I2cBus bus_;
  std::unique_ptr<ezusb::I2cController> i2c_;
  std::vector<std::unique_ptr<eeprom::Eeprom>> eeproms_;
  std::vector<ezusb::I2cEvent> trace_;
  BenchOptions options_;

  // Endpoint 0 as the chip keeps it.
  bool stall_ = false;
  bool handshake_ = false;
  bool inBusy_ = false;
  uint8_t inCount_ = 0;
  bool outBusy_ = false;
  uint8_t outCount_ = 0;
  bool pointerWritten_ = false;
  uint8_t usbirq_ = 0;
  uint8_t usbcs_ = kUsbcsConnected;
  std::vector<RegisterWrite> usbcsWrites_;
  std::vector<uint8_t> togctlWrites_;
};

}  // namespace loader_bench
