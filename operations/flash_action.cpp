#include "device/channel.h"
#include "device/preload.h"
#include "firmware/tables.h"
#include "operations/actions.h"
#include "operations/run_state.h"
#include "status/index_thread.h"

namespace {

constexpr DWORD kControllerStartMs = 100;

void CloseDeviceAndEnd(HWND dialog) {
  CloseHandle(deviceHandle);
  deviceHandle = nullptr;
  EndRun(dialog);
}

// Opens the flash connection unless it is open: the product device, the main controller
// program, the index thread (paused). False when the run has ended instead.
bool OpenFlashConnection(HWND dialog) {
  if (!deviceHandle) {
    controllerLoaded = false;
    HANDLE handle = OpenDevice(kProductDevicePath);
    if (handle == INVALID_HANDLE_VALUE) {
      ShowMessage(dialog,
                  "***Error: Voxalon USB driver cannot be found.\n"
                  "Update Eprom image before attempting flash download.");
      EndRun(dialog);
      return false;
    }
    deviceHandle = handle;
  }
  if (!controllerLoaded) {
    SetControllerHold(deviceHandle, 1);
    if (DownloadPreloadTable(deviceHandle, Dezur_Or) == 1) {
      ShowMessage(dialog, "***Error: Firmware preload record Dezur_Or cannot be downloaded.");
      CloseDeviceAndEnd(dialog);
      return false;
    }
    SetControllerHold(deviceHandle, 0);
    Pause(kControllerStartMs);
    if (!StartIndexThread()) {
      ShowMessage(dialog, "***Error: Unable to initiate index thread.");
      CloseDeviceAndEnd(dialog);
      return false;
    }
    controllerLoaded = true;
  }
  return true;
}

}  // namespace

// The maintenance commands and the module download come with the main controller program.
void FlashAction(HWND dialog) {
  if (!OpenFlashConnection(dialog)) return;
}
