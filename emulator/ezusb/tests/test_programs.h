// The test programs built beside the tests, and the ways a host puts them into the chip.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "contract/wire.h"
#include "emulator/ezusb/chip.h"

namespace ezusb_test {

struct HexRecord {
  uint16_t address;
  std::vector<uint8_t> data;
};

// The data records of an Intel HEX file built beside the tests, cut to at most 16 bytes each.
std::vector<HexRecord> LoadProgram(const std::string& name);

// The records as a host's preload table: data records of at most 16 bytes, then the end
// record (for testsupport::HoldLoadRelease).
std::vector<PreloadRecord> PreloadTableOf(const std::vector<HexRecord>& program);

// A power-on EEPROM image that loads the program: 0xB2, the ids, the records, the end record
// that releases the 8051.
std::vector<uint8_t> BootImage(const std::vector<HexRecord>& program, uint16_t vendor,
                               uint16_t product, uint16_t release);

ezusb::SetupPacket VendorOut(uint8_t request, uint16_t value, uint16_t length);
ezusb::SetupPacket VendorIn(uint8_t request, uint16_t value, uint16_t length);

}  // namespace ezusb_test
