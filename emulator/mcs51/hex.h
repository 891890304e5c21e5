// Intel HEX parsing for the core's tools and tests; they read the file themselves (the emulator
// does no file input or output).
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

// Loads the data records (type 00) of text into mem64k; stops at the end record (01). Extended
// address records are refused: the core's code space is 64 KiB.
HexResult ParseIntelHex(const std::string& text, uint8_t* mem64k);

}  // namespace mcs51
