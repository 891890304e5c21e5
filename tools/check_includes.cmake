# Holds the include rule of the layers: production code includes only the layers below its
# own (the README's "Layout"). Test code (tests/, bench/ and fuzz/ folders, the top-level
# tests/) may include anything.
#   cmake -DSOURCE=<tree> -P check_includes.cmake
# Names every upward include as "FILE includes HEADER (LAYER may include ...)" and fails.
cmake_minimum_required(VERSION 3.25)
if(NOT SOURCE)
  message(FATAL_ERROR "usage: cmake -DSOURCE=<source tree> -P check_includes.cmake")
endif()

# What each layer may include besides itself. The emulator reads only the register header the
# firmware's register table makes; operations and the front ends read the preload tables'
# declarations (firmware/tables.h).
set(allowed_contract "")
set(allowed_platform contract)
set(allowed_device contract platform)
set(allowed_status contract platform device)
set(allowed_operations contract platform device status firmware/tables.h)
set(allowed_firmware contract)
set(allowed_emulator contract firmware/ezusb_registers.h)
set(allowed_drivers contract platform emulator firmware)
set(allowed_app contract platform device status operations drivers firmware)
set(layers contract platform firmware emulator drivers device status operations app)

# The Windows program's virtual unit sits in its platform layer, where the kernel calls are
# switched to it, and is made of the drivers' and the emulator's code.
set(exempt_folders platform/win32/virtual)

set(violations "")
foreach(layer IN LISTS layers)
  file(GLOB_RECURSE files RELATIVE ${SOURCE}
       ${SOURCE}/${layer}/*.c ${SOURCE}/${layer}/*.h ${SOURCE}/${layer}/*.cpp ${SOURCE}/${layer}/*.h.in)
  foreach(file IN LISTS files)
    if(file MATCHES "/(tests|bench|fuzz)/")
      continue()
    endif()
    set(exempt FALSE)
    foreach(folder IN LISTS exempt_folders)
      string(FIND "${file}" "${folder}/" at)
      if(at EQUAL 0)
        set(exempt TRUE)
      endif()
    endforeach()
    if(exempt)
      continue()
    endif()
    file(STRINGS ${SOURCE}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][a-z_0-9]+/")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]+)[\">].*" "\\1" header "${line}")
      string(REGEX REPLACE "/.*" "" target "${header}")
      if(NOT target IN_LIST layers OR target STREQUAL layer)
        continue()
      endif()
      if(target IN_LIST allowed_${layer} OR header IN_LIST allowed_${layer})
        continue()
      endif()
      string(REPLACE ";" " " may "${allowed_${layer}}")
      if(may STREQUAL "")
        set(may "nothing of ours")
      endif()
      list(APPEND violations "${file} includes ${header} (${layer} may include ${may})")
    endforeach()
  endforeach()
endforeach()

if(violations)
  list(JOIN violations "\n  " text)
  message(FATAL_ERROR "Includes against the layers' order:\n  ${text}")
endif()
message(STATUS "Every include of the layers flows down")
