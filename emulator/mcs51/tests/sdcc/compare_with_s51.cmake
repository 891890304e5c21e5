# Runs one SDCC program on s51 and on mcs51-run and compares them:
# MODE output - the bytes sent on serial port 0, byte for byte;
# MODE counts - the instructions and machine cycles run until the stop;
# MODE instructions - the instructions only.
# S51_TARGET 8052 (default) pairs s51 -t 8052 with the plain 8052 core; S51_TARGET DS320
# pairs s51's 4-clock DS80C320 with the EZ-USB core (whose timing is the published table, not
# s51's).
# Both stop when the program writes 73h to xdata FFFFh.
foreach(v S51 TIMEOUT RUNNER PROGRAM WORKDIR MODE)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "compare_with_s51: ${v} not set")
  endif()
endforeach()

if(NOT DEFINED S51_TARGET)
  set(S51_TARGET 8052)
endif()
if(S51_TARGET STREQUAL "DS320")
  set(variant ezusb)
  set(clocksPerCycle 4)
else()
  set(variant 8052)
  set(clocksPerCycle 12)
endif()

file(MAKE_DIRECTORY ${WORKDIR})
set(s51Out ${WORKDIR}/s51.out)
set(coreOut ${WORKDIR}/core.out)
file(REMOVE ${s51Out} ${coreOut})
file(WRITE ${WORKDIR}/s51.cmd "file \"${PROGRAM}\"\nrun\nstate\nquit\n")

execute_process(
  COMMAND ${TIMEOUT} 120 ${S51} -t ${S51_TARGET} -I if=xram[0xffff] -S in=/dev/null,out=${s51Out}
          -C ${WORKDIR}/s51.cmd
  INPUT_FILE /dev/null
  OUTPUT_VARIABLE s51Log ERROR_VARIABLE s51Err RESULT_VARIABLE s51Rc
  TIMEOUT 130)
if(NOT s51Log MATCHES "Program stopped itself")
  message(FATAL_ERROR "s51 did not reach the program's stop (exit ${s51Rc}):\n${s51Log}\n${s51Err}")
endif()

execute_process(
  COMMAND ${RUNNER} --variant ${variant} --stop-xdata 0xFFFF --serial-out ${coreOut} --cycles 200000000
          ${PROGRAM}
  OUTPUT_VARIABLE coreLog ERROR_VARIABLE coreErr RESULT_VARIABLE coreRc
  TIMEOUT 60)
if(NOT coreLog MATCHES "xdata write of 0xFFFF")
  message(FATAL_ERROR "mcs51-run did not reach the program's stop (exit ${coreRc}):\n${coreLog}\n${coreErr}")
endif()

if(MODE STREQUAL "output")
  file(READ ${s51Out} s51Bytes HEX)
  file(READ ${coreOut} coreBytes HEX)
  if(s51Bytes STREQUAL "")
    message(FATAL_ERROR "the program sent nothing on s51")
  endif()
  if(NOT s51Bytes STREQUAL coreBytes)
    file(READ ${s51Out} s51Text)
    file(READ ${coreOut} coreText)
    message(FATAL_ERROR "serial output differs\n--- s51:\n${s51Text}\n--- mcs51-run:\n${coreText}")
  endif()
  string(LENGTH "${s51Bytes}" n)
  math(EXPR n "${n} / 2")
  message(STATUS "${n} bytes of serial output agree")
elseif(MODE STREQUAL "counts" OR MODE STREQUAL "instructions")
  if(NOT s51Log MATCHES "Inst= ([0-9]+)")
    message(FATAL_ERROR "no instruction count in the s51 log:\n${s51Log}")
  endif()
  set(s51Inst ${CMAKE_MATCH_1})
  if(NOT s51Log MATCHES "Total time since last reset= [0-9.e+-]+ sec \\(([0-9]+) clks\\)")
    message(FATAL_ERROR "no clock count in the s51 log:\n${s51Log}")
  endif()
  math(EXPR s51Cycles "${CMAKE_MATCH_1} / ${clocksPerCycle}")
  string(REGEX MATCH "instructions: ([0-9]+)" _ "${coreLog}")
  set(coreInst ${CMAKE_MATCH_1})
  string(REGEX MATCH "cycles: ([0-9]+)" _ "${coreLog}")
  set(coreCycles ${CMAKE_MATCH_1})
  if(MODE STREQUAL "instructions")
    if(NOT s51Inst STREQUAL coreInst)
      message(FATAL_ERROR "instruction counts differ: s51 ${s51Inst}, mcs51-run ${coreInst}")
    endif()
    message(STATUS "${coreInst} instructions agree (machine cycles: s51 ${s51Cycles}, "
                   "mcs51-run ${coreCycles})")
    return()
  endif()
  if(NOT s51Inst STREQUAL coreInst OR NOT s51Cycles STREQUAL coreCycles)
    message(FATAL_ERROR "counts differ: s51 ${s51Inst} instructions, ${s51Cycles} machine cycles; "
                        "mcs51-run ${coreInst} instructions, ${coreCycles} machine cycles")
  endif()
  message(STATUS "${coreInst} instructions and ${coreCycles} machine cycles agree")
else()
  message(FATAL_ERROR "unknown MODE ${MODE}")
endif()
