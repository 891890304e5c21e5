/*
 * Carries out "Update Eprom": checks the image file, puts the EEPROM loader into the controller,
 * has the old content backed up, then writes and verifies the new image. The image goes out with
 * its first byte replaced by the erased value, is read back, and gets its real first byte last, so
 * that an interrupted write leaves no image the chip would boot from. Helpers report through small
 * result codes, which UpdateEpromJob turns into messages, while an interrupt travels as a
 * JobInterrupted exception up to UpdateEprom. The notes given to AtStake follow the write's
 * stages, so that what is said after a broken run fits the EEPROM's state.
 */
#include "operations/eeprom_update.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "contract/boot_image.h"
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

// One request code serves both directions; the write and read builders set which way the data
// goes.
constexpr std::uint8_t kEepromWriteRequest = WideEepromTransfer;
// A write request has gone out since the last update began: the EEPROM may have changed.
bool eepromWriteBegun = false;

// Ends the job at an interrupt request, closing the file first.
void CheckInterrupt(FILE* file) {
  // The file is a plain FILE pointer that no destructor closes, so it has to be closed before the
  // throw.
  if (!interruptRequested.load()) return;
  fclose(file);
  throw JobInterrupted{};
}

// Reads the chunk at offset of an image that is being sent or compared. False at the end of
// the file, and when it cannot be read or outgrows the EEPROM (result then says so).
bool NextChunk(FILE* file, std::uint32_t offset, std::uint8_t (&chunk)[kEepromChunkSize],
               size_t& count, int& result) {
  // Asked before each chunk, so an interrupt stops the job between requests as well. It does not
  // return if one is pending, and the file is closed by then.
  CheckInterrupt(file);
  count = fread(chunk, 1, sizeof chunk, file);
  if (count == 0) {
    // A plain end of file leaves result as it was, so the caller's loop ends with 0; a read error
    // is told apart by the code.
    if (ferror(file)) result = kEepromUnreadable;
    return false;
  }
  // Catches a file that has grown since it was checked, before the offset could run past the
  // EEPROM's range.
  if (offset + count > kEepromCapacity) {
    result = kEepromUnreadable;
    return false;
  }
  return true;
}

}  // namespace

// Does nothing without an open handle. It tests for null alone, so a failed OpenDevice must not
// leave INVALID_HANDLE_VALUE in deviceHandle. The index thread is stopped before the handle is
// closed.
void EndOpenConnection() {
  if (!deviceHandle) return;
  StopIndexThread();
  deviceGeneration.fetch_add(1);
  CloseHandle(deviceHandle);
  deviceHandle = nullptr;
  controllerLoaded = false;
}

// Returns 0 when the file was sent, 1 when it cannot be opened, 2 when a request failed and
// kEepromUnreadable when the file cannot be read or does not fit. Success means the requests went
// through; the comparison is left to VerifyEepromImage. An empty file gives 0 without a request.
int WriteEepromImage(HANDLE handle, const char* fileName) {
  FileOpenResult opened = FileOpenResult::Missing;
  std::uint64_t size = 0;
  FILE* file = OpenRegularFile(fileName, &opened, &size);
  if (!file) return 1;
  // Static, so the buffer stays off the stack; the function must not run twice at the same time.
  static std::uint8_t chunk[kEepromChunkSize];
  int result = 0;
  // Steps by full chunks even after a short one. A file of 10000 bytes goes out as 4096, 4096 and
  // 1808 bytes at 0, 4096 and 8192, and the next round finds the end of the file.
  for (std::uint32_t offset = 0; result == 0; offset += kEepromChunkSize) {
    size_t count = 0;
    if (!NextChunk(file, offset, chunk, count, result)) break;
    // Holds back the byte by which the chip recognises a boot image. WriteEepromFirstByte puts it
    // in once the rest is verified.
    if (offset == 0) chunk[0] = kErasedByte;
    DWORD returned = 0;
    const VendorRequestBlock block =
        MakeVendorRequest(kEepromWriteRequest, static_cast<std::uint16_t>(offset & 0xFFFF));
    // Set before the request, because even one that fails may have stored some of its bytes.
    eepromWriteBegun = true;
    // The loader writes every byte before it ends the request: seconds for one chunk.
    ReportProgress(kPhaseEepromWrite, offset, size, count);
    // The loader stalls the request when the EEPROM does not take a byte, which arrives here as a
    // failure.
    if (!VendorRequest(handle, block, chunk, static_cast<DWORD>(count), &returned)) {
      CheckInterrupt(file);  // a request the user's interrupt gave up is no failure of the unit
      result = 2;
    } else {
      ReportProgress(kPhaseEepromWrite, offset + count, size);
    }
  }
  fclose(file);
  return result;
}

// Reads the file anew and compares it chunk by chunk with the EEPROM, stopping at the first
// difference. Uses the result codes of WriteEepromImage, and kEepromMismatch for content that
// differs. firstByteHeld tells that the real first byte is still to come.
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
    // The EEPROM holds the erased value here, not the file's byte; without the change a good write
    // would fail the comparison.
    if (offset == 0 && firstByteHeld) expected[0] = kErasedByte;
    DWORD returned = 0;
    const VendorRequestBlock block =
        MakeVendorReadRequest(kEepromWriteRequest, static_cast<std::uint16_t>(offset & 0xFFFF));
    // A short answer counts as a failed request, since the rest of readBack would still hold bytes
    // of an earlier chunk.
    if (!VendorRequest(handle, block, readBack, static_cast<DWORD>(count), &returned) ||
        returned != count) {
      // Throws if the user's interrupt is what ended the request, so that it is not reported as a
      // device failure.
      CheckInterrupt(file);
      result = 2;
    } else if (std::memcmp(expected, readBack, count) != 0) {
      result = kEepromMismatch;
    }
    ReportProgress(kPhaseEepromVerify, offset + count, size);
  }
  fclose(file);
  return result;
}

// The step that makes the image bootable, so it belongs after a successful VerifyEepromImage.
// Writes one byte at address 0 and reads it back, with the same result codes.
int WriteEepromFirstByte(HANDLE handle, const char* fileName) {
  FileOpenResult opened = FileOpenResult::Missing;
  FILE* file = OpenRegularFile(fileName, &opened);
  if (!file) return 1;
  const int first = fgetc(file);
  // fgetc gives EOF for an error and for an empty file alike. ferror has to be asked before the
  // file is closed.
  const bool unreadable = first == EOF && ferror(file);
  fclose(file);
  if (unreadable) return kEepromUnreadable;
  if (first == EOF) return 0;
  std::uint8_t marker = static_cast<std::uint8_t>(first);
  DWORD returned = 0;
  if (!Sent(VendorRequest(handle, MakeVendorRequest(kEepromWriteRequest, 0), &marker, 1,
                          &returned) != FALSE))
    return 2;
  // Starts as the opposite of the expected byte, for 0xB2 that is 0x4D, so a read that delivers
  // nothing cannot pass as a match.
  std::uint8_t readBack = static_cast<std::uint8_t>(~marker);
  returned = 0;
  if (!Sent(VendorRequest(handle, MakeVendorReadRequest(kEepromWriteRequest, 0), &readBack, 1,
                          &returned) != FALSE) ||
      returned != 1)
    return 2;
  return readBack == marker ? 0 : kEepromMismatch;
}

namespace {

// The attribute lets the compiler check the arguments against the format, as it does for printf.
std::string Printed(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printed(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  // The first pass just measures. It uses up the argument list, which is why va_start is called
  // again for the second.
  const int length = std::vsnprintf(nullptr, 0, format, arguments);
  va_end(arguments);
  std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  va_start(arguments, format);
  // The extra byte is for the terminating zero, which lands on the string's own terminator.
  std::vsnprintf(text.data(), text.size() + 1, format, arguments);
  va_end(arguments);
  return text;
}

// Gives the part of a sentence that follows "The file NAME", without a full stop, as
// UpdateEpromJob adds both. Empty text means there is nothing against the image, so each fault
// needs a text of its own or it would pass as none.
std::string Why(const bootimage::ImageCheck& check) {
  using bootimage::ImageFault;
  constexpr const char* kNotLoaded = "is no boot image the controller would load: ";
  const bootimage::BootRecord& at = check.at;
  // Without a default case, compilers can warn when a new ImageFault has no text here.
  switch (check.fault) {
    case ImageFault::None:
      return {};
    case ImageFault::Empty:
      return "is empty: the controller would find no boot image in the eprom";
    case ImageFault::TooLarge:
      return Printed("is larger than the eprom holds (%u bytes)", unsigned{kEepromCapacity});
    case ImageFault::NoFormat:
      return Printed("is no boot image: its first byte is 0x%02X, not 0xB0 or 0xB2, so the "
                     "controller would not boot from it", unsigned{check.first});
    case ImageFault::CutHeader:
      return Printed("is no boot image: it ends inside the %u bytes of its header (format byte "
                     "and identity)", static_cast<unsigned>(bootimage::kHeaderSize));
    case ImageFault::CutRecord:
      return Printed("%sit ends after %u bytes, before its last load record has ended, so the "
                     "controller would read on into whatever the eprom holds after it",
                     kNotLoaded, static_cast<unsigned>(check.size));
    case ImageFault::LengthBits:
      return Printed("%sthe length of load record %u starts with 0x%02X, whose bits 6 to 2 "
                     "the controller ignores",
                     kNotLoaded, static_cast<unsigned>(check.record), unsigned{at.lengthHigh});
    case ImageFault::OutsideRam:
      return Printed("%sload record %u puts %u bytes at 0x%04X, past the controller's program "
                     "RAM (0x0000 to 0x%04X)",
                     kNotLoaded, static_cast<unsigned>(check.record), unsigned{at.length},
                     unsigned{at.address}, unsigned{bootimage::kLoadRamEnd});
    case ImageFault::NoStart:
      return Printed("would not start a program: its last load record (%u bytes at 0x%04X) is "
                     "not the write of 0 to the CPU control register (0x%04X) that lets the "
                     "controller's processor run", unsigned{at.length}, unsigned{at.address},
                     unsigned{kCpuControlRegister});
    // With 600 bytes in the file and the image ending at 580, this reports 20 bytes from byte 580
    // on.
    case ImageFault::Trailing:
      return Printed("has %u bytes after the end of its boot image (from byte %u on) that the "
                     "controller would never read", static_cast<unsigned>(check.size - check.end),
                     static_cast<unsigned>(check.end));
    case ImageFault::UnknownIdentity:
      return Printed("gives the identity %04x:%04x, by which this utility would not find the "
                     "unit again (it finds the product's, %04x:%04x, and the chip's, %04x:%04x "
                     "and %04x:%04x)", unsigned{check.header.vendor},
                     unsigned{check.header.product}, unsigned{VOXALON_VENDOR_ID},
                     unsigned{VOXALON_PRODUCT_ID}, unsigned{EZUSB_VENDOR_ID},
                     unsigned{EZUSB_BARE_PRODUCT_ID}, unsigned{EZUSB_VENDOR_ID},
                     unsigned{EZUSB_LOADER_PRODUCT_ID});
  }
  // Reached just by a value outside the enumeration.
  return {};
}

}  // namespace

// Returns the reason against the image, or empty text if there is none. forceable has a meaning
// only together with a reason: it says whether the user may insist.
std::string EepromImageRefusal(const char* fileName, bool* forceable) {
  *forceable = false;
  FileOpenResult opened = FileOpenResult::Missing;
  FILE* file = OpenRegularFile(fileName, &opened);
  if (!file) return "could not be read";
  // One byte past what the EEPROM holds tells a file that cannot fit.
  std::vector<std::uint8_t> bytes(kEepromCapacity + 1);
  const size_t count = fread(bytes.data(), 1, bytes.size(), file);
  const bool unreadable = ferror(file) != 0;
  fclose(file);
  if (unreadable) return "could not be read";
  // A file that is too large cannot be forced either, because the EEPROM has no room for it; other
  // faults are left to the user's decision.
  const bootimage::ImageCheck check =
      bootimage::CheckBootImage(bytes.data(), count, kEepromCapacity);
  *forceable = check.fault != bootimage::ImageFault::TooLarge;
  return Why(check);
}

namespace {

// Where a write that did not end leaves the unit, for the dialog's last message and the
// half-done note.
enum class WriteStage { NotBegun, Partial, FirstByte };

// Both notes are handed to AtStake during the write and describe what a broken run leaves behind.
// They must stay in step with the messages in ShowWhereTheUnitStands.
constexpr char kPartialNote[] =
    "the EEPROM may now hold a partial image, its first byte kept erased: the unit will start "
    "with the chip's own identity; run \"Update Eprom\" again, which reaches it through that "
    "identity (the generic EZ-USB device)";
constexpr char kFirstByteNote[] =
    "the image is in the EEPROM but its first byte may still be erased: the unit will start "
    "with the new image or the chip's own identity; run \"Update Eprom\" again, which reaches "
    "it either way";
static_assert(sizeof kPartialNote <= kHalfDoneNoteSize &&
                  sizeof kFirstByteNote <= kHalfDoneNoteSize,
              "a half-done note is never cut");

// Writes and checks the image so that the chip can boot from it only once it is whole: all but
// the first byte, read back, then the first byte. stage: how far it got when it failed.
int WriteAndVerify(HANDLE handle, WriteStage& stage) {
  // Stage and note are set before the first request, since an interrupt leaves this function by an
  // exception and nothing after it would run.
  stage = WriteStage::Partial;
  AtStake(kPartialNote);
  // Cleared here so that a write from an earlier press does not count for this one.
  eepromWriteBegun = false;
  int result = WriteEepromImage(handle, fileText);
  // The write failed before any request went out, for instance because the file could not be
  // opened. The EEPROM is untouched, so the warning is withdrawn.
  if (result != 0 && !eepromWriteBegun) {
    stage = WriteStage::NotBegun;
    AtStake(nullptr);
    return result;
  }
  // Until this comparison succeeds the first byte stays erased, and a failure returns with the
  // partial note still in place.
  if (result == 0) result = VerifyEepromImage(handle, fileText, true);
  if (result != 0) return result;
  // From here on the outcome is open: if the request or its read-back fails, the byte may or may
  // not be stored.
  stage = WriteStage::FirstByte;
  AtStake(kFirstByteNote);
  result = WriteEepromFirstByte(handle, fileText);
  // Withdrawn on success alone; otherwise the note outlives the call for the code that ends the
  // job.
  if (result == 0) AtStake(nullptr);
  return result;
}

// The suffix brings its own leading space.
void ShowImageError(HWND dialog, const char* suffix) {
  ShowMessage(dialog, ("***Error: The file " + std::string(fileText) + suffix).c_str());
}

// The last word after a write that did not succeed: where the EEPROM stands and how to go on.
void ShowWhereTheUnitStands(HWND dialog, WriteStage stage) {
  switch (stage) {
    case WriteStage::NotBegun:
      ShowMessage(dialog, "Nothing was written: the eprom holds what it held before.");
      break;
    case WriteStage::Partial:
      ShowMessage(dialog,
                  "***Error: The eprom may now hold a partial image. Its first byte is kept "
                  "erased until the whole image is in place, so the unit will start with the "
                  "chip's own identity, as the generic EZ-USB device.\n"
                  "Run \"Update Eprom\" again: it reaches the unit through that identity.");
      break;
    case WriteStage::FirstByte:
      ShowMessage(dialog,
                  "***Error: The whole image is in the eprom, but its first byte may still be "
                  "erased: the unit will start either with the new image or with the chip's own "
                  "identity, as the generic EZ-USB device.\n"
                  "Run \"Update Eprom\" again: it reaches the unit either way.");
      break;
  }
}

// Refuses what can be refused before the unit is touched, then opens it, loads the loader, has the
// backup made and writes. Up to the backup, failures leave the EEPROM as it was, because just the
// controller's RAM has been changed.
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
  // Opened just to learn whether and why the file cannot be used. The later steps open it again by
  // name, so each meets the file as it is then.
  FILE* probe = OpenRegularFile(fileText, &opened);
  if (!probe) {
    ComposeFileMessage(message, "The file ", " could not be found.");
    ShowMessage(dialog, message);
    ShowFileProblem(dialog, fileText, opened);
    RecordOutcome(PressOutcome::Refused);
    return;
  }
  fclose(probe);
  // Compares in lower case, which relies on the dialog having lower-cased the name.
  if (!std::strstr(fileText, ".iic")) {
    ShowMessage(dialog, "***File Error: File is not an eprom image file (.IIC).");
    RecordOutcome(PressOutcome::Refused);
    return;
  }
  // Before anything is opened: an image the controller would not boot from, or could not
  // find the unit by again, would leave a unit nothing here reaches.
  bool forceable = false;
  const std::string why = EepromImageRefusal(fileText, &forceable);
  // Forcing overrides a reason only where EepromImageRefusal allows it.
  if (!why.empty() && !(forceable && imageForced)) {
    ComposeFileMessage(message, "***Error: The file ", " was not downloaded successfully.");
    ShowMessage(dialog, message);
    ShowMessage(dialog, ("***Error: The file " + std::string(fileText) + " " + why +
                         ".\nNothing was written.").c_str());
    RecordOutcome(PressOutcome::Refused);
    return;
  }

  // An earlier connection is closed first, since deviceHandle is about to be overwritten.
  EndOpenConnection();
  // Needed on its own, as EndOpenConnection returns early without a handle and then leaves the
  // flag alone.
  controllerLoaded = false;
  // Remembers which device path opened. It selects the loader with the matching identity, and the
  // backup is told of it too.
  bool productDriver = true;
  deviceHandle = OpenDevice(kProductDevicePath);
  if (deviceHandle == INVALID_HANDLE_VALUE) {
    productDriver = false;
    deviceHandle = OpenDevice(kGenericDevicePath);
  }
  if (deviceHandle == INVALID_HANDLE_VALUE) {
    // Null is what the rest of the program takes for "not open"; EndOpenConnection would otherwise
    // try to close the invalid value.
    deviceHandle = nullptr;
    ShowMessage(dialog, "***Error: Voxalon USB driver cannot be found.");
    RecordOutcome(PressOutcome::NoUnit);
    EndRun(dialog);
    return;
  }

  if (dryRun) {
    // Holding the controller and loading the loader already change the unit's RAM.
    dryRunDevice = productDriver ? kProductDevicePath : kGenericDevicePath;
    EndDryRunPress();
    EndRun(dialog);
    return;
  }
  // From here the returns pass through CloseDeviceAndEnd, or through StopCloseAndEnd once the
  // loader has been let run.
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
  // The loader has to run before the backup or the write, because both reach the EEPROM through
  // its requests.
  if (!SetControllerHold(deviceHandle, 0)) {
    ShowMessage(dialog, "***Error: The controller could not be let run with the eprom loader.\n"
                        "Nothing was written.");
    RecordOutcome(PressOutcome::Failed);
    CloseDeviceAndEnd(dialog);
    return;
  }
  // Gives the loader time to start before the first request is sent to it.
  Pause(kLoaderStartMs);
  // Comes before the first write, while the old content can still be read. A verdict of DoNotWrite
  // ends the job with the EEPROM unchanged.
  const BackupVerdict verdict = BackUpBeforeWriting(dialog, deviceHandle, !productDriver, fileText);
  if (verdict == BackupVerdict::DoNotWrite) {
    RecordOutcome(PressOutcome::Failed);
    StopCloseAndEnd(dialog);
    return;
  }

  // Only what reads back as written counts as downloaded; an image the EEPROM holds already
  // is downloaded without a write.
  WriteStage stage = WriteStage::NotBegun;
  // An image already held skips the write and counts as result 0; stage matters just for a
  // failure.
  const int result =
      verdict == BackupVerdict::AlreadyHeld ? 0 : WriteAndVerify(deviceHandle, stage);
  if (result == 0) {
    ShowMessage(dialog,
                "Firmware downloaded successfully.\n"
                "Make sure to turn your Voxalon USB off and then back on before restarting this "
                "utility.");
    RecordOutcome(PressOutcome::Succeeded);
  } else {
    // Result 1, a file that can no longer be opened, has no message of its own and gets the
    // general one below.
    if (result == 2) ShowMessage(dialog, "Eprom DevicIoCtrl call failed.");
    if (result == kEepromMismatch) {
      ShowMessage(dialog,
                  "***Error: Eprom verification failed.\n"
                  "The eprom does not hold what was written to it.");
    }
    if (result == kEepromUnreadable) ShowImageError(dialog, " could not be read.");
    ComposeFileMessage(message, "***Error: The file ", " was not downloaded successfully.");
    ShowMessage(dialog, message);
    // Comes last so that the user is left with the state of the EEPROM and the way to go on.
    ShowWhereTheUnitStands(dialog, stage);
    RecordOutcome(PressOutcome::Failed);
  }
  StopCloseAndEnd(dialog);
}

}  // namespace

// The one place here that catches JobInterrupted, so helpers may throw it from any depth once they
// have closed their files. BeginJob runs before the work, and KeepWhatIsAtStake just when the job
// returns normally; an interrupt goes to EndInterruptedJob instead.
void UpdateEprom(HWND dialog) {
  BeginJob();
  try {
    UpdateEpromJob(dialog);
    KeepWhatIsAtStake();
  } catch (const JobInterrupted&) {
    EndInterruptedJob(dialog);
  }
}
