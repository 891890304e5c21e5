# Turns the cycle table (CSV: opcode,mnemonic,bytes,clocks_ezusb,clocks_8052,note) into C++
# arrays of clocks for each variant and of lengths, so the numbers come from the data file and
# not from a hand copy.
function(mcs51_generate_cycle_table csv out)
  file(STRINGS ${csv} lines)
  set(ezusb "")
  set(plain "")
  set(lengths "")
  set(count 0)
  foreach(line IN LISTS lines)
    if(line MATCHES "^0x([0-9A-Fa-f][0-9A-Fa-f]),\"[^\"]*\",([0-9]+),([0-9]*),([0-9]+),")
      set(c "${CMAKE_MATCH_3}")
      if("${c}" STREQUAL "")
        set(c 0)
      endif()
      string(APPEND ezusb "    ${c},  // 0x${CMAKE_MATCH_1}\n")
      string(APPEND plain "    ${CMAKE_MATCH_4},  // 0x${CMAKE_MATCH_1}\n")
      string(APPEND lengths "    ${CMAKE_MATCH_2},\n")
      math(EXPR count "${count} + 1")
    endif()
  endforeach()
  if(NOT count EQUAL 256)
    message(FATAL_ERROR "${csv}: expected 256 opcodes, found ${count}")
  endif()
  file(WRITE ${out}.tmp
    "// Generated from ${csv}; do not edit.\n"
    "const std::array<uint8_t, 256> kClocksEzUsb = {\n${ezusb}};\n"
    "const std::array<uint8_t, 256> kClocksPlain8052 = {\n${plain}};\n"
    "const std::array<uint8_t, 256> kOpLength = {\n${lengths}};\n")
  file(COPY_FILE ${out}.tmp ${out} ONLY_IF_DIFFERENT)
endfunction()
