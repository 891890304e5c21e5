// Endpoints 1 to 7: the firmware's control/status and byte-count registers, and the host's
// IN and OUT tokens.
#include <stdexcept>

#include "emulator/ezusb/usb_engine.h"
#include "emulator/ezusb/registers.h"

namespace ezusb {

bool UsbEngine::Paired(int e, bool in) const {
  if (e != 2 && e != 4 && e != 6) return false;
  int bit = e / 2 - 1 + (in ? 0 : 3);
  return (pairing_ >> bit) & 1;
}

int UsbEngine::PhysicalIn(int e, int buffer) const { return reg::InBuf(buffer ? e + 1 : e); }
int UsbEngine::PhysicalOut(int e, int buffer) const { return reg::OutBuf(buffer ? e + 1 : e); }

bool UsbEngine::EndpointValid(int e, bool in) const {
  if (e == 0) return true;  // the control endpoint cannot be disabled
  // The odd endpoint of a pair lends its buffer to the even one and is no endpoint itself.
  if ((e & 1) && Paired(e - 1, in)) return false;
  return ((in ? inValid_ : outValid_) >> e) & 1;
}

uint16_t UsbEngine::CpuBufferAddress(uint16_t a) const {
  // A paired endpoint's two buffers take turns behind the even endpoint's address.
  if (pairing_ == 0) return a;
  // The endpoint n whose buffer, at first - 0x80 * n, holds a (each 64 bytes), if any.
  auto holder = [a](uint16_t first, int& n) {
    const int below = first - a;
    if (below <= -64) return false;
    n = below <= 0 ? 0 : (below + 127) / 128;
    return n <= 7 && below > 128 * n - 64;
  };
  int n = 0;
  if (holder(reg::InBuf(0), n) && n >= 2 && Paired(n & ~1, true) && in_[n & ~1].cpuBuffer == 1)
    return static_cast<uint16_t>(a - reg::InBuf(n) + reg::InBuf(n ^ 1));
  if (holder(reg::OutBuf(0), n) && n >= 2 && Paired(n & ~1, false) && out_[n & ~1].cpuView == 1)
    return static_cast<uint16_t>(a - reg::OutBuf(n) + reg::OutBuf(n ^ 1));
  return a;
}

void UsbEngine::ResetEndpoints() {
  for (auto& e : in_) e = InEndpoint{};
  for (auto& e : out_) e = OutEndpoint{};
}

uint8_t UsbEngine::ReadInCs(int n) const {
  const InEndpoint& e = in_[n];
  size_t capacity = Paired(n, true) ? 2 : 1;
  return static_cast<uint8_t>((e.stall ? reg::EpStall : 0) |
                              (e.queue.size() >= capacity ? reg::EpBusy : 0));
}

void UsbEngine::WriteInBc(int n, uint8_t value) {
  InEndpoint& e = in_[n];
  e.count = value;
  if ((n & 1) && Paired(n - 1, true)) return;
  bool paired = Paired(n, true);
  // A count written while every buffer waits for the host finds no buffer to hand over.
  if (e.queue.size() >= (paired ? 2u : 1u)) return;
  e.queue.emplace_back(e.cpuBuffer, static_cast<uint8_t>(value > 64 ? 64 : value));
  if (paired) e.cpuBuffer ^= 1;
  HostEvent();
}

uint8_t UsbEngine::ReadOutCs(int n) const {
  const OutEndpoint& e = out_[n];
  bool armed = e.state[0] == BufferState::Armed || e.state[1] == BufferState::Armed;
  return static_cast<uint8_t>((e.stall ? reg::EpStall : 0) |
                              (e.full.empty() && armed ? reg::EpBusy : 0));
}

uint8_t UsbEngine::ReadOutBc(int n) const {
  const OutEndpoint& e = out_[n];
  return e.length[e.full.empty() ? e.cpuView : e.full.front()];
}

void UsbEngine::WriteOutBc(int n, uint8_t) {
  if ((n & 1) && Paired(n - 1, false)) return;
  OutEndpoint& e = out_[n];
  int buffers = Paired(n, false) ? 2 : 1;
  if (!e.full.empty()) {
    // The CPU is done with its packet: that buffer goes back to the USB side.
    int b = e.full.front();
    e.full.pop_front();
    e.state[b] = BufferState::Armed;
    if (!e.full.empty()) e.cpuView = e.full.front();
  } else {
    bool armed = false;
    for (int b = 0; b < buffers; ++b)
      if (e.state[b] == BufferState::Cpu) {
        e.state[b] = BufferState::Armed;
        armed = true;
      }
    if (!armed) return;  // already waiting for the host: nothing new to see
  }
  HostEvent();
}

HostResult UsbEngine::HostIn(int n) {
  if (n < 0 || n > 7) throw std::invalid_argument("HostIn: endpoint must be 0 to 7");
  if (!connected_) return {Outcome::NoDevice, {}, 0, 0, false};
  if (suspended_) HostResume();
  if (n == 0) return Ep0In();
  if (!EndpointValid(n, true)) return {Outcome::Timeout, {}, 0, 0, false};
  InEndpoint& e = in_[n];
  if (e.stall) return {Outcome::Stall, {}, 0, 0, false};
  if (e.queue.empty()) return {Outcome::Nak, {}, 0, 0, false};
  auto [buffer, length] = e.queue.front();
  e.queue.pop_front();
  int base = PhysicalIn(n, buffer);
  std::vector<uint8_t> data(mem_ + base, mem_ + base + length);
  const uint8_t toggle = toggle_[1][n];
  // The host's acknowledge is taken as given: the packet is gone and the toggle moves on.
  FlipToggle(n, true);
  Raise(inIrq_, static_cast<uint8_t>(1u << n));
  return {Outcome::Done, std::move(data), length, toggle, false};
}

Outcome UsbEngine::HostOut(int n, const std::vector<uint8_t>& data, uint8_t toggle) {
  if (n < 0 || n > 7) throw std::invalid_argument("HostOut: endpoint must be 0 to 7");
  if (data.size() > 64) throw std::invalid_argument("HostOut: a packet holds at most 64 bytes");
  if (!connected_) return Outcome::NoDevice;
  if (suspended_) HostResume();
  if (n == 0) return Ep0Out(data);
  if (!EndpointValid(n, false)) return Outcome::Timeout;
  OutEndpoint& e = out_[n];
  if (e.stall) return Outcome::Stall;
  int b = e.usbNext;
  if (e.state[b] != BufferState::Armed && Paired(n, false)) b ^= 1;
  if (e.state[b] != BufferState::Armed) return Outcome::Nak;
  // The toggle of the packet taken last: the host repeats a packet whose acknowledge it lost.
  // The chip acknowledges it again and drops its data.
  if (toggle != toggle_[0][n]) return Outcome::Done;
  int base = PhysicalOut(n, b);
  std::copy(data.begin(), data.end(), mem_ + base);
  e.length[b] = static_cast<uint8_t>(data.size());
  e.state[b] = BufferState::Full;
  e.full.push_back(b);
  if (e.full.size() == 1) e.cpuView = b;
  e.usbNext = Paired(n, false) ? b ^ 1 : 0;
  FlipToggle(n, false);
  Raise(outIrq_, static_cast<uint8_t>(1u << n));
  return Outcome::Done;
}

}  // namespace ezusb
