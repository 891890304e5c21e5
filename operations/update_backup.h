// The backup that "Update Eprom" makes before it writes, and how a front end learns of it.
#pragma once

#include <cstdint>
#include <string>

#include "operations/eeprom_backup.h"
#include "platform/winapi.h"

// Saves the content in the backup folder under BackupName, or with "-2", "-3", ... before
// ".iic" when an earlier backup has that name; path says where.
bool SaveBackup(const EepromContent& content, std::int64_t unixSeconds, std::string& path,
                std::string& error);

// What became of the backup before an update wrote the EEPROM, for a front end of ours to say
// (the dialog shows no box of its own on success). path is empty when none was saved, error
// then says why; writeBackNeedsForce: the content holds no boot image, which the image checks
// refuse without --force.
struct BackupReport {
  std::string path;
  std::uint64_t bytes = 0;
  bool writeBackNeedsForce = false;
  std::string error;
};
using BackupSink = void (*)(const BackupReport& report);
extern BackupSink backupSink;  // set by the front end before the dialog; null: nothing said

// The update's backup, through the loader it has just started: read and saved before the
// first write. False when the update must not write: the message has been shown. With
// forceRequested set, a backup that fails is reported and the update goes on.
bool BackUpBeforeWriting(HWND dialog, HANDLE handle, bool genericPath, const char* imageName);
