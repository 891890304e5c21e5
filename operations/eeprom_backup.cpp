#include "operations/eeprom_backup.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "contract/loader_requests.h"
#include "device/channel.h"
#include "device/preload.h"
#include "firmware/tables.h"
#include "operations/eeprom_update.h"
#include "operations/run_state.h"

namespace {
constexpr std::uint8_t kEepromRequest = LOADER_WIDE_EEPROM_TRANSFER;
constexpr std::size_t kAddressSpace = 65536;
// What the loader puts in a packet before it asks the EEPROM: a read no EEPROM answered.
constexpr std::uint8_t kLoaderFill = 0xCD;
}  // namespace

std::size_t WrapSize(const std::vector<std::uint8_t>& addressSpace) {
  const std::size_t all = addressSpace.size();
  for (std::size_t size = 16; size < all; size *= 2) {
    bool repeats = true;
    for (std::size_t at = size; at < all && repeats; ++at) {
      repeats = addressSpace[at] == addressSpace[at % size];
    }
    if (repeats) return size;
  }
  return all;
}

BackupResult ReadEepromContent(EepromContent& content, std::string& error) {
  content = {};
  HANDLE handle = OpenDevice(kProductDevicePath);
  if (handle == INVALID_HANDLE_VALUE) {
    content.genericPath = true;
    handle = OpenDevice(kGenericDevicePath);
  }
  if (handle == INVALID_HANDLE_VALUE) return BackupResult::NoUnit;
  BackupResult result = BackupResult::Done;
  SetControllerHold(handle, 1);
  if (DownloadPreloadTable(handle, content.genericPath ? Vend_Ep : Razar_Ud) != 0) {
    error = "the EEPROM loader could not be put into the controller";
    result = BackupResult::Failed;
  }
  std::vector<std::uint8_t> space(kAddressSpace);
  if (result == BackupResult::Done) {
    SetControllerHold(handle, 0);
    Sleep(kLoaderStartMs);
    for (std::size_t offset = 0; offset < kAddressSpace; offset += kEepromChunkSize) {
      if (interruptRequested) {
        error = "interrupted";
        result = BackupResult::Failed;
        break;
      }
      DWORD returned = 0;
      const VendorRequestBlock block =
          MakeVendorReadRequest(kEepromRequest, static_cast<std::uint16_t>(offset));
      if (!VendorRequest(handle, block, space.data() + offset, kEepromChunkSize, &returned) ||
          returned != static_cast<DWORD>(kEepromChunkSize)) {
        char text[96];
        std::snprintf(text, sizeof text, "the EEPROM could not be read at 0x%04zX", offset);
        error = text;
        result = BackupResult::Failed;
        break;
      }
      ReportProgress(kPhaseBackupRead, offset + kEepromChunkSize, kAddressSpace);
    }
  }
  CloseHandle(handle);
  if (result != BackupResult::Done) return result;
  bool unanswered = true;
  for (std::uint8_t byte : space) unanswered = unanswered && byte == kLoaderFill;
  if (unanswered) {
    error = "no EEPROM answered the loader's reads";
    return BackupResult::Failed;
  }
  space.resize(WrapSize(space));
  content.bytes = std::move(space);
  return BackupResult::Done;
}

std::string BackupName(const EepromContent& content, std::int64_t unixSeconds) {
  const std::time_t when = static_cast<std::time_t>(unixSeconds);
  std::tm parts{};
  localtime_r(&when, &parts);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &parts);
  const std::vector<std::uint8_t>& b = content.bytes;
  char identity[32];
  if (b.size() >= 5 && (b[0] == 0xB0 || b[0] == 0xB2)) {
    std::snprintf(identity, sizeof identity, "%02x%02x-%02x%02x", b[2], b[1], b[4], b[3]);
  } else {
    std::snprintf(identity, sizeof identity, "%s",
                  content.genericPath ? "no-boot-image-generic" : "no-boot-image");
  }
  return std::string("eeprom-") + stamp + "-" + identity + ".iic";
}

std::string BackupFolder() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state && *state) return std::string(state) + "/voxalon-update";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : ".") + "/.local/state/voxalon-update";
}

bool WriteBackup(const EepromContent& content, const std::string& path, std::string& error) {
  std::error_code failure;
  const std::filesystem::path target(path);
  if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), failure);
  if (failure) {
    error = failure.message();
    return false;
  }
  const std::string temporary = path + ".part";
  FILE* out = std::fopen(temporary.c_str(), "wb");
  if (out == nullptr) {
    error = std::strerror(errno);
    return false;
  }
  const bool written =
      std::fwrite(content.bytes.data(), 1, content.bytes.size(), out) == content.bytes.size() &&
      std::fflush(out) == 0;
  const int reason = errno;
  if (std::fclose(out) != 0 || !written) {
    error = std::strerror(written ? errno : reason);
    std::remove(temporary.c_str());
    return false;
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    error = std::strerror(errno);
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}
