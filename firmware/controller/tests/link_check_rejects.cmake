# Links the controller's objects as given and passes only when the link, or else the link-map
# check, fails with EXPECT in its message: what the linker does silently must not get through.
#   cmake -DSDCC=sdcc -DPACKIHX=packihx -DCHECK=CheckLink.cmake -DDIR=work -DOBJECTS=a.rel|b.rel
#         -DEXPECT=text -P link_check_rejects.cmake
string(REPLACE "|" ";" OBJECTS "${OBJECTS}")
file(MAKE_DIRECTORY "${DIR}")
set(image "${DIR}/bad")
set(layout -DCODE_LOC=0x0158 -DXRAM_LOC=0x1000 -DXRAM_SIZE=0 -DLIMIT=0x1000
  -DALIGNED=AutoVectors -DJUMPS=0x0000=Startup,0x0043=AutoVectors)
execute_process(
  COMMAND "${SDCC}" -mmcs51 --model-small --code-loc 0x0158 --code-size 0xEA8
    --xram-loc 0x1000 --xram-size 0 --iram-size 256 -o "${image}.ihx" ${OBJECTS}
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE error)
set(error "${output}${error}")
if(result EQUAL 0)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -DMAP=${image}.map -DIMAGE=${image}.ihx -DPACKED=${image}.hex
      -DPACKIHX=${PACKIHX} ${layout} -P "${CHECK}"
    RESULT_VARIABLE result ERROR_VARIABLE error)
  if(result EQUAL 0)
    message(FATAL_ERROR "the link and its check accepted ${image}.map")
  endif()
endif()
string(REGEX REPLACE "[ \n]+" " " error "${error}")
string(FIND "${error}" "${EXPECT}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "expected \"${EXPECT}\", got \"${error}\"")
endif()
