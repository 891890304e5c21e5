#include "emulator/ezusb/i2c_bus.h"

#include <algorithm>

namespace ezusb {

void I2cBus::Attach(I2cDevice* device) {
  if (std::find(devices_.begin(), devices_.end(), device) == devices_.end())
    devices_.push_back(device);
}

void I2cBus::Detach(I2cDevice* device) {
  devices_.erase(std::remove(devices_.begin(), devices_.end(), device), devices_.end());
  selected_.erase(std::remove(selected_.begin(), selected_.end(), device), selected_.end());
}

void I2cBus::PowerOn() {
  selected_.clear();
  addressNext_ = reading_ = false;
  for (I2cDevice* d : devices_) d->PowerOn();
}

void I2cBus::Start(uint64_t clock) {
  selected_.clear();
  addressNext_ = true;
  reading_ = false;
  for (I2cDevice* d : devices_) d->Start(clock);
  Notify(I2cEvent::Kind::Start, 0, false, clock);
}

bool I2cBus::WriteByte(uint8_t byte, uint64_t clock) {
  bool ack = false;
  if (addressNext_) {
    addressNext_ = false;
    reading_ = (byte & 1) != 0;
    for (I2cDevice* d : devices_) {
      if (d->Address(static_cast<uint8_t>(byte >> 1), reading_, clock)) {
        selected_.push_back(d);
        ack = true;
      }
    }
  } else if (!reading_) {
    // Every selected device sees the byte; one acknowledge pulls the line low.
    for (I2cDevice* d : selected_) ack = d->Write(byte, clock) || ack;
  }
  // A byte written while a device drives the data line is lost to it: nobody acknowledges.
  Notify(I2cEvent::Kind::Write, byte, ack, clock);
  return ack;
}

uint8_t I2cBus::ReadByte(bool masterAcks, uint64_t clock) {
  // Open-drain data line: with nobody driving it reads high; several drivers give the AND.
  uint8_t value = 0xFF;
  if (reading_ && !addressNext_)
    for (I2cDevice* d : selected_) value &= d->Read(masterAcks, clock);
  Notify(I2cEvent::Kind::Read, value, masterAcks, clock);
  return value;
}

void I2cBus::Stop(uint64_t clock) {
  selected_.clear();
  addressNext_ = false;
  reading_ = false;
  for (I2cDevice* d : devices_) d->Stop(clock);
  Notify(I2cEvent::Kind::Stop, 0, false, clock);
}

void I2cBus::Notify(I2cEvent::Kind kind, uint8_t byte, bool ack, uint64_t clock) {
  if (observer_) observer_(I2cEvent{kind, byte, ack, clock});
}

}  // namespace ezusb
