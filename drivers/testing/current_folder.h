// A fresh folder under /tmp that is the current directory while the object lives, for tests
// whose runs read and write files by name, as the utility does.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

namespace testdrivers {

class FreshCurrentFolder {
 public:
  FreshCurrentFolder() : previous_(std::filesystem::current_path()) {
    char pattern[] = "/tmp/voxalon-test-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("cannot make a folder under /tmp");
    path_ = pattern;
    std::filesystem::current_path(path_);
  }
  ~FreshCurrentFolder() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  FreshCurrentFolder(const FreshCurrentFolder&) = delete;
  FreshCurrentFolder& operator=(const FreshCurrentFolder&) = delete;

  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path previous_;
  std::filesystem::path path_;
};

}  // namespace testdrivers
