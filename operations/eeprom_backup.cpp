/*
 * Reads an EEPROM back through the loader that runs in the controller and turns the bytes into a
 * backup file with a telling name. ReadMore does the fetching for both ways of reading: one takes
 * the whole address range and cuts it where addresses wrap, the other follows the boot image's
 * records and stops at its end. ReadEepromContent goes through the full sequence first: open the
 * unit, hold the controller, download the loader, let it run, pause, read. The naming functions
 * depend on each other, since IsBackupNameOf takes apart what BackupName puts together.
 */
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
// The loader answers this request with two address bytes at device 0x51, whatever width the chip
// found at power-on.
constexpr std::uint8_t kEepromRequest = WideEepromTransfer;
// What the loader puts in a packet before it asks the EEPROM: a read no EEPROM answered. Only
// a packet's first byte may differ then (the priming read).
constexpr std::uint8_t kLoaderFill = 0xCD;
// Must equal the packet size in the loader's SendData, which fills each packet anew; with another
// value the filler test would span two packets.
constexpr std::size_t kPacketSize = 64;
// A part that takes two address bytes, as request 0xA9 sends them, holds 4 KiB at least: a
// shorter repeat is the content's, not the part's wrap.
constexpr std::size_t kSmallestWidePart = 4096;

// The mask keeps the text to four digits, which with the suffix and the terminator fit the buffer.
std::string Hex4(std::size_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04zX", value & 0xFFFF);
  return text;
}

// Fewer bytes than this tell nothing: real data may hold a few filler values in a row.
constexpr std::size_t kTellingPacket = 16;
// The first read takes a packet at least, so that it alone shows whether an EEPROM answers.
constexpr std::size_t kFirstRead = kPacketSize;

// Starts at the second byte because the first may differ even when nothing answered. A tail
// shorter than 16 bytes counts as answered: a 70-byte read is judged by its first 64 bytes, and
// the last 6 prove nothing.
bool Unanswered(const std::uint8_t* packet, std::size_t size) {
  return size >= kTellingPacket &&
         std::all_of(packet + 1, packet + size, [](std::uint8_t b) { return b == kLoaderFill; });
}

// The packets of one read as the loader sends them: 64 bytes each from its first address.
bool Answered(const std::uint8_t* bytes, std::size_t offset, std::size_t count,
              std::string& error) {
  // The loader starts a new packet at each request's first address, so the steps count from the
  // start of this request and not from address 0.
  for (std::size_t at = 0; at < count; at += kPacketSize) {
    if (Unanswered(bytes + at, std::min(kPacketSize, count - at))) {
      error = "no EEPROM answered the loader's read at 0x" + Hex4(offset + at);
      return false;
    }
  }
  return true;
}

// Appends count bytes from the EEPROM's address bytes.size() (all below kEepromCapacity), in
// requests of at most 4096; total: the phase's size as far as it is known.
bool ReadMore(HANDLE handle, std::size_t count, std::size_t total, std::vector<std::uint8_t>& bytes,
              std::string& error) {
  // Computed once, before bytes grows. Asking for 10000 bytes from address 0 makes requests of
  // 4096, 4096 and 1808.
  const std::size_t end = bytes.size() + count;
  while (bytes.size() < end) {
    CheckInterrupt();
    const std::size_t offset = bytes.size();
    const std::size_t size = std::min<std::size_t>(end - offset, kEepromChunkSize);
    // Room is made before the request, which writes straight into the vector. After a failure the
    // vector therefore holds bytes that were not read, and both callers drop it.
    bytes.resize(offset + size);
    DWORD returned = 0;
    const VendorRequestBlock block =
        MakeVendorReadRequest(kEepromRequest, static_cast<std::uint16_t>(offset));
    if (!Sent(VendorRequest(handle, block, bytes.data() + offset, static_cast<DWORD>(size),
                            &returned))) {
      error = "the EEPROM could not be read at 0x" + Hex4(offset);
      return false;
    }
    // A short read would leave the zeros from resize standing as if they were EEPROM content.
    if (returned != static_cast<DWORD>(size)) {
      error = "the loader gave " + std::to_string(returned) + " of " + std::to_string(size) +
              " bytes at 0x" + Hex4(offset);
      return false;
    }
    if (!Answered(bytes.data() + offset, offset, size, error)) return false;
    // The total grows with the read, so that progress does not pass it when a boot image turns out
    // longer than the range first asked for.
    ReportProgress(kPhaseBackupRead, offset + size, std::max(total, offset + size));
  }
  return true;
}
}  // namespace

std::size_t WrapSize(const std::vector<std::uint8_t>& addressSpace) {
  const std::size_t all = addressSpace.size();
  // Tries sizes upwards, so the smallest repeat wins. A range of one value throughout gives 16,
  // which BackupSize has to sort out; content without a repeat gives its full size.
  for (std::size_t size = 16; size < all; size *= 2) {
    bool repeats = true;
    for (std::size_t at = size; at < all && repeats; ++at) {
      repeats = addressSpace[at] == addressSpace[at % size];
    }
    if (repeats) return size;
  }
  return all;
}

// A repeat below 4096 is taken for content and the whole read is kept. With a wrap at 8192 and an
// image of 10000 bytes the result is 10000, provided that many were read.
std::size_t BackupSize(const std::vector<std::uint8_t>& read, std::uint64_t imageSize) {
  std::size_t part = WrapSize(read);
  if (part < kSmallestWidePart) part = read.size();
  return static_cast<std::size_t>(std::max<std::uint64_t>(part, std::min<std::uint64_t>(imageSize, read.size())));
}

bool ReadEepromThroughLoader(HANDLE handle, std::uint64_t imageSize, EepromContent& content,
                             std::string& error) {
  content.bytes.clear();
  std::vector<std::uint8_t> space;
  space.reserve(kEepromCapacity);
  // The bytes go to a local vector first, so content stays empty if the read fails.
  if (!ReadMore(handle, kEepromCapacity, kEepromCapacity, space, error)) return false;
  space.resize(BackupSize(space, imageSize));
  content.bytes = std::move(space);
  return true;
}

bool ReadBackupThroughLoader(HANDLE handle, std::uint64_t imageSize, EepromContent& content,
                             std::string& error) {
  content.bytes.clear();
  const std::size_t range = static_cast<std::size_t>(std::min<std::uint64_t>(imageSize, kEepromCapacity));
  std::vector<std::uint8_t> bytes;
  // Reads at least one full packet even for a tiny image, because fewer than 16 bytes could not
  // show a missing EEPROM.
  if (!ReadMore(handle, std::max(range, kFirstRead), range, bytes, error)) return false;
  // The boot image as the chip reads it, fetched as its records announce themselves.
  struct Source {
    HANDLE handle;
    std::size_t range;
    // A reference to the vector itself, since ReadMore may move its storage while it grows.
    std::vector<std::uint8_t>& bytes;
    std::string& error;
    std::size_t at = 0;
    std::size_t wanted = 0;  // where what is known of the image ends
    bool failed = false;
    int Read(bool) {
      if (at >= kEepromCapacity) return -1;
      if (at >= bytes.size()) {
        // The next request reaches to the end of what the last header or record announced, or one
        // byte on if nothing more is known. Without this each missing byte would cost a request.
        const std::size_t until = std::min<std::size_t>(std::max(wanted, at + 1), kEepromCapacity);
        if (!ReadMore(handle, until - bytes.size(), std::max(range, until), bytes, error)) {
          // The parser gets -1 both here and at the capacity limit; the flag tells a failed
          // request from an image that runs on too far.
          failed = true;
          return -1;
        }
      }
      return bytes[at++];
    }
    void Header(const bootimage::BootHeader&) { wanted = at + bootimage::kRecordHeaderSize; }
    void Record(const bootimage::BootRecord& record) {
      // A record of 100 bytes whose data starts at 500 sets this to 600 plus the next record's
      // header, or to 600 if it is the last.
      wanted = at + record.length + (record.last ? 0 : bootimage::kRecordHeaderSize);
    }
    // Nothing to do: ReadMore has already stored the bytes.
    void Byte(std::uint16_t, std::uint8_t) {}
  } source{handle, range, bytes, error};
  std::uint32_t reads = 0;
  const bootimage::BootRead read = bootimage::ReadBootImage(source, kEepromCapacity, reads);
  if (source.failed) return false;
  const std::size_t image = read == bootimage::BootRead::Unrecognised ? 0 : reads;
  // Cuts off what the first packet or the last request brought beyond the need. With no
  // recognisable image, just the range about to be written stays.
  bytes.resize(std::max(range, image));
  content.bytes = std::move(bytes);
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
    // Held before the download and released after it, so that the controller does not run a
    // half-written loader.
    if (!SetControllerHold(handle, 1)) {
      error = "the controller could not be held to take the EEPROM loader";
    } else if (DownloadPreloadTable(handle, content.genericPath ? Vend_Ep : Razar_Ud) != 0) {
      error = "the EEPROM loader could not be put into the controller";
    } else if (!SetControllerHold(handle, 0)) {
      error = "the controller could not be let run with the EEPROM loader";
    } else {
      Pause(kLoaderStartMs);
      // Size 0, as no write follows: the wrap alone decides how much is kept.
      if (ReadEepromThroughLoader(handle, 0, content, error)) result = BackupResult::Done;
    }
  } catch (const JobInterrupted&) {
    // Caught here so that the handle is still closed; the caller sees Failed.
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

std::string BackupIdentity(const EepromContent& content) {
  const std::vector<std::uint8_t>& b = content.bytes;
  if (b.size() >= 5 && HoldsBootImage(content)) {
    char identity[16];
    // Both numbers are stored low byte first: D0 16 01 20 after the format byte gives 16d0-2001.
    std::snprintf(identity, sizeof identity, "%02x%02x-%02x%02x", b[2], b[1], b[4], b[3]);
    return identity;
  }
  return content.genericPath ? "no-boot-image-generic" : "no-boot-image";
}

std::string BackupName(const EepromContent& content, std::int64_t unixSeconds) {
  const std::tm parts = LocalTime(unixSeconds);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &parts);
  return std::string("eeprom-") + stamp + "-" + BackupIdentity(content) + ".iic";
}

bool IsBackupNameOf(const std::string& name, const EepromContent& content) {
  // The sample stamp gives the length, 23 characters. BackupName's date format must keep to it, or
  // its own names are no longer recognised.
  constexpr std::size_t kStampEnd = sizeof "eeprom-20261221-130501-" - 1;
  const std::string identity = BackupIdentity(content);
  // The length test comes first, as the comparisons and the substr below rely on it.
  if (name.size() < kStampEnd + identity.size() + 4 || name.rfind("eeprom-", 0) != 0 ||
      name.compare(kStampEnd, identity.size(), identity) != 0 ||
      name.compare(name.size() - 4, 4, ".iic") != 0)
    return false;
  const std::string taken = name.substr(kStampEnd + identity.size(), name.size() - 4 - kStampEnd - identity.size());
  // Accepts nothing or a dash with digits, such as "-2". This also keeps "no-boot-image" from
  // matching a "no-boot-image-generic" name, whose rest is "-generic".
  return taken.empty() || (taken.size() >= 2 && taken[0] == '-' &&
                           std::all_of(taken.begin() + 1, taken.end(),
                                       [](char c) { return c >= '0' && c <= '9'; }));
}

bool WriteBackup(const EepromContent& content, const std::string& path, bool replace,
                 std::string& error) {
  // Mode 0600 keeps the file to its owner, as the folder is.
  return WriteFileDurably(path, content.bytes.data(), content.bytes.size(),
                          replace ? ExistingFile::Replace : ExistingFile::Keep, error, 0600);
}
