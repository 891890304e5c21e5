/*
 * Locks a folder by holding a file in it open for writing while sharing it for reading only. A
 * second open for writing, or one that does not allow for a writer, then fails with a sharing
 * violation, and that failure is the test for a holder. The process id in the file only tells
 * others who holds it. The system closes the handle when a process dies, so a leftover file or id
 * does not keep the folder locked.
 */
#include "platform/folder_lock.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdint>

namespace {

std::string LockPath(const std::string& folder) {
  return folder + "\\" + FolderLock::kFileName;
}

// Reads from offset 0 and stops at the first non-digit: "1234\r\n" gives 1234. An empty or
// unreadable file gives 0, meaning unknown.
unsigned long HolderIn(HANDLE file) {
  char text[32] = {};
  DWORD got = 0;
  OVERLAPPED at{};
  if (!ReadFile(file, text, sizeof text - 1, &got, &at)) return 0;
  unsigned long pid = 0;
  for (DWORD i = 0; i < got && text[i] >= '0' && text[i] <= '9'; ++i)
    pid = pid * 10 + static_cast<unsigned long>(text[i] - '0');
  return pid;
}

// Must share writing, since the holder has the file open for writing; without that this open would
// be refused too.
unsigned long HolderOf(const std::string& path) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  const unsigned long pid = HolderIn(file);
  CloseHandle(file);
  return pid;
}

// A link of any kind would make the process id land in someone else's file.
bool PlainFile(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION information{};
  return GetFileInformationByHandle(file, &information) &&
         !(information.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) &&
         information.nNumberOfLinks == 1;
}

}  // namespace

// The lock is the open itself: while it lasts nobody else may open the file for writing.
FolderLock::Outcome FolderLock::Take(const std::string& folder, unsigned long& holder,
                                     std::string& error) {
  // An object that already holds a lock gives it up here, even if the new attempt then fails.
  Release();
  holder = 0;
  const std::string path = LockPath(folder);
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD reason = GetLastError();
    if (reason == ERROR_SHARING_VIOLATION) {
      // May still be 0, if the holder has not yet written its id or has just released.
      holder = HolderOf(path);
      return Outcome::HeldByAnother;
    }
    error = "cannot open " + path + ": system error " + std::to_string(reason);
    return Outcome::Failed;
  }
  // Must come before the file is emptied below, or a hard link's other name would lose its
  // contents.
  if (!PlainFile(file)) {
    CloseHandle(file);
    error = path + " is not a plain file of its own (a link or another kind of file)";
    return Outcome::Failed;
  }
  const std::string pid = std::to_string(GetCurrentProcessId()) + "\r\n";
  DWORD written = 0;
  // The lock is already held by the open handle, so a failed write here still ends in Taken;
  // others then just read no id.
  if (SetFilePointer(file, 0, nullptr, FILE_BEGIN) == 0 && SetEndOfFile(file))
    WriteFile(file, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr);
  handle_ = static_cast<long long>(reinterpret_cast<std::intptr_t>(file));
  return Outcome::Taken;
}

// Empties the file before closing it, so no stale id remains. The file itself stays, and Take's
// OPEN_ALWAYS uses it again.
void FolderLock::Release() {
  if (handle_ == kNone) return;
  HANDLE file = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(handle_));
  if (SetFilePointer(file, 0, nullptr, FILE_BEGIN) == 0) SetEndOfFile(file);
  CloseHandle(file);
  handle_ = kNone;
}

bool FolderLockHeld(const std::string& folder, unsigned long& holder) {
  holder = 0;
  const std::string path = LockPath(folder);
  // Refused while a holder has it open for writing.
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    CloseHandle(file);
    return false;
  }
  // A missing lock file, or any other reason the open failed, counts as not held.
  if (GetLastError() != ERROR_SHARING_VIOLATION) return false;
  holder = HolderOf(path);
  return true;
}
