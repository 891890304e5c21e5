// Intel HEX loading for the core's tools and tests.
#pragma once

#include <cstdint>
#include <string>

namespace mcs51 {

struct HexResult {
  bool ok = false;
  std::string error;      // why loading failed, with the line number
  uint32_t lowest = 0;    // the address range the data records covered
  uint32_t highest = 0;
  uint32_t bytes = 0;
};

// Loads data records (type 00) into mem64k; stops at the end record (01). Extended address
// records are refused: the core's code space is 64 KiB.
HexResult LoadIntelHex(const std::string& path, uint8_t* mem64k);
HexResult ParseIntelHex(const std::string& text, uint8_t* mem64k);

}  // namespace mcs51
