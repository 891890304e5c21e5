#include "operations/eeprom_update.h"

#include <cstdio>
#include <cstring>

#include "device/channel.h"
#include "device/preload.h"
#include "firmware/tables.h"
#include "operations/actions.h"
#include "operations/run_state.h"
#include "status/index_thread.h"

namespace {

constexpr std::uint8_t kEepromWriteRequest = 0xA9;
constexpr DWORD kLoaderStartMs = 400;

// Ends a flash connection of this run that is still open, as "Cancel" would, so that the new
// open neither leaks the old handle nor lets the index thread poll through a replaced one.
void EndOpenConnection() {
  if (!deviceHandle) return;
  StopIndexThread();
  deviceGeneration.fetch_add(1);
  CloseHandle(deviceHandle);
  deviceHandle = nullptr;
  controllerLoaded = false;
}

}  // namespace

int WriteEepromImage(HANDLE handle, const char* fileName) {
  FILE* file = fopen(fileName, "rb");
  if (!file) return 1;
  static std::uint8_t chunk[kEepromChunkSize];
  for (std::uint32_t offset = 0;; offset += kEepromChunkSize) {
    const size_t count = fread(chunk, 1, sizeof chunk, file);
    if (count == 0) break;
    DWORD returned = 0;
    const VendorRequestBlock block =
        MakeVendorRequest(kEepromWriteRequest, static_cast<std::uint16_t>(offset & 0xFFFF));
    if (!VendorRequest(handle, block, chunk, static_cast<DWORD>(count), &returned)) {
      fclose(file);
      return 2;
    }
    ReportProgress(kPhaseEepromWrite, offset + count, 0);
  }
  fclose(file);
  return 0;
}

int VerifyEepromImage(HANDLE handle, const char* fileName) {
  FILE* file = fopen(fileName, "rb");
  if (!file) return 1;
  static std::uint8_t expected[kEepromChunkSize];
  static std::uint8_t readBack[kEepromChunkSize];
  int result = 0;
  for (std::uint32_t offset = 0; result == 0; offset += kEepromChunkSize) {
    const size_t count = fread(expected, 1, sizeof expected, file);
    if (count == 0) break;
    DWORD returned = 0;
    const VendorRequestBlock block =
        MakeVendorReadRequest(kEepromWriteRequest, static_cast<std::uint16_t>(offset & 0xFFFF));
    if (!VendorRequest(handle, block, readBack, static_cast<DWORD>(count), &returned) ||
        returned != count) {
      result = 2;
    } else if (std::memcmp(expected, readBack, count) != 0) {
      result = 3;
    }
    ReportProgress(kPhaseEepromVerify, offset + count, 0);
  }
  fclose(file);
  return result;
}

void UpdateEprom(HWND dialog) {
  if (bootstrapMode || flashStarted) {
    ShowMessage(dialog,
                "***Error: You may not update eprom once flash program has been initiated.\n"
                "If you wish to update eprom, restart this utility.");
    RecordOutcome(PressOutcome::Refused);
    return;
  }
  char message[kFileMessageSize];
  FILE* probe = fopen(fileText, "rb");
  if (!probe) {
    ComposeFileMessage(message, "The file ", " could not be found.");
    ShowMessage(dialog, message);
    RecordOutcome(PressOutcome::Refused);
    return;
  }
  fclose(probe);
  if (!std::strstr(fileText, ".iic")) {
    ShowMessage(dialog, "***File Error: File is not an eprom image file (.IIC).");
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
  SetControllerHold(deviceHandle, 1);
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
  SetControllerHold(deviceHandle, 0);
  Pause(kLoaderStartMs);

  int result = WriteEepromImage(deviceHandle, fileText);
  // Only what reads back as written counts as downloaded.
  if (result == 0) result = VerifyEepromImage(deviceHandle, fileText);
  if (result == 0) {
    ShowMessage(dialog,
                "Firmware downloaded successfully.\n"
                "Make sure to turn your Voxalon USB off and then back on before restarting this "
                "utility.");
    RecordOutcome(PressOutcome::Succeeded);
  } else {
    if (result == 2) ShowMessage(dialog, "Eprom DevicIoCtrl call failed.");
    if (result == 3) {
      ShowMessage(dialog,
                  "***Error: Eprom verification failed.\n"
                  "The eprom does not hold what was written to it.");
    }
    ComposeFileMessage(message, "***Error: The file ", " was not downloaded successfully.");
    ShowMessage(dialog, message);
    RecordOutcome(PressOutcome::Failed);
  }
  StopCloseAndEnd(dialog);
}
