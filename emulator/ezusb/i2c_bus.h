// The chip's two-wire bus: one master (the chip's I2C controller, or its power-on loader) and
// the devices that attach to it. The bus resolves addressing and the wired-AND of the lines.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace ezusb {

// A device on the bus. Clocks are the chip's 24 MHz clocks at the moment the bus event ends,
// so a device can keep its own timing (an EEPROM's write cycle).
class I2cDevice {
 public:
  virtual ~I2cDevice() = default;
  // The supply comes up: whatever the device was doing is gone, and the master's clock
  // starts again at 0.
  virtual void PowerOn() {}
  // Every start or repeated start condition on the bus, addressed to this device or not.
  virtual void Start(uint64_t clock) { (void)clock; }
  // The address byte after a start; return true to acknowledge, which selects the device for
  // the bytes up to the next start or stop.
  virtual bool Address(uint8_t address7, bool read, uint64_t clock) = 0;
  // A byte from the master while selected for writing; return true to acknowledge.
  virtual bool Write(uint8_t byte, uint64_t clock) = 0;
  // The next byte the device drives while selected for reading; masterAcks says whether the
  // master acknowledged it (a master ends a read by not acknowledging its last byte).
  virtual uint8_t Read(bool masterAcks, uint64_t clock) = 0;
  // Every stop condition on the bus.
  virtual void Stop(uint64_t clock) { (void)clock; }
};

struct I2cEvent {
  enum class Kind { Start, Write, Read, Stop };
  Kind kind;
  uint8_t byte = 0;  // the byte written or read
  bool ack = false;  // acknowledge bit on the bus: by a device for Write, by the master for Read
  uint64_t clock = 0;
};

class I2cBus {
 public:
  void Attach(I2cDevice* device);
  void Detach(I2cDevice* device);

  void PowerOn();
  void Start(uint64_t clock);
  // The first byte after a start is the address byte. Returns the acknowledge bit.
  bool WriteByte(uint8_t byte, uint64_t clock);
  uint8_t ReadByte(bool masterAcks, uint64_t clock);
  void Stop(uint64_t clock);

  // A fault of the wires themselves (a line held low): the controller reports a bus error for
  // every byte.
  void SetStuck(bool stuck) { stuck_ = stuck; }
  bool Stuck() const { return stuck_; }

  // Every event on the bus, for tests and traces.
  void SetObserver(std::function<void(const I2cEvent&)> observer) { observer_ = std::move(observer); }

 private:
  void Notify(I2cEvent::Kind kind, uint8_t byte, bool ack, uint64_t clock);

  std::vector<I2cDevice*> devices_;
  std::vector<I2cDevice*> selected_;
  bool addressNext_ = false;  // the next byte written is an address byte
  bool reading_ = false;
  bool stuck_ = false;
  std::function<void(const I2cEvent&)> observer_;
};

}  // namespace ezusb
