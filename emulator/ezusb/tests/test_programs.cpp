/*
 * Turns Intel HEX test programs into the forms in which a host or an EEPROM hands them to the
 * chip, and builds vendor SETUP packets for the tests. LoadProgram reads a file into
 * address-and-data records, and its result feeds either PreloadTableOf or BootImage. A file that
 * cannot be opened or a record too long for the table is thrown as std::runtime_error.
 */
#include "emulator/ezusb/tests/test_programs.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace ezusb_test {

std::vector<HexRecord> LoadProgram(const std::string& name) {
  std::string path = std::string(EZUSB_TEST_PROGRAMS) + "/" + name;
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open test program " + path);
  std::vector<HexRecord> records;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] != ':') continue;
    // Byte i sits at characters 1 + 2i and 2 + 2i, after the colon: byte 0 is the count, 1 and 2
    // the address, 3 the type, and the data starts at 4.
    auto byte = [&](size_t i) { return static_cast<uint8_t>(std::stoi(line.substr(1 + 2 * i, 2), nullptr, 16)); };
    uint8_t count = byte(0);
    uint16_t address = static_cast<uint16_t>(byte(1) << 8 | byte(2));
    if (byte(3) == 1) break;
    // Extended-address records are passed over too, so addresses stay 16 bits wide.
    if (byte(3) != 0) continue;
    for (uint8_t at = 0; at < count; at += 16) {
      HexRecord r{static_cast<uint16_t>(address + at), {}};
      for (uint8_t i = at; i < count && i < at + 16; ++i) r.data.push_back(byte(4 + i));
      records.push_back(std::move(r));
    }
  }
  return records;
}

ezusb::SetupPacket VendorOut(uint8_t request, uint16_t value, uint16_t length) {
  return ezusb::SetupPacket{0x40, request, value, 0, length};
}
ezusb::SetupPacket VendorIn(uint8_t request, uint16_t value, uint16_t length) {
  return ezusb::SetupPacket{0xC0, request, value, 0, length};
}

std::vector<PreloadRecord> PreloadTableOf(const std::vector<HexRecord>& program) {
  std::vector<PreloadRecord> table;
  for (const HexRecord& r : program) {
    // The copy below has no bound of its own, so an oversized record must be refused here.
    if (r.data.size() > sizeof(PreloadRecord::data))
      throw std::runtime_error("a record of more than 16 bytes at " + std::to_string(r.address));
    PreloadRecord record{};
    record.length = static_cast<uint8_t>(r.data.size());
    record.address = r.address;
    record.type = kPreloadDataRecord;
    std::copy(r.data.begin(), r.data.end(), record.data);
    table.push_back(record);
  }
  PreloadRecord end{};
  end.type = kPreloadEndRecord;
  table.push_back(end);
  return table;
}

std::vector<uint8_t> BootImage(const std::vector<HexRecord>& program, uint16_t vendor,
                               uint16_t product, uint16_t release) {
  std::vector<uint8_t> image{0xB2,
                             static_cast<uint8_t>(vendor),  static_cast<uint8_t>(vendor >> 8),
                             static_cast<uint8_t>(product), static_cast<uint8_t>(product >> 8),
                             static_cast<uint8_t>(release), static_cast<uint8_t>(release >> 8)};
  for (const HexRecord& r : program) {
    // Unlike the ids, the length and the address go high byte first.
    image.push_back(0);
    image.push_back(static_cast<uint8_t>(r.data.size()));
    image.push_back(static_cast<uint8_t>(r.address >> 8));
    image.push_back(static_cast<uint8_t>(r.address));
    image.insert(image.end(), r.data.begin(), r.data.end());
  }
  // Same layout as the records above: length bytes 0x80 0x01, address 0x7F92, one data byte 0x00.
  for (uint8_t b : {0x80, 0x01, 0x7F, 0x92, 0x00}) image.push_back(b);
  return image;
}

}  // namespace ezusb_test
