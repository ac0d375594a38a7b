# How a test program is compiled so that its test files give the same objects in every clone of
# the tree (a compiler cache then reuses them, with CCACHE_BASEDIR set to the clone):
#
# kv_build_paths(target NAME="value" ...)
#   Definitions of this build's paths (values may hold generator expressions): NAME becomes
#   KV_BUILD_PATH(NAME) (tests/support/build_paths.h, included first in every file), and the
#   values go into one generated file of the target.  Other definitions pass as they are.
# kv_test_sources(target file ...)
#   With KV_UNITY_TESTS the files are compiled KV_UNITY_TESTS_BATCH at a time, each batch a
#   generated file that includes them by their path from the source root (CMake's own unity
#   files name them by absolute paths).

option(KV_UNITY_TESTS "Compile the test files of a program in batches (faster whole builds)" ON)
set(KV_UNITY_TESTS_BATCH 10 CACHE STRING "Test files per batch when KV_UNITY_TESTS is on")

function(kv_build_paths target)
  set(rows "")
  foreach(definition IN LISTS ARGN)
    if(definition MATCHES "^([A-Za-z_][A-Za-z_0-9]*)=\"(.*)\"$")
      string(APPEND rows "    {\"${CMAKE_MATCH_1}\", \"${CMAKE_MATCH_2}\"},\n")
      target_compile_definitions(${target} PRIVATE "${CMAKE_MATCH_1}=KV_BUILD_PATH(${CMAKE_MATCH_1})")
    else()
      target_compile_definitions(${target} PRIVATE "${definition}")
    endif()
  endforeach()
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_build_paths.cpp)
  file(GENERATE OUTPUT ${file} CONTENT
"// Made by the build: the paths of this build that ${target} names.
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kvtest {

const char* BuildPath(const char* name) {
  static const struct { const char* name; const char* path; } kPaths[] = {
${rows}  };
  for (const auto& row : kPaths)
    if (std::strcmp(row.name, name) == 0) return row.path;
  std::fprintf(stderr, \"the build gave no path %s\\n\", name);
  std::abort();
}

}  // namespace kvtest
")
  target_sources(${target} PRIVATE ${file})
  target_compile_options(${target} PRIVATE -include ${CMAKE_SOURCE_DIR}/tests/support/build_paths.h)
endfunction()

function(kv_test_sources target)
  if(NOT KV_UNITY_TESTS)
    target_sources(${target} PRIVATE ${ARGN})
    return()
  endif()
  set(batch 0)
  set(count 0)
  set(content "")
  set(files ${ARGN})
  list(LENGTH files left)
  foreach(file IN LISTS files)
    get_filename_component(file ${file} ABSOLUTE)
    file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${file})
    string(APPEND content "#include \"${relative}\"\n")
    math(EXPR count "${count} + 1")
    math(EXPR left "${left} - 1")
    if(count EQUAL KV_UNITY_TESTS_BATCH OR left EQUAL 0)
      set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_unity/batch_${batch}.cpp)
      # Written only when its text changes, so that a new configure rebuilds nothing.
      file(CONFIGURE OUTPUT ${out} CONTENT "${content}" @ONLY)
      target_sources(${target} PRIVATE ${out})
      math(EXPR batch "${batch} + 1")
      set(count 0)
      set(content "")
    endif()
  endforeach()
endfunction()
