// Writing a boot image into the controller's EEPROM through a loader program.
#pragma once

#include <cstdint>
#include <string>

#include "platform/winapi.h"

inline constexpr int kEepromChunkSize = 4096;
// What the unit's boot EEPROM holds: a 16 KiB part at device address 0x51, written with two
// address bytes, so within the 65,536 addresses that request 0xA9 can reach. A larger image
// would wrap onto its own start; it is refused before the device is opened.
inline constexpr std::uint32_t kEepromCapacity = 16 * 1024;
// The image's first byte, the chip's boot format marker, as an erased EEPROM holds it: while
// it is there the chip does not boot from the EEPROM but presents its own identity.
inline constexpr std::uint8_t kErasedByte = 0xFF;
// How long the EEPROM loader is given to start after the controller is let run.
inline constexpr DWORD kLoaderStartMs = 400;

// Results beyond the first three: 3, a byte read back differs; 4, the file could not be read
// (a read error, or it has grown past what the EEPROM holds).
inline constexpr int kEepromMismatch = 3;
inline constexpr int kEepromUnreadable = 4;

// Ends a flash connection of this run that is still open, as "Cancel" would, so that a new
// open neither leaks the old handle nor lets the index thread poll through a replaced one.
void EndOpenConnection();

// Streams the named file to the loader with request 0xA9, 4096 bytes a request, value = the
// chunk's offset, the first byte sent as kErasedByte: a write cut off anywhere leaves an EEPROM
// the chip does not boot from. 0: the whole file was sent; 1: the file did not open; 2: a
// request failed (no later chunk is sent); 4: the file could not be read.
int WriteEepromImage(HANDLE handle, const char* fileName);

// Reads the image back through the loader (request 0xA9 from the device, the same 4096-byte
// chunks) and compares it with the file, its first byte with kErasedByte when firstByteHeld.
// 0: every byte matches; 1: the file did not open; 2: a request failed; 3: a byte differs;
// 4: the file could not be read.
int VerifyEepromImage(HANDLE handle, const char* fileName, bool firstByteHeld = false);

// Writes the file's first byte on its own (request 0xA9, value 0, length 1), the last write of
// an update, and reads it back. An empty file sends nothing. Results as VerifyEepromImage.
int WriteEepromFirstByte(HANDLE handle, const char* fileName);

// Why the named image must not be written, read as the controller would read it at power-on,
// as a phrase that follows "the file NAME " (no capital, no full stop); empty when it may be.
// forceable is false only for what cannot be written at all: an image larger than the EEPROM,
// or one that cannot be read. Any other refusal a user may override (imageForced).
std::string EepromImageRefusal(const char* fileName, bool* forceable);
