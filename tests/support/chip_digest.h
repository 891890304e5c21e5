// One number for the emulated chip's whole state, for runs that must match: the registers,
// internal RAM, SFRs, program RAM and the register page.
#pragma once

#include <cstdint>

#include "emulator/ezusb/chip.h"

namespace testsupport {

inline std::uint64_t ChipDigest(ezusb::Chip& chip) {
  mcs51::Core& cpu = chip.Cpu();
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a
  auto mix = [&h](std::uint8_t byte) { h = (h ^ byte) * 1099511628211ull; };
  for (int a = 0; a < 256; ++a) mix(cpu.Iram(static_cast<std::uint8_t>(a)));
  for (int a = 0x80; a < 0x100; ++a) mix(cpu.PeekSfr(static_cast<std::uint8_t>(a)));
  mix(cpu.Psw());
  for (std::uint32_t a = 0; a < 0x2000; ++a) mix(chip.Peek(static_cast<std::uint16_t>(a)));
  for (std::uint32_t a = 0x7B40; a < 0x8000; ++a) mix(chip.Peek(static_cast<std::uint16_t>(a)));
  return h;
}

}  // namespace testsupport
