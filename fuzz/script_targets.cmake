# The check that scripts/fuzz knows the targets this build declares: `scripts/fuzz --list` must
# print them all, in order, and `scripts/fuzz --list NAME` must know each one by name.
#   cmake -DSCRIPT=path/to/scripts/fuzz -DTARGETS="a;b;c" -P script_targets.cmake
execute_process(COMMAND "${SCRIPT}" --list RESULT_VARIABLE rc OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "scripts/fuzz --list failed (${rc}): ${err}")
endif()
string(STRIP "${out}" out)
string(REPLACE "\n" ";" listed "${out}")
if(NOT listed STREQUAL TARGETS)
  message(FATAL_ERROR "scripts/fuzz lists [${listed}]; the build declares [${TARGETS}]")
endif()
foreach(target IN LISTS TARGETS)
  execute_process(COMMAND "${SCRIPT}" --list "${target}" RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
  string(STRIP "${out}" out)
  if(NOT rc EQUAL 0 OR NOT out STREQUAL target)
    message(FATAL_ERROR "scripts/fuzz does not know '${target}' by name (${rc}): ${err}")
  endif()
endforeach()
execute_process(COMMAND "${SCRIPT}" --list no_such_target RESULT_VARIABLE rc ERROR_VARIABLE err)
if(rc EQUAL 0 OR NOT err MATCHES "unknown fuzz target 'no_such_target'")
  message(FATAL_ERROR "scripts/fuzz accepted an unknown target (${rc}): ${err}")
endif()
