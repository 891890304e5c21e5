// Downloading a speech module, or the boot monitor image, into the synthesizer's flash.
#pragma once

#include <cstdint>

#include "platform/winapi.h"

// The most one module of the synthesizer's flash holds; a larger file is refused before any
// byte is sent.
inline constexpr std::uint32_t kModuleCapacity = 2 * 1024 * 1024;

// The module index (0 to 6) of a file name by its first 12 characters, or -1.
int ClassifyModuleName(const char* name);

// Streams the module named by fileText to the boot monitor over the open flash connection.
void DownloadModule(HWND dialog);
