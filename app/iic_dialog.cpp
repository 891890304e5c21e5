/*
 * Runs the update dialog from its initial state to the end of the run. RunUpdateDialog opens it,
 * and IicDialogProc passes each button to its handler. OnDownLoad leaves the name in the shared
 * fileText before it starts an action, and OnCancel relies on the shared controllerLoaded to tell
 * whether there is a thread to stop and a handle to close.
 */
#include "app/iic_dialog.h"

#include "device/channel.h"
#ifndef _WIN32
#include "app/iic_dialog_template.h"
#endif
#include "operations/actions.h"
#include "operations/run_state.h"
#include "status/index_thread.h"

namespace {

void OnInitDialog(HWND dialog) {
  SetDlgItemTextA(dialog, kFileField, "");
  SetFocus(GetDlgItem(dialog, kFileField));
  CheckDlgButton(dialog, kEpromButton, BST_CHECKED);
  CheckDlgButton(dialog, kFlashButton, BST_UNCHECKED);
  controllerLoaded = false;
  bootstrapMode = false;
  flashStarted = false;
  deviceHandle = nullptr;
}

void LowerCaseFileText() {
  for (char* c = fileText; *c; ++c) {
    // isupper is undefined for negative values, which a plain char above 0x7F can be.
    const int ch = static_cast<unsigned char>(*c);
    if (isupper(ch)) *c = static_cast<char>(tolower(ch));
  }
}

void OnDownLoad(HWND dialog) {
  GetDlgItemTextA(dialog, kFileField, fileText, kFileTextSize);
  fileText[kFileTextSize - 1] = '\0';
  LowerCaseFileText();
  // Wipes the previous press's outcome, so an action that records nothing does not inherit it.
  RecordOutcome(PressOutcome::None);
  if (IsDlgButtonChecked(dialog, kFlashButton)) {
    FlashAction(dialog);
  } else {
    UpdateEprom(dialog);
  }
}

void OnCancel(HWND dialog) {
  if (controllerLoaded) {
    // The thread is stopped first, so it is not left running when the handle is closed.
    StopIndexThread();
    CloseHandle(deviceHandle);
    deviceHandle = nullptr;
  }
  EndRun(dialog);
}

}  // namespace

INT_PTR CALLBACK IicDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
  if (message == WM_INITDIALOG) {
    OnInitDialog(dialog);
  } else if (message == WM_COMMAND) {
    switch (LOWORD(wParam)) {
      case kDownLoadButton: OnDownLoad(dialog); break;
      case kCancelButton: OnCancel(dialog); break;
      default: break;
    }
  }
  // FALSE after WM_INITDIALOG keeps the focus that OnInitDialog set; TRUE would let the system
  // choose it.
  return FALSE;
}

int RunUpdateDialog(HINSTANCE instance) {
#ifndef _WIN32
  // On Windows the program's resource holds the template.
  RegisterIicDialogTemplate();
#endif
  return static_cast<int>(DialogBoxParamA(instance, "IicDialog", nullptr, IicDialogProc, 0));
}
