# kv_discover_suites(target [TIMEOUT seconds] [LABELS label ...] [ENVIRONMENT name=value ...])
#
# Lists a GoogleTest program in ctest one test suite at a time: "Suite.*" runs every test of the
# suite in one process, so that a suite's fixture is made once and a program starts once per
# suite (a sanitized program's start costs far more than most of its tests).  The suites are
# read from the program (--gtest_list_tests) when ctest runs and the program is newer than the
# list (or the listing rules).  TIMEOUT is a test's: a suite gets it plus a share per further
# test.
# Some suites are listed one test at a time instead, each test an entry with the TIMEOUT of one
# (KV_ONE_PROCESS_PER_TEST, a regular expression of their names):
#  - the suites of KV_ONE_PROCESS_PER_TEST_SUITES;
#  - a suite whose tests are slices of one (a name ending in "_slice_<i>_of_<n>": a test that
#    judges more states than one entry should carry shares them out, tests/engine/move_replay.h).
# No entry should take more than about half a minute on an idle two-core machine, so that one
# four times slower still ends far inside its timeout and `ctest -j` keeps every processor busy
# to the end: a suite that takes longer is listed here, a test that does is split into rows or
# slices.

set(KV_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/gtest_suites_list.cmake)

# Exact names (a parameterized suite's with its prefix).  ScriptAnswers: a form that never
# closes ends the application's event loop for good.  The others: their tests together take
# longer than an entry should (Shapes/OfferedEdges: each row runs every operation on its own disk).
set(KV_ONE_PROCESS_PER_TEST_SUITES
  ScriptAnswers
  PlanApply ClusterSectors/PlanApplyFullPrimary Seeds/TableRandomEdits
  NtfsFullVolume NtfsRepair
  HpfsResize HpfsConvert Rows/HpfsShrinkPowerLoss
  MoveJournalFs MoveInterop
  Ext2ResizePowerLoss
  Shapes/OfferedEdges)
list(JOIN KV_ONE_PROCESS_PER_TEST_SUITES "|" KV_ONE_PROCESS_PER_TEST)
set(KV_ONE_PROCESS_PER_TEST "^(${KV_ONE_PROCESS_PER_TEST})$")

# Suites that spend most of their time waiting (for a time-out of the program they test): they
# take no processor of ctest's "cpu" resource, which every other entry takes one of, so that a
# run with a resource file (`make test`: as many as its jobs, one job more) keeps the processors
# busy while they wait.  The scripts that drive a window under Xvfb wait the same way and take
# none either (they are listed outside this file).
set(KV_WAITING_SUITES Kvlaunch)
list(JOIN KV_WAITING_SUITES "|" KV_WAITING)
set(KV_WAITING "^(${KV_WAITING})$")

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
  # The list is made again when the program, this file (its listing rules) or the script that
  # writes it changed since.
  file(GENERATE OUTPUT ${include_file} CONTENT
"if(EXISTS [==[$<TARGET_FILE:${target}>]==])
  if(NOT EXISTS [==[${list_file}]==] OR
     [==[$<TARGET_FILE:${target}>]==] IS_NEWER_THAN [==[${list_file}]==] OR
     [==[${include_file}]==] IS_NEWER_THAN [==[${list_file}]==] OR
     [==[${KV_SUITES_SCRIPT}]==] IS_NEWER_THAN [==[${list_file}]==])
    set(KV_SUITES_PROGRAM [==[$<TARGET_FILE:${target}>]==])
    set(KV_SUITES_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
    set(KV_SUITES_LIST [==[${list_file}]==])
    set(KV_SUITES_TIMEOUT ${D_TIMEOUT})
    set(KV_SUITES_PROPERTIES [===[${properties}]===])
    set(KV_SUITES_ONE_PER_TEST [==[${KV_ONE_PROCESS_PER_TEST}]==])
    set(KV_SUITES_WAITING [==[${KV_WAITING}]==])
    include([==[${KV_SUITES_SCRIPT}]==])
  endif()
  include([==[${list_file}]==])
else()
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
