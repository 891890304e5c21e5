// Whole transfers for drivers and tests: one transfer through the host engine, the chip run
// frame by frame until it ends or its time runs out.
#include "emulator/ezusb/chip.h"
#include "emulator/ezusb/usb_host.h"

namespace ezusb {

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
  HostResult result{transfer.outcome, {}, transfer.moved};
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
