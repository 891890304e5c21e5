// The units that Windows' own WinUSB driver serves, found through SetupAPI by the device
// interface the unit's programs (and the bare chip's INF) register. Kernel handles of ours
// stand for them, so the core's device paths and driver requests reach them unchanged.
#pragma once

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace winusbunits {

// The first unit WinUSB serves under the identity the device path names (the product's for
// the product driver's path, the loader's or the bare chip's for the generic one), opened; or
// INVALID_HANDLE_VALUE, also for any other path.
HANDLE Open(const char* path);
// Whether the handle is one of ours; if so, the request or the close is carried out through
// it and result holds the success flag.
bool Request(HANDLE handle, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
             LPDWORD returned, BOOL& result);
bool Close(HANDLE handle, BOOL& result);

}  // namespace winusbunits
