// The EEPROM on the I2C bus: byte writes with acknowledge polling, and block reads.
#include "loader.h"

// The acknowledge poll gives up after this many polls. Each poll is a start and the device
// byte, 2640 clocks of the bus at the chip's default clock and about 115 us with the program's
// own steps, so the bound is about 35 ms: more than three times the longest write cycle of
// common serial EEPROMs (10 ms).
#define ACKNOWLEDGE_POLLS 300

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
// A poll that goes unacknowledged is followed at once by the next start (a repeated start, as
// the parts' own acknowledge polling has it), so the polls follow one another at the bus's
// pace and the wait ends within one device byte of the write cycle's end; a stop closes the
// polls.
bool WaitEepromReady(uint8_t device) {
  uint8_t deviceByte = device << 1;
  uint16_t polls = ACKNOWLEDGE_POLLS;
  uint8_t status;
  uint8_t outer;
  uint8_t inner;
  if (!WaitI2cStop()) return false;
  EI2C = 0;
  do {
    // START alone: between polls no stop or last-read is pending.
    I2CS = I2CS_START;
    I2DAT = deviceByte;
    // DONE comes with the byte's acknowledge bit; about 100 ms of tests bound a controller
    // that never finishes. Written out here, as every clock between two polls is a clock the
    // EEPROM may stand ready unseen.
    outer = 0;
    do {
      inner = 0;
      do {
        status = I2CS;
        if (status & I2CS_DONE) goto polled;
      } while (--inner);
    } while (--outer);
    status = 0;
    break;
  polled:;
  } while (!(status & I2CS_ACK) && --polls);
  // The stop goes out while the next write is being prepared; that write's start waits for it.
  I2CS |= I2CS_STOP;
  // The polls raised the I2C interrupt flag; the engine must not take them for its own bytes.
  EXIF &= ~EXIF_I2CINT;
  EI2C = 1;
  return (status & I2CS_ACK) != 0;
}

// One address write, then one sequential read; no acknowledge poll comes first.
void ReadEepromBlock(uint16_t address, uint8_t count, volatile __xdata uint8_t* destination) {
  uint8_t size = FillAddress(address);
  I2cWrite(eepromDevice, size, addressBuffer);
  I2cRead(eepromDevice, count, destination);
}
