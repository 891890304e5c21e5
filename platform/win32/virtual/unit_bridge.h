// The virtual unit inside the Windows program. It runs on our own platform layer (the POSIX
// one: its devices, threads, events and clock, with virtual time), built into the program
// beside Windows itself. When VOXALON_UNIT chooses a virtual unit, the core's kernel calls go
// there (see kernel_switch.cpp); otherwise they go to Windows. Only plain types cross here,
// since the two sides see different declarations of the Windows names.
#pragma once

#include <cstdint>
#include <string>

namespace unitbridge {

// Reads VOXALON_UNIT and VOXALON_TIME. False with a message in error for a choice it does not
// know; otherwise true, with announcement set when a virtual unit is attached (then every
// kernel call of the core goes to our platform layer). Fast time starts here, on the calling
// thread, which must be the dialog's.
bool Start(std::string& announcement, std::string& error);
// Detaches the virtual unit, which saves its state, and ends fast time.
void Stop();
bool Active();

void* Open(const char* path, std::uint32_t access, std::uint32_t share,
                 std::uint32_t disposition, std::uint32_t flags);
int Close(void* handle);
int IoControl(void* handle, std::uint32_t code, void* in, std::uint32_t inSize, void* out,
                    std::uint32_t outSize, std::uint32_t* returned);
void Pause(std::uint32_t milliseconds);
std::uint32_t Ticks();
void* NewEvent(int manualReset, int initialState);
int Signal(void* event);
std::uint32_t Wait(void* handle, std::uint32_t milliseconds);
void* StartThread(std::uint32_t (*start)(void*), void* parameter);
int SetPriority(void* thread, int priority);

}  // namespace unitbridge
