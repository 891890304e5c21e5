// The EEPROM loader: shared state and the operations its modules call one another by.
#ifndef VOXALON_LOADER_H
#define VOXALON_LOADER_H

#include <stdbool.h>
#include <stdint.h>

#include "ezusb_regs.h"
#include "usb.h"

// --- State shared with the interrupt handlers --------------------------------------------
extern volatile bool setupPending;    // a SETUP packet waits; set by the setup-data interrupt
extern volatile bool sleepRequested;  // the bus went into suspend; set by the suspend interrupt
extern volatile bool busReset;        // a bus reset came; ends any wait for the host

extern uint8_t eepromDevice;  // 7-bit I2C address: 0x50 or 0x51
extern bool eepromWide;       // two address bytes, high first, instead of one

// --- Operations -------------------------------------------------------------------------
// HandleSetup, HandleVendorRequest, WaitEndpoint0 and HostGone as usb.h has them. Here
// WaitEndpoint0 gives up when a new SETUP, a bus reset or a suspend comes first, or after about
// 5.5 s of no progress; HostGone then leaves endpoint 0 to what comes next after a new SETUP
// or a bus reset, and stalls a host that went quiet.

// Each returns true when every byte went into the EEPROM and the EEPROM acknowledged its
// address again afterwards (its write cycle ended); false at the first failure.
bool WriteEepromBlock(uint16_t address, uint8_t count, volatile __xdata uint8_t* source);
bool WriteEepromByte(uint16_t address, uint8_t value);
bool WaitEepromReady(uint8_t device);
// Reads count (1 to 64) bytes; bytes a failed read did not deliver keep what was there.
void ReadEepromBlock(uint16_t address, uint8_t count, volatile __xdata uint8_t* destination);

// The interrupt-driven I2C engine. The start operations return false while a transfer runs.
bool StartI2cWrite(uint8_t device, uint8_t size, volatile __xdata uint8_t* buffer);
bool StartI2cRead(uint8_t device, uint8_t size, volatile __xdata uint8_t* buffer);
// Each returns when the transfer has ended: true when it ended well, false after a bus error,
// a missing acknowledge, or the I2C controller not finishing within about 100 ms.
bool I2cWrite(uint8_t device, uint8_t size, volatile __xdata uint8_t* buffer);
bool I2cRead(uint8_t device, uint8_t size, volatile __xdata uint8_t* buffer);
// Waits while the I2C controller is still sending a stop condition; false after about 100 ms.
bool WaitI2cStop(void);

void ReconnectBus(void);

// Busy-waits count milliseconds (0: none); calibrated for the 24 MHz core. In assembly.
void DelayMs(uint16_t count);

// --- Interrupt handlers -------------------------------------------------------------------
// Reached through the hand-made vectors (resume 0x33, USB 0x43 through the autovector table,
// I2C 0x4B), so none carries a vector number.
void ResumeIsr(void) __interrupt;
void I2cIsr(void) __interrupt __using(1);
void UsbSetupDataIsr(void) __interrupt;
void UsbStartOfFrameIsr(void) __interrupt;
void UsbSetupTokenIsr(void) __interrupt;
void UsbSuspendIsr(void) __interrupt;
void UsbBusResetIsr(void) __interrupt;

#endif
