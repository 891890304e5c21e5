#include "app/file_checks.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "operations/eeprom_update.h"

namespace fs = std::filesystem;

std::string JobFile(const Job& job) {
  if (job.kind == Job::Kind::Cancel) return {};
  const std::string lower = LowerCased(job.name);
  if (job.kind == Job::Kind::Flash && IsMaintenanceCommand(lower)) return {};
  return lower;
}

std::optional<std::uint64_t> RegularFileSize(const std::string& name) {
  struct stat info {};
  if (::stat(name.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

std::optional<Refusal> CheckBeforeRun(const Job& job) {
  if (job.kind == Job::Kind::Cancel) return std::nullopt;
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
    if (file.find(".iic") == std::string::npos) return std::nullopt;  // the dialog refuses it
    FILE* in = std::fopen(file.c_str(), "rb");
    if (in == nullptr) return std::nullopt;  // the dialog's message, then the system's reason
    std::fclose(in);
    // The dialog's own check, said before any job runs.
    bool forceable = false;
    const std::string why = EepromImageRefusal(file.c_str(), &forceable);
    if (why.empty()) return std::nullopt;
    return Refusal{"the file " + file + " " + why, forceable};
  }
  if (*size == 0) return Refusal{"the file " + file + " is empty"};
  if (*size > kFlashModuleCapacity) {
    return Refusal{"the file " + file + " has " + std::to_string(*size) +
                   " bytes, more than the synthesizer's flash holds for a module (" +
                   std::to_string(kFlashModuleCapacity) + ")"};
  }
  return std::nullopt;
}

namespace {
// The path with each part found in its folder ignoring case; empty when some part is not there
// in any case, or is there only in its given case.
std::string CaseVariant(const std::string& lowerName) {
  const fs::path wanted(lowerName);
  fs::path found = wanted.is_absolute() ? wanted.root_path() : fs::path();
  bool differs = false;
  for (const fs::path& part : wanted.relative_path()) {
    const fs::path folder = found.empty() ? fs::path(".") : found;
    std::error_code error;
    if (fs::exists(folder / part, error)) {
      found /= part;
      continue;
    }
    std::string match;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
      const std::string name = entry.path().filename().string();
      if (LowerCased(name) == LowerCased(part.string())) {
        match = name;
        break;
      }
    }
    if (match.empty()) return {};
    found /= match;
    differs = true;
  }
  return differs ? found.string() : std::string();
}
}  // namespace

std::string WhyNotUsable(const std::string& lowerName) {
  if (lowerName.empty()) return {};
  struct stat info {};
  if (::stat(lowerName.c_str(), &info) != 0) {
    const int reason = errno;
    if (reason == ENOENT) {
      const std::string variant = CaseVariant(lowerName);
      if (!variant.empty()) {
        return "there is \"" + variant +
               "\", which differs only in case: the dialog lower-cases every name it is "
               "given, so rename the file in lower case (mv '" + variant + "' '" + lowerName +
               "')";
      }
      return {};
    }
    return lowerName + " cannot be reached: " + std::strerror(reason);
  }
  if (S_ISDIR(info.st_mode)) return lowerName + " is a folder, not a file";
  if (!S_ISREG(info.st_mode)) return lowerName + " is not a regular file";
  FILE* in = std::fopen(lowerName.c_str(), "rb");
  if (in == nullptr) return lowerName + " cannot be read: " + std::strerror(errno);
  std::fclose(in);
  return {};
}
