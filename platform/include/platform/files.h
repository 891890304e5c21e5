// Opening the files a user names: only a regular file is opened, never a FIFO, a directory,
// a device or a link to one, and the open itself never blocks.
#pragma once

#include <cstdint>
#include <cstdio>

enum class FileOpenResult {
  Opened,
  Missing,     // no such file, or it cannot be opened
  NotRegular,  // it exists but is no regular file: nothing was read from it
};

// Opens name for reading bytes ("rb"). Null unless *result is Opened; *size is the file's size
// when it opened (the bytes actually read may differ if the file changes meanwhile).
FILE* OpenRegularFile(const char* name, FileOpenResult* result, std::uint64_t* size = nullptr);
