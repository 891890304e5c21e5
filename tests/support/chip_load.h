// Loading a program into the emulated chip as a host does before it runs it: request 0xA0
// holds the 8051 at CPUCS, writes the program record by record, and releases it.
#pragma once

#include <cstdint>
#include <vector>

#include "contract/wire.h"
#include "emulator/ezusb/chip.h"

namespace testsupport {

// One request 0xA0 writing bytes from address; throws std::runtime_error naming the outcome
// when the chip does not take it.
void LoadWrite(ezusb::Chip& chip, std::uint16_t address, const std::vector<std::uint8_t>& bytes);

// Holds the 8051, writes the data records up to the first record of another type, releases it.
// The 8051 starts from address 0 on the release.
void HoldLoadRelease(ezusb::Chip& chip, const PreloadRecord* records);

// The same with one block of code at address.
void HoldLoadRelease(ezusb::Chip& chip, std::uint16_t address,
                     const std::vector<std::uint8_t>& bytes);

}  // namespace testsupport
