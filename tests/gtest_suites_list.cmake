# Run by ctest (through kv_discover_suites' include file): writes the ctest lines of a GoogleTest
# program's suites to KV_SUITES_LIST.  Inputs: KV_SUITES_PROGRAM, KV_SUITES_DIR (the working
# folder), KV_SUITES_TIMEOUT, KV_SUITES_PROPERTIES, KV_SUITES_ONE_PER_TEST, KV_SUITES_WAITING.

execute_process(COMMAND ${KV_SUITES_PROGRAM} --gtest_list_tests
                WORKING_DIRECTORY ${KV_SUITES_DIR} TIMEOUT 60
                OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${KV_SUITES_PROGRAM} --gtest_list_tests: ${status}\n${listing}")
endif()

# The listing: "Suite." (or "Prefix/Suite/0.  # TypeParam = ...") then "  Test" lines (or
# "  Test/0  # GetParam() = ..."); only the names before a comment matter.
string(REGEX REPLACE "[ \t]*#[^\n]*" "" listing "${listing}")
string(REGEX REPLACE "[;\\[\\]]" "_" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")

set(script "")
set(suite "")
set(count 0)
set(names "")
macro(kv_flush_suite)
  if(NOT suite STREQUAL "" AND count GREATER 0)
    # A suite whose tests are slices of one (move_replay.h's SliceName) is listed a test at a
    # time too: a slice is as much as one entry should carry.
    set(one_per_test OFF)
    if(KV_SUITES_ONE_PER_TEST AND suite MATCHES "${KV_SUITES_ONE_PER_TEST}")
      set(one_per_test ON)
    endif()
    foreach(name IN LISTS names)
      if(name MATCHES "_slice_[0-9]+_of_[0-9]+$")
        set(one_per_test ON)
      endif()
    endforeach()
    # Each entry takes a processor of ctest's "cpu" resource (when a run names one, as `make test`
    # does), but for the suites that mostly wait: those run beside the others.
    set(cpu " RESOURCE_GROUPS cpu:1")
    if(KV_SUITES_WAITING AND suite MATCHES "${KV_SUITES_WAITING}")
      set(cpu "")
    endif()
    if(one_per_test)
      # These are mostly the longest entries: started first (a higher COST, until ctest has
      # times of its own), `ctest -j` ends with the short ones and no processor idles at the end.
      foreach(name IN LISTS names)
        string(APPEND script
          "add_test([==[${suite}.${name}]==] [==[${KV_SUITES_PROGRAM}]==] [==[--gtest_filter=${suite}.${name}]==])\n"
          "set_tests_properties([==[${suite}.${name}]==] PROPERTIES WORKING_DIRECTORY [==[${KV_SUITES_DIR}]==]"
          " TIMEOUT ${KV_SUITES_TIMEOUT} COST 10${cpu}${KV_SUITES_PROPERTIES})\n")
      endforeach()
    else()
      math(EXPR timeout "${KV_SUITES_TIMEOUT} + 30 * (${count} - 1)")
      string(APPEND script
        "add_test([==[${suite}.*]==] [==[${KV_SUITES_PROGRAM}]==] [==[--gtest_filter=${suite}.*]==])\n"
        "set_tests_properties([==[${suite}.*]==] PROPERTIES WORKING_DIRECTORY [==[${KV_SUITES_DIR}]==]"
        " TIMEOUT ${timeout}${cpu}${KV_SUITES_PROPERTIES})\n")
    endif()
  endif()
  set(count 0)
  set(names "")
endmacro()

foreach(line IN LISTS lines)
  # (every MATCHES sets CMAKE_MATCH_1 anew: what it caught is kept at once)
  if(line MATCHES "^  +([^ ]+)")
    set(name "${CMAKE_MATCH_1}")
    # A test; disabled ones do not run.
    if(NOT name MATCHES "^DISABLED_")
      math(EXPR count "${count} + 1")
      list(APPEND names "${name}")
    endif()
  elseif(line MATCHES "^([^ ]+)\\.$")
    set(next "${CMAKE_MATCH_1}")
    kv_flush_suite()
    set(suite "${next}")
    if(suite MATCHES "^DISABLED_|/DISABLED_")
      set(suite "")
    endif()
  endif()
endforeach()
kv_flush_suite()
file(WRITE ${KV_SUITES_LIST} "${script}")
