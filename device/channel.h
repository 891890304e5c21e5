// The only path to the unit: the driver's device, its four requests and the pipe transfers.
// The paths, codes, pipes and blocks themselves are the wire contract (contract/wire.h).
#pragma once

#include <atomic>
#include <cstdint>

#include "contract/wire.h"
#include "platform/winapi.h"

// The open device of this run; 0 when none is open. The dialog thread writes it (open and
// close); the index thread reads it at every poll while it runs.
extern HANDLE deviceHandle;

// The driver's control codes, as the driver's CTL_CODE makes them.
static_assert(kIoctlVendorRequest ==
              CTL_CODE(FILE_DEVICE_UNKNOWN, 0x816, METHOD_IN_DIRECT, FILE_ANY_ACCESS));
static_assert(kIoctlRamDownload ==
              CTL_CODE(FILE_DEVICE_UNKNOWN, 0x81B, METHOD_IN_DIRECT, FILE_ANY_ACCESS));
static_assert(kIoctlBulkWrite ==
              CTL_CODE(FILE_DEVICE_UNKNOWN, 0x814, METHOD_IN_DIRECT, FILE_ANY_ACCESS));
static_assert(kIoctlBulkRead ==
              CTL_CODE(FILE_DEVICE_UNKNOWN, 0x813, METHOD_OUT_DIRECT, FILE_ANY_ACCESS));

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
// The same poll, telling in *answered whether the controller program answered it at all (its
// "nothing" included): false when either request failed or the handle was retired meanwhile.
int PollReplyByte(bool* answered);
