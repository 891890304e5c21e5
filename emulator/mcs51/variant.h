// What tells the core's variants apart, as data: one record per variant, read by the core
// wherever the two differ.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace mcs51 {

// Plain8052: separate 64 KiB code and xdata, 256 bytes of internal RAM, Timer 2, 12 clocks a
// machine cycle. EzUsb: the 4-clock core of the EZ-USB with its dual data pointer, MPAGE, CKCON,
// second serial port and extended interrupts.
enum class Variant { Plain8052, EzUsb };

// One interrupt source: its request flag, enable and priority bits.
struct InterruptSource {
  uint16_t vector;
  uint8_t flagSfr, flagMask;
  uint8_t enableSfr, enableMask;
  uint8_t prioritySfr, priorityMask;  // prioritySfr 0: always low priority
  uint8_t clearOnEntry;               // flag bits the hardware clears when it vectors
};

struct SfrValue {
  uint8_t address, value;
};

struct VariantTraits {
  Variant variant;
  const std::array<uint8_t, 256>* clocks;  // clocks per opcode, MOVX without stretch
  int clocksPerMachineCycle;
  bool dualDataPointer;    // DPL1/DPH1, chosen by DPS bit 0
  uint8_t movxPageSfr;     // gives MOVX @Ri its high address byte (MPAGE, or the P2 latch)
  bool movxStretch;        // CKCON bits 0-2 add one machine cycle each to MOVX
  bool timerClockSelect;   // CKCON T0M/T1M/T2M: a timer counts every 4 clocks, not every 12
  bool fastShiftMode0;     // serial mode 0 with SM2 set shifts every 4 clocks
  bool secondSerialPort;   // SCON1/SBUF1 and its interrupt
  // In the order the core polls sources of the same priority level.
  std::span<const InterruptSource> interrupts;
  std::span<const SfrValue> resetValues;  // SFRs that do not reset to 0 (ports and SP aside)
  // SFRs beyond the common ones whose reads or writes the core acts on.
  std::span<const uint8_t> ownSfrs;
};

const VariantTraits& TraitsOf(Variant variant);

}  // namespace mcs51
