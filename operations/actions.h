// What "DownLoad" does in each mode. Both run to completion on the dialog's thread.
#pragma once

#include "platform/winapi.h"

// "Update Eprom": writes the ".iic" image named by fileText into the controller's EEPROM.
void UpdateEprom(HWND dialog);
// "Update Flash": opens the flash connection, then runs a maintenance command or a download.
void FlashAction(HWND dialog);
