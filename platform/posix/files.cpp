#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace {

// Enough to name the clash; a folder holding more variants of one name is not worth listing.
constexpr std::size_t kMostMatches = 8;

std::string Lowered(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The entries of folder whose names equal part without regard to case.
std::vector<std::string> EntriesLike(const std::string& folder, const std::string& part) {
  std::vector<std::string> found;
  DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) {
    // A folder that may be passed but not listed still leads to the name in its own case.
    struct stat status {};
    const std::string exact = (folder.empty() ? "" : folder + (folder.back() == '/' ? "" : "/")) + part;
    if (lstat(exact.c_str(), &status) == 0) found.push_back(part);
    return found;
  }
  const std::string wanted = Lowered(part);
  while (const dirent* entry = readdir(dir)) {
    if (Lowered(entry->d_name) == wanted) found.emplace_back(entry->d_name);
  }
  closedir(dir);
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

std::vector<std::string> CaseBlindMatches(const char* name) {
  const std::string path(name);
  if (path.empty()) return {};
  std::vector<std::string> reached{path[0] == '/' ? "/" : ""};
  std::size_t at = 0;
  while (at < path.size() && !reached.empty()) {
    const std::size_t slash = path.find('/', at);
    const std::string part = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    at = slash == std::string::npos ? path.size() : slash + 1;
    if (part.empty()) continue;  // "//", or the root's slash
    std::vector<std::string> next;
    for (const std::string& folder : reached) {
      const std::string joint = folder.empty() || folder.back() == '/' ? "" : "/";
      if (part == "." || part == "..") {
        next.push_back(folder + joint + part);
        continue;
      }
      for (const std::string& entry : EntriesLike(folder, part)) {
        if (next.size() < kMostMatches) next.push_back(folder + joint + entry);
      }
    }
    reached = std::move(next);
  }
  // A name ending in "/" names a folder: kept as typed, so that its open says so.
  if (!path.empty() && path.back() == '/')
    for (std::string& match : reached) match += '/';
  return reached;
}

FILE* OpenRegularFile(const char* name, FileOpenResult* result, std::uint64_t* size) {
  *result = FileOpenResult::Missing;
  const std::vector<std::string> matches = CaseBlindMatches(name);
  if (matches.size() > 1) {
    *result = FileOpenResult::Ambiguous;
    return nullptr;
  }
  if (matches.empty()) return nullptr;
  name = matches.front().c_str();
  // Non-blocking, so that a FIFO without a writer cannot hold the open; cleared once the file
  // is known to be regular.
  const int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return nullptr;
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    if (S_ISDIR(status.st_mode) || S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode) ||
        S_ISBLK(status.st_mode) || S_ISSOCK(status.st_mode))
      *result = FileOpenResult::NotRegular;
    close(fd);
    return nullptr;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    close(fd);
    return nullptr;
  }
  FILE* file = fdopen(fd, "rb");
  if (!file) {
    close(fd);
    return nullptr;
  }
  if (size) *size = static_cast<std::uint64_t>(status.st_size);
  *result = FileOpenResult::Opened;
  return file;
}
