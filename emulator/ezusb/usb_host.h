// The host controller's side of the chip's USB cable: it carries out control and bulk
// transfers one transaction at a time at the chip's 1 ms frames. A transaction the device
// refuses (NAK) is tried again at the next frame, as a host controller does. The virtual unit
// serves it at each frame; Chip's whole-transfer calls run one transfer through it to the end.
#pragma once

#include <cstdint>
#include <limits>
#include <list>
#include <vector>

#include "emulator/ezusb/scheduler.h"
#include "emulator/ezusb/usb_types.h"

namespace ezusb {

class Chip;

struct Transfer {
  // Interrupt transfers move as bulk ones do: packets until the length or a short packet.
  enum class Kind { ControlOut, ControlIn, InterruptOut, InterruptIn };
  Kind kind = Kind::ControlOut;
  SetupPacket setup;          // control transfers
  int endpoint = 0;           // interrupt transfers: the endpoint number, 1 to 7
  std::vector<uint8_t> data;  // what goes out; for IN transfers, what came in
  size_t length = 0;          // IN transfers: the most to read
  bool hostOwn = false;       // the host's own (enumeration): endpoint faults do not touch it

  // Filled in by the host.
  bool finished = false;
  Outcome outcome = Outcome::Timeout;
  size_t moved = 0;  // bytes sent or received
};

// An endpoint that refuses every packet, as a fault of the unit: with a stall, or with a NAK
// for ever. Endpoint 0 is the control endpoint, both directions.
struct EndpointFault {
  int endpoint = 0;
  bool in = false;
  bool stall = false;  // else NAK
};

struct UsbHostOptions {
  // A transfer that makes no progress for this long ends with Timeout.
  uint64_t stallClocks = 5000 * kClocksPerMs;
  // Each transaction the device takes runs the chip for its time on the bus at 12 Mbit/s;
  // off, transactions take no time and move only at frame boundaries.
  bool busTime = false;
};

class UsbHost {
 public:
  static constexpr uint64_t kNoStallLimit = std::numeric_limits<uint64_t>::max();

  explicit UsbHost(Chip& chip, const UsbHostOptions& options = {})
      : chip_(chip), options_(options) {}

  void Submit(Transfer* transfer);
  void Withdraw(Transfer* transfer);
  bool Pending() const { return !pending_.empty(); }
  // Ends every pending transfer with this outcome (the device went away).
  void FailAll(Outcome outcome);

  void SetEndpointFaults(std::vector<EndpointFault> faults) {
    endpointFaults_ = std::move(faults);
    waiting_ = false;
  }
  // The cable comes out once this transfer has sent bytes of its data: the transfer ends with
  // NoDevice (one with fewer bytes goes through whole, and the cable comes out after it), and
  // CablePulled() tells the unit once.
  void CutAfter(Transfer* transfer, size_t bytes) {
    cutTransfer_ = transfer;
    cutBytes_ = bytes;
    waiting_ = false;
  }
  bool CablePulled() {
    const bool pulled = cablePulled_;
    cablePulled_ = false;
    return pulled;
  }

  // Carries out at the current clock what the pending transfers can do; true when at least
  // one of them finished.
  bool ServeFrame();
  // Every pending transfer is an interrupt or bulk one that the last frame refused without a
  // byte moving: each frame after it refuses them again, changing nothing, until the device
  // changes what the host meets (a host event: DeviceChanged) or a transfer's stall limit
  // comes (StallLimit).
  bool Waiting() const { return waiting_; }
  void DeviceChanged() { waiting_ = false; }
  uint64_t StallLimit() const;

 private:
  struct Progress {
    Transfer* transfer;
    enum class Stage { Setup, Data, Status } stage = Stage::Setup;
    uint64_t lastProgress = 0;
  };
  // One transaction after another until the device NAKs or the transfer ends.
  void Serve(Progress& progress);
  Outcome ServeControl(Progress& progress);
  void Finish(Progress& progress, Outcome outcome);
  // What a faulty endpoint answers instead of the chip; Done when it is not faulty.
  Outcome Refusal(int endpoint, bool in) const;
  bool Cut(Progress& progress);
  void Moved(Progress& progress, size_t bytes);

  Chip& chip_;
  UsbHostOptions options_;
  std::list<Progress> pending_;
  std::vector<EndpointFault> endpointFaults_;
  Transfer* cutTransfer_ = nullptr;
  size_t cutBytes_ = 0;
  bool cablePulled_ = false;
  bool waiting_ = false;
};

}  // namespace ezusb
