// A stand-in for the SetupAPI calls the program makes, for tests under Wine: one device
// interface of ours while the virtual unit behind the WinUSB stand-in is on the bus. Wine's
// own setupapi.dll is left to Wine; this one is loaded only where it is put beside a program.
#define WIN32_LEAN_AND_MEAN
#define _SETUPAPI_
#include <windows.h>
#include <setupapi.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "contract/windows_usb.h"

extern "C" {
BOOL WINAPI VoxalonStandInInterface(char* path, DWORD size);
void WINAPI VoxalonStandInNote(const char* line);
}

namespace {

const GUID kInterface = {VOXALON_INTERFACE_GUID_FIELDS};

// What SetupDiGetClassDevsA found: at most our one interface.
struct Listing {
  bool found = false;
  char path[MAX_PATH] = {};
};

void Note(const std::string& line) { VoxalonStandInNote(line.c_str()); }

}  // namespace

extern "C" {

__declspec(dllexport) HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* guid, PCSTR enumerator,
                                                           HWND parent, DWORD flags) {
  auto* listing = new Listing;
  const bool ours = guid && std::memcmp(guid, &kInterface, sizeof kInterface) == 0;
  // Only a search for present device interfaces, with our GUID and no enumerator, asks for the
  // unit; other searches get an empty set.
  if (ours && !enumerator && (flags & DIGCF_DEVICEINTERFACE) && (flags & DIGCF_PRESENT))
    listing->found = VoxalonStandInInterface(listing->path, sizeof listing->path);
  char line[96];
  // A search with our GUID and DIGCF_PRESENT | DIGCF_DEVICEINTERFACE (0x02 | 0x10) that finds the
  // unit logs "ours flags 0x12: 1".
  std::snprintf(line, sizeof line, "SetupDiGetClassDevsA %s flags 0x%02lx: %d",
                ours ? "ours" : "another", flags, listing->found ? 1 : 0);
  Note(line);
  return listing;
}

__declspec(dllexport) WINBOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO set,
                                                                 PSP_DEVINFO_DATA device,
                                                                 const GUID* guid, DWORD index,
                                                                 PSP_DEVICE_INTERFACE_DATA data) {
  auto* listing = static_cast<Listing*>(set);
  if (!listing || !guid || !data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
    Note("SetupDiEnumDeviceInterfaces: parameters refused");
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  // Index 0 is the one entry; index 1 ends the caller's loop with ERROR_NO_MORE_ITEMS, as does an
  // empty set at index 0.
  if (device || index > 0 || !listing->found ||
      std::memcmp(guid, &kInterface, sizeof kInterface) != 0) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
  }
  data->InterfaceClassGuid = kInterface;
  data->Flags = SPINT_ACTIVE;
  data->Reserved = 0;
  return TRUE;
}

__declspec(dllexport) WINBOOL WINAPI SetupDiGetDeviceInterfaceDetailA(
    HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data, PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail,
    DWORD size, PDWORD required, PSP_DEVINFO_DATA device) {
  auto* listing = static_cast<Listing*>(set);
  if (!listing || !listing->found || !data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Counted from the offset of DevicePath, not the structure's size, which may include padding.
  // With the path at offset 4, a path of 40 characters needs 4 + 40 + 1 = 45 bytes.
  const DWORD needed =
      static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) +
                         std::strlen(listing->path) + 1);
  if (required) *required = needed;
  // cbSize is the size of the fixed structure, not of the caller's buffer.
  if (detail && detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
    Note("SetupDiGetDeviceInterfaceDetailA: cbSize refused");
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  // The usual first call, with no buffer, also ends here; required is already set by then, so the
  // caller can allocate and call again.
  if (!detail || size < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(detail->DevicePath, listing->path, std::strlen(listing->path) + 1);
  Note(std::string("SetupDiGetDeviceInterfaceDetailA ") + listing->path);
  return TRUE;
}

__declspec(dllexport) WINBOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO set) {
  delete static_cast<Listing*>(set);
  return TRUE;
}

}  // extern "C"
