// The test programs built beside the tests, and the ways a host puts them into the chip.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "emulator/ezusb/chip.h"

namespace ezusb_test {

struct HexRecord {
  uint16_t address;
  std::vector<uint8_t> data;
};

// The data records of an Intel HEX file built beside the tests, cut to at most 16 bytes each.
std::vector<HexRecord> LoadProgram(const std::string& name);

// The preload of a host: hold the 8051 with 0xA0 to CPUCS, one 0xA0 per record, release.
// Returns false (with the failing step in why) when a request does not complete.
bool Preload(ezusb::Chip& chip, const std::vector<HexRecord>& program, std::string& why);

// A power-on EEPROM image that loads the program: 0xB2, the ids, the records, the end record
// that releases the 8051.
std::vector<uint8_t> BootImage(const std::vector<HexRecord>& program, uint16_t vendor,
                               uint16_t product, uint16_t release);

ezusb::SetupPacket VendorOut(uint8_t request, uint16_t value, uint16_t length);
ezusb::SetupPacket VendorIn(uint8_t request, uint16_t value, uint16_t length);

}  // namespace ezusb_test
