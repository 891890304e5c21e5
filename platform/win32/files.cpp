#include "platform/files.h"

#include <fcntl.h>
#include <io.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

// Windows finds a name in whatever case itself.
std::vector<std::string> CaseBlindMatches(const char* name) {
  if (GetFileAttributesA(name) == INVALID_FILE_ATTRIBUTES) return {};
  return {name};
}

FILE* OpenRegularFile(const char* name, FileOpenResult* result, std::uint64_t* size) {
  *result = FileOpenResult::Missing;
  const DWORD attributes = GetFileAttributesA(name);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    *result = FileOpenResult::NotRegular;
    return nullptr;
  }
  // A pipe or a device name ("NUL", "CON", "\\.\pipe\...") opens like a file: only a disk
  // file is kept. Opening a pipe's server end with no client does not block.
  HANDLE handle = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    CloseHandle(handle);
    *result = FileOpenResult::NotRegular;
    return nullptr;
  }
  LARGE_INTEGER length{};
  if (!GetFileSizeEx(handle, &length)) length.QuadPart = 0;
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
    return nullptr;
  }
  FILE* file = _fdopen(fd, "rb");
  if (!file) {
    _close(fd);
    return nullptr;
  }
  if (size) *size = static_cast<std::uint64_t>(length.QuadPart);
  *result = FileOpenResult::Opened;
  return file;
}
