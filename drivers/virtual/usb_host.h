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

class UsbHost {
 public:
  // A transfer that makes no progress for this long ends with Timeout.
  static constexpr uint64_t kStallClocks = 5000 * ezusb::kClocksPerMs;

  explicit UsbHost(ezusb::Chip& chip) : chip_(chip) {}

  void Submit(Transfer* transfer);
  void Withdraw(Transfer* transfer);
  bool Pending() const { return !pending_.empty(); }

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

  ezusb::Chip& chip_;
  std::list<Progress> pending_;
};

}  // namespace virtualunit
