/* The vendor requests of the EEPROM loader (Razar_Ud and Vend_Ep), as the host sends them on
   endpoint 0 and the loader serves them. Plain C: the loader (SDCC) reads it too. */
#ifndef VOXALON_CONTRACT_LOADER_REQUESTS_H
#define VOXALON_CONTRACT_LOADER_REQUESTS_H

enum LoaderRequest {
  /* EEPROM bytes from address value, one address byte or two as the part needs. */
  EepromTransfer = 0xA2,
  /* The controller's own RAM from address value. */
  RamTransfer = 0xA3,
  /* One byte each: the EEPROM's address width, the chip's revision, a fixed byte. */
  GetEepromWidth = 0xA5,
  GetChipRevision = 0xA6,
  GetFixedByte = 0xA7,
  /* Disconnects and reconnects the unit after answering one byte. */
  Reconnect = 0xA8,
  /* EEPROM bytes from address value with two address bytes always: the host's update and
     read-back, 4096 bytes a request. */
  WideEepromTransfer = 0xA9
};

#endif
