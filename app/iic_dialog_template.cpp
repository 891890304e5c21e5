/*
 * Holds the update dialog as static data for a host that has no Windows resources.
 * IicDialogTemplate builds the description and RegisterIicDialogTemplate hands it over, which has
 * to happen before the dialog is opened by name.
 */
#include "app/iic_dialog_template.h"

#include "operations/run_state.h"

namespace {

using platform::ControlKind;

// Window styles as the resource compiler makes them from win32/iic_dialog.rc.
constexpr DWORD kChildVisible = 0x50000000;  // WS_CHILD | WS_VISIBLE, which CONTROL adds
// These bits are combined per control: the file field's four parts add up to 0x50810080.
constexpr DWORD kTabStop = 0x00010000;
constexpr DWORD kGroup = 0x00020000;
constexpr DWORD kBorder = 0x00800000;
constexpr DWORD kAutoRadioButton = 0x9;
constexpr DWORD kDefPushButton = 0x1;
constexpr DWORD kAutoHScroll = 0x80;
constexpr DWORD kRightCentred = 0x202;  // SS_RIGHT | SS_CENTERIMAGE
// WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, and DS_SETFONT for the FONT line.
constexpr DWORD kDialogStyle = 0x80C800C0;

}  // namespace

const platform::DialogTemplate& IicDialogTemplate() {
  // Built on the first call and kept to the program's end, so the returned reference stays valid.
  // "IicDialog" has to match the name RunUpdateDialog opens. Each control's numbers are x, y,
  // width and height: the label ends at 17 + 97 = 114, 8 units left of the field at 122.
  static const platform::DialogTemplate shape = {
      "IicDialog",
      "Voxalon USB Firmware Update Utility",
      0, 0, 286, 102,
      kDialogStyle,
      "MS Sans Serif",
      8,
      {
          {kEpromButton, ControlKind::AutoRadioButton, "Update Eprom", 80, 29, 65, 12,
           kChildVisible | kAutoRadioButton},
          {kFlashButton, ControlKind::AutoRadioButton, "Update Flash", 80, 48, 65, 12,
           kChildVisible | kAutoRadioButton},
          {kDownLoadButton, ControlKind::DefaultPushButton, "DownLoad", 62, 70, 50, 14,
           kChildVisible | kTabStop | kDefPushButton},
          {kCancelButton, ControlKind::PushButton, "Cancel", 174, 70, 50, 14,
           kChildVisible | kTabStop},
          {kFileField, ControlKind::Edit, "", 122, 7, 135, 13,
           kChildVisible | kBorder | kTabStop | kAutoHScroll},
          {-1, ControlKind::Label, "File to download:", 17, 7, 97, 13,
           kChildVisible | kGroup | kRightCentred},
      }};
  return shape;
}

void RegisterIicDialogTemplate() { platform::RegisterDialogTemplate(IicDialogTemplate()); }
