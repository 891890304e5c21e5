// Inside the POSIX layer: real time, the clock outside VirtualTime.
#pragma once

#include <cstdint>

namespace platform::detail {

// Nanoseconds of the wall clock since its first use.
std::uint64_t RealNowNs();

}  // namespace platform::detail
