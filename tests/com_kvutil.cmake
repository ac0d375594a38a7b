# Tests of the component runtime and of kvutil: they link the runtime and load modules, and
# need none of the engine (so that the ThreadSanitizer build, KV_TSAN, can build just these).
find_package(GTest REQUIRED)
include(GoogleTest)
set(KV_TESTS_DIR ${CMAKE_SOURCE_DIR}/tests)

add_library(kvcomtestsupport STATIC ${KV_TESTS_DIR}/support/test_support.cpp
                                    ${KV_TESTS_DIR}/support/test_machine.cpp)
target_include_directories(kvcomtestsupport PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(kvcomtestsupport PUBLIC kvcom GTest::gtest)

# A toy in-process server for the runtime's tests.
add_library(kvtoyserver SHARED ${KV_TESTS_DIR}/com/toy_server.cpp)
target_include_directories(kvtoyserver PRIVATE ${CMAKE_SOURCE_DIR})
set_target_properties(kvtoyserver PROPERTIES CXX_VISIBILITY_PRESET hidden)
target_link_libraries(kvtoyserver PRIVATE kvcom)

# Registers and unregisters a module in a machine.
add_executable(kvregsvr ${KV_TESTS_DIR}/tools/kvregsvr.cpp)
target_link_libraries(kvregsvr PRIVATE kvcom)

file(GLOB KV_COM_TEST_FILES CONFIGURE_DEPENDS ${KV_TESTS_DIR}/com/*_test.cpp
                                              ${KV_TESTS_DIR}/kvutil/*_test.cpp)
foreach(test_file ${KV_COM_TEST_FILES})
  get_filename_component(name ${test_file} NAME_WE)
  string(REGEX REPLACE "_test$" "" name ${name})
  add_executable(kvtest_${name} ${test_file})
  target_link_libraries(kvtest_${name} PRIVATE kvcomtestsupport kvutilcore GTest::gtest_main)
  target_compile_definitions(kvtest_${name} PRIVATE
    KVUTIL_MODULE="$<TARGET_FILE:kvutil>" TOY_MODULE="$<TARGET_FILE:kvtoyserver>"
    KVREGSVR_PATH="$<TARGET_FILE:kvregsvr>" KV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_dependencies(kvtest_${name} kvutil kvtoyserver kvregsvr)
  gtest_discover_tests(kvtest_${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endforeach()
