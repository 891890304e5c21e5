#include <cstdio>
#include <cstring>

#include "device/channel.h"
#include "device/preload.h"
#include "firmware/tables.h"
#include "operations/actions.h"
#include "operations/link_protocol.h"
#include "operations/module_download.h"
#include "operations/run_state.h"
#include "platform/files.h"
#include "status/index_thread.h"

namespace {

constexpr DWORD kControllerStartMs = 100;

// Opens the flash connection unless it is open: the product device, the main controller
// program, the index thread (paused). False when the run has ended instead.
bool OpenFlashConnection(HWND dialog) {
  if (!deviceHandle) {
    controllerLoaded = false;
    HANDLE handle = OpenDevice(kProductDevicePath);
    if (handle == INVALID_HANDLE_VALUE) {
      ShowMessage(dialog,
                  "***Error: Voxalon USB driver cannot be found.\n"
                  "Update Eprom image before attempting flash download.");
      RecordOutcome(PressOutcome::NoUnit);
      EndRun(dialog);
      return false;
    }
    deviceHandle = handle;
  }
  if (dryRun) {
    dryRunDevice = kProductDevicePath;
    return true;
  }
  if (!controllerLoaded) {
    const bool held = SetControllerHold(deviceHandle, 1) == TRUE;
    if (DownloadPreloadTable(deviceHandle, Dezur_Or) == 1) {
      ShowMessage(dialog, "***Error: Firmware preload record Dezur_Or cannot be downloaded.");
      RecordOutcome(PressOutcome::Failed);
      CloseDeviceAndEnd(dialog);
      return false;
    }
    const bool released = SetControllerHold(deviceHandle, 0) == TRUE;
    // A program loaded into a running 8051, or one never let run, would go on to claim
    // successes that no controller program carried out.
    if (!held || !released) {
      ShowMessage(dialog,
                  "***Error: The Voxalon USB controller program could not be started.\n"
                  "Nothing was sent to the synthesizer.");
      RecordOutcome(PressOutcome::Failed);
      CloseDeviceAndEnd(dialog);
      return false;
    }
    Pause(kControllerStartMs);
    if (!StartIndexThread()) {
      ShowMessage(dialog, "***Error: Unable to initiate index thread.");
      RecordOutcome(PressOutcome::Failed);
      CloseDeviceAndEnd(dialog);
      return false;
    }
    controllerLoaded = true;
  }
  return true;
}

// A line command, then its pause. False when the command was given up.
bool SendLineCommand(LineCommand command, DWORD pauseMs) {
  if (!Sent(SendCommandByte(deviceHandle, command) == TRUE)) return false;
  Pause(pauseMs);
  return true;
}

// The command's last line command: its pause also makes sure that the controller is still
// serving, so that the success that follows is true.
enum class LastCommand { Done, Untaken, Unanswered };
LastCommand SendLastLineCommand(LineCommand command, DWORD pauseMs) {
  if (!Sent(SendCommandByte(deviceHandle, command) == TRUE)) return LastCommand::Untaken;
  return PauseThenCheckController(pauseMs) ? LastCommand::Done : LastCommand::Unanswered;
}

bool SendRequestThenPause(std::uint8_t letter, DWORD pauseMs) {
  if (!SendRequest(letter)) return false;
  Pause(pauseMs);
  return true;
}

// A command whose bytes did not all go through ends the run instead of its success message.
void EndUntakenCommand(HWND dialog) {
  ShowMessage(dialog,
              "***Error: The Voxalon USB stopped taking data.\n"
              "The command was not carried out.");
  RecordOutcome(PressOutcome::Failed);
  StopCloseAndEnd(dialog);
}

// The bytes went through but the controller stopped answering after them.
void EndUnansweredCommand(HWND dialog, const char* what) {
  char message[160];
  std::snprintf(message, sizeof message, "***Error: The Voxalon USB stopped answering.\n%s", what);
  ShowMessage(dialog, message);
  RecordOutcome(PressOutcome::Failed);
  StopCloseAndEnd(dialog);
}
constexpr const char* kCommandInDoubt = "The command may not have been carried out.";

// False when the run has ended instead of the command's success.
bool EndedUnlessDone(HWND dialog, LastCommand last) {
  if (last == LastCommand::Untaken) EndUntakenCommand(dialog);
  if (last == LastCommand::Unanswered) EndUnansweredCommand(dialog, kCommandInDoubt);
  return last == LastCommand::Done;
}

void NormalCommand(HWND dialog) {
  AtStake("the synthesizer may not be back in normal operation: type {normal} again");
  if (!SendLineCommand(SetBootSpeed, 400) || !SendRequestThenPause(NormalRequest, 1000) ||
      !SendLineCommand(ResetSynthesizer, 2000)) {
    EndUntakenCommand(dialog);
    return;
  }
  if (!EndedUnlessDone(dialog, SendLastLineCommand(SetNormalSpeed, 400))) return;
  AtStake(nullptr);
  ShowMessage(dialog, "Voxalon USB reset to normal mode.");
  RecordOutcome(PressOutcome::Succeeded);
  ClearField(dialog);
}

// Every byte of the file as its own transfer, with a beep at every 500th read attempt after
// the first. A read error is no end of the file: the send is Unreadable then.
enum class BootFileSend { Sent, Untaken, Unreadable };
BootFileSend SendBootFile(FILE* file, std::uint64_t size) {
  int counter = 0;
  std::uint64_t sent = 0;
  for (;;) {
    CheckInterrupt();
    const int c = fgetc(file);
    if (c != EOF) {
      if (!Sent(WriteDataByte(deviceHandle, c) == TRUE)) return BootFileSend::Untaken;
      ++sent;
      if (sent % 64 == 0) ReportProgress(kPhaseBootFile, sent, size);
    }
    if (counter == 500) {
      ProgressBeep();
      counter = 0;
    }
    ++counter;
    if (c == EOF) {
      ReportProgress(kPhaseBootFile, sent, size);
      return ferror(file) ? BootFileSend::Unreadable : BootFileSend::Sent;
    }
  }
}

// Opens and sends one boot file; false when the run has ended instead.
bool SendNamedBootFile(HWND dialog, const char* name) {
  FileOpenResult opened = FileOpenResult::Missing;
  std::uint64_t size = 0;
  FILE* file = OpenRegularFile(name, &opened, &size);
  char message[96];
  if (!file) {
    std::snprintf(message, sizeof message, "***Error: Unable to open %s file.", name);
    ShowMessage(dialog, message);
    ShowFileProblem(dialog, name, opened);
    RecordOutcome(PressOutcome::Failed);
    StopCloseAndEnd(dialog);
    return false;
  }
  BootFileSend result = BootFileSend::Sent;
  try {
    result = SendBootFile(file, size);
  } catch (const JobInterrupted&) {
    fclose(file);
    throw;
  }
  fclose(file);
  if (result == BootFileSend::Untaken) {
    ShowMessage(dialog,
                "***Error: The Voxalon USB stopped taking data.\n"
                "The boot files were not downloaded.");
  } else if (result == BootFileSend::Unreadable) {
    std::snprintf(message, sizeof message, "***Error: Unable to read %s file.", name);
    ShowMessage(dialog, message);
  }
  if (result != BootFileSend::Sent) {
    RecordOutcome(PressOutcome::Failed);
    StopCloseAndEnd(dialog);
    return false;
  }
  return true;
}

void BootstrapCommand(HWND dialog) {
  AtStake("the synthesizer may be left in its bootstrap loader: type {bootstrap} again");
  if (!SendLineCommand(SetBootSpeed, 400) || !SendLineCommand(ResetSynthesizer, 2000)) {
    EndUntakenCommand(dialog);
    return;
  }
  ListenForReplies();
  if (!Sent(WriteDataByte(deviceHandle, BootstrapProbe) == TRUE)) {
    EndUntakenCommand(dialog);
    return;
  }
  Pause(100);
  ClearField(dialog);
  bootstrapMode = false;
  if (!WaitForReply(BootstrapReady, 100)) {
    AtStake(nullptr);
    ShowMessage(dialog,
                "***Error: Unable to enter boot strap mode. \n"
                "Make sure jumpers are positioned correctly on circuit board.");
    RecordOutcome(PressOutcome::Failed);
    return;
  }
  AtStake("the boot files were not completely sent: type {bootstrap} again");
  if (!SendNamedBootFile(dialog, "bootinit.b")) return;
  ProgressBeep();
  Pause(1000);
  if (!SendNamedBootFile(dialog, "bootmon.b")) return;
  if (!PauseThenCheckController(0)) {
    EndUnansweredCommand(dialog, "The boot files may not have been downloaded.");
    return;
  }
  AtStake(nullptr);
  ShowMessage(dialog, "Boot monitor and initialization files downloaded successfully.");
  RecordOutcome(PressOutcome::Succeeded);
  bootstrapMode = true;
  ClearField(dialog);
}

void ResetCommand(HWND dialog) {
  if (!EndedUnlessDone(dialog, SendLastLineCommand(ResetSynthesizer, 2000))) return;
  bootstrapMode = false;
  ShowMessage(dialog, "Voxalon USB has been reset.");
  RecordOutcome(PressOutcome::Succeeded);
  ClearField(dialog);
}

// The boot monitor listens at boot speed whatever the controller's line was left at (a new run
// starts it at normal speed), and LeaveBootMonitor sends its request at the line's speed: so
// the line goes to boot speed first. The command itself returns the line to normal speed.
void LeaveMonitorCommand(HWND dialog) {
  AtStake("the synthesizer may still be in its boot monitor: type {leave} again");
  if (!SendLineCommand(SetBootSpeed, 400)) {
    EndUntakenCommand(dialog);
    return;
  }
  if (!EndedUnlessDone(dialog, SendLastLineCommand(LeaveBootMonitor, 1000))) return;
  AtStake(nullptr);
  bootstrapMode = false;
  ShowMessage(dialog, "Entering normal mode.");
  RecordOutcome(PressOutcome::Succeeded);
  ClearField(dialog);
}

struct BraceCommandEntry {
  const char* keyword;
  void (*run)(HWND dialog);
};

// Compared in this order; the first equal keyword runs.
constexpr BraceCommandEntry BraceCommand[] = {
    {"{normal}", NormalCommand},
    {"{bootstrap}", BootstrapCommand},
    {"{reset}", ResetCommand},
    {"{leave}", LeaveMonitorCommand},
};

// Every command's first request is a line command: a dry run stops before it, leaving the
// modes as the command's success would.
void DryRunCommand(const char* keyword) {
  if (std::strcmp(keyword, "{bootstrap}") == 0) bootstrapMode = true;
  if (std::strcmp(keyword, "{reset}") == 0 || std::strcmp(keyword, "{leave}") == 0)
    bootstrapMode = false;
  EndDryRunPress();
}

}  // namespace

void FlashAction(HWND dialog) {
  BeginJob();
  try {
    if (!OpenFlashConnection(dialog)) return;
    if (fileText[0] == '{') {
      for (const auto& command : BraceCommand) {
        if (std::strcmp(fileText, command.keyword) == 0) {
          if (dryRun) {
            DryRunCommand(command.keyword);
          } else {
            command.run(dialog);
          }
          return;
        }
      }
    }
    DownloadModule(dialog);
    // A dry run keeps no connection between presses, refused ones included.
    if (dryRun) CloseDryRunDevice();
  } catch (const JobInterrupted&) {
    EndInterruptedJob(dialog);
  }
}
