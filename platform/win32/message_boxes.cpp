// The core's message boxes. A job runs on the dialog's thread and takes no input until its
// next box, so whatever the user typed or clicked meanwhile waits in the thread's queue and
// would go to that box, which nobody has seen yet: an Escape typed during a download would
// close its success box, and the Enter meant for that box would answer the question after it.
// So every box starts with the queue's keyboard and mouse input thrown away.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace {

void DropRange(UINT first, UINT last) {
  MSG message;
  while (PeekMessageA(&message, nullptr, first, last, PM_REMOVE)) {
  }
}

void DropPendingInput() {
  DropRange(WM_KEYFIRST, WM_KEYLAST);
  DropRange(WM_MOUSEFIRST, WM_MOUSELAST);
  // Clicks on the title bar and its buttons: a Close would reach the dialog after the box.
  DropRange(WM_NCMOUSEMOVE, WM_NCMBUTTONDBLCLK);
  DropRange(WM_NCXBUTTONDOWN, WM_NCXBUTTONDBLCLK);
}

}  // namespace

extern "C" int WINAPI VoxalonMessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
  DropPendingInput();
  return MessageBoxA(owner, text, caption, type);
}
