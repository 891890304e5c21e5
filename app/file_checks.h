// What the command line checks about a job's file before the dialog sees it, and what it adds
// after the dialog's own message when the file could not be used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/front_end_common.h"

// The largest module the synthesizer's flash holds in one module slot.
inline constexpr std::uint64_t kFlashModuleCapacity = 2 * 1024 * 1024;
// The dialog's field keeps 255 characters; a longer name would be cut into another one.
inline constexpr std::size_t kLongestName = 255;

// The file a job reads, as the dialog will name it (lower-cased); empty for none.
std::string JobFile(const Job& job);

// A refusal before anything runs: a name the field would cut, an image the dialog's own check
// refuses (EepromImageRefusal: forceable unless it cannot be written at all), or (forceable) an
// empty module file or one larger than the flash.
// Nullopt when the job may go on (a file that is not there is left to the dialog's message).
struct Refusal {
  std::string reason;
  bool forceable = true;
};
std::optional<Refusal> CheckBeforeRun(const Job& job);

// Why a file the dialog could not use is so: a name that differs only in case, a file that
// cannot be read and the system's reason. Empty when there is nothing to add.
std::string WhyNotUsable(const std::string& lowerName);

// The size of a regular file, or nullopt.
std::optional<std::uint64_t> RegularFileSize(const std::string& name);
