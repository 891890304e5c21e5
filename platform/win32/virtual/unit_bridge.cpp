// Built against our own platform layer's declarations (platform/posix/include), not Windows'.
#include "platform/win32/virtual/unit_bridge.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "drivers/virtual/virtual_unit.h"
#include "platform/clock.h"
#include "platform/devices.h"
#include "platform/winapi.h"

namespace unitbridge {

namespace {
// Puts a simulated unit behind the kernel calls when the environment asks for one. Start reads the
// two variables, optionally starts virtual time, builds and attaches the unit, and sets this flag
// last; Stop undoes this and clears the flag. The remaining functions pass their arguments to the
// platform layer's versions of the Windows calls, using plain types so that callers need none of
// that layer's declarations.
bool active = false;
// Empty unless fast time was chosen; without it the unit runs in real time.
std::optional<platform::VirtualTime> virtualTime;
}  // namespace

bool Start(std::string& announcement, std::string& error) {
  const char* unit = std::getenv("VOXALON_UNIT");
  const std::string choice = unit ? unit : "";
  // No choice counts as success but leaves the bridge inactive, so a true result alone does not
  // mean that a unit is attached.
  if (choice.empty()) return true;
  if (choice != "virtual" && choice.rfind("virtual:", 0) != 0) {
    error = "unknown unit \"" + choice + "\": use \"virtual\" or \"virtual:FOLDER\"";
    return false;
  }
  // The prefix "virtual:" has 8 characters: "virtual:state" gives "state", while "virtual" and
  // "virtual:" both give an empty folder, and the option keeps its default.
  const std::string folder = choice.size() > 8 ? choice.substr(8) : "";
  const char* time = std::getenv("VOXALON_TIME");
  const bool fast = time && std::strcmp(time, "fast") == 0;
  if (time && *time && !fast) {
    error = std::string("unknown time \"") + time + "\": use \"fast\" or leave it unset";
    return false;
  }
  if (fast) virtualTime.emplace();
  virtualunit::UnitOptions options;
  if (!folder.empty()) options.stateFolder = folder;
  std::shared_ptr<virtualunit::VirtualUnit> unitModel;
  try {
    unitModel = std::make_shared<virtualunit::VirtualUnit>(options);
  } catch (const virtualunit::StateError& failure) {
    error = std::string("virtual unit: ") + failure.what();
    // Virtual time was started before the unit was built, so a failed start has to end it here;
    // Stop would return early because the flag is still false.
    virtualTime.reset();
    return false;
  }
  virtualunit::AttachVirtualUnit(unitModel);
  announcement = "Virtual unit attached" + (folder.empty() ? std::string() : " (kept in " + folder + ")") +
                 ": no hardware is used.";
  active = true;
  return true;
}

void Stop() {
  // Makes Stop do nothing when no unit was started, and on a second call.
  if (!active) return;
  virtualunit::DetachVirtualUnit();
  platform::ClearDevices();
  virtualTime.reset();
  active = false;
}

bool Active() { return active; }

void* Open(const char* path, std::uint32_t access, std::uint32_t share,
                 std::uint32_t disposition, std::uint32_t flags) {
  // The leading :: picks the platform layer's function, since this source is built against that
  // layer's winapi.h.
  return ::CreateFileA(path, access, share, nullptr, disposition, flags, nullptr);
}

int Close(void* handle) { return ::CloseHandle(handle); }

int IoControl(void* handle, std::uint32_t code, void* in, std::uint32_t inSize, void* out,
                    std::uint32_t outSize, std::uint32_t* returned) {
  return ::DeviceIoControl(handle, code, in, inSize, out, outSize, returned, nullptr);
}

void Pause(std::uint32_t milliseconds) { ::Sleep(milliseconds); }

std::uint32_t Ticks() { return ::GetTickCount(); }

void* NewEvent(int manualReset, int initialState) {
  return ::CreateEventA(nullptr, manualReset, initialState, nullptr);
}

int Signal(void* event) { return ::SetEvent(event); }

std::uint32_t Wait(void* handle, std::uint32_t milliseconds) {
  return ::WaitForSingleObject(handle, milliseconds);
}

void* StartThread(std::uint32_t (*start)(void*), void* parameter) {
  return ::CreateThread(nullptr, 0, start, parameter, 0, nullptr);
}

int SetPriority(void* thread, int priority) { return ::SetThreadPriority(thread, priority); }

}  // namespace unitbridge
