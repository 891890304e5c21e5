/*
 * Holds the shared state of a run and the helpers that jobs use to wait, show messages, note
 * unfinished work and end the run. A job starts with BeginJob, describes its current risk through
 * AtStake, and polls interruptRequested through CheckInterrupt, Pause and Sent. A JobInterrupted
 * thrown by these leads to EndInterruptedJob, which turns the risk into halfDoneNote and closes
 * down. A job that ends otherwise keeps its risk through KeepWhatIsAtStake.
 */
#include "operations/run_state.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "device/channel.h"
#include "platform/files.h"
#include "status/index_thread.h"

char fileText[kFileTextSize] = {};
bool controllerLoaded = false;
bool bootstrapMode = false;
bool flashStarted = false;
bool imageForced = false;
PressOutcome pressOutcome = PressOutcome::None;
ProgressSink progressSink = nullptr;
std::atomic<bool> interruptRequested{false};
bool forceRequested = false;
char halfDoneNote[kHalfDoneNoteSize] = {};
bool dryRun = false;
const char* dryRunDevice = nullptr;

void RecordOutcome(PressOutcome outcome) { pressOutcome = outcome; }

// Does nothing to the handle when none is open, so a second call is harmless. Unlike
// CloseDeviceAndEnd, it leaves the dialog running.
void CloseDryRunDevice() {
  if (deviceHandle) {
    deviceGeneration.fetch_add(1);
    CloseHandle(deviceHandle);
    deviceHandle = nullptr;
  }
  controllerLoaded = false;
}

void EndDryRunPress() {
  CloseDryRunDevice();
  RecordOutcome(PressOutcome::DryRun);
}

namespace {
char atStake[kHalfDoneNoteSize] = {};
constexpr DWORD kPauseSliceMs = 50;
}  // namespace

// The request is not cleared here, so each later check throws again.
void CheckInterrupt() {
  if (interruptRequested.load()) throw JobInterrupted{};
}

// Leaves interruptRequested as it is: a request raised before the job still ends it at the first
// check.
void BeginJob() {
  halfDoneNote[0] = '\0';
  atStake[0] = '\0';
  dryRunDevice = nullptr;
  transferAbandon = &interruptRequested;
}

void AtStake(const char* format, ...) {
  atStake[0] = '\0';
  if (!format) return;
  va_list arguments;
  va_start(arguments, format);
  // Text beyond 255 characters is cut, and the result stays terminated.
  std::vsnprintf(atStake, sizeof atStake, format, arguments);
  va_end(arguments);
}

void KeepWhatIsAtStake() {
  std::snprintf(halfDoneNote, sizeof halfDoneNote, "%s", atStake);
  atStake[0] = '\0';
}

void EndInterruptedJob(HWND dialog) {
  std::snprintf(halfDoneNote, sizeof halfDoneNote, "%s", atStake);
  atStake[0] = '\0';
  RecordOutcome(PressOutcome::Interrupted);
  controllerLoaded = false;
  // CloseDeviceAndEnd closes the handle without testing it, so a run with no open device must take
  // the other branch.
  if (deviceHandle) {
    StopCloseAndEnd(dialog);
  } else {
    EndRun(dialog);
  }
}

bool Sent(bool ok) {
  if (!ok) CheckInterrupt();
  return ok;
}

void ReportProgress(const char* phase, std::uint64_t done, std::uint64_t total,
                    std::uint64_t inFlight) {
  if (progressSink) progressSink(ProgressReport{phase, done, total, inFlight});
}

void ShowMessage(HWND dialog, const char* text) { MessageBoxA(dialog, text, kMessageCaption, MB_OK); }

void ShowNotRegularFile(HWND dialog, const char* name) {
  // The fixed words take 38 characters; with a 255-character name and the terminator that makes
  // 294 of the 304 bytes.
  char message[kFileTextSize + 48];
  std::snprintf(message, sizeof message, "***File Error: %s is not a regular file.", name);
  ShowMessage(dialog, message);
}

void ShowAmbiguousName(HWND dialog, const char* name) {
  std::string found;
  for (const std::string& match : CaseBlindMatches(name)) found += (found.empty() ? "" : ", ") + match;
  ShowMessage(dialog, ("***File Error: " + std::string(name) +
                       " names more than one file, which differ only in case: " + found +
                       ".\nRename all but one of them; nothing was opened.")
                          .c_str());
}

void ShowFileProblem(HWND dialog, const char* name, FileOpenResult opened) {
  if (opened == FileOpenResult::NotRegular) ShowNotRegularFile(dialog, name);
  if (opened == FileOpenResult::Ambiguous) ShowAmbiguousName(dialog, name);
}

bool AskYesNo(HWND dialog, const char* text) {
  return MessageBoxA(dialog, text, kMessageCaption, MB_YESNO | MB_ICONINFORMATION) == IDYES;
}

void ProgressBeep() { MessageBeep(0xFFFFFFFF); }

// A pause of 120 ms sleeps 50, 50 and 20 ms, with a check after each; a pause of 0 still checks
// once.
void Pause(DWORD milliseconds) {
  CheckInterrupt();
  while (milliseconds > 0) {
    const DWORD slice = std::min(milliseconds, kPauseSliceMs);
    Sleep(slice);
    milliseconds -= slice;
    CheckInterrupt();
  }
}

void ClearField(HWND dialog) { SetDlgItemTextA(dialog, kFileField, ""); }

void EndRun(HWND dialog) { EndDialog(dialog, 0); }

void CloseDeviceAndEnd(HWND dialog) {
  deviceGeneration.fetch_add(1);
  CloseHandle(deviceHandle);
  deviceHandle = nullptr;
  EndRun(dialog);
}

// The thread must stop first, so that a poll under way can finish its read before the handle
// closes.
void StopCloseAndEnd(HWND dialog) {
  StopIndexThread();
  CloseDeviceAndEnd(dialog);
}

void ComposeFileMessage(char (&message)[kFileMessageSize], const char* prefix,
                        const char* suffix) {
  // Each part is cut to what still fits, so a longer text can never overrun the buffer.
  message[0] = '\0';
  // strncat adds its terminator beyond the given count, hence the 1 held back. After a
  // 19-character prefix and a 255-character name, 33 characters remain for the suffix.
  std::strncat(message, prefix, kFileMessageSize - 1);
  std::strncat(message, fileText, kFileMessageSize - 1 - std::strlen(message));
  std::strncat(message, suffix, kFileMessageSize - 1 - std::strlen(message));
}
