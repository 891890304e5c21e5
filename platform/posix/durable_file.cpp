/*
 * Puts bytes on disk in two ways. WriteFileDurably and ReplaceFileAtomically both go through
 * Write, which fills a fresh temporary file and then gives it the target's name; they differ in
 * whether the disk is waited for. FileInPlace instead keeps one descriptor from Open to Close and
 * changes bytes where they lie, so Open must succeed before the calls that write, cut or flush.
 * Failures come back as text built from errno.
 */
#include "platform/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace {

// "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".". The temporary file has to share the
// target's folder, since neither a rename nor a hard link can cross file systems.
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string Reason(const char* what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

// A name beside the target that another user cannot have prepared a link at.
std::string TemporaryName(const std::string& path) {
  // One generator per thread, seeded at its first use, so concurrent writers need no lock.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string name = FolderOf(path) + "/.tmp-";
  for (int i = 0; i < 16; ++i) name += digits[random() % 36];
  return name;
}

// write may take fewer bytes than asked: if 4 of 10 are taken, the next turn offers the other 6.
// On failure errno is left for the caller.
bool WriteAll(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Without the folder's flush a crash may lose the rename though the bytes reached the disk.
bool SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0 || errno == EINVAL;  // some file systems cannot
  ::close(fd);
  return synced;
}

bool Write(const std::string& path, const void* data, std::size_t size, ExistingFile existing,
           bool flush, std::string& error, unsigned mode) {
  std::string temporary;
  int fd = -1;
  // Only a name already in use earns another try, 16 in all; any other error would just come back.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temporary = TemporaryName(path);
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                static_cast<mode_t>(mode));
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    error = Reason(("cannot create a file in " + FolderOf(path)).c_str(), errno);
    return false;
  }
  // The bytes are flushed before the file gets its final name; otherwise a power cut could leave
  // that name on missing content.
  const bool written =
      WriteAll(fd, static_cast<const unsigned char*>(data), size) && (!flush || ::fsync(fd) == 0);
  const int writeError = errno;
  // close stands first so that it runs even after a failed write. Its own failure counts too, as
  // some file systems report a write error only there.
  if (::close(fd) != 0 || !written) {
    error = Reason(("cannot write " + path).c_str(), written ? errno : writeError);
    ::unlink(temporary.c_str());
    return false;
  }
  bool placed = false;
  if (existing == ExistingFile::Replace) {
    placed = ::rename(temporary.c_str(), path.c_str()) == 0;
  } else {
    // A hard link never replaces what is there, unlike a rename: no window between a check and
    // the move in which another run's backup could be overwritten.
    placed = ::link(temporary.c_str(), path.c_str()) == 0;
  }
  const int placeError = errno;
  // A successful rename has used up the temporary name, but link leaves the file with two, and
  // FileInPlace::Open would refuse it.
  if (!placed || existing == ExistingFile::Keep) ::unlink(temporary.c_str());
  if (!placed) {
    error = placeError == EEXIST ? std::string(kFileExists)
                                 : Reason(("cannot save " + path).c_str(), placeError);
    return false;
  }
  if (flush && !SyncFolder(FolderOf(path))) {
    error = Reason(("cannot flush the folder of " + path).c_str(), errno);
    return false;
  }
  return true;
}

}  // namespace

bool WriteFileDurably(const std::string& path, const void* data, std::size_t size,
                      ExistingFile existing, std::string& error, unsigned mode) {
  return Write(path, data, size, existing, true, error, mode);
}

bool ReplaceFileAtomically(const std::string& path, const void* data, std::size_t size,
                           std::string& error, unsigned mode) {
  return Write(path, data, size, ExistingFile::Replace, false, error, mode);
}

bool CanCreateFileIn(const std::string& folder) {
  // The "x" is a dummy last part for FolderOf to strip: "/tmp" becomes "/tmp/x", and the probe
  // lands in "/tmp".
  const std::string name = TemporaryName(folder + "/x");
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(name.c_str());
  return true;
}

bool FlushFileDurably(const std::string& path, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = Reason(("cannot open " + path).c_str(), errno);
    return false;
  }
  const bool synced = ::fsync(fd) == 0;
  const int syncError = errno;
  ::close(fd);
  if (!synced) {
    error = Reason(("cannot flush " + path).c_str(), syncError);
    return false;
  }
  if (!SyncFolder(FolderOf(path))) {
    error = Reason(("cannot flush the folder of " + path).c_str(), errno);
    return false;
  }
  return true;
}

bool FileInPlace::Open(const std::string& path, std::string& error) {
  Close();
  const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = Reason(("cannot open " + path).c_str(), errno);
    return false;
  }
  struct stat status {};
  // Checked on the descriptor, not the path, so the file examined is the one later written, even
  // if the name changes hands.
  if (::fstat(fd, &status) != 0) {
    error = Reason(("cannot open " + path).c_str(), errno);
    ::close(fd);
    return false;
  }
  if (!S_ISREG(status.st_mode) || status.st_nlink != 1) {
    error = path + (S_ISREG(status.st_mode) ? " has another name (a hard link)"
                                            : " is not a regular file");
    ::close(fd);
    return false;
  }
  // Set only after every check, so a failed Open leaves the object closed.
  handle_ = fd;
  sizeAtOpen_ = static_cast<std::uint64_t>(status.st_size);
  path_ = path;
  return true;
}

bool FileInPlace::WriteAt(std::uint64_t offset, const void* data, std::size_t size,
                          std::string& error) {
  const auto* at = static_cast<const unsigned char*>(data);
  while (size > 0) {
    // pwrite neither uses nor moves the descriptor's position, so offset must advance together
    // with the pointer.
    const ssize_t written = ::pwrite(static_cast<int>(handle_), at, size, static_cast<off_t>(offset));
    if (written < 0) {
      if (errno == EINTR) continue;
      error = Reason(("cannot write " + path_).c_str(), errno);
      return false;
    }
    at += written;
    offset += static_cast<std::uint64_t>(written);
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

bool FileInPlace::Truncate(std::uint64_t size, std::string& error) {
  // A size beyond the end lengthens the file with zero bytes. SizeAtOpen keeps its old value.
  if (::ftruncate(static_cast<int>(handle_), static_cast<off_t>(size)) == 0) return true;
  error = Reason(("cannot cut " + path_).c_str(), errno);
  return false;
}

bool FileInPlace::Flush(std::string& error) {
  if (::fdatasync(static_cast<int>(handle_)) == 0) return true;
  error = Reason(("cannot flush " + path_).c_str(), errno);
  return false;
}

// Inode numbers are unique only within a device, so both are compared. lstat makes a symbolic link
// placed at the name count as another file, and a second hard link also gives false.
bool FileInPlace::StillAtItsName() const {
  struct stat mine {}, named {};
  return handle_ != kNone && ::fstat(static_cast<int>(handle_), &mine) == 0 &&
         ::lstat(path_.c_str(), &named) == 0 && mine.st_dev == named.st_dev &&
         mine.st_ino == named.st_ino && mine.st_nlink == 1;
}

void FileInPlace::Close() {
  // Makes a repeated Close harmless: the descriptor number may belong to another file by then.
  if (handle_ == kNone) return;
  ::close(static_cast<int>(handle_));
  handle_ = kNone;
}
