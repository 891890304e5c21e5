// The chip's two-wire bus master, as the 8051 sees it through I2CS (0x7FA5) and I2DAT (0x7FA6).
#pragma once

#include <cstdint>
#include <functional>

#include "emulator/ezusb/i2c_bus.h"
#include "emulator/ezusb/scheduler.h"

namespace ezusb {

class RegisterPage;

namespace i2cs {
inline constexpr uint8_t Start = 0x80, Stop = 0x40, LastRead = 0x20, Id1 = 0x10, Id0 = 0x08,
                         BusError = 0x04, Ack = 0x02, Done = 0x01;
}

class I2cController {
 public:
  // The bus clock of the chip with its 12 MHz crystal: about 90.9 kHz, 11 us a bit.
  static constexpr uint64_t kBitClocks = 264;
  // A byte and its acknowledge bit.
  static constexpr uint64_t kByteClocks = 9 * kBitClocks;

  // interrupt is called each time a byte (or a bus error) sets DONE.
  I2cController(Scheduler& scheduler, I2cBus& bus, std::function<void()> interrupt);

  // Idle, with the ID bits that the power-on load found (i2cs::Id1 / i2cs::Id0).
  void Reset(uint8_t idBits);

  // I2CS and I2DAT on the chip's register page.
  void AddRegisters(RegisterPage& page);

  uint8_t ReadControl() const;
  void WriteControl(uint8_t value);
  // Reading I2DAT takes the received byte and, during a read that is not being stopped,
  // starts the reception of the next one.
  uint8_t ReadData();
  void WriteData(uint8_t value);
  uint8_t PeekData() const { return data_; }

 private:
  void Misuse();
  void BeginStop();
  void ByteDone(bool ack);

  Scheduler& scheduler_;
  I2cBus& bus_;
  std::function<void()> interrupt_;

  uint8_t idBits_ = 0;
  uint8_t data_ = 0;
  bool start_ = false;    // a start condition goes out before the next byte
  bool stop_ = false;     // a stop condition is asked for or going out
  bool lastRead_ = false;
  bool busError_ = false;
  bool ack_ = false;
  bool done_ = false;
  bool busy_ = false;     // a byte is being clocked
  bool stopping_ = false; // the stop condition itself is on the bus
  bool open_ = false;     // a start went out and no stop since
  bool reading_ = false;  // the open transfer addressed a device for reading
  Scheduler::EventId byteEvent_ = 0;
};

}  // namespace ezusb
