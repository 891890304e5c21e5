// The state of one run of the dialog and the conventions every operation follows.
// All of it belongs to the dialog thread; the device handle itself lives with the channel.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/files.h"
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

// Set by a front end whose user asked to write an image that the checks before the open refuse
// (the command line's --force); never set by the dialog. Only what cannot be written at all
// (EepromImageRefusal's forceable false) is refused then.
extern bool imageForced;

// How the last "DownLoad" ended, for the front ends of ours (their exit status); the dialog
// itself never reads it. Written by the operations on the dialog thread, read by the front end
// once the press has returned.
enum class PressOutcome {
  None,       // no press yet, or "Cancel"
  Succeeded,  // the job's success message was shown
  Refused,    // refused before anything lasting reached the unit
  Failed,     // failed after the unit was reached: it may have changed
  NoUnit,     // no device could be opened
  Interrupted,  // the user interrupted the job (a signal, Ctrl-C)
  DryRun,     // a dry run: every check passed, stopped before the first request to the unit
};
extern PressOutcome pressOutcome;
// Records how the current press ended; the front end reads it once the press returns.
void RecordOutcome(PressOutcome outcome);

// Set by a front end of ours (--dry-run) before the dialog, read by the operations; never set
// by the Windows program. Nothing that changes the unit is sent: no request at all reaches it.
// A job runs every check it makes before its first request, opens the device when it would
// (which path opens tells the identity), then closes it, records PressOutcome::DryRun and
// leaves the flags as a success would. An "Update Eprom" still ends the run; a flash job leaves
// the dialog open with no connection.
extern bool dryRun;
// The device path the last dry-run press opened; null when it opened none.
extern const char* dryRunDevice;
// A dry run's stop: the device closed, the outcome recorded; the run goes on.
void EndDryRunPress();
// Closes what a dry-run press opened (a refusal after the open leaves it open).
void CloseDryRunDevice();

// Set by a front end, from a signal handler too, when the user interrupts the run; the
// operations end the job at their next wait and record PressOutcome::Interrupted.
extern std::atomic<bool> interruptRequested;
// Set by the command line's --force (never by the Windows program): the user goes on where a
// safeguard of ours would stop the job, such as an EEPROM backup that could not be made.
extern bool forceRequested;
// What a job that did not finish left half-done ("module 1 ...", "the EEPROM ..."), for the
// front end's last line; empty when nothing was left half-done. Dialog thread only.
inline constexpr int kHalfDoneNoteSize = 256;
extern char halfDoneNote[kHalfDoneNoteSize];

// Thrown by the waits of a job (Pause, the transfers, the chunk, block and byte loops) once
// interruptRequested holds; the job's entry, UpdateEprom or FlashAction, catches it and ends
// the run with EndInterruptedJob.
struct JobInterrupted {};
// Throws JobInterrupted when the user has asked to interrupt the run.
void CheckInterrupt();
// Starts a job: clears halfDoneNote and what is at stake, and lets the transfers of the device
// channel give up at an interrupt request.
void BeginJob();
// What the job would leave half-done if it were interrupted now (printf-style); null or "":
// nothing. Copied into halfDoneNote only when the job is interrupted.
void AtStake(const char* format, ...);
// Ends a job that was not interrupted: what it still had at stake (a write that failed halfway)
// becomes halfDoneNote, so that an interrupt after it still says what was left half-done.
void KeepWhatIsAtStake();
// Ends an interrupted job: records PressOutcome::Interrupted, fills halfDoneNote, stops the
// index thread, closes the device (when one is open) and ends the run.
void EndInterruptedJob(HWND dialog);
// A transfer's result: false when it was given up, after throwing JobInterrupted when the
// user's interrupt is what ended it.
bool Sent(bool ok);

// Progress of long work beside the beeps: the phase, what is done and its total (0 when the
// total is not known). Bytes for the EEPROM write and read-back (of the image), the module
// stream (of the module) and each boot file; reads of the reply for the boot-monitor wait
// (of 50); milliseconds for the flash wait (of 125,550). A front end of ours sets progressSink before the dialog starts; a
// null sink, as on Windows, ignores every report.
struct ProgressReport {
  const char* phase;
  std::uint64_t done;
  std::uint64_t total;
  // Bytes of one request now under way, beyond done (the EEPROM write's 4096-byte chunks take
  // seconds each, and no driver tells how far into one it is); 0: none.
  std::uint64_t inFlight = 0;
};
using ProgressSink = void (*)(const ProgressReport& report);
extern ProgressSink progressSink;  // set by the front end before the dialog; read by operations
void ReportProgress(const char* phase, std::uint64_t done, std::uint64_t total,
                    std::uint64_t inFlight = 0);
// The phases that long work reports.
inline constexpr const char* kPhaseEepromWrite = "Writing EEPROM";
inline constexpr const char* kPhaseEepromVerify = "Verifying EEPROM";
inline constexpr const char* kPhaseMonitorWait = "Waiting for the boot monitor";
inline constexpr const char* kPhaseModuleSend = "Sending module";
inline constexpr const char* kPhaseFlashWait = "Programming flash";
inline constexpr const char* kPhaseBootFile = "Sending boot file";

// Controls of the dialog.
inline constexpr int kFileField = 200;
inline constexpr int kEpromButton = 201;
inline constexpr int kFlashButton = 202;
inline constexpr int kDownLoadButton = IDOK;
inline constexpr int kCancelButton = IDCANCEL;

inline constexpr const char* kMessageCaption = "Voxalon USB Firmware Download Utility";

// A message box owned by the dialog with one OK button.
void ShowMessage(HWND dialog, const char* text);
// "***File Error: NAME is not a regular file.": a FIFO, a directory or a device is never read.
void ShowNotRegularFile(HWND dialog, const char* name);
// "***File Error: NAME names more than one file, which differ only in case: ...": a name the
// platform finds without regard to case, as Windows does, may match several files here.
void ShowAmbiguousName(HWND dialog, const char* name);
// What an open that failed adds after the dialog's own message, if anything.
void ShowFileProblem(HWND dialog, const char* name, FileOpenResult opened);
// The one Yes/No question; true when the user answered Yes.
bool AskYesNo(HWND dialog, const char* text);
// The simple beep, the only progress signal.
void ProgressBeep();
// A fixed pause on the dialog's thread; it ends the job within 50 ms of an interrupt request
// (throws JobInterrupted).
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
