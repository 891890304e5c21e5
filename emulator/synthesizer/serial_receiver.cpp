#include "emulator/synthesizer/serial_receiver.h"

#include <algorithm>

namespace synthesizer {

SerialReceiver::SerialReceiver(ezusb::Scheduler& clock, ByteHandler handler)
    : clock_(clock), handler_(std::move(handler)) {}

void SerialReceiver::SetBitPeriod(uint32_t bitPeriodClocks) {
  if (bitPeriodClocks == period_) return;
  period_ = bitPeriodClocks;
  ++generation_;
  active_ = false;
  searchFrom_ = clock_.Now();
  Search();
}

void SerialReceiver::Frame(uint8_t byte, uint32_t bitPeriodClocks, uint64_t startClock) {
  if (bitPeriodClocks == 0) return;
  // Frames that ended before anything the receiver may still sample are of no more use; while
  // it is off, that is everything already over.
  const uint64_t keepFrom = period_ == 0 ? clock_.Now() : searchFrom_;
  while (!line_.empty() && line_.front().End() <= keepFrom) line_.pop_front();
  line_.push_back({startClock, bitPeriodClocks, static_cast<uint16_t>((byte << 1) | (1 << 9))});
  if (!active_) Search();
}

int SerialReceiver::Level(uint64_t t) const {
  for (const PeerFrame& f : line_)
    if (t >= f.start && t < f.End()) return (f.bits >> ((t - f.start) / f.period)) & 1;
  return 1;  // an idle line is high
}

bool SerialReceiver::NextFallingEdge(uint64_t from, uint64_t& edge) const {
  for (const PeerFrame& f : line_) {
    for (int k = 0; k < 10; ++k) {
      const uint64_t t = f.start + uint64_t{f.period} * k;
      if (t < from) continue;
      // Before a start bit the line is idle or at the previous frame's stop bit: high either way.
      const int before = k == 0 ? 1 : (f.bits >> (k - 1)) & 1;
      const int after = (f.bits >> k) & 1;
      if (before == 1 && after == 0) {
        edge = t;
        return true;
      }
    }
  }
  return false;
}

// The frame Level reads for every time from edge to last, if one does: it holds both, and no
// frame before it on the line reaches past edge.
const SerialReceiver::PeerFrame* SerialReceiver::CoveringFrame(uint64_t edge, uint64_t last) const {
  for (const PeerFrame& f : line_) {
    if (f.End() <= edge) continue;
    return f.start <= edge && last < f.End() ? &f : nullptr;
  }
  return nullptr;
}

bool SerialReceiver::Recorded(uint64_t t) const {
  for (const PeerFrame& f : line_)
    if (t >= f.start && t < f.End()) return true;
  return false;
}

void SerialReceiver::Search() {
  if (period_ == 0) return;
  uint64_t edge;
  while (NextFallingEdge(searchFrom_, edge)) {
    active_ = true;
    // Samples go at the middle of each bit time of the receiver's own rate.
    const uint64_t middle = edge + period_ / 2;
    if (!Recorded(middle)) {
      // The line there is not known yet: a frame may still begin before the middle.
      edge_ = edge;
      clock_.ScheduleAt(middle, [this, g = generation_] { CheckStartBit(edge_, g); });
      return;
    }
    // A frame already on the line covers the middle, and later frames cannot change what it
    // reads there, so the start bit is checked now and the byte costs one event, at its end.
    if (Level(middle) == 0) {
      ScheduleFrame(edge);
      return;
    }
    // A glitch, not a start bit: the line is high again at the middle.
    active_ = false;
    searchFrom_ = middle;
  }
}

void SerialReceiver::ScheduleFrame(uint64_t edge) {
  edge_ = edge;
  clock_.ScheduleAt(edge + uint64_t{period_} * 9 + period_ / 2,
                    [this, g = generation_] { SampleFrame(edge_, g); });
}

void SerialReceiver::CheckStartBit(uint64_t edge, uint64_t generation) {
  if (generation != generation_) return;
  const uint64_t middle = edge + period_ / 2;
  if (Level(middle) != 0) {
    // A glitch, not a start bit: the line is high again at the middle.
    active_ = false;
    searchFrom_ = middle;
    Search();
    return;
  }
  ScheduleFrame(edge);
}

void SerialReceiver::SampleFrame(uint64_t edge, uint64_t generation) {
  if (generation != generation_) return;
  unsigned data = 0;
  const uint64_t stopSample = edge + uint64_t{period_} * 9 + period_ / 2;
  bool framingError = false;
  if (const PeerFrame* f = CoveringFrame(edge, stopSample)) {
    // The samples step through the frame's bits: its own rate may differ a little from the
    // receiver's, so each sample's bit is counted on from the one before, not divided out.
    const uint64_t first = edge + period_ + period_ / 2 - f->start;
    unsigned bit = static_cast<unsigned>(first / f->period);
    uint64_t into = first % f->period;
    for (int j = 0; j < 9; ++j) {
      const unsigned level = (f->bits >> bit) & 1;
      if (j < 8)
        data |= level << j;
      else
        framingError = level == 0;
      for (into += period_; into >= f->period; into -= f->period) ++bit;
    }
  } else {
    for (int j = 0; j < 8; ++j)
      data |= static_cast<unsigned>(Level(edge + uint64_t{period_} * (j + 1) + period_ / 2)) << j;
    framingError = Level(stopSample) == 0;
  }
  active_ = false;
  searchFrom_ = stopSample;
  handler_(static_cast<uint8_t>(data), framingError, stopSample);
  // The handler may have changed the rate, which restarts the search itself.
  if (generation == generation_) Search();
}

}  // namespace synthesizer
