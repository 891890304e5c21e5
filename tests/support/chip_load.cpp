/*
 * Puts program bytes into the emulated chip through control transfers and turns an outcome that is
 * not Ok into an exception. Both HoldLoadRelease forms go through LoadWrite, and their order
 * matters: the 8051 must be held before the first byte arrives and released after the last, or it
 * would run half-loaded code.
 */
#include "tests/support/chip_load.h"

#include <stdexcept>
#include <string>

namespace testsupport {

void LoadWrite(ezusb::Chip& chip, std::uint16_t address, const std::vector<std::uint8_t>& bytes) {
  const ezusb::SetupPacket setup{0x40, kRamLoadRequest, address, 0,
                                 static_cast<std::uint16_t>(bytes.size())};
  const ezusb::HostResult result = chip.ControlTransfer(setup, bytes);
  if (!result.Ok())
    throw std::runtime_error(std::string("request 0xA0 failed: ") +
                             ezusb::OutcomeName(result.outcome));
}

void HoldLoadRelease(ezusb::Chip& chip, const PreloadRecord* records) {
  LoadWrite(chip, kCpuControlRegister, {1});
  for (const PreloadRecord* record = records; record->type == kPreloadDataRecord; ++record)
    LoadWrite(chip, record->address,
              std::vector<std::uint8_t>(record->data, record->data + record->length));
  // An exception from a record skips this write and leaves the 8051 held.
  LoadWrite(chip, kCpuControlRegister, {0});
}

void HoldLoadRelease(ezusb::Chip& chip, std::uint16_t address,
                     const std::vector<std::uint8_t>& bytes) {
  LoadWrite(chip, kCpuControlRegister, {1});
  LoadWrite(chip, address, bytes);
  LoadWrite(chip, kCpuControlRegister, {0});
}

}  // namespace testsupport
