// A stand-in for winusb.dll, for tests under Wine, whose own winusb.dll carries nothing: the
// WinUsb_* calls the program makes, on the virtual unit (unit_side.h) as if WinUSB served it
// on the bus. The device interface it lists (setupapi_stand_in.cpp) is a file whose name
// gives the identity and the attachment, so the program opens it with CreateFile as it opens
// a device. Each call is noted in VOXALON_STAND_IN_LOG, when set, one line each.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <winusb.h>

#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "contract/windows_usb.h"
#include "platform/win32/tests/stand_in/unit_side.h"

namespace {

// Serves the WinUsb_* calls by turning them into transfers on the virtual unit.
// VoxalonStandInInterface makes a file named after the current attachment, and WinUsb_Initialize
// reads that name back from the open handle and allocates an Interface, which is the WinUSB handle
// until WinUsb_Free. Transfers need a timeout set on their pipe first through
// WinUsb_SetPipePolicy; without one they are refused and logged. Each goes out under the
// attachment stored at initialization, so after the unit enumerates again the handle gets only
// errors and a new open is needed.
struct Interface {
  standin::Attached attached;
  ULONG timeout[256] = {};  // PIPE_TRANSFER_TIMEOUT by pipe; 0: none set, no bound
};

// Keeps lines from different threads whole in the log.
std::mutex logLock;

void Note(const char* format, ...) {
  // Opened at the first note and kept for the life of the process, so a later change of the
  // variable has no effect. Appending lets several runs share one log. With no variable or no
  // file, notes are dropped.
  static FILE* log = [] {
    const char* path = std::getenv("VOXALON_STAND_IN_LOG");
    return path && *path ? std::fopen(path, "ab") : nullptr;
  }();
  if (!log) return;
  char line[512];
  va_list arguments;
  va_start(arguments, format);
  // Formatted into a local buffer before the lock is taken; a line over 511 characters is cut.
  std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  std::lock_guard<std::mutex> hold(logLock);
  std::fprintf(log, "%s\n", line);
  // Flushed line by line, so the log is complete up to the last call even if the process ends
  // abruptly.
  std::fflush(log);
}

const char* ResultName(BOOL ok) { return ok ? "ok" : "failed"; }

// WinUSB's errors for the outcomes of a transfer.
BOOL Finish(standin::Result result) {
  // The caller tells a lost unit from a failed transfer by these codes: winusb_units.cpp marks its
  // transport gone on ERROR_BAD_COMMAND, while ERROR_GEN_FAILURE and ERROR_SEM_TIMEOUT leave it
  // usable.
  switch (result) {
    case standin::Result::Done:
      return TRUE;
    case standin::Result::Refused:
      SetLastError(ERROR_GEN_FAILURE);
      break;
    case standin::Result::TimedOut:
      SetLastError(ERROR_SEM_TIMEOUT);
      break;
    case standin::Result::Gone:
      SetLastError(ERROR_BAD_COMMAND);
      break;
  }
  return FALSE;
}

std::string InterfaceFolder() {
  char temp[MAX_PATH] = {};
  // The path Windows returns ends in a backslash, so the folder name is appended directly.
  GetTempPathA(sizeof temp, temp);
  std::string folder = std::string(temp) + "voxalon-stand-in";
  // Fails harmlessly when the folder exists from an earlier call.
  CreateDirectoryA(folder.c_str(), nullptr);
  return folder;
}

// Reads identity and attachment back from an interface file's name.
bool ParseInterface(const char* path, standin::Attached& attached) {
  // Searched for rather than expected at the start, because the final path comes with the folder
  // and a prefix before the name.
  const char* name = std::strstr(path, "usb#vid_");
  unsigned vendor = 0, product = 0, attachment = 0;
  // For example, usb#vid_1234&pid_5678#3# gives vendor 0x1234, product 0x5678 and attachment 3. At
  // most four hex digits are read for each ID, so both fit in 16 bits. The name has no release,
  // and that field is left alone.
  if (!name || std::sscanf(name, "usb#vid_%4x&pid_%4x#%u#", &vendor, &product, &attachment) != 3)
    return false;
  attached.vendor = static_cast<std::uint16_t>(vendor);
  attached.product = static_cast<std::uint16_t>(product);
  attached.attachment = attachment;
  return true;
}

// Makes a forgotten timeout show up as a refused transfer and a log line, where it could otherwise
// pass unnoticed or wait without end.
bool Bounded(Interface* usb, UCHAR pipe) {
  if (usb->timeout[pipe]) return true;
  Note("unbounded pipe 0x%02x", pipe);
  return false;
}

}  // namespace

extern "C" {

// For the SetupAPI stand-in: the device path of the unit's interface, if it is on the bus.
__declspec(dllexport) BOOL WINAPI VoxalonStandInInterface(char* path, DWORD size) {
  standin::Attached attached;
  std::string error;
  if (!standin::Present(attached, error)) {
    Note("no unit on the bus%s%s", error.empty() ? "" : ": ", error.c_str());
    return FALSE;
  }
  char name[160];
  // The attachment number is part of the name, so each enumeration gives a new path and
  // WinUsb_Initialize can tell an old one. The leading backslash joins the name to the folder.
  std::snprintf(name, sizeof name, "\\usb#vid_%04x&pid_%04x#%u#%s", attached.vendor,
                attached.product, static_cast<unsigned>(attached.attachment),
                VOXALON_INTERFACE_GUID_TEXT);
  const std::string file = InterfaceFolder() + name;
  // The file stays empty, since only its name matters; CREATE_ALWAYS accepts one left from an
  // earlier listing.
  HANDLE made = CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (made == INVALID_HANDLE_VALUE || file.size() >= size) return FALSE;
  CloseHandle(made);
  // The terminator fits, because the length was checked to be less than size.
  std::memcpy(path, file.c_str(), file.size() + 1);
  return TRUE;
}

// The text goes through "%s", so a percent sign in a path is not read as a format.
__declspec(dllexport) void WINAPI VoxalonStandInNote(const char* line) { Note("%s", line); }

__declspec(dllexport) WINBOOL WINAPI WinUsb_Initialize(HANDLE file,
                                                       PWINUSB_INTERFACE_HANDLE handle) {
  char path[MAX_PATH + 8] = {};
  standin::Attached attached;
  // The handle is an ordinary file handle; its final path is the only link back to the unit.
  if (!handle || !GetFinalPathNameByHandleA(file, path, MAX_PATH, 0) ||
      !ParseInterface(path, attached)) {
    Note("WinUsb_Initialize: not a device interface");
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The file outlives the attachment it names, so a path listed before the unit left or enumerated
  // again still opens and has to be turned away here.
  if (!standin::Alive(attached.attachment)) {
    Note("WinUsb_Initialize vid_%04x&pid_%04x: gone", attached.vendor, attached.product);
    SetLastError(ERROR_BAD_COMMAND);
    return FALSE;
  }
  // Asked again for the full identity, since the file name lacks the release that the device
  // descriptor needs.
  standin::Attached now;
  std::string error;
  standin::Present(now, error);
  auto* usb = new Interface;
  usb->attached = now;
  *handle = usb;
  Note("WinUsb_Initialize vid_%04x&pid_%04x", now.vendor, now.product);
  return TRUE;
}

__declspec(dllexport) WINBOOL WINAPI WinUsb_Free(WINUSB_INTERFACE_HANDLE handle) {
  Note("WinUsb_Free");
  delete static_cast<Interface*>(handle);
  return TRUE;
}

__declspec(dllexport) WINBOOL WINAPI WinUsb_SetPipePolicy(WINUSB_INTERFACE_HANDLE handle,
                                                          UCHAR pipe, ULONG policy, ULONG length,
                                                          PVOID value) {
  auto* usb = static_cast<Interface*>(handle);
  // The timeout is the one policy kept; others are refused and logged, so a new policy in the
  // program shows up in the tests.
  if (!usb || policy != PIPE_TRANSFER_TIMEOUT || length != sizeof(ULONG) || !value) {
    Note("WinUsb_SetPipePolicy 0x%02x policy %lu: not taken", pipe, policy);
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Only recorded, for Bounded to check; it is not passed to the unit. A value of 0 makes the pipe
  // unbounded again.
  std::memcpy(&usb->timeout[pipe], value, sizeof(ULONG));
  Note("WinUsb_SetPipePolicy 0x%02x PIPE_TRANSFER_TIMEOUT %lu", pipe, usb->timeout[pipe]);
  return TRUE;
}

__declspec(dllexport) WINBOOL WINAPI WinUsb_GetDescriptor(WINUSB_INTERFACE_HANDLE handle,
                                                          UCHAR type, UCHAR index, USHORT language,
                                                          PUCHAR buffer, ULONG length,
                                                          PULONG moved) {
  auto* usb = static_cast<Interface*>(handle);
  if (!usb || !buffer || !moved || type != USB_DEVICE_DESCRIPTOR_TYPE || index != 0) {
    Note("WinUsb_GetDescriptor type %u index %u: not served", type, index);
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The device descriptor as the host read it when the unit attached.
  const standin::Attached& a = usb->attached;
  // IDs go low byte first, as USB orders them: vendor 0x1234 becomes 0x34, 0x12 at offsets 8 and
  // 9. Matches in winusb_units.cpp reads the vendor and product back from offsets 8 to 11.
  const UCHAR descriptor[18] = {18, USB_DEVICE_DESCRIPTOR_TYPE, 0x00, 0x01, 0, 0, 0, 64,
                                static_cast<UCHAR>(a.vendor), static_cast<UCHAR>(a.vendor >> 8),
                                static_cast<UCHAR>(a.product), static_cast<UCHAR>(a.product >> 8),
                                static_cast<UCHAR>(a.release), static_cast<UCHAR>(a.release >> 8),
                                0, 0, 0, 1};
  *moved = length < sizeof descriptor ? length : sizeof descriptor;
  // A short buffer gets the first bytes and still succeeds: length 8 copies 8 of the 18, and moved
  // says 8.
  std::memcpy(buffer, descriptor, *moved);
  Note("WinUsb_GetDescriptor device vid_%04x&pid_%04x", a.vendor, a.product);
  return TRUE;
}

__declspec(dllexport) WINBOOL WINAPI WinUsb_ControlTransfer(WINUSB_INTERFACE_HANDLE handle,
                                                            WINUSB_SETUP_PACKET setup,
                                                            PUCHAR buffer, ULONG length,
                                                            PULONG moved, LPOVERLAPPED overlapped) {
  auto* usb = static_cast<Interface*>(handle);
  // setup.Length decides how much is moved, so the buffer must hold at least that much; it may be
  // null only when there is no data stage. Overlapped calls are refused because the transfer
  // finishes before this returns.
  if (!usb || overlapped || setup.Length > length || (setup.Length && !buffer)) {
    Note("WinUsb_ControlTransfer: parameters refused");
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Control transfers use the timeout set for pipe 0.
  if (!Bounded(usb, 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::uint32_t count = 0;
  const BOOL ok = Finish(standin::Control(usb->attached.attachment, setup.RequestType,
                                          setup.Request, setup.Value, setup.Index, buffer,
                                          setup.Length, count));
  if (moved) *moved = count;
  Note("WinUsb_ControlTransfer %02x %02x %04x %04x %u: %s %u", setup.RequestType, setup.Request,
       setup.Value, setup.Index, setup.Length, ResultName(ok), static_cast<unsigned>(count));
  return ok;
}

// The shared body of WinUsb_ReadPipe and WinUsb_WritePipe, which differ only in the direction they
// require and the name they log.
static WINBOOL PipeTransfer(const char* call, bool read, WINUSB_INTERFACE_HANDLE handle,
                            UCHAR pipe, PUCHAR buffer, ULONG length, PULONG moved,
                            LPOVERLAPPED overlapped) {
  auto* usb = static_cast<Interface*>(handle);
  // Bit 7 of the pipe must agree with the call: 0x81 is accepted for a read and refused for a
  // write. Pipe 0 belongs to WinUsb_ControlTransfer.
  if (!usb || overlapped || !buffer || pipe == 0 || ((pipe & 0x80) != 0) != read) {
    Note("%s 0x%02x: parameters refused", call, pipe);
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!Bounded(usb, pipe)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::uint32_t count = 0;
  const BOOL ok =
      Finish(standin::Interrupt(usb->attached.attachment, pipe, buffer, length, count));
  // Written on failure too, so a caller can see how much moved before a timeout.
  if (moved) *moved = count;
  Note("%s 0x%02x %lu: %s %u", call, pipe, length, ResultName(ok), static_cast<unsigned>(count));
  return ok;
}

__declspec(dllexport) WINBOOL WINAPI WinUsb_WritePipe(WINUSB_INTERFACE_HANDLE handle, UCHAR pipe,
                                                      PUCHAR buffer, ULONG length, PULONG moved,
                                                      LPOVERLAPPED overlapped) {
  return PipeTransfer("WinUsb_WritePipe", false, handle, pipe, buffer, length, moved, overlapped);
}

__declspec(dllexport) WINBOOL WINAPI WinUsb_ReadPipe(WINUSB_INTERFACE_HANDLE handle, UCHAR pipe,
                                                     PUCHAR buffer, ULONG length, PULONG moved,
                                                     LPOVERLAPPED overlapped) {
  return PipeTransfer("WinUsb_ReadPipe", true, handle, pipe, buffer, length, moved, overlapped);
}

}  // extern "C"
