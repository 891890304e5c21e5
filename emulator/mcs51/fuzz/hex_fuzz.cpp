// Feeds arbitrary text to the runner's HEX loader: it must load within the 64 KiB it was given
// or say why not.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "emulator/mcs51/hex.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> memory(65536, 0);
  const auto result =
      mcs51::ParseIntelHex(std::string(reinterpret_cast<const char*>(data), size), memory.data());
  if (result.ok && (result.highest > 0xFFFF || result.lowest > result.highest + 1)) std::abort();
  if (!result.ok && result.error.empty()) std::abort();
  return 0;
}
