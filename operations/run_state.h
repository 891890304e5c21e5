// The state of one run of the dialog and the conventions every operation follows.
// All of it belongs to the dialog thread; the device handle itself lives with the channel.
#pragma once

#include "platform/winapi.h"

inline constexpr int kFileTextSize = 256;  // 255 characters and the terminator

// The field's text as of the last "DownLoad", lower-cased.
extern char fileText[kFileTextSize];
// A device is open and a controller program has been loaded in this run.
extern bool controllerLoaded;
// "{bootstrap}" has loaded its two boot files into the synthesizer.
extern bool bootstrapMode;
// A flash-programming sequence has begun in this run.
extern bool flashStarted;

// Controls of the dialog.
inline constexpr int kFileField = 200;
inline constexpr int kEpromButton = 201;
inline constexpr int kFlashButton = 202;
inline constexpr int kDownLoadButton = IDOK;
inline constexpr int kCancelButton = IDCANCEL;

inline constexpr const char* kMessageCaption = "Voxalon USB Firmware Download Utility";

// A message box owned by the dialog with one OK button.
void ShowMessage(HWND dialog, const char* text);
// The one Yes/No question; true when the user answered Yes.
bool AskYesNo(HWND dialog, const char* text);
// The simple beep, the only progress signal.
void ProgressBeep();
// A fixed pause on the dialog's thread.
void Pause(DWORD milliseconds);
// Empties the field on screen; fileText keeps the name.
void ClearField(HWND dialog);
// Ends the run: the dialog closes with result 0 once the handler returns.
void EndRun(HWND dialog);
// Closes the device, then ends the run.
void CloseDeviceAndEnd(HWND dialog);
// Stops the index thread, closes the device, then ends the run.
void StopCloseAndEnd(HWND dialog);

// prefix + fileText + suffix; the buffer holds the longest such message.
inline constexpr int kFileMessageSize = 19 + 255 + 33 + 1;
void ComposeFileMessage(char (&message)[kFileMessageSize], const char* prefix,
                        const char* suffix);
