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
  auto over = line_.begin();
  while (over != line_.end() && over->End() <= keepFrom) ++over;
  line_.erase(line_.begin(), over);
  line_.push_back({startClock, bitPeriodClocks, static_cast<uint16_t>((byte << 1) | (1 << 9))});
  if (active_) return;
  // The frames already on the line have no falling edge from searchFrom_ on (a search would
  // have found it): when they are over by this frame's start, its start bit is the next edge
  // and this frame alone tells the level at its middle, as a search would find.
  const PeerFrame& f = line_.back();
  bool earlierOver = period_ != 0 && startClock >= searchFrom_;
  for (size_t i = 0; earlierOver && i + 1 < line_.size(); ++i) earlierOver = line_[i].End() <= startClock;
  const uint64_t middle = startClock + period_ / 2;
  if (earlierOver && middle < f.End() && ((f.bits >> ((middle - f.start) / f.period)) & 1) == 0) {
    active_ = true;
    ScheduleFrame(startClock);
    return;
  }
  Search();
}

int SerialReceiver::Level(uint64_t t) const {
  for (const PeerFrame& f : line_)
    if (t >= f.start && t < f.End()) return (f.bits >> ((t - f.start) / f.period)) & 1;
  return 1;  // an idle line is high
}

bool SerialReceiver::NextFallingEdge(uint64_t from, uint64_t& edge) const {
  for (const PeerFrame& f : line_) {
    if (f.start + uint64_t{f.period} * 9 < from) continue;  // all of it before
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

const std::array<uint16_t, 256>& SerialReceiver::Samples(uint64_t first, uint32_t peerPeriod) {
  SampleTable& t = samples_;
  if (t.period == period_ && t.peerPeriod == peerPeriod && t.first == first) return t.read;
  t.period = period_;
  t.peerPeriod = peerPeriod;
  t.first = first;
  // The samples step through the frame's bits: its own rate may differ a little from the
  // receiver's, so each sample's bit is counted on from the one before, not divided out.
  std::array<unsigned, 9> bitOf{};
  unsigned bit = static_cast<unsigned>(first / peerPeriod);
  uint64_t into = first % peerPeriod;
  for (unsigned& b : bitOf) {
    b = bit;
    for (into += period_; into >= peerPeriod; into -= peerPeriod) ++bit;
  }
  for (unsigned byte = 0; byte < 256; ++byte) {
    const unsigned bits = (byte << 1) | (1u << 9);
    unsigned read = 0;
    for (unsigned j = 0; j < 9; ++j) read |= ((bits >> bitOf[j]) & 1u) << j;
    t.read[byte] = static_cast<uint16_t>(read);
  }
  return t.read;
}

void SerialReceiver::SampleFrame(uint64_t edge, uint64_t generation) {
  if (generation != generation_) return;
  unsigned data = 0;
  const uint64_t stopSample = edge + uint64_t{period_} * 9 + period_ / 2;
  bool framingError = false;
  if (const PeerFrame* f = CoveringFrame(edge, stopSample)) {
    const uint64_t first = edge + period_ + period_ / 2 - f->start;
    const uint16_t read = Samples(first, f->period)[(f->bits >> 1) & 0xFF];
    data = read & 0xFFu;
    framingError = (read & 0x100u) == 0;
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
