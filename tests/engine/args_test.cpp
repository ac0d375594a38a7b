// The command-line splitter and the switch matcher.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/kvengine.h"
#include "engine/kvmem.h"

// This file's names stay its own when test files are compiled together.
namespace args_test {

namespace {

// Counts first and then splits into a table with one spare null entry, which shows whether the
// splitter wrote one entry too many. Each string belongs to the caller and is freed once copied.
std::vector<std::string> Split(const char* line) {
  int32_t count = kvCountArgs(line);
  std::vector<char*> table(static_cast<size_t>(count) + 1, nullptr);
  kvSplitArgs(line, table.data());
  std::vector<std::string> args;
  for (int32_t i = 0; i < count; ++i) {
    // An entry the splitter left unset becomes a visible mismatch and not a crash.
    args.emplace_back(table[i] != nullptr ? table[i] : "<null>");
    kvFreeMemory(&table[i]);
  }
  EXPECT_EQ(table[count], nullptr) << "splitter wrote past the count";
  return args;
}

struct SplitCase {
  const char* name;
  const char* line;
  std::vector<std::string> args;
};

TEST(CommandLineSplitter, SplitsAsTheTableSays) {
  const SplitCase cases[] = {
      {"quoted path with a space, then a switch", "\"C:\\Program Files\\kv.exe\" /DBG",
       {"C:\\Program Files\\kv.exe", "/DBG"}},
      {"quoted a directly followed by b", "\"a\"b", {"a", "b"}},
      {"plain words", "prog /IEB -ueb", {"prog", "/IEB", "-ueb"}},
      {"repeated spaces emit nothing", "prog   /X", {"prog", "/X"}},
      {"leading space gives an empty first argument", " prog", {"", "prog"}},
      {"trailing space emits nothing more", "prog /X ", {"prog", "/X"}},
      {"space inside quotes is kept", "prog \"a b c\"", {"prog", "a b c"}},
      {"opening quote mid-token discards the text before it", "prog ab\"cd\"", {"prog", "cd"}},
      {"empty quotes give an empty argument", "prog \"\" x", {"prog", "", "x"}},
      {"empty line", "", {""}},
      {"unterminated quote runs to the end", "prog \"abc", {"prog", "abc"}},
  };
  // The table is sized by kvCountArgs, so each row also checks that counter and splitter agree:
  // "a"b must count as 2 although it has no space.
  for (const SplitCase& c : cases) EXPECT_EQ(Split(c.line), c.args) << c.name;
}

TEST(CommandLineSplitter, JoinedArgvSplitsBackUnchanged) {
  const char* argv[] = {"/opt/kv dir/kvctl", "/DBG=/tmp/log file.txt", "-IEB", "plain"};
  // Two of the arguments contain spaces. A quote opening mid-token discards the text before it, so
  // the second must be quoted from its slash on, not just around the path.
  std::string line = kvJoinArgs(4, argv);
  EXPECT_EQ(Split(line.c_str()),
            (std::vector<std::string>{argv[0], argv[1], argv[2], argv[3]}));
}

struct SwitchCase {
  const char* name;
  const char* line;
  const char* switchName;
  bool takesValue;
  const char* expected;   // null: no match
  // Independent of the match: "p /PAM 7 /PAM" still finds "7" but returns 4, because the last
  // switch has no value after it.
  KVRET code;
};

TEST(SwitchMatcher, MatchesByPrefixAndLastWins) {
  const SwitchCase cases[] = {
      {"slash, any case", "p /dbg", "DBG", false, "/dbg", 0},
      {"hyphen", "p -DBG", "DBG", false, "-DBG", 0},
      {"longer argument matches as a prefix", "p /DBG=C:\\LOG.TXT", "DBG", false,
       "/DBG=C:\\LOG.TXT", 0},
      {"/DBGX matches DBG", "p /DBGX", "DBG", false, "/DBGX", 0},
      {"/DB does not match DBG", "p /DB", "DBG", false, nullptr, 0},
      {"no slash no match", "p DBG", "DBG", false, nullptr, 0},
      {"argument 0 is never a switch", "/DBG", "DBG", false, nullptr, 0},
      {"last match wins", "p /NBS=1 /NBS=2", "NBS", false, "/NBS=2", 0},
      {"value switch takes the next argument", "p /PAM 4096", "PAM", true, "4096", 0},
      {"two value switches: the last value", "p /PAM 1 /PAM 2", "PAM", true, "2", 0},
      {"value switch at the end is ignored", "p /PAM 7 /PAM", "PAM", true, "7", 4},
      {"lone value switch at the end", "p /PAM", "PAM", true, nullptr, 4},
  };
  for (const SwitchCase& c : cases) {
    int32_t count = kvCountArgs(c.line);
    std::vector<char*> table(static_cast<size_t>(count));
    kvSplitArgs(c.line, table.data());
    // The global is filled by hand to stand as it would after a split, so the matcher is tested on
    // this row's table alone.
    kvArgs = KVARGS{};
    kvArgs.mode = ARGS_SPLIT_DONE;
    kvArgs.count = count;
    kvArgs.table = table.data();
    char* result = nullptr;
    KVRET code = kvFindSwitch(c.switchName, &result, c.takesValue);
    EXPECT_EQ(code, c.code) << c.name;
    if (c.expected == nullptr) {
      EXPECT_EQ(result, nullptr) << c.name;
    } else {
      ASSERT_NE(result, nullptr) << c.name;
      EXPECT_STREQ(result, c.expected) << c.name;
    }
    // Freed only after the comparisons, since a match may point into these strings.
    for (char* arg : table) kvFreeMemory(&arg);
    // The table is a local of this iteration, so the global must not keep pointing at it.
    kvArgs = KVARGS{};
  }
}

TEST(SwitchMatcher, NothingMatchesBeforeTheLineIsSplit) {
  kvArgs = KVARGS{};
  kvArgs.mode = ARGS_SPLIT_REQUESTED;
  // A non-null start value shows that the matcher clears the result even when it has no arguments
  // to search.
  char* result = reinterpret_cast<char*>(1);
  // A split that was requested but not yet done returns 1, while mode 0 below returns 0. Neither
  // gives a match.
  EXPECT_EQ(kvFindSwitch("DBG", &result, false), 1u);
  EXPECT_EQ(result, nullptr);
  kvArgs.mode = 0;
  EXPECT_EQ(kvFindSwitch("DBG", &result, false), 0u);
  kvArgs = KVARGS{};
}

}  // namespace

}  // namespace args_test
