# Runs PROGRAM with ARGS (a list) and writes its standard output to OUTPUT; fails the
# build when the program fails. Used to write the pages and completions the programs
# print from their own command trees.
execute_process(COMMAND ${PROGRAM} ${ARGS} OUTPUT_FILE ${OUTPUT}.new RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT}.new)
  message(FATAL_ERROR "${PROGRAM} ${ARGS} failed: ${status}")
endif()
file(RENAME ${OUTPUT}.new ${OUTPUT})
