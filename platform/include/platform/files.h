// Opening the files a user names: only a regular file is opened, never a FIFO, a directory,
// a device or a link to one, and the open itself never blocks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

enum class FileOpenResult {
  Opened,
  Missing,     // no such file, or it cannot be opened
  NotRegular,  // it exists but is no regular file: nothing was read from it
  Ambiguous,   // it names two or more entries that differ only in case: none was opened
};

// The paths a name reaches as Windows finds files: each part of it compared with the entries
// of its folder without regard to case (A to Z only, as the dialog lower-cases). One path when
// the file is there in whatever case; two or more when entries differing only in case all
// match; none when nothing does.
std::vector<std::string> CaseBlindMatches(const char* name);

// Opens name for reading bytes ("rb"), the one file CaseBlindMatches finds. Null unless *result is Opened; *size is the file's size
// when it opened (the bytes actually read may differ if the file changes meanwhile).
FILE* OpenRegularFile(const char* name, FileOpenResult* result, std::uint64_t* size = nullptr);
