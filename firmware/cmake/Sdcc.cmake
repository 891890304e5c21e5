# voxalon_sdcc_program(<name>
#   SOURCES <main.c> [<file.c> | <file.s> | <library.lib> ...]   the file holding main() first
#   [DEFINES <NAME=value> ...] [DEPENDS <header> ...]
#   CODE_LOC <address> XRAM_LOC <address> XRAM_SIZE <size> LIMIT <address>
#   [PAGE_ALIGNED <symbol> ...] [JUMPS <address>=<symbol> ...]
#   [SYMBOLS <symbol> ...]
#   HEX_VAR <variable>)
#
# Builds an 8051 program with SDCC (warnings as errors) into <name>.ihx, checks its link map
# and packs it with packihx; <variable> receives the packed image, ready for
# voxalon_preload_table(). The check fails the build unless every relocatable code area lies
# from CODE_LOC on without a hole (the linker moves code silently past absolute areas), below
# XRAM_LOC and LIMIT, every PAGE_ALIGNED symbol's low address byte is 0, and each JUMPS address
# holds an LJMP to its symbol (the reset and interrupt vectors). SYMBOLS writes
# <name>_symbols.h (namespace <name>_symbols, one constant per symbol, without its leading
# underscore) beside the image, for tests that call into the program.
include_guard(GLOBAL)

find_program(VOXALON_SDCC sdcc)
find_program(VOXALON_SDAS sdas8051)
find_program(VOXALON_PACKIHX packihx)
find_program(VOXALON_SDAR sdar)
if(NOT VOXALON_SDCC OR NOT VOXALON_SDAS OR NOT VOXALON_PACKIHX OR NOT VOXALON_SDAR)
  message(FATAL_ERROR "The controller programs need SDCC: sdcc, sdas8051, sdar and packihx (Debian: sdcc)")
endif()

set(VOXALON_SDCC_DIR ${CMAKE_CURRENT_LIST_DIR} CACHE INTERNAL "")

# The compiler's flags for every firmware source: the generated register header and the shared
# firmware headers (firmware/common) on the include path.
function(voxalon_sdcc_flags out)
  set(${out} -mmcs51 --model-small --std-c11 --Werror --opt-code-size
    -I${VOXALON_FIRMWARE_INCLUDE_DIR} -I${VOXALON_SDCC_DIR}/../common PARENT_SCOPE)
endfunction()

function(voxalon_sdcc_program name)
  cmake_parse_arguments(PARSE_ARGV 1 arg ""
    "CODE_LOC;XRAM_LOC;XRAM_SIZE;LIMIT;HEX_VAR"
    "SOURCES;DEFINES;DEPENDS;PAGE_ALIGNED;JUMPS;SYMBOLS")
  foreach(required SOURCES CODE_LOC XRAM_LOC XRAM_SIZE LIMIT HEX_VAR)
    if(NOT arg_${required})
      message(FATAL_ERROR "voxalon_sdcc_program(${name}): ${required} is required")
    endif()
  endforeach()

  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${name})
  file(MAKE_DIRECTORY ${dir})
  voxalon_sdcc_flags(cflags)
  list(APPEND cflags -I${CMAKE_CURRENT_SOURCE_DIR})
  foreach(define IN LISTS arg_DEFINES)
    list(APPEND cflags -D${define})
  endforeach()

  set(objects "")
  set(libraries "")
  foreach(source IN LISTS arg_SOURCES)
    get_filename_component(source "${source}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_filename_component(stem "${source}" NAME_WE)
    get_filename_component(extension "${source}" LAST_EXT)
    set(object ${dir}/${stem}.rel)
    if(extension STREQUAL ".lib")
      # Linked after every object, so that the linker takes the modules they call.
      list(APPEND libraries ${source})
      continue()
    elseif(extension STREQUAL ".s")
      add_custom_command(OUTPUT ${object}
        COMMAND ${VOXALON_SDAS} -plosgff ${object} ${source}
        DEPENDS ${source}
        COMMENT "Assembling ${name}/${stem}" VERBATIM)
    else()
      add_custom_command(OUTPUT ${object}
        COMMAND ${VOXALON_SDCC} ${cflags} -c ${source} -o ${object}
        DEPENDS ${source} ${arg_DEPENDS} ${VOXALON_EZUSB_REGS_H}
        COMMENT "Compiling ${name}/${stem}" VERBATIM)
    endif()
    list(APPEND objects ${object})
  endforeach()

  math(EXPR codeSize "${arg_LIMIT} - ${arg_CODE_LOC}" OUTPUT_FORMAT HEXADECIMAL)
  set(image ${dir}/${name}.ihx)
  set(packed ${dir}/${name}.hex)
  add_custom_command(OUTPUT ${image} ${dir}/${name}.map
    COMMAND ${VOXALON_SDCC} -mmcs51 --model-small --code-loc ${arg_CODE_LOC} --code-size ${codeSize}
      --xram-loc ${arg_XRAM_LOC} --xram-size ${arg_XRAM_SIZE} --iram-size 256
      -o ${image} ${objects} ${libraries}
    DEPENDS ${objects} ${libraries} 
    COMMENT "Linking ${name}" VERBATIM)
  string(REPLACE ";" "," aligned "${arg_PAGE_ALIGNED}")
  string(REPLACE ";" "," jumps "${arg_JUMPS}")
  string(REPLACE ";" "," symbols "${arg_SYMBOLS}")
  set(symbolsHeader "")
  if(arg_SYMBOLS)
    set(symbolsHeader ${dir}/${name}_symbols.h)
  endif()
  add_custom_command(OUTPUT ${packed} ${symbolsHeader}
    COMMAND ${CMAKE_COMMAND} -DMAP=${dir}/${name}.map -DIMAGE=${image} -DPACKED=${packed}
      -DPACKIHX=${VOXALON_PACKIHX} -DCODE_LOC=${arg_CODE_LOC} -DXRAM_LOC=${arg_XRAM_LOC}
      -DXRAM_SIZE=${arg_XRAM_SIZE} -DLIMIT=${arg_LIMIT} -DALIGNED=${aligned} -DJUMPS=${jumps}
      -DSYMBOLS=${symbols} -DSYMBOLS_OUT=${symbolsHeader} -DPROGRAM=${name}
      -P ${VOXALON_SDCC_DIR}/CheckLink.cmake
    DEPENDS ${image} ${VOXALON_SDCC_DIR}/CheckLink.cmake
    COMMENT "Checking the link map of ${name}" VERBATIM)
  set(${arg_HEX_VAR} ${packed} PARENT_SCOPE)
endfunction()
