/*
 * Walks a device's Windows descriptors through a caller-supplied control transfer and unpacks them
 * into one WindowsDescription. The order is fixed, because the vendor code from the string
 * descriptor is the request code for both feature reads. ReadFeature fetches and cross-checks each
 * of those, and the small readers above it decode the fields. The first mismatch fills error and
 * ends the walk, leaving whatever was decoded before it in the result, so error has to be looked
 * at first.
 */
#include "tests/support/windows_descriptors.h"

#include <algorithm>
#include <sstream>

namespace testsupport {

namespace {

// Low byte first: 12 03 gives 0x0312. There is no bounds check here, so callers test the size
// before they read.
uint16_t Word(const std::vector<uint8_t>& d, std::size_t at) {
  return static_cast<uint16_t>(d[at] | d[at + 1] << 8);
}
uint32_t Long(const std::vector<uint8_t>& d, std::size_t at) {
  return static_cast<uint32_t>(Word(d, at)) | static_cast<uint32_t>(Word(d, at + 2)) << 16;
}
std::string Ascii(const std::vector<uint8_t>& d, std::size_t at, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count && d[at + i] != 0; ++i) text += static_cast<char>(d[at + i]);
  return text;
}
// UTF-16 of count bytes that must end in a zero unit; false when it does not or holds a unit
// above 0x7F.
bool Utf16(const std::vector<uint8_t>& d, std::size_t at, std::size_t count, std::string& text) {
  // The count is tested before the terminator is read, since count - 2 would wrap for 0 or 1.
  if (count < 2 || count % 2 != 0 || Word(d, at + count - 2) != 0) return false;
  text.clear();
  for (std::size_t i = 0; i + 2 < count; i += 2) {
    uint16_t unit = Word(d, at + i);
    if (unit == 0 || unit > 0x7F) return false;
    text += static_cast<char>(unit);
  }
  return true;
}

// The header of headerLength bytes, then the whole descriptor by the length in its first four.
bool ReadFeature(const ControlIn& in, uint8_t requestType, uint8_t code, uint16_t index,
                 uint16_t headerLength, std::vector<uint8_t>& whole, std::string& error) {
  ControlInReply head = in(requestType, code, 0, index, headerLength);
  std::ostringstream what;
  what << "feature " << index << ": ";
  if (!head.ok || head.data.size() != headerLength) {
    what << "the header request got " << (head.ok ? "" : "a stall and ") << head.data.size()
         << " bytes";
    error = what.str();
    return false;
  }
  uint32_t length = Long(head.data, 0);
  // A total above 0xFFFF cannot be asked for, as the transfer's length field has 16 bits; one
  // below the header would break the comparison with the header further down.
  if (Word(head.data, 4) != 0x0100 || Word(head.data, 6) != index || length < headerLength ||
      length > 0xFFFF) {
    what << "the header gives version " << std::hex << Word(head.data, 4) << ", index "
         << Word(head.data, 6) << ", length " << std::dec << length;
    error = what.str();
    return false;
  }
  ControlInReply all = in(requestType, code, 0, index, static_cast<uint16_t>(length));
  // The size test comes first: with length at least headerLength, it gives std::equal enough bytes
  // to compare.
  if (!all.ok || all.data.size() != length ||
      !std::equal(head.data.begin(), head.data.end(), all.data.begin())) {
    what << "the whole descriptor came as " << all.data.size() << " bytes of " << length
         << (all.ok ? "" : ", stalled");
    error = what.str();
    return false;
  }
  whole = std::move(all.data);
  return true;
}

}  // namespace

WindowsDescription ReadWindowsDescription(const ControlIn& in) {
  WindowsDescription got;
  // 0x03EE is descriptor type 3 (string) with index 0xEE; 0x12 is the 18 bytes expected back.
  ControlInReply os = in(0x80, 6, 0x03EE, 0, 0x12);
  if (!os.ok || os.data.size() != 18 || os.data[0] != 18 || os.data[1] != 3) {
    got.error = "string 0xEE: " + std::to_string(os.data.size()) + " bytes" +
                (os.ok ? "" : ", stalled");
    return got;
  }
  std::string signature;
  for (std::size_t i = 2; i < 16; i += 2) signature += static_cast<char>(Word(os.data, i));
  if (signature != "MSFT100" || os.data[17] != 0) {
    got.error = "string 0xEE: signature \"" + signature + "\"";
    return got;
  }
  got.vendorCode = os.data[16];

  std::vector<uint8_t> compat;
  if (!ReadFeature(in, 0xC0, got.vendorCode, 4, 16, compat, got.error)) return got;
  uint8_t count = compat[8];
  // A 16-byte header and 24 bytes a function, so one function makes 40 bytes; the loop below
  // relies on this for its offsets.
  if (compat.size() != 16u + 24u * count) {
    got.error = "compat ID: " + std::to_string(count) + " functions in " +
                std::to_string(compat.size()) + " bytes";
    return got;
  }
  for (uint8_t f = 0; f < count; ++f) {
    std::size_t at = 16 + 24 * f;
    got.functions.push_back({compat[at], Ascii(compat, at + 2, 8), Ascii(compat, at + 10, 8)});
  }

  std::vector<uint8_t> props;
  if (!ReadFeature(in, 0xC1, got.vendorCode, 5, 10, props, got.error)) return got;
  std::size_t at = 10;
  for (uint16_t p = 0, sections = Word(props, 8); p < sections; ++p) {
    // 14 bytes is a section with empty name and data: size 4, type 4, name length 2, data length
    // 4.
    if (at + 14 > props.size()) {
      got.error = "properties: section " + std::to_string(p) + " runs past the end";
      return got;
    }
    uint32_t size = Long(props, at);
    uint16_t nameLength = Word(props, at + 8);
    WindowsProperty property;
    property.type = Long(props, at + 4);
    std::size_t dataAt = at + 10 + nameLength;
    // The data length sits right after the name, so its place is checked before it is read. A
    // 40-byte name with 78 bytes of data needs a size of 14 + 40 + 78 = 132.
    if (dataAt + 4 > props.size() || size != 14u + nameLength + Long(props, dataAt) ||
        at + size > props.size() || !Utf16(props, at + 10, nameLength, property.name) ||
        !Utf16(props, dataAt + 4, Long(props, dataAt), property.value)) {
      got.error = "properties: section " + std::to_string(p) + " does not add up";
      return got;
    }
    got.properties.push_back(property);
    at += size;
  }
  if (at != props.size()) got.error = "properties: bytes after the last section";
  return got;
}

}  // namespace testsupport
