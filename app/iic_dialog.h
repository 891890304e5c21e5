// The update dialog: the program's one window.
#pragma once

#include "platform/winapi.h"

INT_PTR CALLBACK IicDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

// Shows the dialog modally and returns its result: 0, or -1 when it cannot be created.
int RunUpdateDialog(HINSTANCE instance);
