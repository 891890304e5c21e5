// The operating-system names the core calls, declared by us for POSIX systems. The Windows
// build includes <windows.h> instead (platform/win32/include/platform/winapi.h); keep every
// declaration here compatible with how the core uses the Windows original.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cctype>

using BOOL = int;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = unsigned int;
using LONG = std::int32_t;
using INT_PTR = std::intptr_t;
using UINT_PTR = std::uintptr_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using SIZE_T = std::size_t;
using HANDLE = void*;
using LPVOID = void*;
using LPCVOID = const void*;
using LPDWORD = DWORD*;
using LPSTR = char*;
using LPCSTR = const char*;

// The tag is never completed here, which makes HWND a pointer type of its own: passing an
// HINSTANCE for an HWND fails to compile, while a HANDLE, being void*, takes either without a
// cast.
struct HWND__;
using HWND = HWND__*;
struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
struct OVERLAPPED;
using LPOVERLAPPED = OVERLAPPED*;

#define WINAPI
#define CALLBACK
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

using DLGPROC = INT_PTR (*)(HWND, UINT, WPARAM, LPARAM);
using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID);

// All bits set, so a test against null does not catch it. CreateFileA reports failure with this
// value, whereas CreateEventA and CreateThread return null. The cast from an integer cannot be a
// constant expression, hence inline const instead of constexpr.
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~std::uintptr_t{0});

constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD FILE_SHARE_READ = 1;
constexpr DWORD FILE_SHARE_WRITE = 2;
constexpr DWORD OPEN_EXISTING = 3;

// Same bits as WAIT_FAILED, but this one is a timeout passed in and the other a result handed
// back.
constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;

constexpr int THREAD_PRIORITY_NORMAL = 0;

constexpr UINT WM_INITDIALOG = 0x0110;
constexpr UINT WM_COMMAND = 0x0111;
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDYES = 6;
constexpr int IDNO = 7;
// Zero, so no bit test can find it. The flags combine by OR: MB_YESNO | MB_ICONINFORMATION is
// 0x44.
constexpr UINT MB_OK = 0x00;
constexpr UINT MB_YESNO = 0x04;
constexpr UINT MB_ICONINFORMATION = 0x40;
constexpr UINT BST_UNCHECKED = 0;
constexpr UINT BST_CHECKED = 1;
// Being zero, it leaves the WM_COMMAND wParam of a click equal to the bare control id:
// MAKEWPARAM(IDCANCEL, BN_CLICKED) is 2.
constexpr WORD BN_CLICKED = 0;
constexpr WORD EN_CHANGE = 0x0300;

constexpr WORD LOWORD(UINT_PTR v) { return static_cast<WORD>(v & 0xFFFF); }
constexpr WORD HIWORD(UINT_PTR v) { return static_cast<WORD>((v >> 16) & 0xFFFF); }
// Control id low, notification high: MAKEWPARAM(1001, EN_CHANGE) is 0x030003E9, which LOWORD and
// HIWORD split into 1001 and 0x0300 again. The casts to DWORD come before the shift because a WORD
// would promote to signed int, where 0x8000 and above reach the sign bit.
constexpr WPARAM MAKEWPARAM(WORD low, WORD high) {
  return static_cast<WPARAM>(static_cast<DWORD>(low) | (static_cast<DWORD>(high) << 16));
}
// Nothing is masked, so a value too wide for its field spills into the next: method has 2 bits,
// function 12, access 2. For example, CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_IN_DIRECT,
// FILE_ANY_ACCESS) is 0x220000 | 0x2000 | 1 = 0x222001.
constexpr DWORD CTL_CODE(DWORD deviceType, DWORD function, DWORD method, DWORD access) {
  return (deviceType << 16) | (access << 14) | (function << 2) | method;
}
constexpr DWORD FILE_DEVICE_UNKNOWN = 0x22;
constexpr DWORD METHOD_IN_DIRECT = 1;
constexpr DWORD METHOD_OUT_DIRECT = 2;
constexpr DWORD FILE_ANY_ACCESS = 0;

// KERNEL32
HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile);
BOOL CloseHandle(HANDLE object);
BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize,
                     LPVOID outBuffer, DWORD outBufferSize, LPDWORD bytesReturned,
                     LPOVERLAPPED overlapped);
void Sleep(DWORD milliseconds);
// Milliseconds since the clock started (virtual time: since VirtualTime began); wraps at 2^32.
DWORD GetTickCount();
// With manualReset false, each signal lets one waiter through and is consumed by it; with true,
// the event stays set and releases all of them.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES eventAttributes, BOOL manualReset, BOOL initialState,
                    LPCSTR name);
BOOL SetEvent(HANDLE event);
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
HANDLE CreateThread(LPSECURITY_ATTRIBUTES threadAttributes, SIZE_T stackSize,
                    LPTHREAD_START_ROUTINE startAddress, LPVOID parameter, DWORD creationFlags,
                    LPDWORD threadId);
BOOL SetThreadPriority(HANDLE thread, int priority);

// USER32
INT_PTR DialogBoxParamA(HINSTANCE instance, LPCSTR templateName, HWND parent, DLGPROC dialogFunc,
                        LPARAM initParam);
BOOL EndDialog(HWND dialog, INT_PTR result);
UINT GetDlgItemTextA(HWND dialog, int itemId, LPSTR text, int maxCount);
BOOL SetDlgItemTextA(HWND dialog, int itemId, LPCSTR text);
HWND GetDlgItem(HWND dialog, int itemId);
HWND SetFocus(HWND window);
BOOL CheckDlgButton(HWND dialog, int buttonId, UINT check);
UINT IsDlgButtonChecked(HWND dialog, int buttonId);
int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);
BOOL MessageBeep(UINT type);
