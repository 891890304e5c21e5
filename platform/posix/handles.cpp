// One handle table for every kind of object. Values grow and are never reused, so a stale copy
// of a closed handle finds nothing rather than a newer object.
#include <unordered_map>

#include "kernel.h"
#include "platform/testing.h"

namespace platform::detail {
namespace {

struct HandleTable {
  std::unordered_map<std::uintptr_t, std::shared_ptr<Object>> objects;
  std::uintptr_t next = 0x1000;
};

HandleTable& Table() {
  static HandleTable* table = new HandleTable;  // outlives detached threads at exit
  return *table;
}

std::uintptr_t Key(HANDLE handle) { return reinterpret_cast<std::uintptr_t>(handle); }

}  // namespace

std::mutex& KernelMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

HANDLE AddHandleLocked(std::shared_ptr<Object> object) {
  HandleTable& table = Table();
  std::uintptr_t value = table.next;
  table.next += 4;
  table.objects.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<Object> FindHandleLocked(HANDLE handle) {
  auto found = Table().objects.find(Key(handle));
  return found == Table().objects.end() ? nullptr : found->second;
}

std::shared_ptr<Object> RemoveHandleLocked(HANDLE handle) {
  auto found = Table().objects.find(Key(handle));
  if (found == Table().objects.end()) return nullptr;
  std::shared_ptr<Object> object = std::move(found->second);
  Table().objects.erase(found);
  return object;
}

}  // namespace platform::detail

using namespace platform::detail;

BOOL CloseHandle(HANDLE object) {
  Lock lock(KernelMutex());
  std::shared_ptr<Object> removed = RemoveHandleLocked(object);
  if (!removed) return FALSE;
  auto device = std::dynamic_pointer_cast<DeviceObject>(removed);
  if (!device) return TRUE;  // waiters keep events and threads alive by their own reference
  device->closed = true;
  // Requests queued behind one in the driver fail now rather than wait for it: a hung
  // request must not hold a second thread too.
  device->gate->manualReset = true;
  SignalLocked(*device->gate);
  bool closeNow = device->users == 0 && !device->fileClosed;
  if (closeNow) device->fileClosed = true;
  lock.unlock();
  // With a request in flight, the last request out closes the file instead.
  if (closeNow) device->file->Close();
  return TRUE;
}

namespace platform::testing {

bool IsOpenHandle(HANDLE handle) {
  Lock lock(KernelMutex());
  return FindHandleLocked(handle) != nullptr;
}

std::size_t OpenHandleCount() {
  Lock lock(KernelMutex());
  return Table().objects.size();
}

}  // namespace platform::testing
