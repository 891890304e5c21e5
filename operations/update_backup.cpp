#include "operations/update_backup.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "operations/eeprom_update.h"
#include "operations/run_state.h"
#include "platform/durable_file.h"
#include "platform/files.h"

BackupSink backupSink = nullptr;

namespace {
// Tries of a free name before the backup folder is taken as unusable.
constexpr int kNameTries = 1000;

std::vector<std::uint8_t> FileBytes(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(file), {});
}

// The newest of the folder's backups when it holds content under content's identity; empty
// otherwise. Only the newest counts: an older one is no longer what the EEPROM last held.
std::string NewestIfSameIn(const std::string& folder, const EepromContent& content) {
  namespace fs = std::filesystem;
  std::error_code failed;
  fs::path newest;
  fs::file_time_type newestTime{};
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, failed)) {
    const std::string name = entry.path().filename().string();
    std::error_code unreadable;
    // A link someone put there is no backup of ours.
    if (name.rfind("eeprom-", 0) != 0 || !entry.is_regular_file(unreadable) ||
        entry.is_symlink(unreadable))
      continue;
    const fs::file_time_type time = entry.last_write_time(unreadable);
    if (unreadable) continue;
    if (newest.empty() || time > newestTime || (time == newestTime && entry.path() > newest)) {
      newest = entry.path();
      newestTime = time;
    }
  }
  if (newest.empty() || !IsBackupNameOf(newest.filename().string(), content)) return {};
  std::error_code unreadable;
  if (fs::file_size(newest, unreadable) != content.bytes.size() || unreadable) return {};
  return FileBytes(newest) == content.bytes ? newest.string() : std::string();
}

// A folder that cannot be looked through (a name the system cannot give in this program's
// code page, say) holds no earlier backup: the content is saved anew.
std::string NewestIfSame(const std::string& folder, const EepromContent& content) {
  try {
    return NewestIfSameIn(folder, content);
  } catch (const std::exception&) {
    return {};
  }
}
}  // namespace

bool SaveBackup(const EepromContent& content, std::int64_t unixSeconds, std::string& path,
                std::string& error, bool* alreadySaved) {
  if (alreadySaved) *alreadySaved = false;
  const std::string folder = BackupFolder();
  if (!MakeBackupFolder(folder, error)) {
    error = "cannot make the folder " + folder + ": " + error;
    return false;
  }
  path = NewestIfSame(folder, content);
  if (!path.empty()) {
    if (alreadySaved) *alreadySaved = true;
    return true;
  }
  const std::string name = BackupName(content, unixSeconds);
  const std::string stem = folder + kFolderSeparator + name.substr(0, name.size() - 4);
  for (int n = 1; n <= kNameTries; ++n) {
    path = stem + (n == 1 ? std::string() : "-" + std::to_string(n)) + ".iic";
    // The write itself refuses a name that is taken: no other program can slip in between.
    std::string why;
    if (WriteBackup(content, path, false, why)) return true;
    if (why.rfind(kFileExists, 0) != 0) {
      error = "cannot write " + path + ": " + why;
      return false;
    }
  }
  error = "no free name for " + name + " in " + folder;
  return false;
}

BackupVerdict BackUpBeforeWriting(HWND dialog, HANDLE handle, bool genericPath,
                                  const char* imageName) {
  FileOpenResult opened = FileOpenResult::Missing;
  std::uint64_t imageSize = 0;
  std::vector<std::uint8_t> image;
  if (FILE* file = OpenRegularFile(imageName, &opened, &imageSize)) {
    image.resize(static_cast<std::size_t>(std::min<std::uint64_t>(imageSize, kEepromCapacity)));
    if (fread(image.data(), 1, image.size(), file) != image.size()) image.clear();
    fclose(file);
  }
  // A write that sends nothing changes nothing; one that cannot read its file fails on its own.
  if (opened != FileOpenResult::Opened || imageSize == 0) return BackupVerdict::Write;
  EepromContent content;
  content.genericPath = genericPath;
  BackupReport report;
  if (ReadBackupThroughLoader(handle, imageSize, content, report.error)) {
    if (image.size() == imageSize &&
        std::equal(image.begin(), image.end(), content.bytes.begin())) {
      report.error.clear();
      report.unchanged = true;
      report.image = imageName;
      if (backupSink) backupSink(report);
      return BackupVerdict::AlreadyHeld;
    }
    if (SaveBackup(content, static_cast<std::int64_t>(std::time(nullptr)), report.path,
                   report.error, &report.alreadySaved)) {
      report.error.clear();
      report.bytes = content.bytes.size();
      report.writeBackNeedsForce = !WritesBackWithoutForce(content);
      if (backupSink) backupSink(report);
      return BackupVerdict::Write;
    }
  }
  report.path.clear();
  if (!forceRequested) {
    const std::string message = "***Error: The eprom's content could not be saved before "
                                "writing: " + report.error + ".\nNothing was written.";
    ShowMessage(dialog, message.c_str());
  }
  if (backupSink) backupSink(report);
  return forceRequested ? BackupVerdict::Write : BackupVerdict::DoNotWrite;
}
