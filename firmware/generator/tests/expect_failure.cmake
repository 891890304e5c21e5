# Runs preload-gen on IMAGE and passes only when it fails with EXPECT on stderr and no OUTPUT.
file(REMOVE "${OUTPUT}")
execute_process(COMMAND "${TOOL}" --name Bad --output "${OUTPUT}" "${IMAGE}"
  RESULT_VARIABLE result ERROR_VARIABLE error)
if(result EQUAL 0)
  message(FATAL_ERROR "preload-gen accepted ${IMAGE}")
endif()
string(FIND "${error}" "${EXPECT}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "expected \"${EXPECT}\", got \"${error}\"")
endif()
if(EXISTS "${OUTPUT}")
  message(FATAL_ERROR "preload-gen left ${OUTPUT} behind")
endif()
