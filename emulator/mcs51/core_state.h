// The records the core keeps for its hooks, serial ports, timers and loop watcher, apart from
// core.h so that the core's own declaration stays short. Core names them as its own.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "emulator/mcs51/events.h"

namespace mcs51::core_state {

using XdataRead = std::function<uint8_t(uint16_t address)>;
using XdataWrite = std::function<void(uint16_t address, uint8_t value)>;
using SfrRead = std::function<uint8_t()>;
using SfrWrite = std::function<void(uint8_t value)>;
using EventId = EventQueue::Id;
// One frame leaving a serial port: the byte (the data bits; a ninth bit is not passed), the
// length of one bit in clocks, and the clock at which its start bit begins.
using SerialListener = std::function<void(uint8_t byte, uint32_t bitPeriodClocks,
                                          uint64_t startClock)>;

struct XdataHook {
  uint16_t first, last;
  XdataRead read;
  XdataWrite write;
};
struct SfrHook {
  SfrRead read;
  SfrWrite write;
};
struct PeerFrame {
  uint64_t start;
  uint32_t period;
  uint16_t bits;  // bit 0 is the start bit ... bit 9 the stop bit; idle high after
};
struct SerialPort {
  SerialListener listener;
  uint8_t rxBuffer = 0;
  bool txBusy = false;
  uint64_t txEnd = 0;
  bool txPending = false;
  uint8_t txPendingByte = 0;
  EventId txEvent = 0;
  // Receiver
  std::vector<PeerFrame> line;  // frames on the line, in time order
  uint64_t searchFrom = 0;      // the receiver looks for a start edge from here
  // The line as it stands has no falling edge from here on: a program clearing its flags
  // (each write to SCON restarts the search) costs no look through the frames.
  uint64_t quietFrom = UINT64_MAX;
  bool rxActive = false;        // an edge was found and its sampling is scheduled
  uint64_t rxEdge = 0;
  EventId rxEvent = 0;
};
struct Timer {
  uint64_t synced = 0;  // clock up to which the count is current
  EventId event = 0;
};

// An instruction of the watched turn with what decides the internal RAM it touches.
struct WatchedStep {
  uint16_t pc = 0;
  uint8_t bank = 0, sp = 0, r0 = 0, r1 = 0;
};
// The internal RAM bytes and the SFRs named by its operands that an instruction touches.
struct Touches {
  uint8_t count = 0;
  std::array<uint8_t, 4> iram{};
  uint8_t sfrCount = 0;
  std::array<uint8_t, 2> sfr{};
};
// SDCC's 16-bit countdown at the end of a turn: DEC lo; CJNE lo,#0FFh,+1; DEC hi; MOV A,lo;
// ORL A,hi; JNZ back. A turn without the borrow takes lo down by one and leaves lo | hi in A.
struct Countdown {
  bool on = false;
  uint8_t lo = 0, hi = 0;  // internal RAM addresses of the pair
};
// An xdata byte the watched turn read with no side effect, and the value it read.
struct ReadSeen {
  uint16_t address;
  uint8_t value;
};
// A loop whose turns were skipped, with everything its turn touched as it was then: at its
// head again, with all of that the same (its counters aside), the turns repeat that turn, and
// no turn has to be watched to know it.
struct LoopProof {
  // An instruction's bytes (the first in the low byte), those past its length masked off.
  struct Code {
    uint16_t pc;
    uint32_t mask, bytes;
    uint32_t offset;  // clocks from the head to this instruction's start
  };
  // A byte of the core's internal RAM or SFRs, where it is kept.
  struct Byte {
    const uint8_t* at;
    uint8_t mask, value;
  };
  uint16_t start = 0;
  bool valid = false;
  uint64_t turnClocks = 0, turnInstructions = 0;
  std::array<uint8_t, 8> counters{};  // DJNZ counters, down by one a turn
  uint8_t counterCount = 0;
  bool dptrWait = false;  // the millisecond wait: DPTR up by one a turn, A from it
  Countdown countdown;
  // Its instructions write nothing but the counter of the DJNZ that ends it: between two
  // instructions the state is the head's, so an event can be taken up inside the turns.
  bool pure = false;
  std::vector<Code> code;
  std::vector<Byte> bytes;
  // Read again at the head: the peripherals change them only in events or in answer to the
  // program's writes.
  std::vector<ReadSeen> reads;
};

}  // namespace mcs51::core_state
