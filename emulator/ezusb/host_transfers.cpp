// The host's side of the cable: its transactions with the data toggles it keeps, and whole
// transfers for drivers and tests, one transfer through the host engine, the chip run frame by
// frame until it ends or its time runs out.
#include "emulator/ezusb/chip.h"
#include "emulator/ezusb/usb_host.h"

namespace ezusb {

// ---------------------------------------------------------------- one transaction

Outcome Chip::HostSetup(const SetupPacket& setup) {
  const Outcome outcome = usb_.HostSetup(setup);
  if (outcome == Outcome::Done) hostSetup_ = setup;
  return outcome;
}

HostResult Chip::HostIn(int endpoint) {
  HostResult result = usb_.HostIn(endpoint);
  if (endpoint == 0 || result.outcome != Outcome::Done) return result;
  uint8_t& expected = hostToggle_[1][endpoint];
  if (result.toggle != expected) {
    result.repeated = true;
    result.data.clear();
    result.count = 0;
  } else {
    expected ^= 1;
  }
  return result;
}

Outcome Chip::HostOut(int endpoint, const std::vector<uint8_t>& data) {
  const int n = endpoint & 7;
  const Outcome outcome = usb_.HostOut(endpoint, data, hostToggle_[0][n]);
  if (n != 0 && outcome == Outcome::Done) hostToggle_[0][n] ^= 1;
  return outcome;
}

Outcome Chip::HostStatus() {
  const Outcome outcome = usb_.HostStatus();
  if (outcome != Outcome::Done) return outcome;
  // The requests after which a host starts an endpoint's packets again at DATA0. The one
  // interface holds every endpoint, so Set Interface restarts them all.
  const SetupPacket& s = hostSetup_;
  constexpr uint8_t kClearFeature = 1, kSetConfiguration = 9, kSetInterface = 11;
  if (s.requestType == 0x02 && s.request == kClearFeature && s.value == 0)
    hostToggle_[(s.index & 0x80) ? 1 : 0][s.index & 7] = 0;
  else if ((s.requestType == 0x00 && s.request == kSetConfiguration) ||
           (s.requestType == 0x01 && s.request == kSetInterface))
    hostToggle_ = {};
  hostSetup_ = {};
  return outcome;
}

Outcome Chip::HostBusReset() {
  const Outcome outcome = usb_.HostBusReset();
  if (outcome == Outcome::Done) hostToggle_ = {};
  return outcome;
}

// ---------------------------------------------------------------- whole transfers

HostResult Chip::RunTransfer(Transfer& transfer, uint64_t timeout) {
  const uint64_t deadline = Now() + timeout;
  // The caller's time-out is the only bound; each packet takes its time on the bus.
  UsbHost host(*this, {.stallClocks = UsbHost::kNoStallLimit, .busTime = true});
  host.Submit(&transfer);
  while (!host.ServeFrame()) {
    const uint64_t next = (Now() / kClocksPerFrame + 1) * kClocksPerFrame;
    const bool late = next > deadline;
    if (late) RunThrough(deadline);
    if (late || RunThrough(next) == RunResult::Fault) {
      host.Withdraw(&transfer);
      transfer.outcome = Outcome::Timeout;
      break;
    }
  }
  const bool in = transfer.kind == Transfer::Kind::ControlIn ||
                  transfer.kind == Transfer::Kind::InterruptIn;
  HostResult result{transfer.outcome, {}, transfer.moved, 0, false};
  if (in) result.data = std::move(transfer.data);
  return result;
}

HostResult Chip::ControlTransfer(const SetupPacket& setup, const std::vector<uint8_t>& out,
                                 uint64_t timeout) {
  Transfer transfer;
  transfer.kind = setup.ToHost() ? Transfer::Kind::ControlIn : Transfer::Kind::ControlOut;
  transfer.setup = setup;
  if (!setup.ToHost()) transfer.data = out;
  return RunTransfer(transfer, timeout);
}

HostResult Chip::TransferOut(int endpoint, const std::vector<uint8_t>& data, uint64_t timeout) {
  Transfer transfer;
  transfer.kind = Transfer::Kind::InterruptOut;
  transfer.endpoint = endpoint;
  transfer.data = data;
  return RunTransfer(transfer, timeout);
}

HostResult Chip::TransferIn(int endpoint, size_t length, uint64_t timeout) {
  Transfer transfer;
  transfer.kind = Transfer::Kind::InterruptIn;
  transfer.endpoint = endpoint;
  transfer.length = length;
  return RunTransfer(transfer, timeout);
}

HostResult Chip::GetDeviceDescriptor(uint64_t timeout) {
  return ControlTransfer(kGetDeviceDescriptor, {}, timeout);
}

}  // namespace ezusb
