#include "operations/update_backup.h"

#include <cstdio>
#include <ctime>

#include "operations/run_state.h"
#include "platform/durable_file.h"
#include "platform/files.h"

BackupSink backupSink = nullptr;

namespace {
// Tries of a free name before the backup folder is taken as unusable.
constexpr int kNameTries = 1000;
}  // namespace

bool SaveBackup(const EepromContent& content, std::int64_t unixSeconds, std::string& path,
                std::string& error) {
  const std::string folder = BackupFolder();
  if (!MakeBackupFolder(folder, error)) {
    error = "cannot make the folder " + folder + ": " + error;
    return false;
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

bool BackUpBeforeWriting(HWND dialog, HANDLE handle, bool genericPath, const char* imageName) {
  FileOpenResult opened = FileOpenResult::Missing;
  std::uint64_t imageSize = 0;
  if (FILE* image = OpenRegularFile(imageName, &opened, &imageSize)) fclose(image);
  // A write that sends nothing changes nothing.
  if (opened != FileOpenResult::Opened || imageSize == 0) return true;
  EepromContent content;
  content.genericPath = genericPath;
  BackupReport report;
  if (ReadEepromThroughLoader(handle, imageSize, content, report.error) &&
      SaveBackup(content, static_cast<std::int64_t>(std::time(nullptr)), report.path,
                 report.error)) {
    report.error.clear();
    report.bytes = content.bytes.size();
    report.writeBackNeedsForce = !WritesBackWithoutForce(content);
    if (backupSink) backupSink(report);
    return true;
  }
  report.path.clear();
  if (!forceRequested) {
    const std::string message = "***Error: The eprom's content could not be saved before "
                                "writing: " + report.error + ".\nNothing was written.";
    ShowMessage(dialog, message.c_str());
  }
  if (backupSink) backupSink(report);
  return forceRequested;
}
