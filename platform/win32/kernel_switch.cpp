// The core's kernel calls: to Windows, or to the virtual unit's platform when one is chosen
// (virtual/unit_bridge.h). The choice is made once, before the dialog opens. On Windows a
// device path that no kernel driver serves may still reach a unit through WinUSB
// (winusb_units.h).
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "platform/win32/virtual/unit_bridge.h"
#include "platform/win32/winusb_units.h"

extern "C" {

// Each function asks unitbridge::Active() first and hands the call to the virtual unit's platform
// when it is true, otherwise to Windows. A handle means something only to the side that made it,
// so that answer must not change while handles are open. On the Windows path, opens, closes and
// device requests also consult winusbunits, which keeps a table of the handles it opened.
// windows.h is included directly, because the macros in platform/winapi.h would turn the calls
// below into calls to the wrappers themselves.
HANDLE WINAPI VoxalonCreateFileA(LPCSTR path, DWORD access, DWORD share,
                                 LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                                 HANDLE templateFile) {
  if (unitbridge::Active()) return unitbridge::Open(path, access, share, disposition, flags);
  HANDLE handle = CreateFileA(path, access, share, security, disposition, flags, templateFile);
  if (handle != INVALID_HANDLE_VALUE) return handle;
  const DWORD error = GetLastError();
  // Reached only after Windows has refused the path. This attempt may set a last error of its own,
  // so the one from CreateFileA is put back when both fail.
  handle = winusbunits::Open(path);
  if (handle == INVALID_HANDLE_VALUE) SetLastError(error);
  return handle;
}

BOOL WINAPI VoxalonCloseHandle(HANDLE handle) {
  if (unitbridge::Active()) return unitbridge::Close(handle);
  BOOL result = FALSE;
  // False means the handle is not in the WinUSB table, and Windows closes it. Going straight to
  // CloseHandle would leave the WinUSB interface and the table entry behind.
  if (winusbunits::Close(handle, result)) return result;
  return CloseHandle(handle);
}

BOOL WINAPI VoxalonDeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize,
                                   LPVOID out, DWORD outSize, LPDWORD returned,
                                   LPOVERLAPPED overlapped) {
  if (unitbridge::Active()) {
    std::uint32_t count = 0;
    const int ok = unitbridge::IoControl(device, code, in, inSize, out, outSize, &count);
    if (returned) *returned = count;
    return ok;
  }
  BOOL result = FALSE;
  // The return value tells whether the handle is a WinUSB one, result whether the request
  // succeeded, so a request that fails there is not sent to Windows as well.
  if (winusbunits::Request(device, code, in, inSize, out, outSize, returned, result)) return result;
  return DeviceIoControl(device, code, in, inSize, out, outSize, returned, overlapped);
}

void WINAPI VoxalonSleep(DWORD milliseconds) {
  if (unitbridge::Active()) return unitbridge::Pause(milliseconds);
  Sleep(milliseconds);
}

DWORD WINAPI VoxalonGetTickCount() {
  // Ticks, sleeps and waits have to switch together, since the virtual platform can run on virtual
  // time.
  if (unitbridge::Active()) return unitbridge::Ticks();
  return GetTickCount();
}

HANDLE WINAPI VoxalonCreateEventA(LPSECURITY_ATTRIBUTES security, BOOL manualReset,
                                  BOOL initialState, LPCSTR name) {
  if (unitbridge::Active()) return unitbridge::NewEvent(manualReset, initialState);
  return CreateEventA(security, manualReset, initialState, name);
}

BOOL WINAPI VoxalonSetEvent(HANDLE event) {
  if (unitbridge::Active()) return unitbridge::Signal(event);
  return SetEvent(event);
}

DWORD WINAPI VoxalonWaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  if (unitbridge::Active()) return unitbridge::Wait(handle, milliseconds);
  return WaitForSingleObject(handle, milliseconds);
}

HANDLE WINAPI VoxalonCreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stackSize,
                                  LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                                  LPDWORD threadId) {
  if (unitbridge::Active()) {
    // Both sides' thread functions take a pointer and return a 32-bit count.
    return unitbridge::StartThread(reinterpret_cast<std::uint32_t (*)(void*)>(start), parameter);
  }
  return CreateThread(security, stackSize, start, parameter, flags, threadId);
}

BOOL WINAPI VoxalonSetThreadPriority(HANDLE thread, int priority) {
  if (unitbridge::Active()) return unitbridge::SetPriority(thread, priority);
  return SetThreadPriority(thread, priority);
}

}  // extern "C"
