// The tests' own stand-ins for outside tools (test_support.h), held to the tools they replace:
// the hash of a command's output to sha256sum, a tree's hash list to find, sha256sum, md5sum and
// sort, random files to head -c.
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

// This file's names stay its own when test files are compiled together.
namespace test_support_test {

namespace {

using kvtest::Quote;

// A pattern of `size` bytes that is not all one value (and holds NULs and newlines).
std::string Pattern(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : bytes) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

// What a shell command prints; the test fails when it does not exit 0.
std::string Output(const std::string& command) {
  std::string out;
  EXPECT_EQ(kvtest::Run(command, &out), 0) << command;
  return out;
}

constexpr size_t kPiece = size_t{1} << 20;   // what the hashes read at a time

TEST(TestSupport, OutputSha256IsWhatSha256sumPrintsOfTheOutput) {
  kvtest::TempDir dir;
  const std::string file = dir / "bytes";
  const std::string cat = "cat " + Quote(file);
  struct Case {
    const char* name;
    std::string command;
    size_t size;   // of the file
    int status;
  };
  const Case cases[] = {
      {"no output", "true", 0, 0},
      {"an empty file", cat, 0, 0},
      {"a few bytes", cat, 55, 0},
      {"a piece less one", cat, kPiece - 1, 0},
      {"more than a piece, in many reads", cat, 2 * kPiece + 3, 0},
      {"output, then a failure", cat + "; exit 3", 700, 3},
      {"a file that is not there", "cat " + Quote(dir / "missing") + " 2>/dev/null", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::WriteFileText(file, Pattern(c.size, static_cast<unsigned>(c.size)));
    int status = -1;
    const std::string ours = kvtest::OutputSha256(c.command, &status);
    EXPECT_EQ(status, c.status);
    std::string theirs;
    kvtest::Run("(" + c.command + ") | sha256sum", &theirs);
    EXPECT_EQ(ours + "  -\n", theirs);
  }
}

// A tree with what find and sha256sum treat specially: an empty file, one larger than a piece
// read, names with blanks, a backslash, a newline and a carriage return, a symbolic link (not a
// regular file), an empty folder and names that sort differently by line and by path.
void MakeTree(const std::string& root) {
  namespace fs = std::filesystem;
  fs::create_directories(root + "/sub/deeper");
  fs::create_directories(root + "/empty folder");
  const std::vector<std::pair<std::string, size_t>> files = {
      {"empty", 0},        {"sub/across", kPiece + 1}, {"a name with blanks", 700},
      {"back\\slash", 10}, {"new\nline", 11},          {"car\rriage", 12},
      {"Zupper", 13},      {"sub/deeper/x", 14},       {"sub-file", 15},
      {"sub.file", 16}};
  unsigned seed = 1;
  for (const auto& [name, size] : files)
    kvtest::WriteFileText(root + "/" + name, Pattern(size, seed++));
  fs::create_symlink("Zupper", root + "/link");
}

TEST(TestSupport, TreeSumsAreWhatFindAndTheSumToolsPrint) {
  kvtest::TempDir dir;
  const std::string root = dir / "tree";
  MakeTree(root);
  const std::string in = "cd " + Quote(root) + " && ";
  struct Case {
    const char* name;
    std::string ours, theirs;
  };
  const Case cases[] = {
      {"sha256, by line", kvtest::TreeSha256sums(root),
       Output(in + "find . -type f -exec sha256sum {} + | LC_ALL=C sort")},
      {"sha256, by path", kvtest::TreeSha256sums(root, true),
       Output(in + "find . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum")},
      {"md5, by line", kvtest::TreeMd5sums(root),
       Output(in + "find . -type f -exec md5sum {} + | LC_ALL=C sort")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.ours, c.theirs);
    EXPECT_NE(c.ours.find("\\"), std::string::npos) << "the escaped names are listed";
  }
  EXPECT_NE(cases[0].ours, cases[1].ours) << "the tree sorts differently by line and by path";
  // A folder that is not there lists nothing, as `cd` stops the pipeline.
  EXPECT_EQ(kvtest::TreeSha256sums(dir / "missing"), "");
  std::string out;
  kvtest::Run(
      "cd " + Quote(dir / "missing") + " 2>/dev/null && find . -type f -exec sha256sum {} + | sort",
      &out);
  EXPECT_EQ(out, "");
}

TEST(TestSupport, RandomFilesHaveTheirSizeAndDiffer) {
  kvtest::TempDir dir;
  for (uint64_t size : {uint64_t{0}, uint64_t{1}, uint64_t{kPiece} + 1}) {
    SCOPED_TRACE(size);
    const std::string a = dir / "a", b = dir / "b";
    kvtest::WriteFileText(a, std::string(3 * kPiece, 'x'));   // replaced, not written over
    ASSERT_TRUE(kvtest::WriteRandomFile(a, size));
    ASSERT_TRUE(kvtest::WriteRandomFile(b, size));
    EXPECT_EQ(std::filesystem::file_size(a), size);
    EXPECT_EQ(std::filesystem::file_size(b), size);
    if (size > 16) EXPECT_NE(kvtest::ReadFileText(a), kvtest::ReadFileText(b));
  }
  EXPECT_FALSE(kvtest::WriteRandomFile(dir / "missing/file", 10));
}

}   // namespace

}   // namespace test_support_test
