// What a device path reaches on POSIX: a driver registered under that path. The virtual unit,
// the libusb driver and the tests' fakes all plug in here.
#pragma once

#include <memory>
#include <string>

#include "platform/winapi.h"

namespace platform {

struct OpenParameters {
  std::string path;
  DWORD access = 0;
  DWORD share = 0;
  DWORD disposition = 0;
  DWORD flags = 0;
};

// One open handle's view of a device. IoControl calls on one file never overlap: the platform
// carries them out one at a time, in the order they arrive. Close runs exactly once, after the
// last request on the handle has returned; no request follows it.
class DeviceFile {
 public:
  virtual ~DeviceFile() = default;
  virtual BOOL IoControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                         DWORD* returned) = 0;
  virtual void Close() = 0;
};

class DeviceDriver {
 public:
  virtual ~DeviceDriver() = default;
  // nullptr makes CreateFileA fail with INVALID_HANDLE_VALUE.
  virtual std::shared_ptr<DeviceFile> Open(const OpenParameters& parameters) = 0;
};

// Paths are matched exactly, e.g. "\\\\.\\dadar-0" in C++ source. Registering a path again
// replaces its driver; handles already open keep the file they got.
void RegisterDevice(const std::string& path, std::shared_ptr<DeviceDriver> driver);
void UnregisterDevice(const std::string& path);
void ClearDevices();

}  // namespace platform
