/*
 * Reads a unit's folder into one value and works out the figures shown for it.
 */
#include "drivers/virtual/kept_unit.h"

#include <zlib.h>

namespace virtualunit {

namespace {
// The largest part eeprom.txt can describe.
constexpr std::uintmax_t kLargestEeprom = 65536;
}  // namespace

bool ReadKeptUnit(const std::filesystem::path& folder, KeptUnit& kept, std::string& error) {
  // Filled apart and moved last, so a failed read leaves kept unchanged.
  KeptUnit read;
  if (!ReadStateFile(folder / "eeprom.bin", kLargestEeprom, read.eeprom, read.eepromSaved, error))
    return false;
  if (!ReadSynthesizerFiles(folder, read.synthesizer, error)) return false;
  kept = std::move(read);
  return true;
}

std::vector<std::uint8_t> EepromInUse(const std::vector<std::uint8_t>& eeprom) {
  // Only trailing erased bytes go: {1, 0xFF, 2, 0xFF} keeps three, an erased part none.
  std::size_t used = eeprom.size();
  while (used > 0 && eeprom[used - 1] == 0xFF) --used;
  return std::vector<std::uint8_t>(eeprom.begin(), eeprom.begin() + static_cast<std::ptrdiff_t>(used));
}

std::uint32_t Crc32(const std::vector<std::uint8_t>& bytes) {
  // The inner call gives zlib's starting value.
  return static_cast<std::uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), bytes.data(), static_cast<uInt>(bytes.size())));
}

}  // namespace virtualunit
