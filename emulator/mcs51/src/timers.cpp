// Timers 0, 1 and 2, computed rather than ticked: a count is brought up to date when the
// program reads or writes a timer register, and an event is scheduled only for the next
// overflow that sets a flag still clear, or that follows one the timer's interrupt takes.
#include "emulator/mcs51/core.h"

namespace mcs51 {

namespace {

// Timer ticks in the clock interval (from, to]; the prescaler runs from reset.
uint64_t Ticks(uint64_t from, uint64_t to, uint32_t divider) {
  return to / divider - from / divider;
}

// Advance a timer half or whole by n ticks; returns the number of overflows.
uint64_t Count13(uint8_t& tl, uint8_t& th, uint64_t n) {
  uint64_t total = ((uint64_t{th} << 5) | (tl & 0x1F)) + n;
  th = static_cast<uint8_t>((total & 0x1FFF) >> 5);
  tl = static_cast<uint8_t>((tl & 0xE0) | (total & 0x1F));
  return total >> 13;
}

uint64_t Count16(uint8_t& tl, uint8_t& th, uint64_t n) {
  uint64_t total = ((uint64_t{th} << 8) | tl) + n;
  th = static_cast<uint8_t>(total >> 8);
  tl = static_cast<uint8_t>(total);
  return total >> 16;
}

uint64_t Count8(uint8_t& v, uint64_t n) {
  uint64_t total = v + n;
  v = static_cast<uint8_t>(total);
  return total >> 8;
}

// Counts up to the overflow, which reloads the count.
uint64_t CountReload(uint32_t& count, uint32_t reload, uint32_t top, uint64_t n) {
  if (n < top - count) {
    count += static_cast<uint32_t>(n);
    return 0;
  }
  n -= top - count;
  uint32_t period = top - reload;
  count = reload + static_cast<uint32_t>(n % period);
  return 1 + n / period;
}

}  // namespace

uint32_t Core::TimerDivider(int timer) const {
  if (!traits_.timerClockSelect) return 12;
  static constexpr uint8_t kSelect[3] = {0x08, 0x10, 0x20};
  return (sfr_[sfr::CKCON & 0x7F] & kSelect[timer]) ? 4 : 12;
}

bool Core::Timer1Runs() const {
  uint8_t tmod = sfr_[sfr::TMOD & 0x7F];
  int mode1 = (tmod >> 4) & 3;
  if (mode1 == 3 || (tmod & 0x40)) return false;  // halted, or counting a pin nobody drives
  // With timer 0 in mode 3, timer 1 runs whatever TR1 says (TR1 belongs to TH0 then).
  if ((tmod & 3) == 3) return true;
  return sfr_[sfr::TCON & 0x7F] & 0x40;
}

void Core::SyncTimers() {
  const uint8_t flagsBefore = sfr_[sfr::TCON & 0x7F], flags2Before = sfr_[sfr::T2CON & 0x7F];
  SyncTimer(0);
  SyncTimer(1);
  SyncTimer(2);
  if (sfr_[sfr::TCON & 0x7F] != flagsBefore || sfr_[sfr::T2CON & 0x7F] != flags2Before)
    InterruptsChanged();
}

void Core::SyncTimer(int timer) {
  uint8_t& tcon = sfr_[sfr::TCON & 0x7F];
  uint8_t tmod = sfr_[sfr::TMOD & 0x7F];
  int mode0 = tmod & 3;

  if (timer == 0) {
    // Timer 0 (in mode 3: TL0 alone, with TH0 counting under TR1 and owning TF1).
    if (!(tmod & 0x04)) {
      uint64_t n = Ticks(timers_[0].synced, clocks_, TimerDivider(0));
      uint8_t& tl = sfr_[sfr::TL0 & 0x7F];
      uint8_t& th = sfr_[sfr::TH0 & 0x7F];
      if (n && (tcon & 0x10)) {
        uint64_t ov = 0;
        switch (mode0) {
          case 0: ov = Count13(tl, th, n); break;
          case 1: ov = Count16(tl, th, n); break;
          case 2: {
            uint32_t count = tl;
            ov = CountReload(count, th, 256, n);
            tl = static_cast<uint8_t>(count);
            break;
          }
          default: ov = Count8(tl, n); break;
        }
        if (ov) tcon |= 0x20;
      }
      if (n && mode0 == 3 && (tcon & 0x40)) {
        if (Count8(th, n)) tcon |= 0x80;
      }
    }
    timers_[0].synced = clocks_;
    return;
  }

  if (timer == 1) {
    uint64_t n = Ticks(timers_[1].synced, clocks_, TimerDivider(1));
    if (n && Timer1Runs()) {
      uint8_t& tl = sfr_[sfr::TL1 & 0x7F];
      uint8_t& th = sfr_[sfr::TH1 & 0x7F];
      uint64_t ov = 0;
      switch ((tmod >> 4) & 3) {
        case 0: ov = Count13(tl, th, n); break;
        case 1: ov = Count16(tl, th, n); break;
        default: {
          uint32_t count = tl;
          ov = CountReload(count, th, 256, n);
          tl = static_cast<uint8_t>(count);
          break;
        }
      }
      if (ov && mode0 != 3) tcon |= 0x80;
    }
    timers_[1].synced = clocks_;
    return;
  }

  // Timer 2: auto-reload, capture (16-bit free-running; no T2EX pin here) or baud generator,
  // which counts at half the oscillator clock and sets no flag.
  uint8_t& t2con = sfr_[sfr::T2CON & 0x7F];
  bool baud = t2con & 0x30;
  uint64_t n = Ticks(timers_[2].synced, clocks_, baud ? 2 : TimerDivider(2));
  if (n && (t2con & 0x04) && !(t2con & 0x02)) {
    uint8_t& tl = sfr_[sfr::TL2 & 0x7F];
    uint8_t& th = sfr_[sfr::TH2 & 0x7F];
    uint32_t count = tl | (th << 8);
    uint32_t reload = sfr_[sfr::RCAP2L & 0x7F] | (sfr_[sfr::RCAP2H & 0x7F] << 8);
    if (!baud && (t2con & 0x01)) reload = 0;
    uint64_t ov = CountReload(count, reload, 0x10000, n);
    tl = static_cast<uint8_t>(count);
    th = static_cast<uint8_t>(count >> 8);
    if (ov && !baud) t2con |= 0x80;
  }
  timers_[2].synced = clocks_;
}

int Core::TimerOfSlot(int slot) const {
  // With timer 0 in mode 3 the second slot is TH0's, counted with timer 0.
  return slot == 1 && (sfr_[sfr::TMOD & 0x7F] & 3) == 3 ? 0 : slot;
}

void Core::TimerOverflowed(int slot) {
  timers_[slot].event = 0;
  // Only this slot's overflow is due: the other timers' counts are worked out when read, and
  // their events stand.
  const uint8_t flagsBefore = sfr_[sfr::TCON & 0x7F], flags2Before = sfr_[sfr::T2CON & 0x7F];
  SyncTimer(TimerOfSlot(slot));
  // A sync only sets flags.
  const uint8_t raised = sfr_[sfr::TCON & 0x7F] & ~flagsBefore;
  const uint8_t raised2 = sfr_[sfr::T2CON & 0x7F] & ~flags2Before;
  if (raised) FlagsRaised(sfr::TCON, raised);
  if (raised2) FlagsRaised(sfr::T2CON, raised2);
  ScheduleTimer(slot);
}

void Core::ScheduleTimers() {
  for (int slot = 0; slot < 3; ++slot) ScheduleTimer(slot);
}

void Core::ScheduleTimer(int slot) {
  Timer& t = timers_[slot];
  if (t.event) Cancel(t.event);
  t.event = 0;
  uint8_t tcon = sfr_[sfr::TCON & 0x7F];
  uint8_t tmod = sfr_[sfr::TMOD & 0x7F];
  int mode0 = tmod & 3;

  auto schedule = [this, slot](uint64_t ticksToOverflow, uint32_t divider) {
    uint64_t at = (clocks_ / divider + ticksToOverflow) * divider;
    timers_[slot].event = ScheduleTimerOverflow(at, slot);
  };

  // With the timer's interrupt enabled its flag is cleared at the entry, mostly before the
  // next overflow: that overflow's event is scheduled now, at the clock the entry would find,
  // so that the entry has nothing to work out. Run with the flag still set, it changes
  // nothing.
  const uint8_t ie = sfr_[sfr::IE & 0x7F];
  if (slot == 0) {
    const bool armed = (ie & 0x82) == 0x82;
    if (!(tmod & 0x04) && (tcon & 0x10) && (!(tcon & 0x20) || armed)) {
      uint8_t tl = sfr_[sfr::TL0 & 0x7F], th = sfr_[sfr::TH0 & 0x7F];
      uint64_t left = mode0 == 0   ? 0x2000 - (((th << 5) | (tl & 0x1F)))
                      : mode0 == 1 ? 0x10000 - ((th << 8) | tl)
                                   : 0x100 - tl;
      schedule(left, TimerDivider(0));
    }
    return;
  }
  if (slot == 1) {
    const bool armed = (ie & 0x88) == 0x88;
    if (mode0 == 3) {
      if (!(tmod & 0x04) && (tcon & 0x40) && (!(tcon & 0x80) || armed))
        schedule(0x100 - sfr_[sfr::TH0 & 0x7F], TimerDivider(0));
    } else if (Timer1Runs() && (!(tcon & 0x80) || armed)) {
      uint8_t tl = sfr_[sfr::TL1 & 0x7F], th = sfr_[sfr::TH1 & 0x7F];
      int mode1 = (tmod >> 4) & 3;
      uint64_t left = mode1 == 0   ? 0x2000 - (((th << 5) | (tl & 0x1F)))
                      : mode1 == 1 ? 0x10000 - ((th << 8) | tl)
                                   : 0x100 - tl;
      schedule(left, TimerDivider(1));
    }
    return;
  }
  uint8_t t2con = sfr_[sfr::T2CON & 0x7F];
  if ((t2con & 0x04) && !(t2con & 0x02) && !(t2con & 0x30) && !(t2con & 0x80)) {
    uint32_t count = sfr_[sfr::TL2 & 0x7F] | (sfr_[sfr::TH2 & 0x7F] << 8);
    schedule(0x10000 - count, TimerDivider(2));
  }
}

}  // namespace mcs51
