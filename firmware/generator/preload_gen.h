// Turning an Intel HEX image, as SDCC writes it, into a preload table's records and source.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "contract/wire.h"

// Thrown for any image the tables must not carry; what() is "file:line: reason".
class PreloadImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The lowest address a table may not load: the loaders live in the controller's RAM below its
// endpoint buffers and registers.
constexpr std::uint32_t kDefaultLoadLimit = 0x1B40;

// Data records of at most 16 bytes, in the image's order, followed by the end record.
// Consecutive HEX records that continue one another are joined before being cut, so a run of
// contiguous data costs one record per 16 bytes. Every loaded address lies below loadLimit and
// is loaded once. Throws PreloadImageError naming fileName and the offending line.
std::vector<PreloadRecord> ReadPreloadImage(std::string_view hexText, std::string_view fileName,
                                            std::uint32_t loadLimit);

// A C++ source defining `const PreloadTable tableName` with these records; it includes
// "firmware/tables.h" and declares the table extern itself, so fixture names link too.
std::string WritePreloadSource(const std::vector<PreloadRecord>& records,
                               std::string_view tableName, std::string_view fromFile);

// Data bytes of a table, end record excluded.
std::size_t CountPreloadBytes(const std::vector<PreloadRecord>& records);
