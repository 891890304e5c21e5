#include "app/iic_dialog.h"
#include "platform/win32/virtual/unit_bridge.h"

namespace {
const char* const kCaption = "Voxalon USB Firmware Download Utility";
}

// The command line and the show state mean nothing to this program. VOXALON_UNIT may choose
// the virtual unit, as in the other front ends; it is never attached without saying so.
int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  std::string announcement, error;
  if (!unitbridge::Start(announcement, error)) {
    MessageBoxA(nullptr, error.c_str(), kCaption, MB_OK);
    return 2;
  }
  if (!announcement.empty()) MessageBoxA(nullptr, announcement.c_str(), kCaption, MB_OK);
  const int result = RunUpdateDialog(instance);
  unitbridge::Stop();
  return result;
}
