// What the command line and the terminal dialog share: the exit status made of how each press
// ended, and the text of a progress report.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "operations/update_backup.h"
#include "operations/run_state.h"

// Exit statuses of the command line and the terminal dialog.
inline constexpr int kExitSucceeded = 0;
inline constexpr int kExitFailed = 1;  // a job failed or was refused, or words went unused
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNoUnit = 3;
inline constexpr int kExitInterrupted = 130;

// One press of the dialog as a front end of ours sees it.
struct Job {
  enum class Kind { Eprom, Flash, Cancel } kind = Kind::Cancel;
  std::string name;  // as typed; the dialog lower-cases it
};

// The names the flash job knows (module files) and the maintenance commands.
extern const char* const kModuleNames[7];
extern const char* const kMaintenanceCommands[4];
bool IsMaintenanceCommand(const std::string& lowerName);

// As the dialog lower-cases the field: A to Z only.
std::string LowerCased(const std::string& text);

// "PROGRAM VERSION", the commit of this build and a CRC-32 of each preload table.
std::string VersionText(const char* program);

// An interrupt first, then a unit that could not be opened, then any failure or refusal.
// A press that recorded nothing counts as failed.
int ExitStatusOf(const std::vector<PressOutcome>& outcomes, bool otherFailure);

// "Writing EEPROM: 8192 B of 16.0 KiB (50%), 2048 B/s, 0:04 left": the rate over the bytes
// done since the phase's first report (startDone bytes, elapsedNs ago); total 0 is unknown.
std::string ProgressLine(const ProgressReport& report, std::uint64_t total,
                         std::uint64_t startDone, std::uint64_t elapsedNs);

// Where the update's backup went and the command that writes it back, as it works when typed:
// "EEPROM content saved (16384 bytes) to PATH\n  to write it back: cd 'FOLDER' && ...\n",
// or the earlier backup that holds the same; the word that nothing was written when the EEPROM
// held the image already. Empty when no backup was saved.
std::string BackupLines(const BackupReport& report);
