/*
 * Saves files in two ways. Whole-file saves go through Write, which fills a randomly named
 * temporary in the target's own folder and then moves it onto the target, so an unfinished save
 * does not appear under the real name. FileInPlace instead changes an existing file through a
 * handle held from Open to Close, with flushing left to the caller. Failures return false with a
 * text that includes the system error where one applies.
 */
#include "platform/durable_file.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdint>
#include <random>

namespace {

// Accepts both separators: "C:\data\a.bin" gives "C:\data", and a bare "a.bin" gives ".". For
// "\a.bin" the result is empty, which still works because callers append a backslash.
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Reads the thread's last error, so it must run before any cleanup call such as CloseHandle or
// DeleteFileA can replace that value.
std::string Reason(const std::string& what) {
  return what + ": system error " + std::to_string(GetLastError());
}

// The temporary sits beside the target so that the final move stays a rename within one volume;
// the move is not given the flag that permits copying to another. Once the temporary exists, each
// failure path deletes it.
bool Write(const std::string& path, const void* data, std::size_t size, ExistingFile existing,
           bool flush, std::string& error) {
  static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::mt19937_64 random{std::random_device{}()};
  std::string temporary;
  HANDLE file = INVALID_HANDLE_VALUE;
  // Only a name collision is worth another random name. Any other error, such as a missing folder
  // or denied access, would repeat, so the loop stops there with that error still current.
  for (int attempt = 0; attempt < 16 && file == INVALID_HANDLE_VALUE; ++attempt) {
    temporary = FolderOf(path) + "\\.tmp-";
    for (int i = 0; i < 16; ++i) temporary += digits[random() % 36];
    // CREATE_NEW fails on anything already there, a link included.
    file = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (file == INVALID_HANDLE_VALUE) {
    error = Reason("cannot create a file in " + FolderOf(path));
    return false;
  }
  const char* at = static_cast<const char*>(data);
  bool written = true;
  for (std::size_t left = size; written && left > 0;) {
    // WriteFile takes a 32-bit count, so large data goes in pieces of at most 1 GiB: 2.5 GiB is
    // written as 1, 1 and 0.5. With size 0 the loop is skipped and an empty file is saved.
    const DWORD part = static_cast<DWORD>(left > (1u << 30) ? (1u << 30) : left);
    DWORD done = 0;
    written = WriteFile(file, at, part, &done, nullptr) && done == part;
    at += part;
    left -= part;
  }
  // The data must reach the disk before the move; otherwise a power cut could leave the final name
  // on contents that were not stored.
  written = written && (!flush || FlushFileBuffers(file));
  if (!written) error = Reason("cannot write " + path);
  // The file was opened with no sharing, so it must be closed before it can be deleted or moved.
  CloseHandle(file);
  if (!written) {
    DeleteFileA(temporary.c_str());
    return false;
  }
  // Without MOVEFILE_REPLACE_EXISTING the move itself fails on an existing target, so there is no
  // gap between checking for the file and creating it. Write-through makes the call wait until the
  // move is on disk.
  const DWORD flags = (flush ? MOVEFILE_WRITE_THROUGH : 0) |
                      (existing == ExistingFile::Replace ? MOVEFILE_REPLACE_EXISTING : 0);
  if (!MoveFileExA(temporary.c_str(), path.c_str(), flags)) {
    // Saved first because DeleteFileA may change the last error.
    const DWORD reason = GetLastError();
    DeleteFileA(temporary.c_str());
    error = reason == ERROR_ALREADY_EXISTS || reason == ERROR_FILE_EXISTS
                ? std::string(kFileExists)
                : "cannot save " + path + ": system error " + std::to_string(reason);
    return false;
  }
  return true;
}

}  // namespace

bool WriteFileDurably(const std::string& path, const void* data, std::size_t size,
                      ExistingFile existing, std::string& error, unsigned) {
  return Write(path, data, size, existing, true, error);
}

// Skips both the flush and the write-through move: readers see a whole file, but a power cut soon
// after may lose the new contents.
bool ReplaceFileAtomically(const std::string& path, const void* data, std::size_t size,
                           std::string& error, unsigned) {
  return Write(path, data, size, ExistingFile::Replace, false, error);
}

// Finds out by creating a file, which takes the folder's permissions and a read-only volume into
// account. The probe is deleted by the system when its handle closes.
bool CanCreateFileIn(const std::string& folder) {
  std::mt19937_64 random{std::random_device{}()};
  static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string name = folder + "\\.probe-";
  for (int i = 0; i < 16; ++i) name += digits[random() % 36];
  HANDLE file = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

bool FlushFileDurably(const std::string& path, std::string& error) {
  // FILE_FLAG_OPEN_REPARSE_POINT: a link is opened itself, never what it points at.
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = Reason("cannot open " + path);
    return false;
  }
  // FlushFileBuffers needs a handle with write access, which is why the file is opened for writing
  // though nothing is written.
  const bool flushed = FlushFileBuffers(file);
  if (!flushed) error = Reason("cannot flush " + path);
  CloseHandle(file);
  return flushed;
}

// Closes any earlier file first, so a failed Open leaves the object closed rather than on the old
// file. The members are set only after the checks pass. Sharing includes delete, so others can
// rename or remove the file while it is open; StillAtItsName detects that.
bool FileInPlace::Open(const std::string& path, std::string& error) {
  Close();
  // FILE_FLAG_OPEN_REPARSE_POINT: a link is opened itself, and refused below.
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = Reason("cannot open " + path);
    return false;
  }
  // Asks the open handle, not the path, so the answers concern the very file that will be written
  // even if the name changes hands meanwhile.
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(file, &information)) {
    error = Reason("cannot open " + path);
    CloseHandle(file);
    return false;
  }
  const DWORD notPlain = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
  if ((information.dwFileAttributes & notPlain) != 0 || information.nNumberOfLinks != 1) {
    error = path + ((information.dwFileAttributes & notPlain) != 0
                        ? " is not a regular file"
                        : " has another name (a hard link)");
    CloseHandle(file);
    return false;
  }
  handle_ = static_cast<long long>(reinterpret_cast<std::intptr_t>(file));
  // Joins the two 32-bit halves: high 1 and low 5 give 4294967301.
  sizeAtOpen_ = (static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) |
                information.nFileSizeLow;
  path_ = path;
  return true;
}

// May write in several pieces, so a failure can leave the earlier ones in the file. Size 0
// succeeds without a write.
bool FileInPlace::WriteAt(std::uint64_t offset, const void* data, std::size_t size,
                          std::string& error) {
  HANDLE file = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(handle_));
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    const DWORD part = static_cast<DWORD>(size > (1u << 30) ? (1u << 30) : size);
    // Gives each write its own position, independent of the file pointer that Truncate moves.
    // Offset 0x100000010 becomes Offset 0x10 and OffsetHigh 1.
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(offset);
    where.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD done = 0;
    // A write that reports success but no progress counts as a failure, or the loop would not end;
    // a partial one continues from where it stopped.
    if (!WriteFile(file, at, part, &done, &where) || done == 0) {
      error = Reason("cannot write " + path_);
      return false;
    }
    at += done;
    offset += done;
    size -= done;
  }
  return true;
}

// SetEndOfFile cuts at the current file pointer, so the pointer is moved first. A size past the
// present end lengthens the file.
bool FileInPlace::Truncate(std::uint64_t size, std::string& error) {
  HANDLE file = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(handle_));
  LARGE_INTEGER end{};
  end.QuadPart = static_cast<LONGLONG>(size);
  if (SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && SetEndOfFile(file)) return true;
  error = Reason("cannot cut " + path_);
  return false;
}

bool FileInPlace::Flush(std::string& error) {
  HANDLE file = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(handle_));
  if (FlushFileBuffers(file)) return true;
  error = Reason("cannot flush " + path_);
  return false;
}

// Compares volume serial number and file index, which together identify a file whatever its name.
// A link now standing at the path is opened itself and so does not match, and a hard link added
// since Open also gives false, as does any failure to look.
bool FileInPlace::StillAtItsName() const {
  if (handle_ == kNone) return false;
  BY_HANDLE_FILE_INFORMATION mine{}, named{};
  HANDLE own = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(handle_));
  if (!GetFileInformationByHandle(own, &mine)) return false;
  HANDLE file = CreateFileA(path_.c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool read = GetFileInformationByHandle(file, &named);
  CloseHandle(file);
  return read && mine.dwVolumeSerialNumber == named.dwVolumeSerialNumber &&
         mine.nFileIndexHigh == named.nFileIndexHigh && mine.nFileIndexLow == named.nFileIndexLow &&
         mine.nNumberOfLinks == 1;
}

// Can be called repeatedly: kNone marks a closed object, and resetting to it prevents a second
// CloseHandle on a handle value the system may have reused.
void FileInPlace::Close() {
  if (handle_ == kNone) return;
  CloseHandle(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(handle_)));
  handle_ = kNone;
}
