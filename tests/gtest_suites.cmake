# kv_discover_suites(target [TIMEOUT seconds] [LABELS label ...] [ENVIRONMENT name=value ...])
#
# Lists a GoogleTest program in ctest one test suite at a time: "Suite.*" runs every test of the
# suite in one process, so that a suite's fixture is made once and a program starts once per
# suite (a sanitized program's start costs far more than most of its tests).  The suites are
# read from the program (--gtest_list_tests) when ctest runs and the program is newer than the
# list.  TIMEOUT is a test's: a suite gets it plus a share per further test.
# Suites whose name matches KV_ONE_PROCESS_PER_TEST (a regular expression) are listed one test
# at a time instead, for tests that need a process of their own.

set(KV_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/gtest_suites_list.cmake)

# ScriptAnswers: a form that never closes ends the application's event loop for good.
# Shapes/OfferedEdges: each shape's row runs every operation on its own disk, long enough to be a
# test of its own.
set(KV_ONE_PROCESS_PER_TEST "^ScriptAnswers$|^Shapes/OfferedEdges$")

function(kv_discover_suites target)
  cmake_parse_arguments(D "" "TIMEOUT" "LABELS;ENVIRONMENT" ${ARGN})
  if(NOT D_TIMEOUT)
    set(D_TIMEOUT 300)
  endif()
  set(properties "")
  foreach(property LABELS ENVIRONMENT)
    if(D_${property})
      string(APPEND properties " ${property} [==[${D_${property}}]==]")
    endif()
  endforeach()
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake)
  file(GENERATE OUTPUT ${include_file} CONTENT
"if(EXISTS [==[$<TARGET_FILE:${target}>]==])
  if(NOT EXISTS [==[${list_file}]==] OR
     [==[$<TARGET_FILE:${target}>]==] IS_NEWER_THAN [==[${list_file}]==])
    set(KV_SUITES_PROGRAM [==[$<TARGET_FILE:${target}>]==])
    set(KV_SUITES_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
    set(KV_SUITES_LIST [==[${list_file}]==])
    set(KV_SUITES_TIMEOUT ${D_TIMEOUT})
    set(KV_SUITES_PROPERTIES [===[${properties}]===])
    set(KV_SUITES_ONE_PER_TEST [==[${KV_ONE_PROCESS_PER_TEST}]==])
    include([==[${KV_SUITES_SCRIPT}]==])
  endif()
  include([==[${list_file}]==])
else()
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
