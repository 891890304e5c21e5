#include <cstdio>
#include <cstring>

#include "device/channel.h"
#include "device/preload.h"
#include "firmware/tables.h"
#include "operations/actions.h"
#include "operations/link_protocol.h"
#include "operations/module_download.h"
#include "operations/run_state.h"
#include "status/index_thread.h"

namespace {

constexpr DWORD kControllerStartMs = 100;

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
      RecordOutcome(PressOutcome::NoUnit);
      EndRun(dialog);
      return false;
    }
    deviceHandle = handle;
  }
  if (!controllerLoaded) {
    SetControllerHold(deviceHandle, 1);
    if (DownloadPreloadTable(deviceHandle, Dezur_Or) == 1) {
      ShowMessage(dialog, "***Error: Firmware preload record Dezur_Or cannot be downloaded.");
      RecordOutcome(PressOutcome::Failed);
      CloseDeviceAndEnd(dialog);
      return false;
    }
    SetControllerHold(deviceHandle, 0);
    Pause(kControllerStartMs);
    if (!StartIndexThread()) {
      ShowMessage(dialog, "***Error: Unable to initiate index thread.");
      RecordOutcome(PressOutcome::Failed);
      CloseDeviceAndEnd(dialog);
      return false;
    }
    controllerLoaded = true;
  }
  return true;
}

void SendLineCommand(LineCommand command, DWORD pauseMs) {
  SendCommandByte(deviceHandle, command);
  Pause(pauseMs);
}

void NormalCommand(HWND dialog) {
  SendLineCommand(SetBootSpeed, 400);
  SendRequest(NormalRequest);
  Pause(1000);
  SendLineCommand(ResetSynthesizer, 2000);
  SendLineCommand(SetNormalSpeed, 400);
  ShowMessage(dialog, "Voxalon USB reset to normal mode.");
  RecordOutcome(PressOutcome::Succeeded);
  ClearField(dialog);
}

// Every byte of the file as its own transfer, with a beep at every 500th read attempt after
// the first. A read error ends the file as its end does.
void SendBootFile(FILE* file) {
  int counter = 0;
  for (;;) {
    const int c = fgetc(file);
    if (c != EOF) WriteDataByte(deviceHandle, c);
    if (counter == 500) {
      ProgressBeep();
      counter = 0;
    }
    ++counter;
    if (c == EOF) return;
  }
}

void BootstrapCommand(HWND dialog) {
  SendLineCommand(SetBootSpeed, 400);
  SendLineCommand(ResetSynthesizer, 2000);
  ListenForReplies();
  WriteDataByte(deviceHandle, BootstrapProbe);
  Pause(100);
  ClearField(dialog);
  bootstrapMode = false;
  if (!WaitForReply(BootstrapReady, 100)) {
    ShowMessage(dialog,
                "***Error: Unable to enter boot strap mode. \n"
                "Make sure jumpers are positioned correctly on circuit board.");
    RecordOutcome(PressOutcome::Failed);
    return;
  }
  FILE* file = fopen("bootinit.b", "rb");
  if (!file) {
    ShowMessage(dialog, "***Error: Unable to open bootinit.b file.");
    RecordOutcome(PressOutcome::Failed);
    StopCloseAndEnd(dialog);
    return;
  }
  SendBootFile(file);
  fclose(file);
  ProgressBeep();
  Pause(1000);
  file = fopen("bootmon.b", "rb");
  if (!file) {
    ShowMessage(dialog, "***Error: Unable to open bootmon.b file.");
    RecordOutcome(PressOutcome::Failed);
    StopCloseAndEnd(dialog);
    return;
  }
  SendBootFile(file);
  fclose(file);
  ShowMessage(dialog, "Boot monitor and initialization files downloaded successfully.");
  RecordOutcome(PressOutcome::Succeeded);
  bootstrapMode = true;
  ClearField(dialog);
}

void ResetCommand(HWND dialog) {
  SendLineCommand(ResetSynthesizer, 2000);
  bootstrapMode = false;
  ShowMessage(dialog, "Voxalon USB has been reset.");
  RecordOutcome(PressOutcome::Succeeded);
  ClearField(dialog);
}

void LeaveMonitorCommand(HWND dialog) {
  SendLineCommand(LeaveBootMonitor, 1000);
  bootstrapMode = false;
  ShowMessage(dialog, "Entering normal mode.");
  RecordOutcome(PressOutcome::Succeeded);
  ClearField(dialog);
}

struct BraceCommandEntry {
  const char* keyword;
  void (*run)(HWND dialog);
};

// Compared in this order; the first equal keyword runs.
constexpr BraceCommandEntry BraceCommand[] = {
    {"{normal}", NormalCommand},
    {"{bootstrap}", BootstrapCommand},
    {"{reset}", ResetCommand},
    {"{leave}", LeaveMonitorCommand},
};

}  // namespace

void FlashAction(HWND dialog) {
  if (!OpenFlashConnection(dialog)) return;
  if (fileText[0] == '{') {
    for (const auto& command : BraceCommand) {
      if (std::strcmp(fileText, command.keyword) == 0) {
        command.run(dialog);
        return;
      }
    }
  }
  DownloadModule(dialog);
}
