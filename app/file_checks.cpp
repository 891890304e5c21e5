/*
 * Looks at a job's file from outside the dialog, once before the run and once after a failure.
 * CheckBeforeRun takes the name from JobFile and the size from RegularFileSize, and returns a
 * refusal only for what it can judge; a file it cannot find or open passes, because the dialog
 * reports that. WhyNotUsable works separately and narrows down the cause from the file system.
 * Nothing is kept between calls, so an answer holds only for the moment it was given.
 */
#include "app/file_checks.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "operations/eeprom_update.h"
#include "platform/files.h"

namespace fs = std::filesystem;

// Maintenance commands are recognised only for flash jobs; an EEPROM job named "{reset}" is still
// taken as naming a file.
std::string JobFile(const Job& job) {
  if (job.kind == Job::Kind::Cancel) return {};
  const std::string lower = LowerCased(job.name);
  if (job.kind == Job::Kind::Flash && IsMaintenanceCommand(lower)) return {};
  return lower;
}

std::optional<std::uint64_t> RegularFileSize(const std::string& name) {
  // The file the dialog will open: found without regard to case, as Windows finds it.
  const std::vector<std::string> matches = CaseBlindMatches(name.c_str());
  // No match and several matches are treated alike, since neither settles on one file. stat
  // follows links, so a link to a regular file gives the size of its target.
  if (matches.size() != 1) return std::nullopt;
  struct stat info {};
  if (::stat(matches.front().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

std::optional<Refusal> CheckBeforeRun(const Job& job) {
  if (job.kind == Job::Kind::Cancel) return std::nullopt;
  // Tested on the name as given, before anything looks for the file; exactly 255 characters still
  // pass. The false makes this refusal one that cannot be forced.
  if (job.name.size() > kLongestName) {
    return Refusal{"the name \"" + job.name.substr(0, 40) + "...\" has " +
           std::to_string(job.name.size()) + " characters; the dialog's field takes at most " +
           std::to_string(kLongestName) + ", and a shorter cut of it could name another file", false};
  }
  const std::string file = JobFile(job);
  if (file.empty()) return std::nullopt;
  const std::optional<std::uint64_t> size = RegularFileSize(file);
  if (!size) return std::nullopt;  // the dialog says it could not be found or opened
  if (job.kind == Job::Kind::Eprom) {
    // The name is already lower-cased, so "BOOT.IIC" passes, and the text may stand anywhere in
    // it, as in "boot.iic.bak".
    if (file.find(".iic") == std::string::npos) return std::nullopt;  // the dialog refuses it
    FileOpenResult opened = FileOpenResult::Missing;
    // Opened only to learn whether it can be; the check below gets the name, not this handle.
    FILE* in = OpenRegularFile(file.c_str(), &opened);
    if (in == nullptr) return std::nullopt;  // the dialog's message, then the system's reason
    std::fclose(in);
    // The dialog's own check, said before any job runs.
    bool forceable = false;
    const std::string why = EepromImageRefusal(file.c_str(), &forceable);
    if (why.empty()) return std::nullopt;
    return Refusal{"the file " + file + " " + why, forceable};
  }
  if (*size == 0) return Refusal{"the file " + file + " is empty"};
  // A file of exactly 2097152 bytes is accepted. Both module refusals keep the default and can be
  // forced.
  if (*size > kFlashModuleCapacity) {
    return Refusal{"the file " + file + " has " + std::to_string(*size) +
                   " bytes, more than the synthesizer's flash holds for a module (" +
                   std::to_string(kFlashModuleCapacity) + ")"};
  }
  return std::nullopt;
}


std::string WhyNotUsable(const std::string& lowerName) {
  if (lowerName.empty()) return {};
  // The dialog's own message named the clash of names that differ only in case.
  const std::vector<std::string> matches = CaseBlindMatches(lowerName.c_str());
  if (matches.size() > 1) return {};
  const std::string name = matches.empty() ? lowerName : matches.front();
  struct stat info {};
  if (::stat(name.c_str(), &info) != 0) {
    // Saved at once, because building the message could change errno. A missing file needs no
    // addition to the dialog's message.
    const int reason = errno;
    if (reason == ENOENT) return {};
    return name + " cannot be reached: " + std::strerror(reason);
  }
  // The type is settled before fopen: opening a folder for reading can succeed on Linux, and
  // opening a pipe could block.
  if (S_ISDIR(info.st_mode)) return name + " is a folder, not a file";
  if (!S_ISREG(info.st_mode)) return name + " is not a regular file";
  FILE* in = std::fopen(name.c_str(), "rb");
  if (in == nullptr) return name + " cannot be read: " + std::strerror(errno);
  std::fclose(in);
  return {};
}
