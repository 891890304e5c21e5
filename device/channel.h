// The only path to the unit: the driver's device, its four requests and the pipe transfers.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/winapi.h"

// The open device of this run; 0 when none is open. The dialog thread writes it (open and
// close); the index thread reads it at every poll while it runs.
extern HANDLE deviceHandle;

inline constexpr const char* kProductDevicePath = "\\\\.\\dadar-0";
inline constexpr const char* kGenericDevicePath = "\\\\.\\ezusb-0";

// The driver's control codes: device type 0x22, any access.
inline constexpr DWORD kIoctlVendorRequest =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x816, METHOD_IN_DIRECT, FILE_ANY_ACCESS);
inline constexpr DWORD kIoctlRamDownload =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x81B, METHOD_IN_DIRECT, FILE_ANY_ACCESS);
inline constexpr DWORD kIoctlBulkWrite =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x814, METHOD_IN_DIRECT, FILE_ANY_ACCESS);
inline constexpr DWORD kIoctlBulkRead =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x813, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);
static_assert(kIoctlVendorRequest == 0x00222059 && kIoctlRamDownload == 0x0022206D &&
              kIoctlBulkWrite == 0x00222051 && kIoctlBulkRead == 0x0022204E);

// Pipes of the main controller program, in the order its interface lists its endpoints.
enum : DWORD { DataPipe = 0, CommandPipe = 1, PollPipe = 2, ReplyPipe = 3 };

// The input block of VendorRequest, byte for byte (little-endian host).
struct VendorRequestBlock {
  std::uint8_t direction;     // 0: host to device; 1: device to host
  std::uint8_t requestType;   // 2: vendor
  std::uint8_t recipient;     // 0: device
  std::uint8_t reservedBits;
  std::uint8_t request;
  std::uint8_t pad;
  std::uint16_t value;
  std::uint16_t index;
};
static_assert(sizeof(VendorRequestBlock) == 10, "the vendor request block is 10 bytes");

// A host-to-device vendor request with the given request code and value, index 0.
VendorRequestBlock MakeVendorRequest(std::uint8_t request, std::uint16_t value);
// The same request the other way: its data stage comes from the device into the data buffer.
VendorRequestBlock MakeVendorReadRequest(std::uint8_t request, std::uint16_t value);

// Opens a device path write-only, others may write, existing only, synchronous.
// Yields INVALID_HANDLE_VALUE when the path does not open.
HANDLE OpenDevice(const char* path);

// The four driver requests; each yields the platform's success flag and fills *returned.
BOOL VendorRequest(HANDLE handle, const VendorRequestBlock& block, void* data, DWORD length,
                   DWORD* returned);
BOOL RamDownload(HANDLE handle, std::uint16_t address, void* data, DWORD length, DWORD* returned);
BOOL BulkWrite(HANDLE handle, DWORD pipe, void* data, DWORD length, DWORD* returned);
BOOL BulkRead(HANDLE handle, DWORD pipe, void* data, DWORD length, DWORD* returned);

// Every write to a pipe is repeated every 10 ms while the driver refuses it, and given up once
// 5 s have passed on the platform's clock since the first try, however long each refusal took
// (a driver may take its own timeout, 5 s in ours, to refuse once).
inline constexpr DWORD kWriteDataBlockRetryMs = 10;
inline constexpr DWORD kWriteDataBlockGiveUpMs = 5000;

// The run's interrupt request, when the operations have wired it: a repeated write gives up at
// its next repeat once it holds. Null: only the time bound applies.
extern const std::atomic<bool>* transferAbandon;

// One byte, the low 8 bits of value, on DataPipe or CommandPipe, repeated as above. TRUE once
// it went through; FALSE when it was given up.
BOOL WriteDataByte(HANDLE handle, int value);
BOOL SendCommandByte(HANDLE handle, int value);

// One block of 1 to 64 bytes on DataPipe, repeated as above. True once it went through, false
// when it was given up (an unplugged or hung unit), so that the caller can end the run.
bool WriteDataBlock(HANDLE handle, const std::uint8_t* bytes, int length);

// Advanced before the handle the index thread polls through is closed or replaced (by
// StopIndexThread and by every close of ours). A poll whose write was pending meanwhile
// issues no read.
extern std::atomic<unsigned> deviceGeneration;

// Asks the controller for one reply byte through deviceHandle: 0 to 254, or -1 for none
// (a failed request, no byte, the controller's "nothing", 0xFF, or a handle retired while the
// poll was under way).
int PollReplyByte();
