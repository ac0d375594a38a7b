# kv_test_program(NAME SOURCES ... LIBRARIES ... [DEPENDS ...] [ENVIRONMENT ...] [LABELS ...]
#                 [TIMEOUT seconds])
# One GoogleTest program over several test files, listed in ctest a suite at a time.  The test
# files know where the test driver, the sources, the programs and the reference documents are.
# KV_UNITY_TESTS and KV_UNITY_TESTS_BATCH: see build_paths.cmake; the listing: gtest_suites.cmake
# (both included before this).

function(kv_test_program name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBRARIES;DEPENDS;ENVIRONMENT;LABELS;DEFINITIONS" ${ARGN})
  if(NOT T_SOURCES)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name})
  # Test files share most of what they instantiate (GoogleTest, the containers, the fixtures'
  # helpers): compiled a batch at a time, that work is done once per batch instead of per file.
  kv_test_sources(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBRARIES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  kv_build_paths(${name}
    KVCTL_PATH="$<TARGET_FILE:kvctl>" KV_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    KV_PROGRAM_DIR="${CMAKE_BINARY_DIR}" KV_REFERENCE_DIR="${KV_REFERENCE_DIR}" ${T_DEFINITIONS})
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  # Each test carries its program's name as a label too: ctest -L kvtest_engine_fat.
  kv_discover_suites(${name} TIMEOUT ${T_TIMEOUT} LABELS ${name} ${T_LABELS}
                     ENVIRONMENT ${T_ENVIRONMENT})
endfunction()
