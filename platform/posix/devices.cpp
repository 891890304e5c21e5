// Device paths and requests. A path leads to a registered driver; each open handle gets its
// own DeviceFile, whose requests run one at a time. Closing the handle cuts it off at once,
// and the file itself is closed once the last request on it has come back.
#include <map>

#include "kernel.h"

namespace platform {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<DeviceDriver>> drivers;
};

Registry& Drivers() {
  static Registry* registry = new Registry;
  return *registry;
}

}  // namespace

void RegisterDevice(const std::string& path, std::shared_ptr<DeviceDriver> driver) {
  std::lock_guard<std::mutex> guard(Drivers().mutex);
  Drivers().drivers[path] = std::move(driver);
}

void UnregisterDevice(const std::string& path) {
  std::lock_guard<std::mutex> guard(Drivers().mutex);
  Drivers().drivers.erase(path);
}

void ClearDevices() {
  std::lock_guard<std::mutex> guard(Drivers().mutex);
  Drivers().drivers.clear();
}

}  // namespace platform

using namespace platform;
using namespace platform::detail;

HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   LPSECURITY_ATTRIBUTES /*securityAttributes*/, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE /*templateFile*/) {
  if (fileName == nullptr) return INVALID_HANDLE_VALUE;
  std::shared_ptr<DeviceDriver> driver;
  {
    std::lock_guard<std::mutex> guard(Drivers().mutex);
    auto found = Drivers().drivers.find(fileName);
    if (found == Drivers().drivers.end()) return INVALID_HANDLE_VALUE;
    driver = found->second;
  }
  OpenParameters parameters{fileName, desiredAccess, shareMode, creationDisposition,
                            flagsAndAttributes};
  std::shared_ptr<DeviceFile> file = driver->Open(parameters);
  if (!file) return INVALID_HANDLE_VALUE;
  auto device = std::make_shared<DeviceObject>();
  device->file = std::move(file);
  device->gate = std::make_shared<EventObject>();
  device->gate->manualReset = false;
  device->gate->signalled = true;
  Lock lock(KernelMutex());
  device->gate->name = std::string("device ") + fileName;
  return AddHandleLocked(std::move(device));
}

BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize,
                     LPVOID outBuffer, DWORD outBufferSize, LPDWORD bytesReturned,
                     LPOVERLAPPED overlapped) {
  auto refuse = [&] {
    if (bytesReturned != nullptr) *bytesReturned = 0;
    return FALSE;
  };
  // Only synchronous requests exist here: the caller relies on completion at return.
  if (overlapped != nullptr) return refuse();
  Lock lock(KernelMutex());
  auto object = std::dynamic_pointer_cast<DeviceObject>(FindHandleLocked(device));
  if (!object) return refuse();
  ++object->users;
  bool ownGate = WaitLocked(lock, object->gate, kForever) == WaitResult::Signalled;
  bool proceed = ownGate && !object->closed;
  lock.unlock();
  BOOL result = FALSE;
  if (proceed) {
    result = object->file->IoControl(ioControlCode, inBuffer, inBufferSize, outBuffer,
                                     outBufferSize, bytesReturned);
  } else if (bytesReturned != nullptr) {
    *bytesReturned = 0;
  }
  lock.lock();
  if (ownGate) SignalLocked(*object->gate);
  --object->users;
  bool closeNow = object->closed && object->users == 0 && !object->fileClosed;
  if (closeNow) object->fileClosed = true;
  lock.unlock();
  if (closeNow) object->file->Close();
  return result;
}
