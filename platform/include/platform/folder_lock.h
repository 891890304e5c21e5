// One run at a time on a folder: an exclusive lock on a file in it, held while the FolderLock
// lives and never longer than the process, however it ends. The file is opened without
// following a link and holds the holder's process id, so that a second run can say whose it is.
#pragma once

#include <string>

class FolderLock {
 public:
  static constexpr const char* kFileName = "run.lock";

  enum class Outcome {
    Taken,
    HeldByAnother,  // holder: the other process's id, 0 when it has not written it yet
    Failed,         // error: why
  };

  FolderLock() = default;
  ~FolderLock() { Release(); }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  // Takes the lock of the existing folder, making its file when needed; never waits.
  Outcome Take(const std::string& folder, unsigned long& holder, std::string& error);
  void Release();
  bool Held() const { return handle_ != kNone; }

 private:
  static constexpr long long kNone = -1;
  long long handle_ = kNone;  // a descriptor on POSIX, a HANDLE on Windows
};

// Whether another FolderLock holds the folder now, without taking it or writing anything;
// holder as for Take.
bool FolderLockHeld(const std::string& folder, unsigned long& holder);
