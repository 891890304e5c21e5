# voxalon_preload_table(<sources-var> NAME <table> HEX <image.ihx> [LIMIT <address>])
#
# Runs preload-gen at build time on an Intel HEX image and appends the generated C++ source,
# which defines `const PreloadTable <table>`, to <sources-var> in the caller's scope. LIMIT is
# the first address the table may not load (default 0x1B40, the end of the controller's RAM).
# A malformed image, an address loaded twice or data at or past LIMIT fails the build with
# "image:line: reason".
#
# Layers added before firmware/ include this file themselves:
#   include(${CMAKE_SOURCE_DIR}/firmware/cmake/PreloadTable.cmake)
include_guard(GLOBAL)

function(voxalon_preload_table sourcesVar)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "NAME;HEX;LIMIT" "")
  if(NOT arg_NAME OR NOT arg_HEX)
    message(FATAL_ERROR "voxalon_preload_table: NAME and HEX are required")
  endif()
  if(NOT arg_LIMIT)
    set(arg_LIMIT 0x1B40)
  endif()
  get_filename_component(hex "${arg_HEX}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  set(output ${CMAKE_CURRENT_BINARY_DIR}/preload_${arg_NAME}.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND $<TARGET_FILE:preload-gen> --name ${arg_NAME} --limit ${arg_LIMIT} --output ${output} ${hex}
    DEPENDS preload-gen ${hex}
    COMMENT "Preload table ${arg_NAME} from ${arg_HEX}"
    VERBATIM)
  set(${sourcesVar} ${${sourcesVar}} ${output} PARENT_SCOPE)
endfunction()

# voxalon_add_table(NAME <table> HEX <image.ihx> [LIMIT <address>])
#
# Makes the product table <table> part of voxalon_tables, from any directory: the controller
# programs each add theirs.
function(voxalon_add_table)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME;HEX;LIMIT" "")
  set(sources "")
  if(arg_LIMIT)
    voxalon_preload_table(sources NAME ${arg_NAME} HEX ${arg_HEX} LIMIT ${arg_LIMIT})
  else()
    voxalon_preload_table(sources NAME ${arg_NAME} HEX ${arg_HEX})
  endif()
  # The generating rule belongs to this directory; the target carries it to voxalon_tables.
  add_custom_target(voxalon_table_${arg_NAME} DEPENDS ${sources})
  # The program links the firmware's USB library, a file another directory makes: Makefile
  # generators know that rule only through an ordering of the targets.
  if(TARGET voxalon_usb_library)
    add_dependencies(voxalon_table_${arg_NAME} voxalon_usb_library)
  endif()
  target_sources(voxalon_tables PRIVATE ${sources})
  add_dependencies(voxalon_tables voxalon_table_${arg_NAME})
endfunction()
