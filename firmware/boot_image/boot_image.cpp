/*
 * Turns a table of preload records into the bytes of a boot image. BootImageFrom writes the
 * header, then walks the table once, gathering neighbouring records into a run; each finished run
 * goes through PutRecord, which appends it to the same image. The fixed start record closes the
 * image, so it must stay last.
 */
#include "firmware/boot_image/boot_image.h"

#include <iterator>

#include "contract/boot_image.h"

namespace bootimage {

namespace {
// The length and address go high byte first, unlike the identity in the header: 0x0123 bytes for
// 0x0456 begin 01 23 04 56.
void PutRecord(std::vector<std::uint8_t>& image, std::uint16_t address,
               const std::vector<std::uint8_t>& data) {
  const std::size_t length = data.size();
  image.push_back(static_cast<std::uint8_t>(length >> 8));
  image.push_back(static_cast<std::uint8_t>(length & 0xFF));
  image.push_back(static_cast<std::uint8_t>(address >> 8));
  image.push_back(static_cast<std::uint8_t>(address & 0xFF));
  image.insert(image.end(), data.begin(), data.end());
}
}  // namespace

std::vector<std::uint8_t> BootImageFrom(const PreloadRecord* table, std::uint16_t vendor,
                                        std::uint16_t product, std::uint16_t release) {
  std::vector<std::uint8_t> image = {kLoadFormat,
                                     static_cast<std::uint8_t>(vendor & 0xFF),
                                     static_cast<std::uint8_t>(vendor >> 8),
                                     static_cast<std::uint8_t>(product & 0xFF),
                                     static_cast<std::uint8_t>(product >> 8),
                                     static_cast<std::uint8_t>(release & 0xFF),
                                     static_cast<std::uint8_t>(release >> 8)};
  std::vector<std::uint8_t> run;
  std::uint16_t runStart = 0;
  // The table carries no count: the first record of another type ends it.
  for (const PreloadRecord* record = table; record->type == kPreloadDataRecord; ++record) {
    const bool continues = !run.empty() && runStart + run.size() == record->address &&
                           run.size() + record->length <= kMaxRecordLength;
    if (!continues) {
      if (!run.empty()) PutRecord(image, runStart, run);
      run.clear();
      runStart = record->address;
    }
    run.insert(run.end(), record->data, record->data + record->length);
  }
  // The loop writes a run only when a later record fails to join it, so the last one is still
  // pending here.
  if (!run.empty()) PutRecord(image, runStart, run);
  image.insert(image.end(), std::begin(kStartRecord), std::end(kStartRecord));
  return image;
}

}  // namespace bootimage
