# Tests of the component runtime and of kvutil: they link the runtime and load modules, and
# need none of the engine (so that the ThreadSanitizer build, KV_TSAN, can build just these).
find_package(GTest REQUIRED)
include(GoogleTest)
set(KV_TESTS_DIR ${CMAKE_SOURCE_DIR}/tests)

add_library(kvcomtestsupport STATIC ${KV_TESTS_DIR}/support/test_support.cpp
                                    ${KV_TESTS_DIR}/support/test_machine.cpp)
target_include_directories(kvcomtestsupport PUBLIC ${CMAKE_SOURCE_DIR})
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
target_link_libraries(kvcomtestsupport PUBLIC kvcom GTest::gtest PRIVATE OpenSSL::Crypto)

# A toy in-process server for the runtime's tests.
add_library(kvtoyserver SHARED ${KV_TESTS_DIR}/com/toy_server.cpp)
target_include_directories(kvtoyserver PRIVATE ${CMAKE_SOURCE_DIR})
set_target_properties(kvtoyserver PROPERTIES CXX_VISIBILITY_PRESET hidden)
target_link_libraries(kvtoyserver PRIVATE kvcom)

# Registers and unregisters a module in a machine.
add_executable(kvregsvr ${KV_TESTS_DIR}/tools/kvregsvr.cpp)
target_link_libraries(kvregsvr PRIVATE kvcom)

# One program for the runtime's tests, one for kvutil's (test files compiled in batches, as
# tests/test_programs.cmake explains).
include(${KV_TESTS_DIR}/build_paths.cmake)
include(${KV_TESTS_DIR}/gtest_suites.cmake)
foreach(area com kvutil)
  file(GLOB test_files CONFIGURE_DEPENDS ${KV_TESTS_DIR}/${area}/*_test.cpp)
  add_executable(kvtest_${area})
  kv_test_sources(kvtest_${area} ${test_files})
  target_link_libraries(kvtest_${area} PRIVATE kvcomtestsupport kvutilcore GTest::gtest_main)
  kv_build_paths(kvtest_${area}
    KVUTIL_MODULE="$<TARGET_FILE:kvutil>" TOY_MODULE="$<TARGET_FILE:kvtoyserver>"
    KVREGSVR_PATH="$<TARGET_FILE:kvregsvr>" KV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_dependencies(kvtest_${area} kvutil kvtoyserver kvregsvr)
  kv_discover_suites(kvtest_${area} TIMEOUT 120 LABELS kvtest_${area})
endforeach()
