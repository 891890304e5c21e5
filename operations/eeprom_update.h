// Writing a boot image into the controller's EEPROM through a loader program.
#pragma once

#include "platform/winapi.h"

inline constexpr int kEepromChunkSize = 4096;

// Streams the named file to the loader with request 0xA9, 4096 bytes a request, value = the
// chunk's offset modulo 65536. 0: the whole file was sent; 1: the file did not open;
// 2: a request failed (no later chunk is sent).
int WriteEepromImage(HANDLE handle, const char* fileName);

// Reads the image back through the loader (request 0xA9 from the device, the same 4096-byte
// chunks) and compares it with the file. 0: every byte matches; 1: the file did not open;
// 2: a request failed; 3: a byte differs.
int VerifyEepromImage(HANDLE handle, const char* fileName);
