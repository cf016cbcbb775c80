# Runs the built smtp-notify with ARGS (words separated by spaces) and writes its standard
# output to OUTPUT: the manual page and the completions come from the
# tool's own command table, so they never drift from its help.
separate_arguments(_args UNIX_COMMAND "${ARGS}")
# A build with AddressSanitizer: this run is no test, its exit checks nothing
# of the tool's memory (the tool's tests do).
if(DEFINED ENV{ASAN_OPTIONS})
  set(ENV{ASAN_OPTIONS} "$ENV{ASAN_OPTIONS}:detect_leaks=0")
endif()
execute_process(COMMAND ${TOOL} ${_args} OUTPUT_FILE ${OUTPUT}.tmp RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  file(REMOVE ${OUTPUT}.tmp)
  message(FATAL_ERROR "${TOOL} ${ARGS} failed: ${_rc}")
endif()
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
