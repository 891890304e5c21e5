// Feeds arbitrary text to the HEX reader: it must either give a valid table or say why not.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "firmware/generator/preload_gen.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const auto records = ReadPreloadImage(text, "fuzz.ihx", kDefaultLoadLimit);
    if (records.empty() || records.back().type != kPreloadEndRecord) std::abort();
    for (std::size_t i = 0; i + 1 < records.size(); ++i) {
      const PreloadRecord& r = records[i];
      if (r.type != kPreloadDataRecord || r.length < 1 || r.length > 16) std::abort();
      if (r.address + r.length > kDefaultLoadLimit) std::abort();
    }
  } catch (const PreloadImageError&) {
  }
  return 0;
}
