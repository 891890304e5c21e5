// The EEPROM on the I2C bus: byte writes with acknowledge polling, and block reads.
#include "loader.h"

// The acknowledge poll gives up after this many polls. Each poll is a start, the device byte
// and a stop, some 130 us at the chip's default bus clock, so the bound is about 35 ms: more
// than three times the longest write cycle of common serial EEPROMs (10 ms).
#define ACKNOWLEDGE_POLLS 270

// I2C register waits give up after this many tests, some 100 ms; ended by the I2C controller
// itself unless the bus is held.
#define I2C_REGISTER_TESTS 40000u

static __xdata uint8_t addressBuffer[3];

static uint8_t FillAddress(uint16_t address) {
  if (eepromWide) {
    addressBuffer[0] = (uint8_t)(address >> 8);
    addressBuffer[1] = (uint8_t)address;
    return 2;
  }
  addressBuffer[0] = (uint8_t)address;
  return 1;
}

bool WriteEepromBlock(uint16_t address, uint8_t count, volatile __xdata uint8_t* source) {
  uint8_t i;
  for (i = 0; i < count; ++i) {
    if (!WriteEepromByte(address, source[i])) return false;
    ++address;
  }
  return true;
}

// One write cycle of its own for every byte; no page writes.
bool WriteEepromByte(uint16_t address, uint8_t value) {
  uint8_t size = FillAddress(address);
  addressBuffer[size] = value;
  if (!I2cWrite(eepromDevice, size + 1, addressBuffer)) return false;
  return WaitEepromReady(eepromDevice);
}

static bool WaitI2cDone(void) {
  uint16_t tests = I2C_REGISTER_TESTS;
  do {
    if (I2CS & I2CS_DONE) return true;
  } while (--tests);
  return false;
}

bool WaitI2cStop(void) {
  uint16_t tests = I2C_REGISTER_TESTS;
  do {
    if (!(I2CS & I2CS_STOP)) return true;
  } while (--tests);
  return false;
}

// The EEPROM does not acknowledge its address while its write cycle runs: the first poll it
// acknowledges ends the wait. Drives the I2C registers itself, with the I2C interrupt off.
bool WaitEepromReady(uint8_t device) {
  uint16_t polls = ACKNOWLEDGE_POLLS;
  bool acknowledged = false;
  if (!WaitI2cStop()) return false;
  EI2C = 0;
  do {
    I2CS |= I2CS_START;
    I2DAT = device << 1;
    if (!WaitI2cDone()) break;
    acknowledged = (I2CS & I2CS_ACK) != 0;
    I2CS |= I2CS_STOP;
    if (!WaitI2cStop()) break;
  } while (!acknowledged && --polls);
  // The polls raised the I2C interrupt flag; the engine must not take them for its own bytes.
  EXIF &= ~EXIF_I2CINT;
  EI2C = 1;
  return acknowledged;
}

// One address write, then one sequential read; no acknowledge poll comes first.
void ReadEepromBlock(uint16_t address, uint8_t count, volatile __xdata uint8_t* destination) {
  uint8_t size = FillAddress(address);
  I2cWrite(eepromDevice, size, addressBuffer);
  I2cRead(eepromDevice, count, destination);
}
