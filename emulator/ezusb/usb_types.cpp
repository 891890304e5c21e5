/*
 * Turns the USB host's outcomes, device identities and raw bytes into text for messages, and reads
 * an identity out of a device descriptor.
 */
#include "emulator/ezusb/usb_types.h"

#include <cstdio>
#include <ostream>

namespace ezusb {

const char* OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::Done: return "done";
    case Outcome::Nak: return "NAK";
    case Outcome::Stall: return "stall";
    case Outcome::Timeout: return "timeout";
    case Outcome::NoDevice: return "no device";
    case Outcome::Overrun: return "overrun";
  }
  return "?";
}

bool ParseDeviceDescriptor(const std::vector<uint8_t>& b, DeviceIdentity& identity) {
  // The size test comes first, so the indexing below stays in range; on false, identity is left
  // untouched, and bytes past the 18th are ignored.
  if (b.size() < 18 || b[0] != 18 || b[1] != 1) return false;
  // Low byte first: 34 12 gives 0x1234.
  identity.vendor = static_cast<uint16_t>(b[8] | b[9] << 8);
  identity.product = static_cast<uint16_t>(b[10] | b[11] << 8);
  identity.release = static_cast<uint16_t>(b[12] | b[13] << 8);
  return true;
}

std::string HexBytes(const std::vector<uint8_t>& bytes) {
  std::string s;
  // Fits the longest piece: a space, two digits and the terminating null.
  char buf[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", bytes[i]);
    s += buf;
  }
  return s;
}

std::ostream& operator<<(std::ostream& os, const DeviceIdentity& id) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04X:%04X release %04X", id.vendor, id.product, id.release);
  return os << buf;
}

std::ostream& operator<<(std::ostream& os, Outcome outcome) { return os << OutcomeName(outcome); }

}  // namespace ezusb
