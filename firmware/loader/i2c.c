// The interrupt-driven I2C engine: the main loop starts a transfer, the I2C interrupt moves
// every byte after the device byte, and the main loop waits for the end.
#include "loader.h"

#define Idle 0
#define Sending 1
#define Receiving 2
#define Priming 3
#define Stopping 5
#define BusError 6
#define NoAcknowledge 7

// Tests of the transfer's state before giving up, some 100 ms: the longest transfer, a 64-byte
// read, takes about 7 ms at the default bus clock.
#define TRANSFER_TESTS 30000u

// Shared with the interrupt: the main loop writes it only while state is Idle (to start) or an
// error state (to reset); while a transfer runs only the interrupt changes it.
static struct {
  uint8_t size;
  volatile __xdata uint8_t* buffer;
  uint8_t position;
  volatile uint8_t state;
} I2cTransfer;

static bool Start(uint8_t deviceByte, uint8_t size, volatile __xdata uint8_t* buffer,
                  uint8_t state) {
  if (!WaitI2cStop()) return false;
  if (I2cTransfer.state != Idle) return false;
  I2CS |= I2CS_START;
  I2DAT = deviceByte;
  I2cTransfer.size = size;
  I2cTransfer.buffer = buffer;
  I2cTransfer.position = 0;
  I2cTransfer.state = state;
  return true;
}

bool StartI2cWrite(uint8_t device, uint8_t size, volatile __xdata uint8_t* buffer) {
  return Start(device << 1, size, buffer, Sending);
}

bool StartI2cRead(uint8_t device, uint8_t size, volatile __xdata uint8_t* buffer) {
  return Start((device << 1) | 1, size, buffer, Priming);
}

// Waits for the transfer to end and leaves the engine Idle; true when it ended well.
static bool Finish(void) {
  uint16_t tests = TRANSFER_TESTS;
  uint8_t state;
  for (;;) {
    state = I2cTransfer.state;
    if (state == Idle || state == BusError || state == NoAcknowledge) break;
    if (--tests == 0) {
      // The controller never finished: take the engine back and release the bus.
      EI2C = 0;
      I2CS |= I2CS_STOP;
      I2cTransfer.state = Idle;
      EXIF &= ~EXIF_I2CINT;
      EI2C = 1;
      return false;
    }
  }
  I2cTransfer.state = Idle;
  return state == Idle;
}

// A transfer that could not start counts as failed.
bool I2cWrite(uint8_t device, uint8_t size, volatile __xdata uint8_t* buffer) {
  if (!StartI2cWrite(device, size, buffer)) return false;
  return Finish();
}

bool I2cRead(uint8_t device, uint8_t size, volatile __xdata uint8_t* buffer) {
  if (!StartI2cRead(device, size, buffer)) return false;
  return Finish();
}

// After every byte on the bus. An error ends the transfer at once, without a stop condition;
// the next transfer begins with a start condition all the same. In register bank 1 of its own,
// so that no register is saved on entry and the next byte follows the last one sooner (no
// other interrupt uses that bank or can interrupt this one).
void I2cIsr(void) __interrupt __using(1) {
  uint8_t status = I2CS;
  if (status & I2CS_BERR) {
    I2cTransfer.state = BusError;
  } else if (!(status & I2CS_ACK) && I2cTransfer.state != Receiving) {
    I2cTransfer.state = NoAcknowledge;
  } else {
    switch (I2cTransfer.state) {
      case Sending:
        I2DAT = I2cTransfer.buffer[I2cTransfer.position];
        if (++I2cTransfer.position == I2cTransfer.size) I2cTransfer.state = Stopping;
        break;
      case Stopping:
        I2CS |= I2CS_STOP;
        I2cTransfer.state = Idle;
        break;
      case Priming:
        // This read starts the first data byte, which then replaces the value read.
        I2cTransfer.buffer[I2cTransfer.position] = I2DAT;
        I2cTransfer.state = Receiving;
        if (I2cTransfer.size == 1) I2CS |= I2CS_LASTRD;
        break;
      case Receiving:
        if (I2cTransfer.position == (uint8_t)(I2cTransfer.size - 2)) I2CS |= I2CS_LASTRD;
        if (I2cTransfer.position == (uint8_t)(I2cTransfer.size - 1)) {
          I2CS |= I2CS_STOP;
          I2cTransfer.state = Idle;
        }
        I2cTransfer.buffer[I2cTransfer.position] = I2DAT;
        ++I2cTransfer.position;
        break;
      default:
        break;
    }
  }
  EXIF &= ~EXIF_I2CINT;
}
