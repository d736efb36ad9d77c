# Builds the probe that drops every result callers must look at, and passes only when the
# build fails with a diagnostic for each of them: a result that must not be dropped stays
# marked [[nodiscard]]. Run as: cmake -DBUILD_DIR=... -DTARGET=... [-DNAMES=a;b] -P nodiscard_probe.cmake
# (without NAMES, the core's results are checked).
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${TARGET}
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(APPEND out "${err}")
if(result EQUAL 0)
  message(FATAL_ERROR "the probe compiled: its results can be dropped without a word")
endif()
if(DEFINED NAMES)
  set(names ${NAMES})
else()
set(names
  broker_open_order broker_partial_close broker_modify_stops broker_place_pending
  broker_modify_pending broker_close_position broker_cancel_pending broker_close_all
  check_stop_level check_order_level stop_price_from_distance position_profit required_margin
  resolve_usd_factor load_cost_file parse_fx_table anchored_usd_rate validate_session_params
  validate_session_params_args challenge_rule_set_of)
endif()
set(missing "")
foreach(name IN LISTS names)
  if(NOT out MATCHES "ignoring return value of [^\n]*[: ]${name}\\(")
    list(APPEND missing ${name})
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "results that can be dropped silently: ${missing}\n${out}")
endif()
