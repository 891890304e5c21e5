#include "drivers/virtual/kept_unit.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include <zlib.h>

namespace virtualunit {

namespace {
// The largest part eeprom.txt can describe.
constexpr std::uintmax_t kLargestEeprom = 65536;
}  // namespace

bool ReadKeptUnit(const std::filesystem::path& folder, KeptUnit& kept, std::string& error) {
  KeptUnit read;
  const auto eepromPath = folder / "eeprom.bin";
  std::error_code failure;
  const auto status = std::filesystem::status(eepromPath, failure);
  if (status.type() != std::filesystem::file_type::not_found) {
    if (status.type() != std::filesystem::file_type::regular) {
      error = eepromPath.string() + " is not a regular file";
      return false;
    }
    const std::uintmax_t size = std::filesystem::file_size(eepromPath, failure);
    if (failure || size > kLargestEeprom) {
      error = failure ? eepromPath.string() + ": " + failure.message()
                      : eepromPath.string() + " holds " + std::to_string(size) +
                            " bytes, more than any EEPROM the unit can have";
      return false;
    }
    std::ifstream in(eepromPath, std::ios::binary);
    if (in) read.eeprom.assign(std::istreambuf_iterator<char>(in), {});
    if (!in && !in.eof()) {
      error = "cannot read " + eepromPath.string();
      return false;
    }
    read.eepromSaved = true;
  }
  if (!ReadSynthesizerFiles(folder, read.synthesizer, error)) return false;
  kept = std::move(read);
  return true;
}

std::vector<std::uint8_t> EepromInUse(const std::vector<std::uint8_t>& eeprom) {
  std::size_t used = eeprom.size();
  while (used > 0 && eeprom[used - 1] == 0xFF) --used;
  return std::vector<std::uint8_t>(eeprom.begin(), eeprom.begin() + static_cast<std::ptrdiff_t>(used));
}

std::uint32_t Crc32(const std::vector<std::uint8_t>& bytes) {
  return static_cast<std::uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), bytes.data(), static_cast<uInt>(bytes.size())));
}

}  // namespace virtualunit
