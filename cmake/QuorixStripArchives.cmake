# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) on the staged files: the static
# libraries lose their debug information as dh_strip would strip them
# (CPACK_STRIP_FILES strips executables and shared libraries only).
file(GLOB_RECURSE archives ${CPACK_TEMPORARY_DIRECTORY}/*.a)
foreach(archive ${archives})
  execute_process(COMMAND ${CPACK_QUORIX_STRIP} --strip-debug --remove-section=.comment --enable-deterministic-archives ${archive}
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
