// An EEPROM boot image that makes the controller load a program at power-on: the first byte
// 0xB2, the identity, then the program's bytes as load records, and the record that releases
// the 8051 (writes 0 to the CPU control register).
#pragma once

#include <cstdint>
#include <vector>

#include "contract/wire.h"

namespace bootimage {

// The table's data records, joined where they continue one another, in records of at most
// 1023 bytes; the identity bytes are for the header only, since the program's own descriptors
// give the identity once it runs.
std::vector<std::uint8_t> BootImageFrom(const PreloadRecord* table, std::uint16_t vendor,
                                        std::uint16_t product, std::uint16_t release);

}  // namespace bootimage
