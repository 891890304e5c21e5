// The backup that "Update Eprom" makes before it writes, and how a front end learns of it.
#pragma once

#include <cstdint>
#include <string>

#include "operations/eeprom_backup.h"
#include "platform/winapi.h"

// Saves the content in the backup folder under BackupName, or with "-2", "-3", ... before
// ".iic" when an earlier backup has that name; path says where. When the newest backup there
// is this content under its identity already, nothing is saved: path names that file and
// alreadySaved is set.
bool SaveBackup(const EepromContent& content, std::int64_t unixSeconds, std::string& path,
                std::string& error, bool* alreadySaved = nullptr);

// What became of the backup before an update wrote the EEPROM, for a front end of ours to say
// (the dialog shows no box of its own on success). path is empty when none was saved, error
// then says why; alreadySaved: path is an earlier backup of the same bytes; writeBackNeedsForce:
// the image checks refuse the content as it stands without --force. unchanged: the EEPROM
// held image byte for byte, so nothing was saved or written.
struct BackupReport {
  std::string path;
  std::uint64_t bytes = 0;
  bool alreadySaved = false;
  bool writeBackNeedsForce = false;
  std::string error;
  bool unchanged = false;
  std::string image;
};
using BackupSink = void (*)(const BackupReport& report);
extern BackupSink backupSink;  // set by the front end before the dialog; null: nothing said

enum class BackupVerdict {
  Write,
  AlreadyHeld,  // the EEPROM holds the image already: nothing to write
  DoNotWrite,   // the backup failed without forceRequested: the message has been shown
};

// The update's backup, through the loader it has just started: read and saved before the
// first write, after a look at whether the write would change anything. With forceRequested
// set, a backup that fails is reported and the update goes on.
BackupVerdict BackUpBeforeWriting(HWND dialog, HANDLE handle, bool genericPath,
                                  const char* imageName);
