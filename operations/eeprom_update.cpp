#include "operations/eeprom_update.h"

#include <cstdio>
#include <cstring>

#include "contract/loader_requests.h"
#include "device/channel.h"
#include "device/preload.h"
#include "firmware/tables.h"
#include "operations/actions.h"
#include "operations/run_state.h"
#include "operations/update_backup.h"
#include "platform/files.h"
#include "status/index_thread.h"

namespace {

constexpr std::uint8_t kEepromWriteRequest = WideEepromTransfer;

// Ends the job at an interrupt request, closing the file first.
void CheckInterrupt(FILE* file) {
  if (!interruptRequested.load()) return;
  fclose(file);
  throw JobInterrupted{};
}

// Reads the chunk at offset of an image that is being sent or compared. False at the end of
// the file, and when it cannot be read or outgrows the EEPROM (result then says so).
bool NextChunk(FILE* file, std::uint32_t offset, std::uint8_t (&chunk)[kEepromChunkSize],
               size_t& count, int& result) {
  CheckInterrupt(file);
  count = fread(chunk, 1, sizeof chunk, file);
  if (count == 0) {
    if (ferror(file)) result = kEepromUnreadable;
    return false;
  }
  if (offset + count > kEepromCapacity) {
    result = kEepromUnreadable;
    return false;
  }
  return true;
}

}  // namespace

void EndOpenConnection() {
  if (!deviceHandle) return;
  StopIndexThread();
  deviceGeneration.fetch_add(1);
  CloseHandle(deviceHandle);
  deviceHandle = nullptr;
  controllerLoaded = false;
}

int WriteEepromImage(HANDLE handle, const char* fileName) {
  FileOpenResult opened = FileOpenResult::Missing;
  std::uint64_t size = 0;
  FILE* file = OpenRegularFile(fileName, &opened, &size);
  if (!file) return 1;
  static std::uint8_t chunk[kEepromChunkSize];
  int result = 0;
  for (std::uint32_t offset = 0; result == 0; offset += kEepromChunkSize) {
    size_t count = 0;
    if (!NextChunk(file, offset, chunk, count, result)) break;
    if (offset == 0) chunk[0] = kErasedByte;
    DWORD returned = 0;
    const VendorRequestBlock block =
        MakeVendorRequest(kEepromWriteRequest, static_cast<std::uint16_t>(offset & 0xFFFF));
    if (!VendorRequest(handle, block, chunk, static_cast<DWORD>(count), &returned)) result = 2;
    else ReportProgress(kPhaseEepromWrite, offset + count, size);
  }
  fclose(file);
  return result;
}

int VerifyEepromImage(HANDLE handle, const char* fileName, bool firstByteHeld) {
  FileOpenResult opened = FileOpenResult::Missing;
  std::uint64_t size = 0;
  FILE* file = OpenRegularFile(fileName, &opened, &size);
  if (!file) return 1;
  static std::uint8_t expected[kEepromChunkSize];
  static std::uint8_t readBack[kEepromChunkSize];
  int result = 0;
  for (std::uint32_t offset = 0; result == 0; offset += kEepromChunkSize) {
    size_t count = 0;
    if (!NextChunk(file, offset, expected, count, result)) break;
    if (offset == 0 && firstByteHeld) expected[0] = kErasedByte;
    DWORD returned = 0;
    const VendorRequestBlock block =
        MakeVendorReadRequest(kEepromWriteRequest, static_cast<std::uint16_t>(offset & 0xFFFF));
    if (!VendorRequest(handle, block, readBack, static_cast<DWORD>(count), &returned) ||
        returned != count) {
      result = 2;
    } else if (std::memcmp(expected, readBack, count) != 0) {
      result = kEepromMismatch;
    }
    ReportProgress(kPhaseEepromVerify, offset + count, size);
  }
  fclose(file);
  return result;
}

int WriteEepromFirstByte(HANDLE handle, const char* fileName) {
  FileOpenResult opened = FileOpenResult::Missing;
  FILE* file = OpenRegularFile(fileName, &opened);
  if (!file) return 1;
  const int first = fgetc(file);
  const bool unreadable = first == EOF && ferror(file);
  fclose(file);
  if (unreadable) return kEepromUnreadable;
  if (first == EOF) return 0;
  std::uint8_t marker = static_cast<std::uint8_t>(first);
  DWORD returned = 0;
  if (!VendorRequest(handle, MakeVendorRequest(kEepromWriteRequest, 0), &marker, 1, &returned))
    return 2;
  std::uint8_t readBack = static_cast<std::uint8_t>(~marker);
  returned = 0;
  if (!VendorRequest(handle, MakeVendorReadRequest(kEepromWriteRequest, 0), &readBack, 1,
                     &returned) ||
      returned != 1)
    return 2;
  return readBack == marker ? 0 : kEepromMismatch;
}

namespace {

// The image's bytes, counted up to one past what the EEPROM holds. 0: it fits; 4: it cannot be
// read; 5: it is too large.
int CheckImageSize(const char* fileName) {
  FileOpenResult opened = FileOpenResult::Missing;
  FILE* file = OpenRegularFile(fileName, &opened);
  if (!file) return 1;
  static std::uint8_t scratch[kEepromChunkSize];
  std::uint64_t total = 0;
  int result = 0;
  for (;;) {
    const size_t count = fread(scratch, 1, sizeof scratch, file);
    total += count;
    if (total > kEepromCapacity) {
      result = 5;
      break;
    }
    if (count < sizeof scratch) {
      if (ferror(file)) result = kEepromUnreadable;
      break;
    }
  }
  fclose(file);
  return result;
}

// Writes and checks the image so that the chip can boot from it only once it is whole: all but
// the first byte, read back, then the first byte.
int WriteAndVerify(HANDLE handle) {
  AtStake("the EEPROM was not completely written: the unit will start with the chip's own "
          "identity; run \"Update Eprom\" again");
  int result = WriteEepromImage(handle, fileText);
  if (result == 0) result = VerifyEepromImage(handle, fileText, true);
  if (result == 0) result = WriteEepromFirstByte(handle, fileText);
  if (result == 0) AtStake(nullptr);
  return result;
}

void ShowImageError(HWND dialog, const char* suffix) {
  char message[kFileTextSize + 160];
  std::snprintf(message, sizeof message, "***Error: The file %s%s", fileText, suffix);
  ShowMessage(dialog, message);
}

void UpdateEpromJob(HWND dialog) {
  if (bootstrapMode || flashStarted) {
    ShowMessage(dialog,
                "***Error: You may not update eprom once flash program has been initiated.\n"
                "If you wish to update eprom, restart this utility.");
    RecordOutcome(PressOutcome::Refused);
    return;
  }
  char message[kFileMessageSize];
  FileOpenResult opened = FileOpenResult::Missing;
  FILE* probe = OpenRegularFile(fileText, &opened);
  if (!probe) {
    ComposeFileMessage(message, "The file ", " could not be found.");
    ShowMessage(dialog, message);
    if (opened == FileOpenResult::NotRegular) ShowNotRegularFile(dialog, fileText);
    RecordOutcome(PressOutcome::Refused);
    return;
  }
  fclose(probe);
  if (!std::strstr(fileText, ".iic")) {
    ShowMessage(dialog, "***File Error: File is not an eprom image file (.IIC).");
    RecordOutcome(PressOutcome::Refused);
    return;
  }
  // Before anything is opened: an image that cannot fit would wrap onto its own start.
  const int sized = CheckImageSize(fileText);
  if (sized != 0) {
    ShowImageError(dialog, sized == 5 ? " is larger than the eprom holds (16384 bytes).\n"
                                        "Nothing was written."
                                      : " could not be read.\nNothing was written.");
    RecordOutcome(PressOutcome::Refused);
    return;
  }

  EndOpenConnection();
  controllerLoaded = false;
  bool productDriver = true;
  deviceHandle = OpenDevice(kProductDevicePath);
  if (deviceHandle == INVALID_HANDLE_VALUE) {
    productDriver = false;
    deviceHandle = OpenDevice(kGenericDevicePath);
  }
  if (deviceHandle == INVALID_HANDLE_VALUE) {
    deviceHandle = nullptr;
    ShowMessage(dialog, "***Error: Voxalon USB driver cannot be found.");
    RecordOutcome(PressOutcome::NoUnit);
    EndRun(dialog);
    return;
  }

  controllerLoaded = true;
  // A loader written into a controller that runs would start half-written.
  if (!SetControllerHold(deviceHandle, 1)) {
    ShowMessage(dialog, "***Error: The controller could not be held to take the eprom loader.\n"
                        "Nothing was written.");
    RecordOutcome(PressOutcome::Failed);
    CloseDeviceAndEnd(dialog);
    return;
  }
  if (productDriver) {
    if (DownloadPreloadTable(deviceHandle, Razar_Ud) == 1) {
      ShowMessage(dialog, "***Error: Firmware preload record Razar_Ud cannot be downloaded.");
      RecordOutcome(PressOutcome::Failed);
      CloseDeviceAndEnd(dialog);
      return;
    }
  } else if (DownloadPreloadTable(deviceHandle, Vend_Ep) == 1) {
    ShowMessage(dialog, "***Error: Firmware preload record Vend_Ep cannot be downloaded.");
    RecordOutcome(PressOutcome::Failed);
    CloseDeviceAndEnd(dialog);
    return;
  }
  if (!SetControllerHold(deviceHandle, 0)) {
    ShowMessage(dialog, "***Error: The controller could not be let run with the eprom loader.\n"
                        "Nothing was written.");
    RecordOutcome(PressOutcome::Failed);
    CloseDeviceAndEnd(dialog);
    return;
  }
  Pause(kLoaderStartMs);
  if (!BackUpBeforeWriting(dialog, deviceHandle, !productDriver, fileText)) {
    RecordOutcome(PressOutcome::Failed);
    StopCloseAndEnd(dialog);
    return;
  }

  // Only what reads back as written counts as downloaded.
  const int result = WriteAndVerify(deviceHandle);
  if (result == 0) {
    ShowMessage(dialog,
                "Firmware downloaded successfully.\n"
                "Make sure to turn your Voxalon USB off and then back on before restarting this "
                "utility.");
    RecordOutcome(PressOutcome::Succeeded);
  } else {
    if (result == 2) ShowMessage(dialog, "Eprom DevicIoCtrl call failed.");
    if (result == kEepromMismatch) {
      ShowMessage(dialog,
                  "***Error: Eprom verification failed.\n"
                  "The eprom does not hold what was written to it.");
    }
    if (result == kEepromUnreadable) ShowImageError(dialog, " could not be read.");
    ComposeFileMessage(message, "***Error: The file ", " was not downloaded successfully.");
    ShowMessage(dialog, message);
    RecordOutcome(PressOutcome::Failed);
  }
  StopCloseAndEnd(dialog);
}

}  // namespace

void UpdateEprom(HWND dialog) {
  BeginJob();
  try {
    UpdateEpromJob(dialog);
  } catch (const JobInterrupted&) {
    EndInterruptedJob(dialog);
  }
}
