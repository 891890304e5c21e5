// The host controller's side of the virtual unit's USB cable: it carries out the transfers that
// driver requests ask for, one transaction at a time, at the chip's 1 ms frames. A transaction
// the device refuses (NAK) is tried again at the next frame, as a host controller does.
#pragma once

#include <cstdint>
#include <list>
#include <vector>

#include "emulator/ezusb/chip.h"

namespace virtualunit {

struct Transfer {
  enum class Kind { ControlOut, ControlIn, InterruptOut, InterruptIn };
  Kind kind = Kind::ControlOut;
  ezusb::SetupPacket setup;   // control transfers
  int endpoint = 0;           // interrupt transfers: the endpoint number, 1 to 7
  std::vector<uint8_t> data;  // what goes out; for IN transfers, what came in
  size_t length = 0;          // IN transfers: the most to read

  // Filled in by the host.
  bool finished = false;
  ezusb::Outcome outcome = ezusb::Outcome::Timeout;
  size_t moved = 0;  // bytes sent or received
};

// An endpoint that refuses every packet, as a fault of the unit: with a stall, or with a NAK
// for ever. Endpoint 0 is the control endpoint, both directions.
struct EndpointFault {
  int endpoint = 0;
  bool in = false;
  bool stall = false;  // else NAK
};

class UsbHost {
 public:
  // A transfer that makes no progress for this long ends with Timeout.
  static constexpr uint64_t kStallClocks = 5000 * ezusb::kClocksPerMs;

  explicit UsbHost(ezusb::Chip& chip) : chip_(chip) {}

  void Submit(Transfer* transfer);
  void Withdraw(Transfer* transfer);
  bool Pending() const { return !pending_.empty(); }
  // Ends every pending transfer with this outcome (the device went away).
  void FailAll(ezusb::Outcome outcome);

  void SetEndpointFaults(std::vector<EndpointFault> faults) { endpointFaults_ = std::move(faults); }
  // The cable comes out once this transfer has sent bytes of its data: the transfer ends with
  // NoDevice (one with fewer bytes goes through whole, and the cable comes out after it), and
  // CablePulled() tells the unit once.
  void CutAfter(Transfer* transfer, size_t bytes) {
    cutTransfer_ = transfer;
    cutBytes_ = bytes;
  }
  bool CablePulled() {
    const bool pulled = cablePulled_;
    cablePulled_ = false;
    return pulled;
  }

  // Carries out at the current clock what the pending transfers can do; true when at least
  // one of them finished.
  bool ServeFrame();

 private:
  struct Progress {
    Transfer* transfer;
    enum class Stage { Setup, Data, Status } stage = Stage::Setup;
    uint64_t lastProgress = 0;
  };
  // One transaction after another until the device NAKs or the transfer ends.
  void Serve(Progress& progress);
  void Finish(Progress& progress, ezusb::Outcome outcome);
  // What a faulty endpoint answers instead of the chip; Done when it is not faulty.
  ezusb::Outcome Refusal(int endpoint, bool in) const;
  bool Cut(Progress& progress);

  ezusb::Chip& chip_;
  std::list<Progress> pending_;
  std::vector<EndpointFault> endpointFaults_;
  Transfer* cutTransfer_ = nullptr;
  size_t cutBytes_ = 0;
  bool cablePulled_ = false;
};

}  // namespace virtualunit
