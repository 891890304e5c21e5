#include "platform/folder_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

std::string LockPath(const std::string& folder) {
  return folder + "/" + FolderLock::kFileName;
}

unsigned long HolderIn(int fd) {
  char text[32] = {};
  const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
  unsigned long pid = 0;
  for (ssize_t i = 0; i < got && text[i] >= '0' && text[i] <= '9'; ++i)
    pid = pid * 10 + static_cast<unsigned long>(text[i] - '0');
  return pid;
}

// A link of any kind (a symbolic one is refused by the open, a hard one here) would make the
// process id land in someone else's file.
bool PlainFile(int fd) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink == 1;
}

// Open-file-description locks: two opens conflict even inside one process, and closing another
// descriptor of the file does not drop the lock.
struct flock WholeFile(short type) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  return range;
}

}  // namespace

FolderLock::Outcome FolderLock::Take(const std::string& folder, unsigned long& holder,
                                     std::string& error) {
  Release();
  holder = 0;
  const std::string path = LockPath(folder);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = errno == ELOOP ? path + " is a link, not the unit's lock file"
                           : "cannot open " + path + ": " + std::strerror(errno);
    return Outcome::Failed;
  }
  if (!PlainFile(fd)) {
    ::close(fd);
    error = path + " is not a plain file of its own (a link or another kind of file)";
    return Outcome::Failed;
  }
  struct flock range = WholeFile(F_WRLCK);
  if (::fcntl(fd, F_OFD_SETLK, &range) != 0) {
    const int reason = errno;
    if (reason == EAGAIN || reason == EACCES) {
      holder = HolderIn(fd);
      ::close(fd);
      return Outcome::HeldByAnother;
    }
    ::close(fd);
    error = "cannot lock " + path + ": " + std::strerror(reason);
    return Outcome::Failed;
  }
  const std::string pid = std::to_string(static_cast<unsigned long>(::getpid())) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
    // The lock holds without the id; only the message of a second run is poorer.
  }
  handle_ = fd;
  return Outcome::Taken;
}

void FolderLock::Release() {
  if (handle_ == kNone) return;
  const int fd = static_cast<int>(handle_);
  if (::ftruncate(fd, 0) != 0) {
    // An id left behind is never read: only a holder's counts.
  }
  ::close(fd);
  handle_ = kNone;
}

bool FolderLockHeld(const std::string& folder, unsigned long& holder) {
  holder = 0;
  const int fd = ::open(LockPath(folder).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock range = WholeFile(F_WRLCK);
  const bool held = PlainFile(fd) && ::fcntl(fd, F_OFD_GETLK, &range) == 0 && range.l_type != F_UNLCK;
  if (held) holder = HolderIn(fd);
  ::close(fd);
  return held;
}
