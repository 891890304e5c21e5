/*
 * Carries queued USB transfers to the chip from the host's side, in packets of up to 64 bytes.
 * Submit lists a transfer as pending, and a ServeFrame pass lets Serve take each pending one as
 * far as the device accepts it; Serve steps control transfers through ServeControl's setup, data
 * and status stages. Progress keeps the stage and the time of the last movement between passes, so
 * a transfer answered with NAK resumes where it stopped. Finish writes the result into the
 * caller's Transfer, and the pending entry is erased afterwards.
 */
#include "emulator/ezusb/usb_host.h"

#include <algorithm>

#include "emulator/ezusb/chip.h"

namespace ezusb {

namespace {
constexpr size_t kPacketSize = 64;
// Sync, token, data packet with its CRC, handshake and the gaps between them, at 12 Mbit/s:
// two chip clocks a bit.
constexpr uint64_t kPacketOverheadBytes = 13;
// A full packet costs (64 + 13) * 16 = 1232 clocks.
constexpr uint64_t kClocksPerBusByte = 8 * 2;
}  // namespace

// Only the pointer is kept, so the Transfer must outlive its pending entry: until it is finished
// or withdrawn. IN data is cleared because its size serves as the count of bytes received.
void UsbHost::Submit(Transfer* transfer) {
  transfer->finished = false;
  transfer->moved = 0;
  if (transfer->kind == Transfer::Kind::ControlIn || transfer->kind == Transfer::Kind::InterruptIn)
    transfer->data.clear();
  Progress progress{transfer};
  progress.stage = (transfer->kind == Transfer::Kind::ControlOut ||
                    transfer->kind == Transfer::Kind::ControlIn)
                       ? Progress::Stage::Setup
                       : Progress::Stage::Data;
  // The stall time counts from submission until a first transaction goes through.
  progress.lastProgress = chip_.Now();
  pending_.push_back(progress);
  waiting_ = false;
}

void UsbHost::Withdraw(Transfer* transfer) {
  pending_.remove_if([transfer](const Progress& p) { return p.transfer == transfer; });
  if (cutTransfer_ == transfer) cutTransfer_ = nullptr;
  waiting_ = false;
}

void UsbHost::FailAll(Outcome outcome) {
  // Cleared before the loop, or Finish would take the cut transfer's end for its moment and set
  // cablePulled_.
  cutTransfer_ = nullptr;
  for (Progress& p : pending_) Finish(p, outcome);
  pending_.clear();
  waiting_ = false;
}

// The earliest clock at which a pending transfer times out. The comparison by subtraction keeps a
// huge stallClocks from wrapping the sum; such a transfer sets no limit.
uint64_t UsbHost::StallLimit() const {
  uint64_t limit = kNoStallLimit;
  for (const Progress& p : pending_)
    if (options_.stallClocks <= kNoStallLimit - p.lastProgress)
      limit = std::min(limit, p.lastProgress + options_.stallClocks);
  return limit;
}

Outcome UsbHost::Refusal(int endpoint, bool in) const {
  for (const EndpointFault& f : endpointFaults_)
    if (f.endpoint == endpoint && (endpoint == 0 || f.in == in))
      return f.stall ? Outcome::Stall : Outcome::Nak;
  return Outcome::Done;
}

bool UsbHost::Cut(Progress& progress) {
  // Checked between packets, so the cut falls on a packet boundary: with cutBytes_ at 100, 64
  // bytes are too few and the cut comes at 128, if the transfer is longer than that.
  if (progress.transfer != cutTransfer_ || progress.transfer->moved < cutBytes_) return false;
  Finish(progress, Outcome::NoDevice);
  return true;
}

bool UsbHost::ServeFrame() {
  bool anyFinished = false;
  bool refused = !pending_.empty();
  for (auto it = pending_.begin(); it != pending_.end();) {
    const size_t before = it->transfer->moved;
    const Transfer::Kind kind = it->transfer->kind;
    // One pending control transfer is enough to keep waiting_ false.
    refused = refused &&
              (kind == Transfer::Kind::InterruptOut || kind == Transfer::Kind::InterruptIn);
    Serve(*it);
    refused = refused && !it->transfer->finished && it->transfer->moved == before;
    if (!it->transfer->finished && chip_.Now() - it->lastProgress >= options_.stallClocks)
      Finish(*it, Outcome::Timeout);
    if (it->transfer->finished) {
      anyFinished = true;
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  // A timeout finishes a transfer after refused was worked out, hence the second condition.
  waiting_ = refused && !anyFinished;
  return anyFinished;
}

void UsbHost::Finish(Progress& progress, Outcome outcome) {
  progress.transfer->outcome = outcome;
  progress.transfer->finished = true;
  // A transfer with fewer bytes than the cut waits for goes through whole; the cable comes
  // out right after it.
  if (progress.transfer == cutTransfer_) {
    cutTransfer_ = nullptr;
    cablePulled_ = true;
  }
}

// A transaction the device took: its time on the bus, when the host charges it.
void UsbHost::Moved(Progress& progress, size_t bytes) {
  if (options_.busTime)
    chip_.RunThrough(chip_.Now() + (bytes + kPacketOverheadBytes) * kClocksPerBusByte);
  // Taken after the bus time has run, so a packet's own duration doesn't count towards the stall.
  progress.lastProgress = chip_.Now();
}

// Loops until the transfer finishes or meets a NAK, so one call can move many packets.
void UsbHost::Serve(Progress& progress) {
  Transfer& t = *progress.transfer;
  for (;;) {
    Outcome outcome = Outcome::Done;
    switch (t.kind) {
      case Transfer::Kind::InterruptOut: {
        if (Cut(progress)) return;
        outcome = Refusal(t.endpoint, false);
        if (outcome != Outcome::Done) break;
        // An empty transfer still sends its zero-length packet.
        const size_t n = std::min(kPacketSize, t.data.size() - t.moved);
        std::vector<uint8_t> packet(t.data.begin() + static_cast<long>(t.moved),
                                    t.data.begin() + static_cast<long>(t.moved + n));
        outcome = chip_.HostOut(t.endpoint, packet);
        if (outcome == Outcome::Done) {
          t.moved += n;
          Moved(progress, n);
          // Data of exactly 128 bytes ends after two full packets, with no zero-length packet
          // behind them.
          if (t.moved < t.data.size()) continue;
          Finish(progress, Outcome::Done);
          return;
        }
        break;
      }
      case Transfer::Kind::InterruptIn: {
        outcome = Refusal(t.endpoint, true);
        if (outcome != Outcome::Done) break;
        HostResult in = chip_.HostIn(t.endpoint);
        outcome = in.outcome;
        if (outcome == Outcome::Done && in.repeated) {
          Moved(progress, 0);
          continue;  // a repeat moves nothing and ends nothing: the next token follows
        }
        if (outcome == Outcome::Done) {
          // Bytes beyond the requested length are dropped, yet the bus time below is charged for
          // the whole packet.
          const size_t n = std::min(in.data.size(), t.length - t.data.size());
          t.data.insert(t.data.end(), in.data.begin(), in.data.begin() + static_cast<long>(n));
          t.moved = t.data.size();
          Moved(progress, in.data.size());
          // A short packet ends the transfer early; a full one asks for more only while there is
          // room.
          if (in.data.size() == kPacketSize && t.data.size() < t.length) continue;
          Finish(progress, Outcome::Done);
          return;
        }
        break;
      }
      case Transfer::Kind::ControlOut:
      case Transfer::Kind::ControlIn:
        outcome = ServeControl(progress);
        // Must come before the Done check: a completed status stage also returns Done, and
        // continuing would run it again.
        if (t.finished) return;
        if (outcome == Outcome::Done) continue;
        break;
    }
    if (outcome == Outcome::Nak) return;  // again at the next frame
    Finish(progress, outcome);
    return;
  }
}

// One transaction of a control transfer: Done when it went through and the next may follow.
Outcome UsbHost::ServeControl(Progress& progress) {
  Transfer& t = *progress.transfer;
  const bool in = t.kind == Transfer::Kind::ControlIn;
  // Endpoint faults spare the setup packet and the transfers marked hostOwn.
  if (progress.stage != Progress::Stage::Setup && !t.hostOwn) {
    const Outcome refusal = Refusal(0, in);
    if (refusal != Outcome::Done) return refusal;
  }
  const size_t total = in ? t.setup.length : std::min<size_t>(t.data.size(), t.setup.length);
  switch (progress.stage) {
    case Progress::Stage::Setup: {
      const Outcome outcome = chip_.HostSetup(t.setup);
      if (outcome == Outcome::Done) {
        Moved(progress, 8);
        // With nothing to move, the data stage is skipped.
        progress.stage = total ? Progress::Stage::Data : Progress::Stage::Status;
      }
      return outcome;
    }
    case Progress::Stage::Data:
      if (in) {
        HostResult packet = chip_.HostIn(0);
        if (packet.outcome != Outcome::Done) return packet.outcome;
        const size_t n = std::min(packet.data.size(), total - t.data.size());
        t.data.insert(t.data.end(), packet.data.begin(),
                      packet.data.begin() + static_cast<long>(n));
        t.moved = t.data.size();
        Moved(progress, packet.data.size());
        // A packet past wLength is babble: the host controller fails the transfer, keeping what
        // fitted.
        if (n < packet.data.size()) {
          // With a wLength of 8 and an 18-byte packet, 8 bytes are kept and the transfer ends
          // here.
          Finish(progress, Outcome::Overrun);
          return Outcome::Overrun;
        }
        // A reply shorter than wLength ends with a packet under 64 bytes, which may be empty.
        if (packet.data.size() < kPacketSize || t.data.size() >= total)
          progress.stage = Progress::Stage::Status;
        return Outcome::Done;
      } else {
        if (Cut(progress)) return Outcome::NoDevice;
        const size_t n = std::min(kPacketSize, total - t.moved);
        std::vector<uint8_t> packet(t.data.begin() + static_cast<long>(t.moved),
                                    t.data.begin() + static_cast<long>(t.moved + n));
        const Outcome outcome = chip_.HostOut(0, packet);
        if (outcome != Outcome::Done) return outcome;
        t.moved += n;
        Moved(progress, n);
        if (t.moved >= total) progress.stage = Progress::Stage::Status;
        return Outcome::Done;
      }
    case Progress::Stage::Status: {
      const Outcome outcome = chip_.HostStatus();
      // Returns before Moved, so a status stage held off by NAKs still runs into the stall limit.
      if (outcome == Outcome::Nak) return outcome;
      Moved(progress, 0);
      if (outcome == Outcome::Done) Finish(progress, Outcome::Done);
      return outcome;
    }
  }
  return Outcome::Stall;
}

}  // namespace ezusb
