/*
 * Supplies the naming rules, exit status and user-facing texts that a front end needs. The
 * functions take their input as arguments and return a value, except that ExitStatusOf also reads
 * the global interruptRequested. Bytes and Duration are the shared formatters behind ProgressLine,
 * TableDigest feeds VersionText, and ShellQuoted serves BackupLines.
 */
#include "app/front_end_common.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "app/commit.h"  // generated at every build
#include "firmware/tables.h"

const char* const kModuleNames[7] = {"bootmon.bin",  "vxuuseng.bin", "vxuukeng.bin",
                                     "vxucspan.bin", "vxulspan.bin", "vxufrnch.bin",
                                     "vxugermn.bin"};
const char* const kMaintenanceCommands[4] = {"{normal}", "{bootstrap}", "{reset}", "{leave}"};

// Compares exactly, braces included, so the caller passes the name through LowerCased first.
bool IsMaintenanceCommand(const std::string& lowerName) {
  for (const char* command : kMaintenanceCommands) {
    if (lowerName == command) return true;
  }
  return false;
}

// Changes only ASCII letters and ignores the locale, so the bytes of UTF-8 characters outside
// ASCII stay as they are.
std::string LowerCased(const std::string& text) {
  std::string lower = text;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// Ranks the outcomes rather than taking the last: interruption first, then no unit, then failure.
// A success, a failure and a NoUnit together give kExitNoUnit. An empty list succeeds unless
// otherFailure is set or an interruption was requested.
int ExitStatusOf(const std::vector<PressOutcome>& outcomes, bool otherFailure) {
  bool failed = otherFailure;
  bool noUnit = false;
  for (PressOutcome outcome : outcomes) {
    if (outcome == PressOutcome::Interrupted) return kExitInterrupted;
    if (outcome == PressOutcome::NoUnit) noUnit = true;
    // A dry run that got through every check gives what a success would.
    if (outcome != PressOutcome::Succeeded && outcome != PressOutcome::DryRun &&
        outcome != PressOutcome::NoUnit)
      failed = true;
  }
  if (interruptRequested) return kExitInterrupted;
  if (noUnit) return kExitNoUnit;
  return failed ? kExitFailed : kExitSucceeded;
}

namespace {
std::string Bytes(std::uint64_t n) {
  char text[32];
  if (n < 10 * 1024) {
    std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(n));
  } else if (n < 10 * 1024 * 1024) {
    std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(n) / 1024);
  } else {
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(n) / (1024 * 1024));
  }
  return text;
}

std::string Duration(double seconds) {
  // Rounds to the nearest second before splitting, so 59.6 becomes "1:00" and not "0:60"; 3725
  // gives "1:02:05".
  const long s = static_cast<long>(seconds + 0.5);
  char text[32];
  if (s >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  }
  return text;
}
}  // namespace

// startDone is the count at the moment elapsedNs began, so work done earlier does not inflate the
// rate. With 300000 of 400000 done, a start at 100000 and 2 s elapsed, the rate is 100000 bytes a
// second and the text ends "(75%), 97.7 KiB/s, 0:01 left". A total of 0 means unknown and drops
// the parts that depend on it.
std::string ProgressLine(const ProgressReport& report, std::uint64_t total,
                         std::uint64_t startDone, std::uint64_t elapsedNs) {
  // The waits count what they wait in: reads of the reply, or milliseconds.
  if (std::strcmp(report.phase, kPhaseMonitorWait) == 0) {
    return std::string(report.phase) + ": read " + std::to_string(report.done) +
           (total ? " of " + std::to_string(total) : std::string());
  }
  if (std::strcmp(report.phase, kPhaseFlashWait) == 0) {
    return std::string(report.phase) + ": waited " + Duration(static_cast<double>(report.done) / 1000) +
           (total ? " (at most " + Duration(static_cast<double>(total) / 1000) + ")" : std::string());
  }
  std::string line = std::string(report.phase) + ": " + Bytes(report.done);
  if (total > 0) {
    char percent[16];
    std::snprintf(percent, sizeof percent, " (%d%%)",
                  static_cast<int>(report.done >= total ? 100 : report.done * 100 / total));
    line += " of " + Bytes(total) + percent;
  }
  const double seconds = static_cast<double>(elapsedNs) / 1e9;
  // Without elapsed time or progress there is no rate, which also keeps the division for the time
  // left from dividing by zero.
  if (seconds > 0 && report.done > startDone) {
    const double rate = static_cast<double>(report.done - startDone) / seconds;
    line += ", " + Bytes(static_cast<std::uint64_t>(rate)) + "/s";
    if (total > report.done) {
      line += ", " + Duration(static_cast<double>(total - report.done) / rate) + " left";
    }
  }
  return line;
}

namespace {
// Walks the table up to the first record that is not a data record, so a table must end with one
// of another type. Changed addresses, data or record order alter the CRC; the byte count covers
// data only.
std::string TableDigest(const PreloadRecord* table) {
  uLong crc = crc32(0L, Z_NULL, 0);
  std::size_t bytes = 0;
  for (const PreloadRecord* record = table; record->type == kPreloadDataRecord; ++record) {
    // Split by hand, low byte first, so the digest is the same on hosts of either byte order.
    const Bytef address[2] = {static_cast<Bytef>(record->address & 0xFF),
                              static_cast<Bytef>(record->address >> 8)};
    crc = crc32(crc, address, 2);
    crc = crc32(crc, record->data, record->length);
    bytes += record->length;
  }
  char text[64];
  std::snprintf(text, sizeof text, "CRC-32 %08lx over %zu bytes", crc, bytes);
  return text;
}
}  // namespace

std::string VersionText(const char* program) {
  return std::string(program) + " " + VOXALON_VERSION + "\ncommit " + VOXALON_COMMIT +
         "\npreload tables (address and data of each record, in order):\n  Vend_Ep   " +
         TableDigest(Vend_Ep) + "\n  Razar_Ud  " + TableDigest(Razar_Ud) + "\n  Dezur_Or  " +
         TableDigest(Dezur_Or) + "\n";
}

namespace {
// A word the shell takes as it stands.
std::string ShellQuoted(const std::string& word) {
  // Inside single quotes the shell interprets nothing, but a single quote ends them. Each one
  // therefore closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}
}  // namespace

// An unchanged EEPROM is reported first, whatever path holds; an empty path then means there is no
// backup to speak of and gives no text.
std::string BackupLines(const BackupReport& report) {
  if (report.unchanged) return "the EEPROM already holds " + report.image + ": nothing written\n";
  if (report.path.empty()) return {};
  const std::filesystem::path saved(report.path);
  const std::string where =
      report.alreadySaved
          ? "EEPROM content as saved before (" + std::to_string(report.bytes) + " bytes) in " +
                report.path + ": not saved again"
          : "EEPROM content saved (" + std::to_string(report.bytes) + " bytes) to " + report.path;
  // The command changes into the backup's folder first, so that the eprom job is given the bare
  // file name.
  return where + "\n  to write it back: cd " + ShellQuoted(saved.parent_path().string()) +
         " && voxalon-update " + (report.writeBackNeedsForce ? "--force " : "") + "eprom " +
         saved.filename().string() + "\n";
}
