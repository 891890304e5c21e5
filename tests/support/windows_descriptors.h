// Reads how a device describes itself to Windows, the way Windows asks and in the layout
// Microsoft documents for OS descriptors 1.0: the string at index 0xEE ("MSFT100" and a vendor
// code), then with that code the extended compat ID descriptor (wIndex 4, for the device) and
// the extended properties descriptor (wIndex 5, for interface 0), each first by its header
// alone and then by the length the header gives.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

struct ControlInReply {
  bool ok = false;  // completed, no stall
  std::vector<uint8_t> data;
};
// One control transfer to the host.
using ControlIn = std::function<ControlInReply(uint8_t requestType, uint8_t request,
                                               uint16_t value, uint16_t index, uint16_t length)>;

struct WindowsFunction {
  uint8_t firstInterface = 0;
  std::string compatibleId, subCompatibleId;  // up to their first zero byte
};
struct WindowsProperty {
  uint32_t type = 0;
  std::string name, value;  // UTF-16 read back as ASCII, without the terminator
};
struct WindowsDescription {
  std::string error;  // what did not follow the layout; empty when all did
  uint8_t vendorCode = 0;
  std::vector<WindowsFunction> functions;
  std::vector<WindowsProperty> properties;
};

WindowsDescription ReadWindowsDescription(const ControlIn& controlIn);

}  // namespace testsupport
