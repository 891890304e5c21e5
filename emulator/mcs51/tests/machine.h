// A core with its own memory, for the tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "emulator/mcs51/core.h"

namespace mcs51::testing {

struct Machine {
  explicit Machine(Variant v) : core(v), code(0x10000, 0), xdata(0x10000, 0) {
    // As on the EZ-USB, one RAM serves code and MOVX there; the 8052 has two spaces.
    core.MapCode(v == Variant::EzUsb ? xdata.data() : code.data());
    core.MapXdata(xdata.data());
  }
  uint8_t* Code() { return core.GetVariant() == Variant::EzUsb ? xdata.data() : code.data(); }
  void Load(uint16_t at, std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) Code()[at++] = b;
  }
  // Runs until the program counter reaches `pc` (at most `limit` steps); true when reached.
  bool RunTo(uint16_t pc, int limit = 100000) {
    for (int i = 0; i < limit; ++i) {
      if (core.Pc() == pc && !core.Idle()) return true;
      if (core.Faulted()) return false;
      core.Step();
    }
    return false;
  }

  Core core;
  std::vector<uint8_t> code, xdata;
};

}  // namespace mcs51::testing
