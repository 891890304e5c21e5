# Links the controller's objects as given and passes only when the link-map check rejects the
# result with EXPECT in its message: the check must catch what the linker does silently.
#   cmake -DSDCC=sdcc -DPACKIHX=packihx -DCHECK=check_map.cmake -DDIR=work -DOBJECTS=a.rel|b.rel
#         -DCODE_LOC=0x0158 -DLIMIT=0x1000 -DEXPECT=text -P link_check_rejects.cmake
string(REPLACE "|" ";" OBJECTS "${OBJECTS}")
file(MAKE_DIRECTORY "${DIR}")
set(image "${DIR}/bad")
math(EXPR codeSize "0x1000 - ${CODE_LOC}" OUTPUT_FORMAT HEXADECIMAL)
execute_process(
  COMMAND "${SDCC}" -mmcs51 --model-small --code-loc ${CODE_LOC} --code-size ${codeSize}
    --xram-loc 0x1000 --xram-size 0x0400 --iram-size 256 -o "${image}.ihx" ${OBJECTS}
  RESULT_VARIABLE result ERROR_VARIABLE error)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the link itself failed: ${error}")
endif()
execute_process(COMMAND "${PACKIHX}" "${image}.ihx" OUTPUT_FILE "${image}.hex" ERROR_QUIET)
execute_process(
  COMMAND "${CMAKE_COMMAND}" -DMAP=${image}.map -DHEX=${image}.hex -DCODE_LOC=${CODE_LOC}
    -DLIMIT=${LIMIT} -P "${CHECK}"
  RESULT_VARIABLE result ERROR_VARIABLE error)
if(result EQUAL 0)
  message(FATAL_ERROR "the check accepted ${image}.map")
endif()
string(REGEX REPLACE "[ \n]+" " " error "${error}")
string(FIND "${error}" "${EXPECT}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "expected \"${EXPECT}\", got \"${error}\"")
endif()
