// Whole transfers for drivers and tests, built from the host-side transactions.
#include <algorithm>

#include "emulator/ezusb/chip.h"

namespace ezusb {

namespace {
// Sync, token, data packet with its CRC, handshake and the gaps between them, at 12 Mbit/s:
// two chip clocks a bit.
constexpr uint64_t kPacketOverheadBytes = 13;
constexpr uint64_t kClocksPerBusByte = 8 * 2;
}  // namespace

void Chip::SpendBusTime(size_t bytes) {
  RunThrough(Now() + (bytes + kPacketOverheadBytes) * kClocksPerBusByte);
}

bool Chip::WaitForNextFrame(uint64_t deadline) {
  uint64_t next = (Now() / kClocksPerFrame + 1) * kClocksPerFrame;
  if (next > deadline) {
    RunThrough(deadline);
    return false;
  }
  return RunThrough(next) != RunResult::Fault;
}

HostResult Chip::ControlTransfer(const SetupPacket& setup, const std::vector<uint8_t>& out,
                                 uint64_t timeout) {
  uint64_t deadline = Now() + timeout;
  HostResult result;
  result.outcome = HostSetup(setup);
  if (result.outcome != Outcome::Done) return result;
  SpendBusTime(8);

  if (setup.ToHost()) {
    while (result.data.size() < setup.length) {
      HostResult packet = HostIn(0);
      if (packet.outcome == Outcome::Nak) {
        if (!WaitForNextFrame(deadline)) return {Outcome::Timeout, result.data, result.data.size()};
        continue;
      }
      if (packet.outcome != Outcome::Done) return {packet.outcome, result.data, result.data.size()};
      result.data.insert(result.data.end(), packet.data.begin(), packet.data.end());
      SpendBusTime(packet.data.size());
      if (packet.data.size() < 64) break;
    }
    result.count = result.data.size();
  } else {
    size_t total = std::min<size_t>(out.size(), setup.length);
    while (result.count < total) {
      size_t n = std::min<size_t>(64, total - result.count);
      std::vector<uint8_t> packet(out.begin() + result.count, out.begin() + result.count + n);
      Outcome o = HostOut(0, packet);
      if (o == Outcome::Nak) {
        if (!WaitForNextFrame(deadline)) return {Outcome::Timeout, {}, result.count};
        continue;
      }
      if (o != Outcome::Done) return {o, {}, result.count};
      result.count += n;
      SpendBusTime(n);
    }
  }

  for (;;) {
    Outcome o = HostStatus();
    if (o == Outcome::Nak) {
      if (!WaitForNextFrame(deadline)) {
        result.outcome = Outcome::Timeout;
        return result;
      }
      continue;
    }
    result.outcome = o;
    SpendBusTime(0);
    return result;
  }
}

HostResult Chip::TransferOut(int endpoint, const std::vector<uint8_t>& data, uint64_t timeout) {
  uint64_t deadline = Now() + timeout;
  HostResult result{Outcome::Done, {}, 0};
  bool first = true;
  while (first || result.count < data.size()) {
    size_t n = std::min<size_t>(64, data.size() - result.count);
    std::vector<uint8_t> packet(data.begin() + result.count, data.begin() + result.count + n);
    Outcome o = HostOut(endpoint, packet);
    if (o == Outcome::Nak) {
      if (!WaitForNextFrame(deadline)) return {Outcome::Timeout, {}, result.count};
      continue;
    }
    if (o != Outcome::Done) return {o, {}, result.count};
    first = false;
    result.count += n;
    SpendBusTime(n);
  }
  return result;
}

HostResult Chip::TransferIn(int endpoint, size_t length, uint64_t timeout) {
  uint64_t deadline = Now() + timeout;
  HostResult result{Outcome::Done, {}, 0};
  for (;;) {
    HostResult packet = HostIn(endpoint);
    if (packet.outcome == Outcome::Nak) {
      if (!WaitForNextFrame(deadline)) return {Outcome::Timeout, result.data, result.data.size()};
      continue;
    }
    if (packet.outcome != Outcome::Done) return {packet.outcome, result.data, result.data.size()};
    result.data.insert(result.data.end(), packet.data.begin(), packet.data.end());
    SpendBusTime(packet.data.size());
    if (packet.data.size() < 64 || result.data.size() >= length) break;
  }
  result.count = result.data.size();
  return result;
}

HostResult Chip::GetDeviceDescriptor(uint64_t timeout) {
  return ControlTransfer(SetupPacket{0x80, 6, 0x0100, 0, 18}, {}, timeout);
}

}  // namespace ezusb
