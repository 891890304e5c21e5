// The EEPROM's content read back through the EEPROM loader (its read request 0xA9), kept as a
// boot-image file that "eprom FILE" writes back.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "platform/winapi.h"

enum class BackupResult { Done, NoUnit, Failed };

inline constexpr const char* kPhaseBackupRead = "Reading EEPROM for a backup";

struct EepromContent {
  std::vector<std::uint8_t> bytes;  // from address 0: every byte a write of the image changes
  bool genericPath = false;         // reached through the generic driver's device
};

// Reads the EEPROM through the loader that runs on handle, 4096 bytes a request. Keeps at
// least imageSize bytes and the part's size where its addresses wrap (the unit's part size
// when it holds one value throughout): the whole part, for "backup FILE". False with the
// reason in error when a request fails, returns fewer bytes than asked or brings back only
// the loader's filler (no EEPROM answered). Throws JobInterrupted at an interrupt request.
bool ReadEepromThroughLoader(HANDLE handle, std::uint64_t imageSize, EepromContent& content,
                             std::string& error);

// The backup before a write of imageSize bytes from address 0: those addresses, and the boot
// image the EEPROM holds now, read by its format (header, then record by record, each request
// the rest of a record and the next one's header) as far as its last record or the
// kEepromCapacity an image of ours can reach. Writing it back restores every byte the write
// changes and leaves a boot image the chip reads as before. Addresses past a smaller part's
// end wrap onto bytes read already, with their values, so the part's size is never needed.
// Fails as ReadEepromThroughLoader does.
bool ReadBackupThroughLoader(HANDLE handle, std::uint64_t imageSize, EepromContent& content,
                             std::string& error);

// For "backup FILE": opens the unit (the product's device, else the generic one), loads the
// matching loader, lets it run and reads the whole part as ReadEepromThroughLoader does.
// Not while a flash connection is open. error says why on Failed.
BackupResult ReadEepromContent(EepromContent& content, std::string& error);

// The smallest size, a power of two from 16 bytes, at which the bytes repeat over the whole
// address space: where a smaller EEPROM's addresses wrap.
std::size_t WrapSize(const std::vector<std::uint8_t>& addressSpace);

// How much of a read of the first kEepromCapacity addresses a backup keeps before a write of
// imageSize bytes: the part's size where its addresses wrap, else all of it, and never less
// than the image.
std::size_t BackupSize(const std::vector<std::uint8_t>& read, std::uint64_t imageSize);

// Whether the content starts with a boot image's format byte (the backup's name then carries
// its identity).
bool HoldsBootImage(const EepromContent& content);
// Whether "Update Eprom" takes the content back as it stands, or only when forced (no boot
// image, or bytes after its end that the chip would never read).
bool WritesBackWithoutForce(const EepromContent& content);

// A name for a backup in lower case (the dialog lower-cases what it is given), from the time
// and the identity in the content's boot header: "eeprom-20261221-130501-16d0-2001.iic".
std::string BackupName(const EepromContent& content, std::int64_t unixSeconds);
// The identity part of that name: "16d0-2001", "no-boot-image" or "no-boot-image-generic".
std::string BackupIdentity(const EepromContent& content);
// Whether name is one BackupName gave content's identity (with any "-N" of a taken name).
bool IsBackupNameOf(const std::string& name, const EepromContent& content);

// Where backups are kept: on POSIX $XDG_STATE_HOME/voxalon-update, else
// ~/.local/state/voxalon-update; on Windows %LOCALAPPDATA%\voxalon-update.
std::string BackupFolder();
// Between the folder and a file's name: "/", or "\\" on Windows.
extern const char* const kFolderSeparator;
// Makes the folder (and what is missing above it) readable by its owner alone; false with the
// reason in error.
bool MakeBackupFolder(const std::string& folder, std::string& error);

// The local time of unixSeconds.
std::tm LocalTime(std::int64_t unixSeconds);

// Writes the content to path so that a crash leaves the whole file or none, and with
// replace false never over an existing file; false with the reason in error, the file at path
// then as it was.
bool WriteBackup(const EepromContent& content, const std::string& path, bool replace,
                 std::string& error);
