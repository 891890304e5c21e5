#include "platform/durable_file.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <random>

namespace {

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string Reason(const std::string& what) {
  return what + ": system error " + std::to_string(GetLastError());
}

bool Write(const std::string& path, const void* data, std::size_t size, ExistingFile existing,
           bool flush, std::string& error) {
  static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::mt19937_64 random{std::random_device{}()};
  std::string temporary;
  HANDLE file = INVALID_HANDLE_VALUE;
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
    const DWORD part = static_cast<DWORD>(left > (1u << 30) ? (1u << 30) : left);
    DWORD done = 0;
    written = WriteFile(file, at, part, &done, nullptr) && done == part;
    at += part;
    left -= part;
  }
  written = written && (!flush || FlushFileBuffers(file));
  if (!written) error = Reason("cannot write " + path);
  CloseHandle(file);
  if (!written) {
    DeleteFileA(temporary.c_str());
    return false;
  }
  const DWORD flags = (flush ? MOVEFILE_WRITE_THROUGH : 0) |
                      (existing == ExistingFile::Replace ? MOVEFILE_REPLACE_EXISTING : 0);
  if (!MoveFileExA(temporary.c_str(), path.c_str(), flags)) {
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

bool ReplaceFileAtomically(const std::string& path, const void* data, std::size_t size,
                           std::string& error, unsigned) {
  return Write(path, data, size, ExistingFile::Replace, false, error);
}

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
  const bool flushed = FlushFileBuffers(file);
  if (!flushed) error = Reason("cannot flush " + path);
  CloseHandle(file);
  return flushed;
}
