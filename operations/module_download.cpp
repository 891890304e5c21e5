/*
 * Takes the file named in fileText from the name check to a confirmed flash write. DownloadModule
 * first settles whatever can be refused without using the link, then brings up the boot monitor,
 * announces size and index, streams the bytes and waits for FlashDone. It needs deviceHandle
 * already open. bootstrapMode and flashStarted outlive a press and decide how much of the bring-up
 * is sent. The reply ring is emptied before an awaited answer, so that an older reply cannot stand
 * for it. Afterwards the user goes on to another module or has the synthesizer returned to normal
 * operation.
 */
#include "operations/module_download.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "device/channel.h"
#include "operations/link_protocol.h"
#include "operations/run_state.h"
#include "platform/files.h"
#include "status/index_thread.h"

namespace {

// Searched in index order; the index travels in the download header.
constexpr const char* ModuleTable[] = {
    "bootmon.bin",  "vxuuseng.bin", "vxuukeng.bin", "vxucspan.bin",
    "vxulspan.bin", "vxufrnch.bin", "vxugermn.bin",
};
constexpr int kModuleNameLength = 12;
constexpr int kBlockSize = 64;

enum class FileRead { Whole, Unreadable, TooLarge };

// The file's bytes to its end, counted up to one past the capacity at most.
FileRead CountBytes(FILE* file, std::uint32_t* size) {
  std::uint32_t count = 0;
  while (fgetc(file) != EOF) {
    // A file of exactly kModuleCapacity bytes still passes; one byte more ends the count, and
    // *size stays as the caller set it.
    if (++count > kModuleCapacity) return FileRead::TooLarge;
  }
  *size = count;
  // fgetc returns EOF for a read error as well as for the end, so only ferror tells a short count
  // from a whole one.
  return ferror(file) ? FileRead::Unreadable : FileRead::Whole;
}

// False when a byte was given up.
bool BringUpBootMonitor() {
  // Three ways in: bootstrap mode needs neither the reset nor the speed change; after an earlier
  // module of this run only the first monitor request is left out; otherwise the monitor is asked
  // for, the synthesizer reset and the line set to boot speed. All three meet at the second
  // request below, whose answer the caller awaits.
  if (!bootstrapMode) {
    if (!flashStarted) {
      if (!Sent(SendCommandByte(deviceHandle, ClearReceive) == TRUE)) return false;
      Pause(10);
      if (!SendRequest(MonitorRequest)) return false;
    }
    ProgressBeep();
    Pause(2000);
    if (!Sent(SendCommandByte(deviceHandle, ResetSynthesizer) == TRUE)) return false;
    Pause(2000);
    if (!Sent(SendCommandByte(deviceHandle, SetBootSpeed) == TRUE)) return false;
  }
  Pause(500);
  if (!Sent(SendCommandByte(deviceHandle, ClearReceive) == TRUE)) return false;
  Pause(10);
  pollPaused = false;
  if (!SendRequest(MonitorRequest)) return false;
  Pause(400);
  ProgressBeep();
  return true;
}

// The boot monitor answers FlashDone only once the last byte has reached it, and that byte
// leaves the controller only after its transfer has gone through: whatever the ring holds then
// (a late second MonitorReady, a stray byte beside it) is no answer to the module.
void DropRepliesBeforeTheWholeModule() { ListenForReplies(); }

enum class Stream { Sent, Untaken, Unreadable };

// The announced bytes of the file in 64-byte blocks, with a beep after every hundredth full
// block past the first. A file that cannot be read, or ends before the announced size, is
// Unreadable: the boot monitor would wait for the missing bytes for ever.
Stream StreamModule(FILE* file, std::uint32_t moduleSize) {
  int blockCounter = 0;
  std::uint32_t sent = 0;
  while (sent < moduleSize) {
    CheckInterrupt();
    std::uint8_t block[kBlockSize];
    // The last block is cut to what remains: 130 bytes go out as 64, 64 and 2. Bytes added to the
    // file since it was counted are never sent, as the header has already fixed the size.
    const int wanted = static_cast<int>(std::min<std::uint32_t>(kBlockSize, moduleSize - sent));
    int count = 0;
    // count is tested before fgetc, so a full block does not swallow the first byte of the next
    // one.
    for (int c; count < wanted && (c = fgetc(file)) != EOF;) block[count++] = static_cast<std::uint8_t>(c);
    if (count < wanted) return Stream::Unreadable;
    if (!Sent(WriteDataBlock(deviceHandle, block, count))) return Stream::Untaken;
    sent += static_cast<std::uint32_t>(count);
    if (sent == moduleSize) DropRepliesBeforeTheWholeModule();
    ReportProgress(kPhaseModuleSend, sent, moduleSize);
    if (count < kBlockSize) break;
    if (blockCounter == 100) {
      ProgressBeep();
      blockCounter = 0;
    }
    ++blockCounter;
  }
  return Stream::Sent;
}

// A file message of ours, longer than ComposeFileMessage's.
void ShowFileError(HWND dialog, const char* suffix) {
  char message[kFileTextSize + 160];
  std::snprintf(message, sizeof message, "***Error: The file %s%s", fileText, suffix);
  ShowMessage(dialog, message);
}

void EndUntakenModule(HWND dialog) {
  ShowMessage(dialog,
              "***Error: The Voxalon USB stopped taking data.\n"
              "The module was not downloaded.");
  RecordOutcome(PressOutcome::Failed);
  StopCloseAndEnd(dialog);
}

// After No: the synthesizer back to normal operation, with the controller still serving at the
// end.
enum class Return { Done, Untaken, Unanswered };
// Reset, normal request, reset again, in that order. Only the last pause checks the controller, so
// Done means that it was still answering after the second reset.
Return ReturnToNormal() {
  if (!Sent(SendCommandByte(deviceHandle, ResetSynthesizer) == TRUE)) return Return::Untaken;
  Pause(2000);
  ProgressBeep();
  if (!SendRequest(NormalRequest)) return Return::Untaken;
  Pause(750);
  ProgressBeep();
  if (!Sent(SendCommandByte(deviceHandle, ResetSynthesizer) == TRUE)) return Return::Untaken;
  return PauseThenCheckController(2000) ? Return::Done : Return::Unanswered;
}

}  // namespace

int ClassifyModuleName(const char* name) {
  // Zeroed and one longer than the copy, so it is terminated even when all 12 characters are
  // taken. Only those 12 count: "VXUUSENG.BIN.old" gives index 1, while a name with a folder in
  // front matches nothing. "bootmon.bin" has 11 characters, so there a twelfth one spoils the
  // match.
  char prefix[kModuleNameLength + 1] = {};
  for (int i = 0; i < kModuleNameLength && name[i]; ++i) {
    // The character functions are undefined for negative values, which a plain char above 0x7F may
    // be.
    const int c = static_cast<unsigned char>(name[i]);
    prefix[i] = static_cast<char>(islower(c) ? c : tolower(c));
  }
  for (int index = 0; index < static_cast<int>(std::size(ModuleTable)); ++index) {
    if (std::strcmp(prefix, ModuleTable[index]) == 0) return index;
  }
  return -1;
}

// Up to the dry-run exit nothing is sent, and a refusal returns with the connection still open.
// From ListenForReplies on, a failure stops and closes the connection, because the synthesizer may
// be halfway through.
void DownloadModule(HWND dialog) {
  char message[kFileMessageSize];
  FileOpenResult opened = FileOpenResult::Missing;
  FILE* file = OpenRegularFile(fileText, &opened);
  if (!file) {
    ComposeFileMessage(message, "The file ", " could not be found.");
    ShowMessage(dialog, message);
    ShowFileProblem(dialog, fileText, opened);
    RecordOutcome(PressOutcome::Refused);
    return;
  }
  const int moduleIndex = ClassifyModuleName(fileText);
  if (moduleIndex == -1) {
    ShowMessage(dialog,
                "***Error: File is not a valid speech module image.\n"
                "Make sure image file is in the same folder where this utility resides.");
    RecordOutcome(PressOutcome::Refused);
    fclose(file);
    return;
  }
  // Index 0 is the boot monitor's own image.
  if (moduleIndex == 0 && !bootstrapMode) {
    ShowMessage(dialog, "***Error: Bootmon.bin file may only be downloaded while in bootstrap mode.");
    RecordOutcome(PressOutcome::Refused);
    fclose(file);
    return;
  }
  // The size is counted by reading to the end, so an unreadable or oversized file is refused
  // before the synthesizer is disturbed. The file is opened afresh for sending.
  std::uint32_t moduleSize = 0;
  const FileRead counted = CountBytes(file, &moduleSize);
  fclose(file);
  if (counted != FileRead::Whole) {
    ShowFileError(dialog, counted == FileRead::TooLarge
                              ? " is larger than a flash module holds (2097152 bytes)."
                              : " could not be read.");
    RecordOutcome(PressOutcome::Refused);
    return;
  }

  if (dryRun) {
    // Set as a real download would set it.
    flashStarted = true;
    EndDryRunPress();
    return;
  }
  ListenForReplies();
  AtStake("the synthesizer may be left in its boot monitor: turn your Voxalon unit off and then "
          "back on");
  if (!BringUpBootMonitor()) {
    EndUntakenModule(dialog);
    return;
  }
  // 50 reads with 49 gaps of 200 ms: at least 9.8 s before giving up.
  if (!WaitForReply(MonitorReady, 200, kPhaseMonitorWait)) {
    ShowMessage(dialog, "***Error: Unable to verify boot monitor mode.");
    RecordOutcome(PressOutcome::Failed);
    StopCloseAndEnd(dialog);
    return;
  }
  // Set only once the monitor has answered; a later module in this run then skips the first
  // monitor request.
  flashStarted = true;
  ListenForReplies();
  AtStake("module %d (%s) was not completely written: download it again", moduleIndex, fileText);
  if (!SendDownloadHeader(moduleSize, static_cast<std::uint8_t>(moduleIndex))) {
    EndUntakenModule(dialog);
    return;
  }
  // An empty module never enters StreamModule's loop, where the ring is otherwise emptied after
  // the last block.
  if (moduleSize == 0) DropRepliesBeforeTheWholeModule();
  ClearField(dialog);

  file = OpenRegularFile(fileText, &opened);
  if (!file) {
    ComposeFileMessage(message, "The file ", " could not be opened.");
    ShowMessage(dialog, message);
    RecordOutcome(PressOutcome::Failed);
    StopCloseAndEnd(dialog);
    return;
  }
  Stream streamed = Stream::Sent;
  try {
    streamed = StreamModule(file, moduleSize);
  } catch (const JobInterrupted&) {
    // The file is closed here because the exception goes on to FlashAction, which ends the job and
    // knows nothing of this handle.
    fclose(file);
    throw;
  }
  fclose(file);
  if (streamed == Stream::Untaken) {
    EndUntakenModule(dialog);
    return;
  }
  // The file was readable when counted, so it has failed or become shorter since. The header is
  // already out, and the monitor is left expecting more bytes.
  if (streamed == Stream::Unreadable) {
    ShowFileError(dialog, " could not be read.\nThe module was not downloaded.");
    RecordOutcome(PressOutcome::Failed);
    StopCloseAndEnd(dialog);
    return;
  }
  ProgressBeep();
  if (!WaitForFlashDone()) {
    ShowMessage(dialog, "***Error: System timed out waiting for flash programming to complete.");
    RecordOutcome(PressOutcome::Failed);
    StopCloseAndEnd(dialog);
    return;
  }
  // FlashDone has been read, so the module is no longer at stake, whatever the user answers next.
  AtStake(nullptr);
  for (int i = 0; i < 3; ++i) ProgressBeep();
  ShowMessage(dialog, "File downloaded successfully.");
  RecordOutcome(PressOutcome::Succeeded);
  // Yes leaves the connection open and the synthesizer in its boot monitor, ready for the next
  // press. No goes on to restore normal operation and ends the run.
  if (AskYesNo(dialog, "Would you like to download another language module?")) {
    ClearField(dialog);
    return;
  }
  AtStake("the synthesizer may be left in its boot monitor: turn your Voxalon unit off and then "
          "back on");
  const Return returned = ReturnToNormal();
  // The module is already written at this point; Failed stands for the return to normal operation.
  if (returned != Return::Done) {
    ShowMessage(dialog, returned == Return::Untaken
                            ? "***Error: The Voxalon USB stopped taking data.\n"
                              "The synthesizer was not returned to normal operation: turn your "
                              "Voxalon unit off and then back on."
                            : "***Error: The Voxalon USB stopped answering.\n"
                              "The synthesizer may not have been returned to normal operation: "
                              "turn your Voxalon unit off and then back on.");
    RecordOutcome(PressOutcome::Failed);
    StopCloseAndEnd(dialog);
    return;
  }
  AtStake(nullptr);
  ShowMessage(dialog, bootstrapMode
                          ? "Make sure to position jumpers towards crystal for normal operation."
                          : "Please be sure to turn your Voxalon unit off and then back on for "
                            "normal operation.");
  StopCloseAndEnd(dialog);
}
