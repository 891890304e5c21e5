// Keeps what a run saves for its user (the EEPROM backups) inside a test's own folder, never
// in the home of whoever runs the suite; the setting before is back when the object goes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

namespace testsupport {

class StateFolderIn {
 public:
  explicit StateFolderIn(const std::filesystem::path& folder) {
    if (const char* before = getenv("XDG_STATE_HOME")) before_ = before;
    path_ = folder / "state";
    setenv("XDG_STATE_HOME", path_.c_str(), 1);
  }
  ~StateFolderIn() {
    if (before_) setenv("XDG_STATE_HOME", before_->c_str(), 1);
    else unsetenv("XDG_STATE_HOME");
  }
  StateFolderIn(const StateFolderIn&) = delete;
  StateFolderIn& operator=(const StateFolderIn&) = delete;

  // Where the backups go.
  std::filesystem::path Backups() const { return path_ / "voxalon-update"; }

 private:
  std::optional<std::string> before_;
  std::filesystem::path path_;
};

}  // namespace testsupport
