// Where this build keeps its programs, sources and reference documents, for the test programs.
//
// The test files name them by macros (KVCTL_PATH, KV_SOURCE_DIR, KV_PROGRAM_DIR, ...) that the
// build defines as KV_BUILD_PATH(name), and it compiles the paths themselves into one small file
// of each test program (tests/build_paths.cmake).  So the test files compile to the same objects
// in every clone of the tree, and a compiler cache reuses them from one clone to the next.
// Included before every file of a test program by the build.
#pragma once

namespace kvtest {

// The path the build gave `name`; the program stops when it gave none (a build fault).
const char* BuildPath(const char* name);

}  // namespace kvtest

#define KV_BUILD_PATH(name) (::kvtest::BuildPath(#name))
