/*
 * Turns bytes into text through a digit table, high half first, so that 0x0A and 0xFF give "0A
 * FF".
 */
#include "tests/support/hex_dump.h"

namespace testsupport {

std::string HexDump(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 3);
  for (std::uint8_t b : bytes) {
    if (!text.empty()) text += ' ';
    text += kDigits[b >> 4];
    text += kDigits[b & 0x0F];
  }
  return text;
}

}  // namespace testsupport
