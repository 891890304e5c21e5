// What a kept unit's folder holds, read without powering the unit on: for the utility's summary
// after a run and for voxalon-unit's show, which both tell the same figures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "drivers/virtual/state_files.h"

namespace virtualunit {

struct KeptUnit {
  bool eepromSaved = false;           // eeprom.bin is there
  std::vector<std::uint8_t> eeprom;   // its bytes
  SynthesizerFiles synthesizer;       // files absent: erased modules, normal jumpers
};

// Reads eeprom.bin, the flash and the jumpers as the unit reads them at power-on. False with
// a message naming the file the unit would refuse.
bool ReadKeptUnit(const std::filesystem::path& folder, KeptUnit& kept, std::string& error);

// The EEPROM's bytes up to the last one that is not erased (0xFF): what an image put there.
std::vector<std::uint8_t> EepromInUse(const std::vector<std::uint8_t>& eeprom);

// The CRC-32 the summaries show (zlib's, the common reflected 0xEDB88320 form).
std::uint32_t Crc32(const std::vector<std::uint8_t>& bytes);

}  // namespace virtualunit
