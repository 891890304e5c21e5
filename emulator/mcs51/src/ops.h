// The instruction table shared by the core's run loop and its handlers.
#pragma once

#include <array>
#include <cstdint>

#include "emulator/mcs51/core.h"

namespace mcs51 {

using OpHandler = void (*)(Core&);

// One handler per opcode, named after its mnemonic.
extern const std::array<OpHandler, 256> kOpHandlers;
// Clocks per opcode, from the cycle table: the EZ-USB core's published timing (MOVX without
// stretch), and the plain 8052's machine cycles of 12 clocks.
extern const std::array<uint8_t, 256> kClocksEzUsb;
extern const std::array<uint8_t, 256> kClocksPlain8052;
// Runs instructions while nothing needs the run loop's attention: no stop, idle, fault or
// interrupt request, no event due, the limit and the breakpoint not reached.
void RunFastPath(Core& c, uint64_t clockLimit);
// Instruction lengths in bytes.
extern const std::array<uint8_t, 256> kOpLength;

}  // namespace mcs51
