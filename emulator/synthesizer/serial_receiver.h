// The synthesizer's serial receiver at the level of the line: the peer's frames make a
// waveform, and the receiver samples it at its own bit period, so a byte sent at another rate
// arrives garbled, with a framing error, or not at all.
// A byte costs one event, at its stop bit's sample, whenever the frames already on the line
// show the start bit's middle (always at a rate near the peer's).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "emulator/ezusb/scheduler.h"

namespace synthesizer {

class SerialReceiver {
 public:
  // A decoded frame: its data bits, whether the stop bit read low, and the clock of the stop
  // bit's sample, when a real receiver flags the byte.
  using ByteHandler = std::function<void(uint8_t byte, bool framingError, uint64_t clock)>;

  SerialReceiver(ezusb::Scheduler& clock, ByteHandler handler);
  SerialReceiver(const SerialReceiver&) = delete;
  SerialReceiver& operator=(const SerialReceiver&) = delete;

  // 0 turns the receiver off. A new rate starts the search for a start bit from now, so a
  // frame already under way is seen from its middle.
  void SetBitPeriod(uint32_t bitPeriodClocks);
  uint32_t BitPeriod() const { return period_; }

  // The peer starts a frame (start bit, 8 data bits, stop bit) at startClock. Frames reach the
  // receiver in time order, no later than they begin.
  void Frame(uint8_t byte, uint32_t bitPeriodClocks, uint64_t startClock);

 private:
  struct PeerFrame {
    uint64_t start;
    uint32_t period;
    uint16_t bits;  // bit 0 the start bit ... bit 9 the stop bit
    uint64_t End() const { return start + uint64_t{period} * 10; }
  };

  int Level(uint64_t t) const;
  bool Recorded(uint64_t t) const;
  const PeerFrame* CoveringFrame(uint64_t edge, uint64_t last) const;
  bool NextFallingEdge(uint64_t from, uint64_t& edge) const;
  void Search();
  void CheckStartBit(uint64_t edge, uint64_t generation);
  void ScheduleFrame(uint64_t edge);
  void SampleFrame(uint64_t edge, uint64_t generation);
  const std::array<uint16_t, 256>& Samples(uint64_t first, uint32_t peerPeriod);

  ezusb::Scheduler& clock_;
  ByteHandler handler_;
  std::vector<PeerFrame> line_;  // a few frames: a vector walks them fastest
  uint32_t period_ = 0;
  uint64_t searchFrom_ = 0;
  bool active_ = false;      // a start edge was found and its samples are scheduled
  // That edge. The event keeps only the generation, so that the callback fits in the
  // function object itself and a byte costs no allocation; an event of an earlier
  // generation does nothing, so one edge at a time is all there is to keep.
  uint64_t edge_ = 0;
  uint64_t generation_ = 0;  // scheduled samples of an earlier rate do nothing
  // What the nine samples (eight data bits, then the stop bit in bit 8) read of a frame that
  // covers them all, for each byte it carries, at the last pair of rates and offset of the
  // first sample into the frame: at steady rates a byte costs one look-up.
  struct SampleTable {
    uint32_t period = 0, peerPeriod = 0;
    uint64_t first = 0;
    std::array<uint16_t, 256> read{};
  };
  SampleTable samples_;
};

}  // namespace synthesizer
