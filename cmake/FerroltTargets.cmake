# ferrolt_library(<name> [SOURCES ...] DEPS ...)
#   A static library of one source directory; its DEPS list is the
#   dependency graph. A directory whose adapter pulls in libmongoc defines a
#   second library for it, so that its plain values stay free of libmongoc.
#   Without SOURCES (headers only) it is an interface library.
function(ferrolt_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    add_library(ferrolt_${name} INTERFACE)
    target_include_directories(ferrolt_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(ferrolt_${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(ferrolt_${name} STATIC ${ARG_SOURCES})
  target_include_directories(ferrolt_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(ferrolt_${name} PUBLIC ${ARG_DEPS})
  ferrolt_warnings(ferrolt_${name})
endfunction()

# ferrolt_test(<name> LABELS ... SOURCES ... DEPS ... [TIMEOUT s])
#   One GoogleTest executable registered with CTest under the given labels
#   (unit, integration, e2e). The label tsan also puts it into the tsan-tests
#   target, which the ThreadSanitizer build compiles and runs.
function(ferrolt_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests
                                             ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  ferrolt_warnings(${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  # No libmongoc counter segments in /dev/shm from test processes (see
  # tests/support/cli/subprocess.cc).
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
                                          ENVIRONMENT "MONGOC_DISABLE_SHM=1")
  if("tsan" IN_LIST ARG_LABELS)
    add_dependencies(tsan-tests ${name})
  endif()
endfunction()

# Adds every immediate subdirectory of the current source directory that has a
# CMakeLists.txt, in name order, so new packages need no edit here.
function(ferrolt_add_subdirectories)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
