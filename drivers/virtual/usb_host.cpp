/*
 * Moves queued USB transfers forward against the chip, frame by frame. Submit queues a transfer,
 * ServeFrame walks the queue in order and lets Serve run transactions until one is refused or the
 * transfer ends, and Finish writes the result into the caller's Transfer. The queue holds plain
 * pointers, so a Transfer must stay in place until it is finished or withdrawn. Nothing here
 * locks, so callers must take turns.
 */
#include "drivers/virtual/usb_host.h"

#include <algorithm>

namespace virtualunit {

using ezusb::Outcome;

void UsbHost::Submit(Transfer* transfer) {
  transfer->finished = false;
  transfer->moved = 0;
  // Control IN appends its packets and works out the remaining room from the size of data, so
  // bytes left from an earlier use would cut the new read short.
  if (transfer->kind == Transfer::Kind::ControlIn || transfer->kind == Transfer::Kind::InterruptIn)
    transfer->data.clear();
  Progress progress{transfer};
  progress.stage = (transfer->kind == Transfer::Kind::ControlOut ||
                    transfer->kind == Transfer::Kind::ControlIn)
                       ? Progress::Stage::Setup
                       : Progress::Stage::Data;
  progress.lastProgress = chip_.Now();
  pending_.push_back(progress);
}

void UsbHost::Withdraw(Transfer* transfer) {
  // The transfer itself is not touched, so finished stays false. The cut has to forget the pointer
  // too, or a later Transfer at the same address would be taken for this one.
  pending_.remove_if([transfer](const Progress& p) { return p.transfer == transfer; });
  if (cutTransfer_ == transfer) cutTransfer_ = nullptr;
}

void UsbHost::FailAll(Outcome outcome) {
  // Cleared before the Finish calls, which would otherwise report a cable pull for a device that
  // is already gone.
  cutTransfer_ = nullptr;
  for (Progress& p : pending_) Finish(p, outcome);
  pending_.clear();
}

Outcome UsbHost::Refusal(int endpoint, bool in) const {
  for (const EndpointFault& f : endpointFaults_)
    if (f.endpoint == endpoint && (endpoint == 0 || f.in == in))
      return f.stall ? Outcome::Stall : Outcome::Nak;
  return Outcome::Done;
}

// Asked only between packets, so a cut falls on a packet boundary: with cutBytes_ 100 and 200
// control bytes to send, moved goes 0, 64, 128 and the transfer ends there.
bool UsbHost::Cut(Progress& progress) {
  if (progress.transfer != cutTransfer_ || progress.transfer->moved < cutBytes_) return false;
  Finish(progress, Outcome::NoDevice);
  return true;
}

bool UsbHost::ServeFrame() {
  bool anyFinished = false;
  for (auto it = pending_.begin(); it != pending_.end();) {
    Serve(*it);
    if (it->transfer->finished) {
      anyFinished = true;
      it = pending_.erase(it);
    } else {
      // Comes after Serve, so a control packet that gets through at this very frame restarts the
      // count instead of timing out.
      if (chip_.Now() - it->lastProgress >= kStallClocks) {
        Finish(*it, Outcome::Timeout);
        anyFinished = true;
        it = pending_.erase(it);
        continue;
      }
      ++it;
    }
  }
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

void UsbHost::Serve(Progress& progress) {
  Transfer& t = *progress.transfer;
  for (;;) {
    Outcome outcome = Outcome::Done;
    switch (t.kind) {
      case Transfer::Kind::InterruptOut: {
        if (Cut(progress)) return;
        outcome = Refusal(t.endpoint, false);
        if (outcome == Outcome::Done) outcome = chip_.HostOut(t.endpoint, t.data);
        if (outcome == Outcome::Done) {
          t.moved = t.data.size();
          Finish(progress, Outcome::Done);
          return;
        }
        break;
      }
      case Transfer::Kind::InterruptIn: {
        outcome = Refusal(t.endpoint, true);
        if (outcome != Outcome::Done) break;
        ezusb::HostResult in = chip_.HostIn(t.endpoint);
        outcome = in.outcome;
        if (outcome == Outcome::Done) {
          const size_t n = std::min(in.data.size(), t.length);
          t.data.assign(in.data.begin(), in.data.begin() + static_cast<long>(n));
          t.moved = n;
          Finish(progress, Outcome::Done);
          return;
        }
        break;
      }
      case Transfer::Kind::ControlOut:
      case Transfer::Kind::ControlIn: {
        const bool in = t.kind == Transfer::Kind::ControlIn;
        // A fault on endpoint 0 lets the setup packet through and shows only from the next stage
        // on.
        if (progress.stage != Progress::Stage::Setup) {
          outcome = Refusal(0, in);
          if (outcome != Outcome::Done) break;
        }
        if (progress.stage == Progress::Stage::Data && !in && Cut(progress)) return;
        if (progress.stage == Progress::Stage::Setup) {
          outcome = chip_.HostSetup(t.setup);
          if (outcome == Outcome::Done) {
            progress.stage = t.setup.length ? Progress::Stage::Data : Progress::Stage::Status;
            progress.lastProgress = chip_.Now();
            continue;
          }
        } else if (progress.stage == Progress::Stage::Data && in) {
          ezusb::HostResult packet = chip_.HostIn(0);
          outcome = packet.outcome;
          if (outcome == Outcome::Done) {
            const size_t room = t.setup.length - t.data.size();
            const size_t n = std::min(packet.data.size(), room);
            t.data.insert(t.data.end(), packet.data.begin(), packet.data.begin() + static_cast<long>(n));
            t.moved = t.data.size();
            progress.lastProgress = chip_.Now();
            // A short packet ends the data stage early: asked for 100 bytes, a device that sends
            // 18 leaves moved at 18.
            if (packet.data.size() < 64 || t.data.size() >= t.setup.length)
              progress.stage = Progress::Stage::Status;
            continue;
          }
        } else if (progress.stage == Progress::Stage::Data) {
          const size_t total = std::min<size_t>(t.data.size(), t.setup.length);
          // 150 bytes go out as 64, 64 and 22. With nothing to send but a nonzero setup length,
          // one empty packet goes out before the status stage.
          const size_t n = std::min<size_t>(64, total - t.moved);
          std::vector<uint8_t> packet(t.data.begin() + static_cast<long>(t.moved),
                                      t.data.begin() + static_cast<long>(t.moved + n));
          outcome = chip_.HostOut(0, packet);
          if (outcome == Outcome::Done) {
            t.moved += n;
            progress.lastProgress = chip_.Now();
            if (t.moved >= total) progress.stage = Progress::Stage::Status;
            continue;
          }
        } else {
          outcome = chip_.HostStatus();
          if (outcome == Outcome::Done) {
            Finish(progress, Outcome::Done);
            return;
          }
        }
        break;
      }
    }
    // The stage and moved are kept, so the next frame repeats just the refused transaction.
    // lastProgress is not renewed, which lets endless NAKs run into the timeout.
    if (outcome == Outcome::Nak) return;  // again at the next frame
    Finish(progress, outcome);
    return;
  }
}

}  // namespace virtualunit
