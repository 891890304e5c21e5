#include "platform/clock.h"
#include "platform/winapi.h"

// Milliseconds on the one clock, wrapping as Windows' own count does.
DWORD GetTickCount() { return static_cast<DWORD>(platform::NowNs() / 1000000); }
