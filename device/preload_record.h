// The preload table format: what the host sends into the controller's RAM before it runs.
#pragma once

#include <cstdint>

// One record, laid out byte for byte as the tables are stored (little-endian host).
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

constexpr std::uint8_t kPreloadDataRecord = 0;
constexpr std::uint8_t kPreloadEndRecord = 1;
