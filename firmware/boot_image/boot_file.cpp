/*
 * Frames a program in memory; its size is not checked here, so callers apply kBootFileCapacity
 * first.
 */
#include "firmware/boot_image/boot_file.h"

namespace bootimage {

std::vector<std::uint8_t> BootFileFrom(std::uint8_t kind, const std::vector<std::uint8_t>& program) {
  std::vector<std::uint8_t> file = {'V', 'X', 'B', kind};
  const auto length = static_cast<std::uint32_t>(program.size());
  for (int shift = 0; shift < 32; shift += 8) file.push_back(static_cast<std::uint8_t>(length >> shift));
  std::uint8_t sum = 0;
  for (std::uint8_t byte : program) sum = static_cast<std::uint8_t>(sum + byte);
  file.insert(file.end(), program.begin(), program.end());
  // A sum of 0x34 gives 0xCC; a sum of 0 gives 0x100, which the cast cuts to 0.
  file.push_back(static_cast<std::uint8_t>(0x100 - sum));
  return file;
}

}  // namespace bootimage
