# mcs51-run end to end on two hand-assembled programs: serial output in modes 0 and 1, the
# three kinds of stop, the fault status, and usage errors.
if(NOT DEFINED RUNNER OR NOT DEFINED WORKDIR)
  message(FATAL_ERROR "runner_test: RUNNER and WORKDIR must be set")
endif()
file(MAKE_DIRECTORY ${WORKDIR})

# MOV SCON,#0; MOV SBUF,#'A'; JNB TI,$; CLR TI; Timer 1 mode 2 at FDh; SCON 40h;
# MOV SBUF,#'B'; JNB TI,$; MOV DPTR,#1234h; MOVX @DPTR,A; SJMP $
file(WRITE ${WORKDIR}/serial.ihx
  ":100000007598007599413099FDC299758920758D53\n"
  ":12001000FDD28E7598407599423099FD901234F080FEDA\n"
  ":00000001FF\n")
file(WRITE ${WORKDIR}/fault.ihx ":04000000000000A557\n:00000001FF\n")

function(run expectRc expectText)
  execute_process(COMMAND ${RUNNER} ${ARGN} OUTPUT_VARIABLE out ERROR_VARIABLE err
                  RESULT_VARIABLE rc TIMEOUT 30)
  if(NOT rc EQUAL expectRc OR NOT "${out}${err}" MATCHES "${expectText}")
    message(FATAL_ERROR "mcs51-run ${ARGN}: exit ${rc} (wanted ${expectRc}), output:\n${out}${err}\n"
                        "wanted it to match: ${expectText}")
  endif()
endfunction()

function(expect_file path want)
  file(READ ${path} got)
  if(NOT got STREQUAL want)
    message(FATAL_ERROR "${path} holds '${got}', wanted '${want}'")
  endif()
endfunction()

set(out ${WORKDIR}/serial.out)
# 'A' leaves in mode 0 (8 bits of one machine cycle), 'B' in mode 1 (10 bits of 96 machine
# cycles): the JNB loops run 5 and 481 times, 990 machine cycles in all.
run(0 "xdata write of 0x1234.*cycles: 990\ninstructions: 496\n"
    --stop-xdata 0x1234 --serial-out ${out} ${WORKDIR}/serial.ihx)
expect_file(${out} "AB")
run(0 "reached code address 0x0013" --stop-at 0x13 --serial-out ${out} ${WORKDIR}/serial.ihx)
expect_file(${out} "A")
run(0 "cycle budget of 5 machine cycles" --cycles 5 ${WORKDIR}/serial.ihx)
run(0 "reached code address 0x0020" --variant ezusb --stop-at 0x20 ${WORKDIR}/serial.ihx)
run(3 "fault: reserved opcode 0xA5 at 0x0003" ${WORKDIR}/fault.ihx)
run(1 "cannot open" ${WORKDIR}/missing.ihx)
run(2 "unknown variant" --variant 8051 ${WORKDIR}/serial.ihx)
run(2 "--stop-at needs an address" --stop-at 0x10000 ${WORKDIR}/serial.ihx)
