// The boot files the synthesizer's bootstrap loader takes ("bootinit.b", "bootmon.b"): a
// program image framed as 'V' 'X' 'B' kind, its length (4 bytes, least significant first),
// the program's bytes and a checksum byte that makes their sum 0 mod 256.
#pragma once

#include <cstdint>
#include <vector>

namespace bootimage {

inline constexpr std::uint8_t kInitFile = 'I';
inline constexpr std::uint8_t kMonitorFile = 'M';
// The most the loader takes in one file.
inline constexpr std::size_t kBootFileCapacity = 64 * 1024;

std::vector<std::uint8_t> BootFileFrom(std::uint8_t kind, const std::vector<std::uint8_t>& program);

}  // namespace bootimage
