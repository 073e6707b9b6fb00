# Run by the test that ferrolt_check_no_libmongoc registers (cmake -P), with
# INPUT naming the file it generated. Fails on libmongoc where it must not be,
# and on a check that no longer sees it where it is.
include(${INPUT})

set(failures "")
if(NOT CONTROL_FINDINGS)
  list(APPEND failures
       "the link walk finds no libmongoc behind ${CONTROL_LIBRARY}: the walk is broken")
endif()
foreach(chain IN LISTS FINDINGS)
  list(APPEND failures "libmongoc in the link closure: ${chain}")
endforeach()

function(shared_libraries binary out)
  if(NOT EXISTS ${binary})
    set(${out} "<missing>" PARENT_SCOPE)
    return()
  endif()
  execute_process(COMMAND ldd ${binary} OUTPUT_VARIABLE listing ERROR_VARIABLE err
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    set(${out} "<ldd failed: ${err}>" PARENT_SCOPE)
    return()
  endif()
  set(${out} "${listing}" PARENT_SCOPE)
endfunction()

shared_libraries(${CONTROL_BINARY} listing)
if(NOT listing MATCHES "libmongoc")
  list(APPEND failures
       "ldd shows no libmongoc in ${CONTROL_BINARY}, which links it: the check is broken "
       "(${listing})")
endif()
foreach(binary IN LISTS BINARIES)
  shared_libraries(${binary} listing)
  if(listing MATCHES "^<")
    list(APPEND failures "${binary}: ${listing}")
  elseif(listing MATCHES "libmongoc")
    list(APPEND failures "${binary} loads libmongoc")
  endif()
endforeach()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "libmongoc where the engine's values must do without it:\n  ${text}")
endif()
list(LENGTH BINARIES n)
message(STATUS "no libmongoc in the values' link closure or in the ${n} binaries built from them")
