/*
 * Moves bytes between the 8051's two registers and the bus as timed events. Accessing I2DAT starts
 * a byte; the bus call, DONE and the interrupt come only at its scheduled end. A start or
 * last-read request in I2CS is just a flag that a byte picks up later, while a stop goes out as
 * soon as no byte is being clocked.
 */
#include "emulator/ezusb/i2c_controller.h"

#include "emulator/ezusb/register_page.h"
#include "emulator/ezusb/registers.h"

namespace ezusb {

void I2cController::AddRegisters(RegisterPage& page) {
  using P = void*;
  using A = uint16_t;
  using I = I2cController;
  page.Add(reg::I2CS, this, [](P p, A) { return RegisterPage::Owner<I>(p).ReadControl(); },
           [](P p, A, uint8_t v) { RegisterPage::Owner<I>(p).WriteControl(v); });
  page.Add(reg::I2DAT, this, [](P p, A) { return RegisterPage::Owner<I>(p).ReadData(); },
           [](P p, A, uint8_t v) { RegisterPage::Owner<I>(p).WriteData(v); });
}

I2cController::I2cController(Scheduler& scheduler, I2cBus& bus, std::function<void()> interrupt)
    : scheduler_(scheduler), bus_(bus), interrupt_(std::move(interrupt)) {}

void I2cController::Reset(uint8_t idBits) {
  // Bytes and stops share byteEvent_, which keeps its old id after the event has run; only these
  // flags tell whether one is pending.
  if (busy_ || stopping_) scheduler_.Cancel(byteEvent_);
  idBits_ = idBits & (i2cs::Id1 | i2cs::Id0);
  data_ = 0;
  start_ = stop_ = lastRead_ = busError_ = ack_ = done_ = false;
  busy_ = stopping_ = open_ = reading_ = false;
}

uint8_t I2cController::ReadControl() const {
  uint8_t v = idBits_;
  if (start_) v |= i2cs::Start;
  if (stop_) v |= i2cs::Stop;
  if (lastRead_) v |= i2cs::LastRead;
  if (busError_) v |= i2cs::BusError;
  if (ack_) v |= i2cs::Ack;
  if (done_) v |= i2cs::Done;
  return v;
}

void I2cController::WriteControl(uint8_t value) {
  start_ = (value & i2cs::Start) != 0;
  // Apart from a reset, asking for a new start is the only thing that clears a bus error.
  if (start_) busError_ = false;
  lastRead_ = (value & i2cs::LastRead) != 0;
  if ((value & i2cs::Stop) && !stop_) {
    stop_ = true;
    // Between bytes the stop goes out at once; during a byte, right after it.
    if (!busy_) BeginStop();
  }
}

void I2cController::Misuse() {
  // Touching I2DAT while the controller owns the bus corrupts the byte on the wires: the
  // transfer ends with a bus error, and DONE lets a waiting program see it.
  if (busy_ || stopping_) scheduler_.Cancel(byteEvent_);
  busy_ = stopping_ = stop_ = false;
  open_ = reading_ = false;
  busError_ = true;
  ack_ = false;
  done_ = true;
  interrupt_();
}

void I2cController::WriteData(uint8_t value) {
  if (busy_ || stopping_ || (open_ && reading_ && !start_)) return Misuse();
  data_ = value;
  done_ = false;
  bool withStart = start_;
  // Taken here, so a start requested while this byte is clocked belongs to the next one.
  start_ = false;
  busy_ = true;
  uint64_t begin = scheduler_.Now();
  // With a start this is 264 + 9 * 264 = 2640 clocks, without one 2376.
  uint64_t end = begin + (withStart ? kBitClocks : 0) + kByteClocks;
  byteEvent_ = scheduler_.ScheduleAt(end, [this, withStart, begin, end, value] {
    if (bus_.Stuck()) {
      busy_ = false;
      busError_ = true;
      open_ = reading_ = false;
      ack_ = false;
      done_ = true;
      interrupt_();
      if (stop_) BeginStop();
      return;
    }
    if (withStart) {
      bus_.Start(begin + kBitClocks);
      open_ = true;
      reading_ = (value & 1) != 0;
    }
    ByteDone(bus_.WriteByte(value, end));
  });
}

uint8_t I2cController::ReadData() {
  // The caller gets the byte already held: after address byte 0xA1, the first read returns 0xA1
  // and starts the first reception.
  uint8_t value = data_;
  if (busy_) {
    Misuse();
    return value;
  }
  // With a stop or start pending, the last byte can be fetched without clocking another.
  if (open_ && reading_ && !stop_ && !start_) {
    done_ = false;
    busy_ = true;
    uint64_t end = scheduler_.Now() + kByteClocks;
    byteEvent_ = scheduler_.ScheduleAt(end, [this, end] {
      if (bus_.Stuck()) {
        busy_ = false;
        busError_ = true;
        open_ = reading_ = false;
        done_ = true;
        interrupt_();
        if (stop_) BeginStop();
        return;
      }
      // The master acknowledges every byte but the one it receives with LASTRD set.
      bool masterAcks = !lastRead_;
      // LASTRD is sampled as the byte ends, so it can still be set during reception.
      data_ = bus_.ReadByte(masterAcks, end);
      ByteDone(masterAcks);
    });
  }
  return value;
}

void I2cController::ByteDone(bool ack) {
  busy_ = false;
  ack_ = ack;
  done_ = true;
  interrupt_();
  if (stop_) BeginStop();
}

// The stop bit stays readable until the condition has gone out; its end sets no DONE and raises no
// interrupt.
void I2cController::BeginStop() {
  stopping_ = true;
  byteEvent_ = scheduler_.ScheduleAt(scheduler_.Now() + kBitClocks, [this] {
    stopping_ = false;
    stop_ = false;
    lastRead_ = false;
    open_ = reading_ = false;
    bus_.Stop(scheduler_.Now());
  });
}

}  // namespace ezusb
