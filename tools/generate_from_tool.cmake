# Runs the built smtp-notify with ARGS (a ;-list) and writes its standard
# output to OUTPUT: the manual page and the completions come from the
# tool's own command table, so they never drift from its help.
separate_arguments(_args UNIX_COMMAND "${ARGS}")
execute_process(COMMAND ${EMULATOR} ${TOOL} ${_args} OUTPUT_FILE ${OUTPUT}.tmp RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  file(REMOVE ${OUTPUT}.tmp)
  message(FATAL_ERROR "${TOOL} ${ARGS} failed: ${_rc}")
endif()
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
