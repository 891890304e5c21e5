// What host and unit agree on, byte for byte: the device paths, the driver's control codes, the
// pipes, the request blocks and preload records, and the chip's own RAM-load request. No
// dependencies, so that every layer may include it.
#pragma once

#include <cstdint>

inline constexpr const char* kProductDevicePath = "\\\\.\\dadar-0";
inline constexpr const char* kGenericDevicePath = "\\\\.\\ezusb-0";

// The driver's control codes (device type 0x22, any access; device/channel.h checks them
// against CTL_CODE).
inline constexpr std::uint32_t kIoctlVendorRequest = 0x00222059;
inline constexpr std::uint32_t kIoctlRamDownload = 0x0022206D;
inline constexpr std::uint32_t kIoctlBulkWrite = 0x00222051;
inline constexpr std::uint32_t kIoctlBulkRead = 0x0022204E;

// Pipes of the main controller program, in the order its interface lists its endpoints.
enum : std::uint32_t { DataPipe = 0, CommandPipe = 1, PollPipe = 2, ReplyPipe = 3 };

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

// The chip's own request: writes its data stage into RAM from address value; at the CPU control
// register, bit 0 holds the 8051 in reset (1) or lets it run from address 0 (0).
inline constexpr std::uint8_t kRamLoadRequest = 0xA0;
inline constexpr std::uint16_t kCpuControlRegister = 0x7F92;  // CPUCS

// One preload record, laid out byte for byte as the tables are stored (little-endian host):
// what the host sends into the controller's RAM before it runs.
struct PreloadRecord {
  std::uint8_t length;    // valid data bytes: 1 to 16 in a data record, 0 in the end record
  std::uint8_t pad0;
  std::uint16_t address;  // controller RAM address of data[0]
  std::uint8_t type;      // 0 data record, 1 end record
  std::uint8_t data[16];  // bytes beyond length are 0
  std::uint8_t pad1;
};
static_assert(sizeof(PreloadRecord) == 22, "a preload record is 22 bytes");

// Data records in the order they are sent, then one end record.
using PreloadTable = PreloadRecord[];

inline constexpr std::uint8_t kPreloadDataRecord = 0;
inline constexpr std::uint8_t kPreloadEndRecord = 1;
