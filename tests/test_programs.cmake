# kv_test_program(NAME SOURCES ... LIBRARIES ... [DEPENDS ...] [ENVIRONMENT ...] [LABELS ...]
#                 [TIMEOUT seconds])
# One GoogleTest program over several test files, every test case listed in ctest.  The test
# files know where the test driver, the sources, the programs and the reference documents are.
# KV_UNITY_TESTS and KV_UNITY_TESTS_BATCH: see com_kvutil.cmake, included before this.

function(kv_test_program name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBRARIES;DEPENDS;ENVIRONMENT;LABELS;DEFINITIONS" ${ARGN})
  if(NOT T_SOURCES)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  # Test files share most of what they instantiate (GoogleTest, the containers, the fixtures'
  # helpers): compiled a batch at a time, that work is done once per batch instead of per file.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${KV_UNITY_TESTS}
                        UNITY_BUILD_BATCH_SIZE ${KV_UNITY_TESTS_BATCH})
  target_link_libraries(${name} PRIVATE ${T_LIBRARIES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    KVCTL_PATH="$<TARGET_FILE:kvctl>" KV_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    KV_PROGRAM_DIR="${CMAKE_BINARY_DIR}" KV_REFERENCE_DIR="${KV_REFERENCE_DIR}" ${T_DEFINITIONS})
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  set(properties TIMEOUT ${T_TIMEOUT})
  if(T_ENVIRONMENT)
    list(APPEND properties ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
  # Each test carries its program's name as a label too: ctest -L kvtest_engine_fat.
  list(APPEND properties LABELS "${name};${T_LABELS}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()
