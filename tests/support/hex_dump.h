// Byte vectors as text for failure messages: "01 A0 FF".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// Two upper-case hex digits a byte, one space between bytes, none at the ends.
std::string HexDump(const std::vector<std::uint8_t>& bytes);

}  // namespace testsupport
