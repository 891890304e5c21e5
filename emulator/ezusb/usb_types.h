// What the host side of the chip's USB engine deals in.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace ezusb {

// The outcome of one host operation, as a USB host controller reports it.
enum class Outcome {
  Done,      // the transaction (or transfer) completed; data holds what came back
  Nak,       // the device is not ready; try again at the next frame
  Stall,     // the device refused the request or the endpoint is halted
  Timeout,   // the device gave no answer (an endpoint not enabled, or a transfer's time ran out)
  NoDevice,  // nothing is attached to the port
  Overrun,   // the device sent more than the transfer asked for (babble); the transfer failed
};
const char* OutcomeName(Outcome outcome);

struct SetupPacket {
  uint8_t requestType = 0;
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t index = 0;
  uint16_t length = 0;

  bool ToHost() const { return requestType & 0x80; }
  std::array<uint8_t, 8> Bytes() const {
    return {requestType,
            request,
            static_cast<uint8_t>(value),
            static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(index),
            static_cast<uint8_t>(index >> 8),
            static_cast<uint8_t>(length),
            static_cast<uint8_t>(length >> 8)};
  }
};

// The standard Get Descriptor (device) as a host sends it at enumeration.
inline constexpr SetupPacket kGetDeviceDescriptor{0x80, 6, 0x0100, 0, 18};

struct HostResult {
  Outcome outcome = Outcome::Timeout;
  std::vector<uint8_t> data;  // IN data; for OUT transfers, empty
  size_t count = 0;           // bytes moved (IN or OUT)
  // IN packets: the data toggle the device sent the packet with (DATA0 or DATA1), and whether
  // the host took it for a repeat of the last one (the toggle it did not expect): acknowledged,
  // its data dropped.
  uint8_t toggle = 0;
  bool repeated = false;
  bool Ok() const { return outcome == Outcome::Done; }
};

// Vendor, product and device release, as the device descriptor gives them.
struct DeviceIdentity {
  uint16_t vendor = 0;
  uint16_t product = 0;
  uint16_t release = 0;
  bool operator==(const DeviceIdentity&) const = default;
};

// The identity in a device descriptor; false when the bytes are no device descriptor.
bool ParseDeviceDescriptor(const std::vector<uint8_t>& bytes, DeviceIdentity& identity);
std::string HexBytes(const std::vector<uint8_t>& bytes);
std::ostream& operator<<(std::ostream& os, const DeviceIdentity& identity);
std::ostream& operator<<(std::ostream& os, Outcome outcome);

}  // namespace ezusb
