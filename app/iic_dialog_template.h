// The update dialog for the POSIX dialog host: the same dialog as the Windows resource
// (win32/iic_dialog.rc), control for control; app_tests holds the two together.
#pragma once

#include "platform/dialog_host.h"

const platform::DialogTemplate& IicDialogTemplate();

// Hands the template to the host; RunUpdateDialog does it before it opens the dialog.
void RegisterIicDialogTemplate();
