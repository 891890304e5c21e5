#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

FILE* OpenRegularFile(const char* name, FileOpenResult* result, std::uint64_t* size) {
  *result = FileOpenResult::Missing;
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
