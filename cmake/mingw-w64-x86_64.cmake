# Cross-compiles the Windows program with MinGW-w64 on Linux: 64-bit only, since Debian's
# 64-bit Wine cannot run 32-bit programs (they exit with status 0 and show nothing).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(mingwPrefix x86_64-w64-mingw32)
# The -posix variants: std::thread and friends need the POSIX thread model.
set(CMAKE_C_COMPILER ${mingwPrefix}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingwPrefix}-g++-posix)
set(CMAKE_RC_COMPILER ${mingwPrefix}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${mingwPrefix})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Cross-built console programs run under Wine, so ctest can run them.
find_program(VOXALON_WINE NAMES wine wine64)
if(VOXALON_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VOXALON_WINE})
endif()
