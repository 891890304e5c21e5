// On Windows the core calls Windows itself, except that its kernel calls pass a switch that
// sends them to the virtual unit's platform when VOXALON_UNIT chooses one (kernel_switch.cpp),
// and its message boxes first drop the input queued during the job (message_boxes.cpp).
#pragma once

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <winioctl.h>

#include <cctype>
#include <cstdio>

extern "C" {
HANDLE WINAPI VoxalonCreateFileA(LPCSTR path, DWORD access, DWORD share,
                                 LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                                 HANDLE templateFile);
BOOL WINAPI VoxalonCloseHandle(HANDLE handle);
BOOL WINAPI VoxalonDeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize,
                                   LPVOID out, DWORD outSize, LPDWORD returned,
                                   LPOVERLAPPED overlapped);
void WINAPI VoxalonSleep(DWORD milliseconds);
DWORD WINAPI VoxalonGetTickCount();
HANDLE WINAPI VoxalonCreateEventA(LPSECURITY_ATTRIBUTES security, BOOL manualReset,
                                  BOOL initialState, LPCSTR name);
BOOL WINAPI VoxalonSetEvent(HANDLE event);
DWORD WINAPI VoxalonWaitForSingleObject(HANDLE handle, DWORD milliseconds);
HANDLE WINAPI VoxalonCreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stackSize,
                                  LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                                  LPDWORD threadId);
BOOL WINAPI VoxalonSetThreadPriority(HANDLE thread, int priority);
// MessageBoxA once the input typed during the job before it is dropped (message_boxes.cpp).
int WINAPI VoxalonMessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);
}

#define CreateFileA VoxalonCreateFileA
#define CloseHandle VoxalonCloseHandle
#define DeviceIoControl VoxalonDeviceIoControl
#define Sleep VoxalonSleep
#define GetTickCount VoxalonGetTickCount
#define CreateEventA VoxalonCreateEventA
#define SetEvent VoxalonSetEvent
#define WaitForSingleObject VoxalonWaitForSingleObject
#define CreateThread VoxalonCreateThread
#define SetThreadPriority VoxalonSetThreadPriority
#define MessageBoxA VoxalonMessageBoxA
