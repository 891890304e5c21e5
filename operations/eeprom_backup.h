// The EEPROM's content read back through the EEPROM loader (its read request 0xA9), kept as a
// boot-image file that "eprom FILE" writes back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class BackupResult { Done, NoUnit, Failed };

inline constexpr const char* kPhaseBackupRead = "Reading EEPROM for a backup";

struct EepromContent {
  std::vector<std::uint8_t> bytes;  // as many as the EEPROM holds
  bool genericPath = false;         // reached through the generic driver's device
};

// Opens the unit (the product's device, else the generic one), loads the matching loader and
// reads every address the request reaches; the EEPROM's size is where its addresses wrap.
// Not while a flash connection is open. error says why on Failed.
BackupResult ReadEepromContent(EepromContent& content, std::string& error);

// The smallest size, a power of two from 16 bytes, at which the bytes repeat over the whole
// address space: where a smaller EEPROM's addresses wrap.
std::size_t WrapSize(const std::vector<std::uint8_t>& addressSpace);

// A name for a backup in lower case (the dialog lower-cases what it is given), from the time
// and the identity in the content's boot header: "eeprom-20261221-130501-16d0-2001.iic".
std::string BackupName(const EepromContent& content, std::int64_t unixSeconds);

// $XDG_STATE_HOME/voxalon-update, else ~/.local/state/voxalon-update.
std::string BackupFolder();

// Writes the content to path whole (through a temporary file renamed into place); false with
// the reason in error.
bool WriteBackup(const EepromContent& content, const std::string& path, std::string& error);
