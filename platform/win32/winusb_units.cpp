// The units WinUSB serves: SetupAPI lists the present devices with our interface, WinUSB
// opens each in turn until one has the identity asked for, and the drivers' shared request
// handling (virtual/request_bridge.h) turns the driver requests into its transfers.
#include "platform/win32/winusb_units.h"

#include <setupapi.h>
#include <winusb.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "contract/identity.h"
#include "contract/windows_usb.h"
#include "contract/wire.h"
#include "platform/win32/virtual/request_bridge.h"

namespace winusbunits {

namespace {

const GUID kInterface = {VOXALON_INTERFACE_GUID_FIELDS};

// The other drivers' bounds: a vendor request may write 4096 bytes into the EEPROM, each with
// its write cycle.
constexpr ULONG kStandardTimeoutMs = 5000;
constexpr ULONG kVendorTimeoutMs = 60000;
constexpr ULONG kPipeTimeoutMs = 5000;

struct Identity {
  WORD vendor;
  WORD product;
};

std::vector<Identity> IdentitiesFor(const char* path) {
  if (std::strcmp(path, kProductDevicePath) == 0) return {{VOXALON_VENDOR_ID, VOXALON_PRODUCT_ID}};
  if (std::strcmp(path, kGenericDevicePath) == 0)
    return {{EZUSB_VENDOR_ID, EZUSB_LOADER_PRODUCT_ID}, {EZUSB_VENDOR_ID, EZUSB_BARE_PRODUCT_ID}};
  return {};
}

class WinUsbTransport : public requestbridge::Transport {
 public:
  WinUsbTransport(HANDLE file, WINUSB_INTERFACE_HANDLE usb) : file_(file), usb_(usb) {}

  bool Alive() override { return !gone_; }

  bool Control(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
               std::uint16_t index, std::uint8_t* data, std::uint16_t length,
               std::uint32_t& moved) override {
    const ULONG timeout = (requestType & 0x60) == 0x40 ? kVendorTimeoutMs : kStandardTimeoutMs;
    if (timeout != controlTimeout_) {
      if (!Policy(0, timeout)) return Judge(false, 0, moved);
      controlTimeout_ = timeout;
    }
    WINUSB_SETUP_PACKET setup{requestType, request, value, index, length};
    ULONG count = 0;
    const BOOL ok = WinUsb_ControlTransfer(usb_, setup, data, length, &count, nullptr);
    return Judge(ok, count, moved);
  }

  bool Interrupt(std::uint8_t endpoint, std::uint8_t* data, std::uint32_t length,
                 std::uint32_t& moved) override {
    // Each pipe gets its bound the first time it is used: which pipes there are depends on the
    // program running in the controller.
    if (!bounded_[endpoint]) {
      if (!Policy(endpoint, kPipeTimeoutMs)) return Judge(false, 0, moved);
      bounded_[endpoint] = true;
    }
    ULONG count = 0;
    const BOOL ok = (endpoint & 0x80) ? WinUsb_ReadPipe(usb_, endpoint, data, length, &count, nullptr)
                                      : WinUsb_WritePipe(usb_, endpoint, data, length, &count, nullptr);
    return Judge(ok, count, moved);
  }

  void Close() override {
    WinUsb_Free(usb_);
    CloseHandle(file_);
  }

 private:
  bool Policy(UCHAR pipe, ULONG milliseconds) {
    return WinUsb_SetPipePolicy(usb_, pipe, PIPE_TRANSFER_TIMEOUT, sizeof milliseconds,
                                &milliseconds);
  }
  // A unit that left the bus stays gone for this handle; a new open finds it again.
  bool Judge(BOOL ok, ULONG count, std::uint32_t& moved) {
    if (!ok) {
      const DWORD error = GetLastError();
      if (error == ERROR_DEVICE_NOT_CONNECTED || error == ERROR_BAD_COMMAND)
        gone_ = true;
      return false;
    }
    moved = count;
    return true;
  }

  HANDLE file_;
  WINUSB_INTERFACE_HANDLE usb_;
  ULONG controlTimeout_ = 0;
  bool bounded_[256] = {};
  bool gone_ = false;
};

// One open unit: its requests, one at a time, from the dialog's thread and the index thread.
struct Unit {
  std::mutex lock;
  requestbridge::Requests* requests = nullptr;
};

std::mutex unitsLock;
// Written by Open and Close (the dialog's thread), read by every request.
std::map<HANDLE, std::shared_ptr<Unit>> units;

std::shared_ptr<Unit> Find(HANDLE handle) {
  std::lock_guard<std::mutex> hold(unitsLock);
  const auto found = units.find(handle);
  return found == units.end() ? nullptr : found->second;
}

// The device paths of the present devices with our interface.
std::vector<std::string> InterfacePaths() {
  std::vector<std::string> paths;
  HDEVINFO set = SetupDiGetClassDevsA(&kInterface, nullptr, nullptr,
                                      DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return paths;
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  for (DWORD at = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &kInterface, at, &data); ++at) {
    DWORD size = 0;
    SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &size, nullptr);
    if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) continue;
    std::vector<char> buffer(size);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (!SetupDiGetDeviceInterfaceDetailA(set, &data, detail, size, nullptr, nullptr)) continue;
    paths.emplace_back(detail->DevicePath, strnlen(detail->DevicePath, size - sizeof(DWORD)));
  }
  SetupDiDestroyDeviceInfoList(set);
  return paths;
}

// The device descriptor as Windows read it when the unit attached: the identity it bound.
bool Matches(WINUSB_INTERFACE_HANDLE usb, const std::vector<Identity>& wanted) {
  UCHAR descriptor[18] = {};
  ULONG length = 0;
  if (!WinUsb_GetDescriptor(usb, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, descriptor, sizeof descriptor,
                            &length) ||
      length < 12 || descriptor[1] != USB_DEVICE_DESCRIPTOR_TYPE)
    return false;
  const WORD vendor = static_cast<WORD>(descriptor[8] | (descriptor[9] << 8));
  const WORD product = static_cast<WORD>(descriptor[10] | (descriptor[11] << 8));
  for (const Identity& identity : wanted)
    if (identity.vendor == vendor && identity.product == product) return true;
  return false;
}

}  // namespace

HANDLE Open(const char* path) {
  const std::vector<Identity> wanted = IdentitiesFor(path);
  if (wanted.empty()) return INVALID_HANDLE_VALUE;
  for (const std::string& devicePath : InterfacePaths()) {
    HANDLE file = CreateFileA(devicePath.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (file == INVALID_HANDLE_VALUE) continue;
    WINUSB_INTERFACE_HANDLE usb = nullptr;
    if (!WinUsb_Initialize(file, &usb)) {
      CloseHandle(file);
      continue;
    }
    if (!Matches(usb, wanted)) {
      WinUsb_Free(usb);
      CloseHandle(file);
      continue;
    }
    auto unit = std::make_shared<Unit>();
    unit->requests = requestbridge::Open(std::make_unique<WinUsbTransport>(file, usb));
    std::lock_guard<std::mutex> hold(unitsLock);
    units[file] = unit;
    return file;
  }
  SetLastError(ERROR_FILE_NOT_FOUND);
  return INVALID_HANDLE_VALUE;
}

bool Request(HANDLE handle, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
             LPDWORD returned, BOOL& result) {
  const std::shared_ptr<Unit> unit = Find(handle);
  if (!unit) return false;
  std::lock_guard<std::mutex> hold(unit->lock);
  std::uint32_t count = 0;
  result = unit->requests ? requestbridge::Carry(unit->requests, code, in, inSize, out, outSize,
                                                 &count)
                          : FALSE;
  if (returned) *returned = count;
  return true;
}

bool Close(HANDLE handle, BOOL& result) {
  std::shared_ptr<Unit> unit;
  {
    std::lock_guard<std::mutex> hold(unitsLock);
    const auto found = units.find(handle);
    if (found == units.end()) return false;
    unit = found->second;
    units.erase(found);
  }
  // After the request in progress, if any; none follows.
  std::lock_guard<std::mutex> hold(unit->lock);
  requestbridge::Close(unit->requests);
  unit->requests = nullptr;
  result = TRUE;
  return true;
}

}  // namespace winusbunits
