// Where backups are kept on Windows: the user's local application data.
#include <cstdlib>
#include <string>

#include "operations/eeprom_backup.h"

const char* const kFolderSeparator = "\\";

std::string BackupFolder() {
  const char* local = std::getenv("LOCALAPPDATA");
  if (local && *local) return std::string(local) + "\\voxalon-update";
  const char* profile = std::getenv("USERPROFILE");
  return std::string(profile && *profile ? profile : ".") + "\\AppData\\Local\\voxalon-update";
}

bool MakeBackupFolder(const std::string& folder, std::string& error) {
  // The local application data folder is the user's own; what is made below it inherits that.
  for (std::size_t end = folder.find_first_of("\\/", 3);; end = folder.find_first_of("\\/", end + 1)) {
    const std::string part = folder.substr(0, end);
    if (!CreateDirectoryA(part.c_str(), nullptr)) {
      const DWORD why = GetLastError();
      if (why != ERROR_ALREADY_EXISTS && why != ERROR_ACCESS_DENIED) {
        error = "system error " + std::to_string(why);
        return false;
      }
    }
    if (end == std::string::npos) break;
  }
  const DWORD attributes = GetFileAttributesA(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    error = "not a folder";
    return false;
  }
  return true;
}

std::tm LocalTime(std::int64_t unixSeconds) {
  const std::time_t when = static_cast<std::time_t>(unixSeconds);
  std::tm parts{};
  localtime_s(&parts, &when);
  return parts;
}
