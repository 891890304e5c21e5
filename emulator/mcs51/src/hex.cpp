/*
 * Loads Intel HEX text into a 64 KiB memory image line by line, checking each record in full
 * before its data is copied. Records ahead of a bad one are already in mem64k when an error is
 * returned, so a failed parse can leave it partly changed. Addresses no record covers keep their
 * old contents.
 */
#include "emulator/mcs51/hex.h"

#include <algorithm>
#include <sstream>

namespace mcs51 {

namespace {
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

HexResult Fail(int line, const std::string& why) {
  HexResult r;
  r.error = "line " + std::to_string(line) + ": " + why;
  return r;
}
}  // namespace

HexResult ParseIntelHex(const std::string& text, uint8_t* mem64k) {
  HexResult result;
  result.lowest = 0x10000;
  std::istringstream in(text);
  std::string line;
  int number = 0;
  bool ended = false;
  while (std::getline(in, line)) {
    ++number;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.pop_back();
    if (line.empty()) continue;
    if (line[0] != ':') return Fail(number, "does not start with ':'");
    // Eleven characters are the colon and the five bytes of a record without data: count, two
    // address bytes, type and checksum.
    if (line.size() < 11 || (line.size() - 1) % 2 != 0) return Fail(number, "bad length");
    uint8_t bytes[300];
    size_t count = (line.size() - 1) / 2;
    if (count > sizeof bytes) return Fail(number, "record too long");
    for (size_t i = 0; i < count; ++i) {
      int hi = HexDigit(line[1 + 2 * i]), lo = HexDigit(line[2 + 2 * i]);
      if (hi < 0 || lo < 0) return Fail(number, "not a hex digit");
      bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    size_t length = bytes[0];
    if (count != length + 5) return Fail(number, "byte count does not match the record");
    uint8_t sum = 0;
    for (size_t i = 0; i < count; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
    // The last byte brings the sum to 0 modulo 256: 01 00 00 00 02 FD adds up to 256.
    if (sum != 0) return Fail(number, "checksum mismatch");
    uint32_t address = (bytes[1] << 8) | bytes[2];
    switch (bytes[3]) {
      case 0x00:
        if (address + length > 0x10000) return Fail(number, "data beyond 64 KiB");
        for (size_t i = 0; i < length; ++i) mem64k[address + i] = bytes[4 + i];
        // With length 0 at address 0, the end address would wrap and set highest to 0xFFFFFFFF.
        if (length) {
          result.lowest = std::min(result.lowest, address);
          result.highest = std::max(result.highest, static_cast<uint32_t>(address + length - 1));
          result.bytes += static_cast<uint32_t>(length);
        }
        break;
      case 0x01:
        ended = true;
        break;
      default:
        return Fail(number, "unsupported record type " + std::to_string(bytes[3]));
    }
    // Lines after the end record are not read, so they cannot cause an error.
    if (ended) break;
  }
  if (!ended) return Fail(number, "no end record");
  if (result.bytes == 0) result.lowest = 0;
  result.ok = true;
  return result;
}

}  // namespace mcs51
