// Where backups are kept on POSIX systems: the user's state folder.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "operations/eeprom_backup.h"

const char* const kFolderSeparator = "/";

std::string BackupFolder() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state && *state) return std::string(state) + "/voxalon-update";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : ".") + "/.local/state/voxalon-update";
}

bool MakeBackupFolder(const std::string& folder, std::string& error) {
  // Each missing part is made for its owner alone, as the state folders above it should be.
  for (std::size_t end = folder.find('/', 1);; end = folder.find('/', end + 1)) {
    const std::string part = folder.substr(0, end);
    if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      error = std::strerror(errno);
      return false;
    }
    if (end == std::string::npos) break;
  }
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) {
    error = std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    error = std::strerror(ENOTDIR);
    return false;
  }
  // One that an earlier version made open to others is closed again, if it is ours.
  if ((info.st_mode & 077) != 0 && info.st_uid == ::geteuid() &&
      ::chmod(folder.c_str(), info.st_mode & 0700) != 0) {
    error = std::strerror(errno);
    return false;
  }
  return true;
}

std::tm LocalTime(std::int64_t unixSeconds) {
  const std::time_t when = static_cast<std::time_t>(unixSeconds);
  std::tm parts{};
  localtime_r(&when, &parts);
  return parts;
}
