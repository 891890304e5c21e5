#include "device/channel.h"

#include <cstring>

HANDLE deviceHandle = nullptr;
const std::atomic<bool>* transferAbandon = nullptr;
std::atomic<unsigned> deviceGeneration{0};

VendorRequestBlock MakeVendorRequest(std::uint8_t request, std::uint16_t value) {
  // Zeroing the whole block also clears pad, which no line below sets.
  VendorRequestBlock block{};
  block.direction = 0;
  block.requestType = 2;
  block.recipient = 0;
  block.reservedBits = 0;
  block.request = request;
  block.value = value;
  block.index = 0;
  return block;
}

VendorRequestBlock MakeVendorReadRequest(std::uint8_t request, std::uint16_t value) {
  VendorRequestBlock block = MakeVendorRequest(request, value);
  block.direction = 1;
  return block;
}

HANDLE OpenDevice(const char* path) {
  // Flags 0 leave out overlapped mode, so a request returns only when it is finished and the stack
  // buffers used here outlive it.
  return CreateFileA(path, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

BOOL VendorRequest(HANDLE handle, const VendorRequestBlock& block, void* data, DWORD length,
                   DWORD* returned) {
  VendorRequestBlock input = block;
  // The data goes in the output buffer even when it is sent: with METHOD_IN_DIRECT the driver
  // reads it from there.
  return DeviceIoControl(handle, kIoctlVendorRequest, &input, sizeof input, data, length,
                         returned, nullptr);
}

BOOL RamDownload(HANDLE handle, std::uint16_t address, void* data, DWORD length,
                 DWORD* returned) {
  std::uint8_t input[2] = {static_cast<std::uint8_t>(address & 0xFF),
                           static_cast<std::uint8_t>(address >> 8)};
  return DeviceIoControl(handle, kIoctlRamDownload, input, sizeof input, data, length, returned,
                         nullptr);
}

namespace {

BOOL PipeRequest(HANDLE handle, DWORD code, DWORD pipe, void* data, DWORD length,
                 DWORD* returned) {
  // The pipe number goes out as four bytes, low byte first: ReplyPipe becomes 03 00 00 00.
  std::uint8_t input[4] = {static_cast<std::uint8_t>(pipe & 0xFF),
                           static_cast<std::uint8_t>((pipe >> 8) & 0xFF),
                           static_cast<std::uint8_t>((pipe >> 16) & 0xFF),
                           static_cast<std::uint8_t>(pipe >> 24)};
  return DeviceIoControl(handle, code, input, sizeof input, data, length, returned, nullptr);
}

// The bound is elapsed time, so a driver that takes seconds to refuse once cannot stretch it.
bool WriteWithinBound(HANDLE handle, DWORD pipe, std::uint8_t* data, DWORD size) {
  const DWORD start = GetTickCount();
  for (;;) {
    DWORD returned = 0;
    if (BulkWrite(handle, pipe, data, size, &returned)) return true;
    // Tested only after a refusal, so at least one try is made. The unsigned difference holds
    // across the tick counter's wrap: from 0xFFFFFFF0 to 0x10 is 0x20, 32 ms.
    if (GetTickCount() - start >= kWriteDataBlockGiveUpMs) return false;
    if (transferAbandon && transferAbandon->load()) return false;
    Sleep(kWriteDataBlockRetryMs);
  }
}

BOOL WritePipeByte(HANDLE handle, DWORD pipe, int value) {
  std::uint8_t byte = static_cast<std::uint8_t>(value & 0xFF);
  return WriteWithinBound(handle, pipe, &byte, 1) ? TRUE : FALSE;
}

}  // namespace

BOOL BulkWrite(HANDLE handle, DWORD pipe, void* data, DWORD length, DWORD* returned) {
  return PipeRequest(handle, kIoctlBulkWrite, pipe, data, length, returned);
}

BOOL BulkRead(HANDLE handle, DWORD pipe, void* data, DWORD length, DWORD* returned) {
  return PipeRequest(handle, kIoctlBulkRead, pipe, data, length, returned);
}

BOOL WriteDataByte(HANDLE handle, int value) { return WritePipeByte(handle, DataPipe, value); }

BOOL SendCommandByte(HANDLE handle, int value) {
  return WritePipeByte(handle, CommandPipe, value);
}

bool WriteDataBlock(HANDLE handle, const std::uint8_t* bytes, int length) {
  std::uint8_t staging[64];
  DWORD size = static_cast<DWORD>(length) & 0xFFFF;
  if (size > sizeof staging) size = sizeof staging;
  // BulkWrite takes a non-const buffer, so the caller's const bytes are copied first.
  std::memcpy(staging, bytes, size);
  return WriteWithinBound(handle, DataPipe, staging, size);
}

int PollReplyByte() { return PollReplyByte(nullptr); }

int PollReplyByte(bool* answered) {
  bool ignored = false;
  if (!answered) answered = &ignored;
  *answered = false;
  // One snapshot of the handle serves both requests of the poll; a handle value alone cannot
  // tell a closed handle from a new one of the same value (Windows reuses them).
  const unsigned generation = deviceGeneration.load();
  HANDLE handle = deviceHandle;
  std::uint8_t request = 0x03;
  DWORD returned = 0;
  if (!BulkWrite(handle, PollPipe, &request, 1, &returned) || returned == 0) return -1;
  Sleep(1);
  if (deviceGeneration.load() != generation) return -1;
  std::uint8_t reply = 0xFF;
  returned = 0;
  // A failed read is no reply whatever count it left: its byte could pass for an awaited one.
  if (!BulkRead(handle, ReplyPipe, &reply, 1, &returned) || returned == 0) return -1;
  // A read that outlived the stop's bound answers for a connection that has ended: its byte
  // would reach the ring of a later one.
  if (deviceGeneration.load() != generation) return -1;
  *answered = true;
  if (reply == 0xFF) return -1;
  return reply;
}
