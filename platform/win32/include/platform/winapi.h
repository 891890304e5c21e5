// On Windows the core calls Windows itself.
#pragma once

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <winioctl.h>

#include <cctype>
#include <cstdio>
