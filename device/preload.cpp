/*
 * Loads the controller's RAM record by record through RamDownload, and switches its CPU through a
 * one-byte vendor request.
 */
#include "device/preload.h"

#include <cstring>

#include "device/channel.h"

BOOL SetControllerHold(HANDLE handle, int hold) {
  std::uint8_t data = static_cast<std::uint8_t>(hold & 0xFF);
  DWORD returned = 0;
  return VendorRequest(handle, MakeVendorRequest(kRamLoadRequest, kCpuControlRegister), &data, 1,
                       &returned);
}

int DownloadPreloadTable(HANDLE handle, const PreloadRecord* table) {
  if (table[0].type != kPreloadDataRecord) return 0;
  for (const PreloadRecord* record = table;; ++record) {
    std::uint8_t staging[32];
    // Caps the copy at the 16 bytes a record holds, whatever its length field says.
    const std::uint8_t length = record->length <= 16 ? record->length : 16;
    std::memcpy(staging, record->data, length);
    DWORD returned = 0;
    if (!RamDownload(handle, record->address, staging, length, &returned)) return 1;
    // Looks ahead before stepping, so the table must close with a record of another type.
    if (record[1].type != kPreloadDataRecord) return 0;
  }
}
