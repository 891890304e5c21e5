// Serial ports 0 and 1 at the level of the line: frames leave at the transmitter's bit
// period, and the receiver samples the peer's waveform at its own bit period, so a byte sent at
// another rate arrives garbled or not at all.
#include "emulator/mcs51/core.h"

#include <algorithm>

namespace mcs51 {

namespace {
int Mode(uint8_t scon) { return scon >> 6; }
constexpr int kFrameBits = 10;  // a peer's frame: start, 8 data bits, stop
}  // namespace

void Core::SetSerialListener(int port, SerialListener listener) {
  serial_[port & 1].listener = std::move(listener);
}

uint32_t Core::SerialBitPeriod(int port, bool receive) {
  uint8_t scon = SconOf(port);
  bool smod = port == 0 ? (sfr_[sfr::PCON & 0x7F] & 0x80) : (sfr_[sfr::EICON & 0x7F] & 0x80);
  switch (Mode(scon)) {
    case 0:
      // Shift register: one bit a machine cycle; the EZ-USB core shifts at CLK/4 with SM2 set.
      return (traits_.fastShiftMode0 && (scon & 0x20)) ? 4 : 12;
    case 2:
      return smod ? 32 : 64;
    default:
      break;
  }
  uint8_t t2con = sfr_[sfr::T2CON & 0x7F];
  if (port == 0 && (t2con & (receive ? 0x20 : 0x10))) {
    if (!(t2con & 0x04) || (t2con & 0x02)) return 0;
    uint32_t reload = sfr_[sfr::RCAP2L & 0x7F] | (sfr_[sfr::RCAP2H & 0x7F] << 8);
    return 32 * (0x10000 - reload);
  }
  if (!Timer1Runs()) return 0;
  uint8_t tmod = sfr_[sfr::TMOD & 0x7F];
  uint32_t ticks;
  switch ((tmod >> 4) & 3) {
    case 0: ticks = 0x2000; break;
    case 1: ticks = 0x10000; break;
    default: ticks = 0x100 - sfr_[sfr::TH1 & 0x7F]; break;
  }
  // Sixteen timer overflows a bit, halved by SMOD.
  return (32 * TimerDivider(1) * ticks) >> (smod ? 1 : 0);
}

// ---------------------------------------------------------------- transmitter

void Core::SerialWriteBuffer(int port, uint8_t v) {
  SerialPort& p = serial_[port];
  if (p.txBusy) {
    // The shift register is busy: the byte follows the current frame.
    p.txPending = true;
    p.txPendingByte = v;
    return;
  }
  SerialStartTx(port, v, clocks_);
}

void Core::SerialStartTx(int port, uint8_t v, uint64_t start) {
  SerialPort& p = serial_[port];
  uint32_t period = SerialBitPeriod(port, false);
  if (period == 0) return;  // no baud clock: nothing leaves and TI never comes
  int mode = Mode(SconOf(port));
  int bits = mode == 0 ? 8 : mode == 1 ? 10 : 11;
  p.txBusy = true;
  p.txEnd = start + uint64_t{period} * bits;
  if (p.listener) p.listener(v, period, start);
  p.txEvent = ScheduleAt(p.txEnd, [this, port] { SerialTxDone(port); });
}

void Core::SerialTxDone(int port) {
  SerialPort& p = serial_[port];
  p.txEvent = 0;
  p.txBusy = false;
  // The transmit flag is set when the frame's last bit has gone.
  SetSfrBits(port ? sfr::SCON1 : sfr::SCON, 0x02);
  if (p.txPending) {
    p.txPending = false;
    SerialStartTx(port, p.txPendingByte, p.txEnd);
  }
}

// ---------------------------------------------------------------- receiver

void Core::ReceiveSerial(int port, uint8_t byte, uint32_t bitPeriodClocks) {
  if (bitPeriodClocks == 0 || (port == 1 && !traits_.secondSerialPort)) return;
  SerialPort& p = serial_[port & 1];
  uint64_t start = clocks_;
  if (!p.line.empty()) {
    const PeerFrame& last = p.line.back();
    start = std::max(start, last.start + uint64_t{last.period} * kFrameBits);
  }
  // Frames that ended before anything the receiver may still look at are dropped.
  uint64_t keepFrom = p.rxActive ? p.rxEdge : p.searchFrom;
  std::erase_if(p.line, [keepFrom](const PeerFrame& f) {
    return f.start + uint64_t{f.period} * kFrameBits <= keepFrom;
  });
  p.line.push_back({start, bitPeriodClocks, static_cast<uint16_t>((byte << 1) | (1 << 9))});
  p.quietFrom = UINT64_MAX;
  if (!p.rxActive) SerialSearchStart(port & 1);
}

int Core::LineLevel(const SerialPort& p, uint64_t t) const {
  for (const PeerFrame& f : p.line) {
    if (t >= f.start && t < f.start + uint64_t{f.period} * kFrameBits)
      return (f.bits >> ((t - f.start) / f.period)) & 1;
  }
  return 1;  // an idle line is high
}

bool Core::NextFallingEdge(const SerialPort& p, uint64_t from, uint64_t& edge) const {
  for (const PeerFrame& f : p.line) {
    if (f.start + uint64_t{f.period} * (kFrameBits - 1) < from) continue;  // all of it before
    for (int k = 0; k < kFrameBits; ++k) {
      uint64_t t = f.start + uint64_t{f.period} * k;
      if (t < from) continue;
      int before = k == 0 ? 1 : (f.bits >> (k - 1)) & 1;
      int after = (f.bits >> k) & 1;
      if (before == 1 && after == 0) {
        edge = t;
        return true;
      }
    }
  }
  return false;
}

void Core::SerialControlWritten(int port, uint8_t old) {
  SerialPort& p = serial_[port];
  uint8_t scon = SconOf(port);
  bool wasOn = (old & 0x10) && Mode(old) != 0;
  bool on = (scon & 0x10) && Mode(scon) != 0;
  if (!on) {
    if (p.rxEvent) Cancel(p.rxEvent);
    p.rxEvent = 0;
    p.rxActive = false;
    return;
  }
  if (!wasOn) p.searchFrom = clocks_;
  // A program clearing its flags on a quiet line asks for no search.
  if (!p.rxActive && p.searchFrom < p.quietFrom) SerialSearchStart(port);
}

void Core::SerialSearchStart(int port) {
  SerialPort& p = serial_[port];
  uint8_t scon = SconOf(port);
  if (!(scon & 0x10) || Mode(scon) == 0 || p.searchFrom >= p.quietFrom) return;
  uint32_t q = SerialBitPeriod(port, true);
  if (q == 0) return;
  uint64_t edge;
  if (!NextFallingEdge(p, p.searchFrom, edge)) {
    p.quietFrom = p.searchFrom;
    return;
  }
  p.rxActive = true;
  p.rxEdge = edge;
  p.rxEvent = ScheduleAt(edge + q / 2, [this, port, edge, q] { SerialStartBitCheck(port, edge, q); });
}

void Core::SerialStartBitCheck(int port, uint64_t edge, uint32_t q) {
  SerialPort& p = serial_[port];
  p.rxEvent = 0;
  uint64_t mid = edge + q / 2;
  if (LineLevel(p, mid) != 0) {
    // A false start: the line is high again at the middle of the start bit.
    p.rxActive = false;
    p.searchFrom = mid;
    SerialSearchStart(port);
    return;
  }
  int dataBits = Mode(SconOf(port)) == 1 ? 8 : 9;
  uint64_t stopSample = edge + uint64_t{q} * (dataBits + 1) + q / 2;
  p.rxEvent = ScheduleAt(stopSample, [this, port, edge, q] { SerialStopBitSample(port, edge, q); });
}

void Core::SerialStopBitSample(int port, uint64_t edge, uint32_t q) {
  SerialPort& p = serial_[port];
  p.rxEvent = 0;
  p.rxActive = false;
  uint8_t& scon = SconOf(port);
  int dataBits = Mode(scon) == 1 ? 8 : 9;
  unsigned data = 0;
  for (int j = 0; j < dataBits; ++j)
    data |= static_cast<unsigned>(LineLevel(p, edge + uint64_t{q} * (j + 1) + q / 2)) << j;
  uint64_t stopSample = edge + uint64_t{q} * (dataBits + 1) + q / 2;
  int stop = LineLevel(p, stopSample);
  // In mode 1 RB8 takes the stop bit, in modes 2 and 3 the ninth data bit. The byte is loaded
  // and RI set only while RI is clear and, with SM2 set, the stop (or ninth) bit is 1;
  // otherwise the byte is lost.
  int rb8 = dataBits == 8 ? stop : (data >> 8) & 1;
  if (!(scon & 0x01) && (!(scon & 0x20) || rb8)) {
    p.rxBuffer = static_cast<uint8_t>(data);
    scon = static_cast<uint8_t>((scon & ~0x04) | (rb8 ? 0x04 : 0) | 0x01);
    if (MayRequest(port ? sfr::SCON1 : sfr::SCON, 0x01)) InterruptsChanged();
  }
  p.searchFrom = stopSample;
  SerialSearchStart(port);
}

}  // namespace mcs51
