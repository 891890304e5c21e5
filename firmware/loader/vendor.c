// HandleVendorRequest: the EEPROM and RAM transfers, the one-byte queries and the reconnect.
#include "loader.h"

#include "contract/loader_requests.h"

#define TO_DEVICE 0x40
#define TO_HOST 0xC0

// Filled in a read before the EEPROM is asked, so that bytes a failed read missed stand out.
#define READ_FILL 0xCD

static uint8_t pauseSink;

// The reply byte goes out and the status stage is completed at once, before anything else.
static enum RequestOutcome ReplyByte(uint8_t value) {
  IN0BUF[0] = value;
  IN0BC = 1;
  EP0CS |= EP0CS_HSNAK;
  return RequestAnswered;
}

// To the device: each packet is written from the endpoint buffer in place, and the next one is
// accepted only once every byte of this one is stored, so the EEPROM paces the host. A short
// packet ends the data stage as USB has it. A byte the EEPROM did not take fails the request:
// endpoint 0 stalls, which the host sees as a failed transfer.
static enum RequestOutcome ReceiveData(uint8_t request, uint16_t address, uint16_t remaining) {
  while (remaining > 0) {
    uint8_t n;
    uint8_t i;
    OUT0BC = 0;
    if (!WaitEndpoint0(EP0CS_OUT0BSY)) return HostGone();
    n = OUT0BC;
    if (n > remaining) n = (uint8_t)remaining;
    if (request == RamTransfer) {
      volatile __xdata uint8_t* target = (volatile __xdata uint8_t*)address;
      for (i = 0; i < n; ++i) target[i] = OUT0BUF[i];
    } else if (!WriteEepromBlock(address, n, OUT0BUF)) {
      return RequestStall;
    }
    address += n;
    remaining -= n;
    if (n < 64) break;
  }
  return RequestDone;
}

// To the host, one packet of up to 64 bytes at a time.
static enum RequestOutcome SendData(uint8_t request, uint16_t address, uint16_t remaining) {
  while (remaining > 0) {
    uint8_t n = remaining < 64 ? (uint8_t)remaining : 64;
    uint8_t i;
    if (request == RamTransfer) {
      volatile __xdata uint8_t* source = (volatile __xdata uint8_t*)address;
      for (i = 0; i < n; ++i) IN0BUF[i] = source[i];
    } else {
      for (i = 0; i < n; ++i) IN0BUF[i] = READ_FILL;
      ReadEepromBlock(address, n, IN0BUF);
    }
    IN0BC = n;
    address += n;
    remaining -= n;
    if (!WaitEndpoint0(EP0CS_IN0BSY)) return HostGone();
  }
  return RequestDone;
}

static enum RequestOutcome Transfer(uint8_t request) {
  uint16_t address = SETUP_VALUE_LOW | (uint16_t)SETUP_VALUE_HIGH << 8;
  uint16_t length = SETUP_LENGTH_LOW | (uint16_t)SETUP_LENGTH_HIGH << 8;
  if (request == WideEepromTransfer) {
    eepromWide = true;
    eepromDevice |= 0x01;
  }
  switch (SETUP_REQUEST_TYPE) {
    case TO_DEVICE:
      return ReceiveData(request, address, length);
    case TO_HOST:
      return SendData(request, address, length);
    default:
      return RequestDone;
  }
}

uint8_t eepromDevice;
bool eepromWide;

enum RequestOutcome HandleVendorRequest(void) {
  // The target follows what the chip found at power-on: ID1 set means the EEPROM answered at
  // 0x51 with two address bytes. Derived afresh for every request, so 0xA9's override ends
  // with it.
  eepromWide = (I2CS & I2CS_ID1) != 0;
  eepromDevice = eepromWide ? 0x51 : 0x50;

  switch (SETUP_REQUEST) {
    case EepromTransfer:
    case RamTransfer:
    case WideEepromTransfer:
      return Transfer(SETUP_REQUEST);
    case GetEepromWidth:
      return ReplyByte(eepromWide ? 1 : 0);
    case GetChipRevision:
      return ReplyByte(CPUCS >> 4);
    case GetFixedByte:
      return ReplyByte(0x0F);
    case Reconnect:
      ReplyByte(0x07);
      ReconnectBus();
      return RequestAnswered;
    default:
      return RequestDone;
  }
}

// Leaves the bus and comes back, so that the host enumerates the device again, now with the
// loader's own descriptors: from here on the loader answers the standard requests.
void ReconnectBus(void) {
  DelayMs(1000);
  USBCS |= USBCS_DISCON;
  pauseSink = 0;
  USBCS &= ~USBCS_DISCOE;
  pauseSink = 0;
  USBCS |= USBCS_RENUM;
  DelayMs(1500);
  if (CPUCS & CPUCS_SLOWRENUM) DelayMs(1500);
  USBIRQ = 0xFF;
  IN07IRQ = 0xFF;
  OUT07IRQ = 0xFF;
  EXIF &= ~EXIF_USBINT;
  // A SETUP that came before the disconnect belongs to the old connection.
  setupPending = false;
  USBCS &= ~USBCS_DISCON;
  pauseSink = 0;
  USBCS |= USBCS_DISCOE;
}
