// Writing a file so that a crash, a kill or a power cut at any moment leaves either what was
// there before or the whole new content, and so that nobody else's file can be written through
// it: the bytes go to a temporary file created exclusively beside the target (a name nobody can
// guess, no link followed), reach the disk, and are renamed into place; the folder's entry is
// then flushed too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum class ExistingFile {
  Replace,  // the new content replaces the file (state files)
  Keep,     // a file already there is never touched: the write fails (backups)
};

// Writes size bytes of data to path. The new file gets mode (before the umask) on POSIX.
// False with the reason in error; the target is then as it was and no temporary file is left.
// With ExistingFile::Keep, a file at path fails the write with kFileExists in error's front.
bool WriteFileDurably(const std::string& path, const void* data, std::size_t size,
                      ExistingFile existing, std::string& error, unsigned mode = 0644);

inline constexpr const char* kFileExists = "it exists already";

// For a file rewritten many times a second: the same exclusive temporary file and rename,
// so that a crash or a kill of the program leaves the old content or the new, but nothing
// waits for the disk. Until FlushFileDurably, a crash of the whole machine may leave an
// earlier content, or none.
bool ReplaceFileAtomically(const std::string& path, const void* data, std::size_t size,
                           std::string& error, unsigned mode = 0644);
// Whether a file can be made in folder: one is created exclusively under a name nobody can
// guess and removed at once, so no file of anyone's is touched.
bool CanCreateFileIn(const std::string& folder);
// Makes what path holds reach the disk, its folder's entry too; path is opened without
// following a link. False with the reason in error.
bool FlushFileDurably(const std::string& path, std::string& error);

// A file kept open and changed where its bytes change, for one that follows a few bytes at a
// time many times a second: no temporary file, no rename. Only what the caller writes changes;
// a kill of the program between two writes leaves the file as the first one left it. Nothing
// waits for the disk until Flush.
class FileInPlace {
 public:
  FileInPlace() = default;
  ~FileInPlace() { Close(); }
  FileInPlace(const FileInPlace&) = delete;
  FileInPlace& operator=(const FileInPlace&) = delete;

  // Opens an existing file to read and write, without following a link; anything but a
  // regular file with no other name (another hard link would be written through) is refused.
  // False with the reason in error.
  bool Open(const std::string& path, std::string& error);
  bool IsOpen() const { return handle_ != kNone; }
  // The file's size when it was opened.
  std::uint64_t SizeAtOpen() const { return sizeAtOpen_; }
  bool WriteAt(std::uint64_t offset, const void* data, std::size_t size, std::string& error);
  bool Truncate(std::uint64_t size, std::string& error);
  // What was written reaches the disk.
  bool Flush(std::string& error);
  // Whether the name it was opened by still names this file (nothing removed or replaced it).
  bool StillAtItsName() const;
  void Close();

 private:
  static constexpr long long kNone = -1;
  long long handle_ = kNone;  // a descriptor on POSIX, a HANDLE on Windows
  std::uint64_t sizeAtOpen_ = 0;
  std::string path_;
};
