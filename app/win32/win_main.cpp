#include "app/iic_dialog.h"

// The command line and the show state mean nothing to this program.
int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  return RunUpdateDialog(instance);
}
