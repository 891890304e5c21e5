// A serial EEPROM on the chip's two-wire bus, as fitted for the controller's boot: a small part
// at 0x50 that takes one address byte, or a larger one at 0x51 that takes two (high byte first).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "emulator/ezusb/i2c_bus.h"

namespace eeprom {

inline constexpr uint64_t kClocksPerMs = 24000;  // the bus clocks are the chip's 24 MHz

struct Options {
  uint32_t size = 256;            // bytes; addresses wrap at this size
  int addressBytes = 1;           // 1 or 2
  int deviceAddress = -1;         // 7-bit; -1: 0x50 with one address byte, 0x51 with two
  uint32_t pageSize = 16;         // bytes written in one cycle at most; they wrap in the page
  uint64_t writeCycleClocks = 5 * kClocksPerMs;
  bool writeProtected = false;    // acknowledges writes but keeps its content
  bool neverAcknowledges = false; // a dead part, or none fitted at this address
  // A write lost inside the part: the write cycle with this number (from 1) runs as any other
  // and keeps the old bytes. 0: none is lost.
  uint64_t losesWriteCycle = 0;
};

class Eeprom : public ezusb::I2cDevice {
 public:
  explicit Eeprom(const Options& options = {});

  const Options& GetOptions() const { return options_; }
  uint8_t DeviceAddress() const { return device_; }
  void SetWriteProtected(bool on) { options_.writeProtected = on; }
  void SetNeverAcknowledges(bool on) { options_.neverAcknowledges = on; }

  // The content, for the virtual unit's persistent state. Load takes at most size bytes; the
  // rest of the part reads 0xFF, like an erased one.
  void Load(const std::vector<uint8_t>& bytes);
  const std::vector<uint8_t>& Content() const { return memory_; }
  // Called at every write cycle that changed the content, as it starts.
  void SetWriteListener(std::function<void()> listener) { writeListener_ = std::move(listener); }

  // True while a write cycle runs at this clock: the part does not acknowledge its address.
  bool Busy(uint64_t clock) const { return clock < busyUntil_; }
  uint64_t WriteCycles() const { return writeCycles_; }

  void PowerOn() override;
  void Start(uint64_t clock) override;
  bool Address(uint8_t address7, bool read, uint64_t clock) override;
  bool Write(uint8_t byte, uint64_t clock) override;
  uint8_t Read(bool masterAcks, uint64_t clock) override;
  void Stop(uint64_t clock) override;

 private:
  uint32_t Wrap(uint32_t address) const { return address % options_.size; }
  void AbortWrite();

  Options options_;
  uint8_t device_;
  std::vector<uint8_t> memory_;
  uint32_t pointer_ = 0;       // the address counter
  bool selected_ = false;
  bool writing_ = false;
  int addressBytesSeen_ = 0;
  uint32_t newPointer_ = 0;
  std::vector<uint8_t> page_;  // data bytes of the write in progress, by offset in the page
  std::vector<bool> pageFilled_;
  uint32_t pageBase_ = 0;
  bool pageTouched_ = false;
  uint64_t busyUntil_ = 0;
  uint64_t writeCycles_ = 0;
  std::function<void()> writeListener_;
};

}  // namespace eeprom
