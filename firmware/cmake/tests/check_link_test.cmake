# Builds a small program whose layout breaks each rule, and passes only when the link check
# rejects it with the expected reason.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
execute_process(COMMAND "${SDAS}" -plosgff "${WORK}/moved_table.rel" "${SOURCES}/moved_table.s"
  RESULT_VARIABLE r1)
execute_process(COMMAND "${SDCC}" -mmcs51 -c "${SOURCES}/moved_main.c" -o "${WORK}/"
  RESULT_VARIABLE r2)
execute_process(COMMAND "${SDCC}" -mmcs51 --code-loc 0x0100 --xram-loc 0x1800 --xram-size 0x100
  -o "${WORK}/moved.ihx" "${WORK}/moved_main.rel" "${WORK}/moved_table.rel" RESULT_VARIABLE r3)
if(NOT r1 EQUAL 0 OR NOT r2 EQUAL 0 OR NOT r3 EQUAL 0)
  message(FATAL_ERROR "the fixture program did not build")
endif()

function(ExpectRejected what expected)
  execute_process(COMMAND "${CMAKE_COMMAND}" -DMAP=${WORK}/moved.map -DIMAGE=${WORK}/moved.ihx
      -DPACKED=${WORK}/moved.hex -DPACKIHX=${PACKIHX} ${ARGN}
      -P "${CHECK}"
    RESULT_VARIABLE result ERROR_VARIABLE error)
  string(REPLACE "\n" " " error "${error}")
  string(REGEX REPLACE " +" " " error "${error}")
  if(result EQUAL 0)
    message(FATAL_ERROR "${what}: accepted")
  endif()
  string(FIND "${error}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${what}: expected \"${expected}\", got \"${error}\"")
  endif()
  if(EXISTS "${WORK}/moved.hex")
    message(FATAL_ERROR "${what}: a packed image was left behind")
  endif()
endfunction()

set(common -DXRAM_LOC=0x1800 -DXRAM_SIZE=0x100 -DLIMIT=0x1B40)
ExpectRejected("code moved past an absolute area" "moved or overlapping"
  -DCODE_LOC=0x0100 ${common})
ExpectRejected("code placed somewhere else" "moved or overlapping"
  -DCODE_LOC=0x0090 ${common})
ExpectRejected("a table off its page" "_Table at 0x180 is off its 256-byte boundary"
  -DCODE_LOC=0x0100 -DXRAM_LOC=0x1800 -DXRAM_SIZE=0x100 -DLIMIT=0x1B40 -DALIGNED=_Table
  -DSKIP_LAYOUT=1)
ExpectRejected("a jump that is not there" "the jump at 0x80 does not reach _main"
  -DCODE_LOC=0x0100 ${common} -DJUMPS=0x0080=_main -DSKIP_LAYOUT=1)
ExpectRejected("data at the limit" "at or past the limit"
  -DCODE_LOC=0x0100 -DXRAM_LOC=0x0100 -DXRAM_SIZE=0x80 -DLIMIT=0x0180 -DSKIP_LAYOUT=1)
