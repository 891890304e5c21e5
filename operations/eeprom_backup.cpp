#include "operations/eeprom_backup.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "contract/boot_image.h"
#include "contract/loader_requests.h"
#include "device/channel.h"
#include "device/preload.h"
#include "firmware/tables.h"
#include "operations/eeprom_update.h"
#include "operations/run_state.h"
#include "platform/durable_file.h"

namespace {
constexpr std::uint8_t kEepromRequest = WideEepromTransfer;
// What the loader puts in a packet before it asks the EEPROM: a read no EEPROM answered. Only
// a packet's first byte may differ then (the priming read).
constexpr std::uint8_t kLoaderFill = 0xCD;
constexpr std::size_t kPacketSize = 64;
// A part that takes two address bytes, as request 0xA9 sends them, holds 4 KiB at least: a
// shorter repeat is the content's, not the part's wrap.
constexpr std::size_t kSmallestWidePart = 4096;

std::string Hex4(std::size_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04zX", value & 0xFFFF);
  return text;
}

bool Unanswered(const std::uint8_t* packet) {
  return std::all_of(packet + 1, packet + kPacketSize, [](std::uint8_t b) { return b == kLoaderFill; });
}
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

std::size_t BackupSize(const std::vector<std::uint8_t>& read, std::uint64_t imageSize) {
  std::size_t part = WrapSize(read);
  if (part < kSmallestWidePart) part = read.size();
  return static_cast<std::size_t>(std::max<std::uint64_t>(part, std::min<std::uint64_t>(imageSize, read.size())));
}

bool ReadEepromThroughLoader(HANDLE handle, std::uint64_t imageSize, EepromContent& content,
                             std::string& error) {
  content.bytes.clear();
  std::vector<std::uint8_t> space(kEepromCapacity);
  for (std::size_t offset = 0; offset < space.size(); offset += kEepromChunkSize) {
    CheckInterrupt();
    DWORD returned = 0;
    const VendorRequestBlock block =
        MakeVendorReadRequest(kEepromRequest, static_cast<std::uint16_t>(offset));
    if (!Sent(VendorRequest(handle, block, space.data() + offset, kEepromChunkSize, &returned))) {
      error = "the EEPROM could not be read at 0x" + Hex4(offset);
      return false;
    }
    if (returned != static_cast<DWORD>(kEepromChunkSize)) {
      error = "the loader gave " + std::to_string(returned) + " of " +
              std::to_string(kEepromChunkSize) + " bytes at 0x" + Hex4(offset);
      return false;
    }
    ReportProgress(kPhaseBackupRead, offset + kEepromChunkSize, space.size());
  }
  for (std::size_t at = 0; at < space.size(); at += kPacketSize) {
    if (Unanswered(space.data() + at)) {
      error = "no EEPROM answered the loader's read at 0x" + Hex4(at);
      return false;
    }
  }
  space.resize(BackupSize(space, imageSize));
  content.bytes = std::move(space);
  return true;
}

BackupResult ReadEepromContent(EepromContent& content, std::string& error) {
  content = {};
  HANDLE handle = OpenDevice(kProductDevicePath);
  if (handle == INVALID_HANDLE_VALUE) {
    content.genericPath = true;
    handle = OpenDevice(kGenericDevicePath);
  }
  if (handle == INVALID_HANDLE_VALUE) return BackupResult::NoUnit;
  transferAbandon = &interruptRequested;
  BackupResult result = BackupResult::Failed;
  try {
    if (!SetControllerHold(handle, 1)) {
      error = "the controller could not be held to take the EEPROM loader";
    } else if (DownloadPreloadTable(handle, content.genericPath ? Vend_Ep : Razar_Ud) != 0) {
      error = "the EEPROM loader could not be put into the controller";
    } else if (!SetControllerHold(handle, 0)) {
      error = "the controller could not be let run with the EEPROM loader";
    } else {
      Pause(kLoaderStartMs);
      if (ReadEepromThroughLoader(handle, 0, content, error)) result = BackupResult::Done;
    }
  } catch (const JobInterrupted&) {
    error = "interrupted";
  }
  CloseHandle(handle);
  return result;
}

bool HoldsBootImage(const EepromContent& content) {
  const std::vector<std::uint8_t>& b = content.bytes;
  return !b.empty() && (b[0] == 0xB0 || b[0] == 0xB2);
}

bool WritesBackWithoutForce(const EepromContent& content) {
  return bootimage::CheckBootImage(content.bytes.data(), content.bytes.size(), kEepromCapacity)
             .fault == bootimage::ImageFault::None;
}

std::string BackupName(const EepromContent& content, std::int64_t unixSeconds) {
  const std::tm parts = LocalTime(unixSeconds);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &parts);
  const std::vector<std::uint8_t>& b = content.bytes;
  char identity[32];
  if (b.size() >= 5 && HoldsBootImage(content)) {
    std::snprintf(identity, sizeof identity, "%02x%02x-%02x%02x", b[2], b[1], b[4], b[3]);
  } else {
    std::snprintf(identity, sizeof identity, "%s",
                  content.genericPath ? "no-boot-image-generic" : "no-boot-image");
  }
  return std::string("eeprom-") + stamp + "-" + identity + ".iic";
}

bool WriteBackup(const EepromContent& content, const std::string& path, bool replace,
                 std::string& error) {
  return WriteFileDurably(path, content.bytes.data(), content.bytes.size(),
                          replace ? ExistingFile::Replace : ExistingFile::Keep, error, 0600);
}
