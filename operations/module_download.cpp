#include "operations/module_download.h"

#include <cstdio>
#include <cstring>

#include "device/channel.h"
#include "operations/link_protocol.h"
#include "operations/run_state.h"
#include "status/index_thread.h"

namespace {

// Searched in index order; the index travels in the download header.
constexpr const char* ModuleTable[] = {
    "bootmon.bin",  "vxuuseng.bin", "vxuukeng.bin", "vxucspan.bin",
    "vxulspan.bin", "vxufrnch.bin", "vxugermn.bin",
};
constexpr int kModuleNameLength = 12;
constexpr int kBlockSize = 64;

// The file's bytes to its end; a read error ends the count as the end does.
std::uint32_t CountBytes(FILE* file) {
  std::uint32_t size = 0;
  while (fgetc(file) != EOF) ++size;
  return size;
}

void BringUpBootMonitor() {
  if (!bootstrapMode) {
    if (!flashStarted) {
      SendCommandByte(deviceHandle, ClearReceive);
      Pause(10);
      SendRequest(MonitorRequest);
    }
    ProgressBeep();
    Pause(2000);
    SendCommandByte(deviceHandle, ResetSynthesizer);
    Pause(2000);
    SendCommandByte(deviceHandle, SetBootSpeed);
  }
  Pause(500);
  SendCommandByte(deviceHandle, ClearReceive);
  Pause(10);
  pollPaused = false;
  SendRequest(MonitorRequest);
  Pause(400);
  ProgressBeep();
}

// The file in 64-byte blocks with a beep after every hundredth full block past the first.
// False when the unit stopped taking blocks.
bool StreamModule(FILE* file, std::uint32_t moduleSize) {
  int blockCounter = 0;
  std::uint64_t sent = 0;
  for (;;) {
    std::uint8_t block[kBlockSize];
    int count = 0;
    for (int c; count < kBlockSize && (c = fgetc(file)) != EOF;) block[count++] = static_cast<std::uint8_t>(c);
    if (count > 0 && !WriteDataBlock(deviceHandle, block, count)) return false;
    sent += static_cast<std::uint64_t>(count);
    ReportProgress(kPhaseModuleSend, sent, moduleSize);
    if (count < kBlockSize) return true;
    if (blockCounter == 100) {
      ProgressBeep();
      blockCounter = 0;
    }
    ++blockCounter;
  }
}

}  // namespace

int ClassifyModuleName(const char* name) {
  char prefix[kModuleNameLength + 1] = {};
  for (int i = 0; i < kModuleNameLength && name[i]; ++i) {
    const int c = static_cast<unsigned char>(name[i]);
    prefix[i] = static_cast<char>(islower(c) ? c : tolower(c));
  }
  for (int index = 0; index < static_cast<int>(std::size(ModuleTable)); ++index) {
    if (std::strcmp(prefix, ModuleTable[index]) == 0) return index;
  }
  return -1;
}

void DownloadModule(HWND dialog) {
  char message[kFileMessageSize];
  FILE* file = fopen(fileText, "rb");
  if (!file) {
    ComposeFileMessage(message, "The file ", " could not be found.");
    ShowMessage(dialog, message);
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
  if (moduleIndex == 0 && !bootstrapMode) {
    ShowMessage(dialog, "***Error: Bootmon.bin file may only be downloaded while in bootstrap mode.");
    RecordOutcome(PressOutcome::Refused);
    fclose(file);
    return;
  }
  const std::uint32_t moduleSize = CountBytes(file);
  fclose(file);

  ListenForReplies();
  BringUpBootMonitor();
  if (!WaitForReply(MonitorReady, 200)) {
    ShowMessage(dialog, "***Error: Unable to verify boot monitor mode.");
    RecordOutcome(PressOutcome::Failed);
    StopCloseAndEnd(dialog);
    return;
  }
  flashStarted = true;
  ListenForReplies();
  SendDownloadHeader(moduleSize, static_cast<std::uint8_t>(moduleIndex));
  ClearField(dialog);

  file = fopen(fileText, "rb");
  if (!file) {
    ComposeFileMessage(message, "The file ", " could not be opened.");
    ShowMessage(dialog, message);
    RecordOutcome(PressOutcome::Failed);
    StopCloseAndEnd(dialog);
    return;
  }
  const bool streamed = StreamModule(file, moduleSize);
  fclose(file);
  if (!streamed) {
    ShowMessage(dialog,
                "***Error: The Voxalon USB stopped taking data.\n"
                "The module was not downloaded.");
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
  for (int i = 0; i < 3; ++i) ProgressBeep();
  ShowMessage(dialog, "File downloaded successfully.");
  RecordOutcome(PressOutcome::Succeeded);
  if (AskYesNo(dialog, "Would you like to download another language module?")) {
    ClearField(dialog);
    return;
  }
  SendCommandByte(deviceHandle, ResetSynthesizer);
  Pause(2000);
  ProgressBeep();
  SendRequest(NormalRequest);
  Pause(750);
  ProgressBeep();
  SendCommandByte(deviceHandle, ResetSynthesizer);
  Pause(2000);
  ShowMessage(dialog, bootstrapMode
                          ? "Make sure to position jumpers towards crystal for normal operation."
                          : "Please be sure to turn your Voxalon unit off and then back on for "
                            "normal operation.");
  StopCloseAndEnd(dialog);
}
