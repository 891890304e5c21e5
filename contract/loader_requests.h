/* The vendor requests of the EEPROM loader (Razar_Ud and Vend_Ep), as the host sends them on
   endpoint 0 and the loader serves them. Plain C: the loader (SDCC) reads it too. */
#ifndef VOXALON_CONTRACT_LOADER_REQUESTS_H
#define VOXALON_CONTRACT_LOADER_REQUESTS_H

/* EEPROM bytes from address value, one address byte or two as the part needs. */
#define LOADER_EEPROM_TRANSFER 0xA2
/* The controller's own RAM from address value. */
#define LOADER_RAM_TRANSFER 0xA3
/* One byte each: the EEPROM's address width, the chip's revision, a fixed byte. */
#define LOADER_GET_EEPROM_WIDTH 0xA5
#define LOADER_GET_CHIP_REVISION 0xA6
#define LOADER_GET_FIXED_BYTE 0xA7
/* Disconnects and reconnects the unit after answering one byte. */
#define LOADER_RECONNECT 0xA8
/* EEPROM bytes from address value with two address bytes always: the host's update and
   read-back, 4096 bytes a request. */
#define LOADER_WIDE_EEPROM_TRANSFER 0xA9

#endif
