// kvtest::Run: a simple command starts without the shell and gives what the shell gives.
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

// This file's names stay its own when test files are compiled together.
namespace support_run_test {

namespace {

using kvtest::Quote;

// Whether /bin/sh is dash, the only shell Run starts programs in place of.
bool ShellIsDash() {
  char path[PATH_MAX];
  // realpath follows the links, so a /bin/sh that links to /usr/bin/dash matches. The slash in
  // "/dash" makes the whole file name count, not just its end. The null check comes first because
  // path holds nothing usable after a failure.
  return realpath("/bin/sh", path) != nullptr && std::string_view(path).ends_with("/dash");
}

// Whether this process's environment is one dash hands on as it is (but for PWD): every entry a
// variable's name and value, no name twice, none of the variables dash sets itself.  Run leaves
// a program to the shell in any other.
bool EnvironmentDashKeeps() {
  // The views point into environ's own strings, so the environment must not change while this set
  // is in use.
  std::set<std::string_view> names;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // Without a '=', find gives npos and the name becomes the whole entry. The size comparison
    // below detects that: "FOO" gives a name of 3 characters out of 3, while "FOO=" gives 3 out of
    // 4 and passes.
    const std::string_view name = text.substr(0, text.find('='));
    if (name.size() == text.size() || name.empty() || (name[0] >= '0' && name[0] <= '9')) {
      return false;
    }
    for (char c : name) {
      // The cast is needed because isalnum is undefined for the negative values a plain char can
      // hold.
      if (c != '_' && !std::isalnum(static_cast<unsigned char>(c))) return false;
    }
    // insert runs only for a name that passed the tests before it, and its second member is false
    // when an earlier entry had the same name.
    if (name == "IFS" || name == "OPTIND" || name == "PPID" || !names.insert(name).second) {
      return false;
    }
  }
  return true;
}

// Whether Run starts simple commands itself: then the program's parent is this process.
bool RunStartsDirectly() {
  std::string out;
  // The single quotes keep $PPID for the inner sh to expand, so it prints the parent of the
  // program that was started. Any output other than this process's id and a newline counts as not
  // direct.
  kvtest::Run("sh -c 'echo $PPID'", &out);
  return out == std::to_string(getpid()) + "\n";
}

// Redirections are given as text with the descriptor written out, so ">a" in a command is expected
// as "1>a". When direct is false, the lists are not compared and stay empty.
struct ParseRow {
  std::string command;
  bool direct;
  std::vector<std::string> words;
  std::vector<std::string> redirections;
  std::vector<std::string> assignments = {};
};

TEST(RunParse, TakesWordsOfPlainCharactersAndQuotesAndLeavesEverythingElseToTheShell) {
  // Unquoted, characters such as $, *, | and ; send a command to the shell in the rows below.
  // Quoted, the whole string must come back as one unchanged word, its own single quote included.
  const std::string odd = "$HOME `id` $(id) \\ \"q\" * ? [a] ~ # | & ; < > ( ) { } ! it's";
  // Adjacent pieces join into one word: 'a', \', 'b' and c give a'bc. A 2 touching the > is a
  // descriptor, but in "x 2 >a" the space makes it a word and the redirection is for 1.
  // Redirections keep their order, since 2>&1 before or after >/dev/null means different things.
  // The row with a NUL byte passes its length, 7, because a string built from the bare literal
  // would end at the NUL.
  const std::vector<ParseRow> rows = {
      {"mkfs.fat -n X image", true, {"mkfs.fat", "-n", "X", "image"}, {}},
      {" \tdd  if=a of=b,c:d+e@f%g^h \t", true, {"dd", "if=a", "of=b,c:d+e@f%g^h"}, {}},
      {"fsck.fat -n " + Quote("/tmp/a b/it's"), true, {"fsck.fat", "-n", "/tmp/a b/it's"}, {}},
      {"x " + Quote(odd), true, {"x", odd}, {}},
      {"x 'a'\\''b'c d\\'e", true, {"x", "a'bc", "d'e"}, {}},
      {"x '' 'line\nbreak'", true, {"x", "", "line\nbreak"}, {}},
      {"x 2>&1", true, {"x"}, {"2>&1"}},
      {"x 'a' 2>/dev/null", true, {"x", "a"}, {"2>/dev/null"}},
      {"x >/dev/null 2>&1", true, {"x"}, {"1>/dev/null", "2>&1"}},
      {"x 2>&1 >/dev/null", true, {"x"}, {"2>&1", "1>/dev/null"}},
      {"x > 'a b'\\'c 2>&1", true, {"x"}, {"1>a b'c", "2>&1"}},
      {"x 2> /dev/null\t>\tout 2>e", true, {"x"}, {"2>/dev/null", "1>out", "2>e"}},
      {"x 2 >a", true, {"x", "2"}, {"1>a"}},
      {"/bin/echo a", true, {"/bin/echo", "a"}, {}},
      {"x 'a'\\'", true, {"x", "a'"}, {}},
      {"A=1 _b2='x y'\\'z A=  x A=2", true, {"x", "A=2"}, {}, {"A=1", "_b2=x y'z", "A="}},
      // Left to the shell.
      {"", false, {}, {}},
      {" \t ", false, {}, {}},
      {"''", false, {}, {}},
      {"x | y", false, {}, {}},
      {"x && y", false, {}, {}},
      {"x; y", false, {}, {}},
      {"x &", false, {}, {}},
      {"x\ny", false, {}, {}},
      {"x >", false, {}, {}},
      {"x 2>&1 >", false, {}, {}},
      {"x >''", false, {}, {}},
      {"x > a y", false, {}, {}},
      {"x >a>b", false, {}, {}},
      {"x > > a", false, {}, {}},
      {"x >>a", false, {}, {}},
      {"x >|a", false, {}, {}},
      {"x 2>>a", false, {}, {}},
      {"x 1>a", false, {}, {}},
      {"x 12>a", false, {}, {}},
      {"x >&2", false, {}, {}},
      {"x 2>& 1", false, {}, {}},
      {"x 2>&1y", false, {}, {}},
      {"x a>b", false, {}, {}},
      {"x '2'>a", false, {}, {}},
      {"x >$f", false, {}, {}},
      {"x >~/a", false, {}, {}},
      {"x >a*", false, {}, {}},
      {"x 2>/dev/null y", false, {}, {}},
      {"2>&1 x", false, {}, {}},
      {">a x", false, {}, {}},
      {"A=1 >a x", false, {}, {}},
      {"x < in", false, {}, {}},
      {"x \"a\"", false, {}, {}},
      {"x a\\ b", false, {}, {}},
      {"x a\\\\", false, {}, {}},
      {"x $HOME", false, {}, {}},
      {"x `y`", false, {}, {}},
      {"x *", false, {}, {}},
      {"x a?", false, {}, {}},
      {"x [a]", false, {}, {}},
      {"x ~", false, {}, {}},
      {"x #c", false, {}, {}},
      {"x {a,b}", false, {}, {}},
      {"x (y)", false, {}, {}},
      {"x !", false, {}, {}},
      {"x 'unclosed", false, {}, {}},
      {std::string("x 'a\0b'", 7), false, {}, {}},
      {"A=1", false, {}, {}},
      {"A=1 2>&1", false, {}, {}},
      {"'A'=1 x", false, {}, {}},
      {"A'=1' x", false, {}, {}},
      {"1A=1 x", false, {}, {}},
      {"A-B=1 x", false, {}, {}},
      {"A=~ x", false, {}, {}},
      {"A=$B x", false, {}, {}},
      {"PATH=/bin x", false, {}, {}},
      {"HOME=/ x", false, {}, {}},
      {"IFS=: x", false, {}, {}},
      {"PWD=/ x", false, {}, {}},
      {"A=1 cd /", false, {}, {}},
      {"cd /", false, {}, {}},
      {"'cd' /", false, {}, {}},
      {"echo a", false, {}, {}},
      {"printf a", false, {}, {}},
      {"test -f a", false, {}, {}},
      {"true", false, {}, {}},
      {"exit 1", false, {}, {}},
      {"exec x", false, {}, {}},
      {"kill -9 1", false, {}, {}},
      {". file", false, {}, {}},
      {": a", false, {}, {}},
      {"if x", false, {}, {}},
  };
  for (const ParseRow& row : rows) {
    kvtest::DirectCommand parsed;
    // A wrong verdict ends the test here, as comparing the parts of a command that was not parsed
    // as expected would mean nothing.
    ASSERT_EQ(kvtest::ParseDirectCommand(row.command, &parsed), row.direct)
        << "[" << row.command << "]";
    if (!row.direct) continue;
    EXPECT_EQ(parsed.words, row.words) << "[" << row.command << "]";
    std::vector<std::string> redirections;
    for (const kvtest::DirectCommand::Redirection& redirection : parsed.redirections) {
      // An empty file stands for a copy of standard output. It cannot be mistaken for a file with
      // an empty name, because "x >''" is refused.
      redirections.push_back(redirection.file.empty()
                                 ? std::to_string(redirection.fd) + ">&1"
                                 : std::to_string(redirection.fd) + ">" + redirection.file);
    }
    EXPECT_EQ(redirections, row.redirections) << "[" << row.command << "]";
    EXPECT_EQ(parsed.assignments, row.assignments) << "[" << row.command << "]";
  }
}

struct RunRow {
  std::string command;
  int status;             // what the shell gives
  std::string file = {};  // one the command writes, holding more than that before
};

// What a command gives: its status, its standard output, what reached this process's error and
// what its file holds.
struct Outcome {
  int status;
  std::string output, errors, written;
};

// Runs the row once, through Run or through the shell, from the same starting state, so that two
// outcomes can be compared field by field.
Outcome RunCapturing(bool direct, const RunRow& row) {
  Outcome outcome;
  // The old content shows whether the file is truncated: "out" and a newline written over it
  // without truncation would leave 4092 of the x's behind.
  if (!row.file.empty()) kvtest::WriteFileText(row.file, std::string(4096, 'x'));
  // The capture redirects descriptor 2 itself, so it also catches what child processes write
  // there. It has to end before another one starts.
  testing::internal::CaptureStderr();
  outcome.status = direct ? kvtest::Run(row.command, &outcome.output)
                          : kvtest::RunInShell(row.command, &outcome.output);
  outcome.errors = testing::internal::GetCapturedStderr();
  if (!row.file.empty()) outcome.written = kvtest::ReadFileText(row.file);
  return outcome;
}

void ExpectSameAsTheShell(const std::vector<RunRow>& rows) {
  for (const RunRow& row : rows) {
    // If Run would not take the command itself, both runs would go through the shell and their
    // agreement would prove nothing.
    ASSERT_TRUE(kvtest::ParseDirectCommand(row.command, nullptr)) << row.command;
    const Outcome shell = RunCapturing(false, row), run = RunCapturing(true, row);
    // The shell is held to the written status and Run to the shell, so a wrong number in a row can
    // be told from a difference in Run.
    EXPECT_EQ(shell.status, row.status) << row.command;
    EXPECT_EQ(run.status, shell.status) << row.command;
    EXPECT_EQ(run.output, shell.output) << row.command;
    EXPECT_EQ(run.errors, shell.errors) << row.command;
    EXPECT_EQ(run.written, shell.written) << row.command;
  }
}

TEST(Run, GivesWhatTheShellGives) {
  // Without this, a Run that left everything to the shell would pass each comparison below
  // unnoticed.
  if (ShellIsDash() && EnvironmentDashKeeps()) ASSERT_TRUE(RunStartsDirectly());
  const std::string both = "sh -c 'echo out; echo err >&2'";
  // The inner sh expands $$ and kills itself. Death by a signal is reported as 128 plus its
  // number: 128 + 9 = 137 for KILL, 141 for PIPE and 130 for INT.
  const std::string killed = "sh -c 'kill -KILL $$'";
  // The output of seq is nearly 2 MB, far more than a pipe holds by default, so it must be read
  // while the program runs. Listing /proc/self/fd shows any descriptor the program gets beyond
  // those the shell would give it.
  ExpectSameAsTheShell({
      {"/usr/bin/printf '[%s]' " + Quote("a b") + " " + Quote("it's") + " " + Quote("x\ny") + " " +
           Quote("\x81\x84\x88\xff") + " " + Quote("$HOME `id` \\ \"q\" * ~") + " ''",
       0},
      {both, 0},
      {both + " 2>&1", 0},
      {both + " 2>/dev/null", 0},
      {both + " >/dev/null", 0},
      {both + " >/dev/null 2>&1", 0},
      {both + " 2>&1 >/dev/null", 0},
      {both + " 2> /dev/null", 0},
      {"sh -c 'exit 3'", 3},
      {"KVTEST_A='x y' sh -c 'echo \"$KVTEST_A\"; exit 4' 2>&1", 4},
      {"ls /kvtest-no-such-folder", 2},
      {"ls /kvtest-no-such-folder 2>&1", 2},
      {"kvtest-no-such-program a", 127},
      {"kvtest-no-such-program a 2>&1", 127},
      {"kvtest-no-such-program a 2>/dev/null", 127},
      {killed, 137},
      {killed + " 2>&1", 137},
      {killed + " 2>&1 >/dev/null", 137},
      {killed + " >/dev/null 2>&1", 137},
      {"sh -c 'kill -PIPE $$' 2>&1", 141},
      {"sh -c 'kill -INT $$' 2>&1", 130},
      {"seq 1 300000", 0},
      {"ls /proc/self/fd", 0},
      {"readlink /proc/self/fd/0 /proc/self/cwd", 0},
  });
}

TEST(Run, WritesFilesAsTheShellDoes) {
  kvtest::TempDir dir;
  // The space in the name makes the redirection target depend on its quoting.
  const std::string file = dir / "out file", both = "sh -c 'echo out; echo err >&2'";
  const std::string killed = "sh -c 'echo out; kill -KILL $$'";
  // A program that is not found still has its redirections carried out, so those rows check the
  // file too. The last two rows name no file because their folder does not exist and none can be
  // written.
  ExpectSameAsTheShell({
      {both + " >" + Quote(file), 0, file},
      {both + " > " + Quote(file) + " 2>&1", 0, file},
      {both + " 2>" + Quote(file), 0, file},
      {both + " 2>&1 >" + Quote(file), 0, file},
      {killed + " >" + Quote(file) + " 2>&1", 137, file},
      {killed + " 2>" + Quote(file), 137, file},
      {"kvtest-no-such-program >" + Quote(file), 127, file},
      {"kvtest-no-such-program 2>" + Quote(file), 127, file},
      {"/bin/ls >" + Quote(dir / "no-such-folder/file"), 2},
      {"/bin/ls >" + Quote(dir / "no-such-folder/file") + " 2>&1", 2},
  });
}

TEST(Run, LeavesAProgramThatDoesNotStartToTheShell) {
  kvtest::TempDir dir;
  kvtest::WriteFileText(dir / "script", "echo a script without its interpreter line\n");
  kvtest::WriteFileText(dir / "unexecutable", "#!/bin/sh\necho never\n");
  // Only this file is made executable. The system refuses to start it for want of an interpreter
  // line, and the shell then reads it as a script, hence status 0. The other file and the folder
  // give 126.
  ASSERT_EQ(chmod((dir / "script").c_str(), 0755), 0);
  ExpectSameAsTheShell({
      {Quote(dir / "script") + " 2>&1", 0},
      {Quote(dir / "unexecutable") + " 2>&1", 126},
      {Quote(dir.path()) + " 2>&1", 126},
  });
}

TEST(Run, StartsProgramsWithNoSignalBlocked) {
  sigset_t block, before;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  // A blocked signal mask is inherited through fork and exec, so SIGUSR1 would stay blocked in the
  // program unless it is cleared on the way. grep reads the masks of its own process.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &before), 0);
  ExpectSameAsTheShell({{"grep -E '^Sig(Blk|Ign)' /proc/self/status", 0}});
  // This is reached even when a comparison fails, since an ASSERT in the helper returns only from
  // the helper. Later tests therefore do not run with SIGUSR1 blocked.
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// A value holding a newline is split over several lines, but in the same way on both sides, so
// equal environments still compare equal.
std::vector<std::string> SortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The environment the program gets (in another order: dash hands its variables over as it
// keeps them), with and without assignments before its name, and whether Run started it itself.
void ExpectTheShellsEnvironment(bool direct) {
  // The second round sets KVTEST_NEW twice, where the later value, it's, has to win, and empties a
  // KVTEST_OLD the environment already has. The trailing space separates the assignments from the
  // program's name.
  for (const std::string& assignments :
       {std::string(), std::string("KVTEST_NEW='a b' KVTEST_OLD= KVTEST_NEW=it\\'s ")}) {
    std::string shell, run;
    ASSERT_EQ(kvtest::RunInShell(assignments + "env", &shell), 0);
    ASSERT_EQ(kvtest::Run(assignments + "env", &run), 0);
    EXPECT_EQ(SortedLines(run), SortedLines(shell)) << assignments;
  }
  // The environment the tests were started in may itself be one dash would change, so a direct
  // start is expected only when EnvironmentDashKeeps agrees. The caller's changes must still be in
  // force here.
  if (ShellIsDash()) EXPECT_EQ(RunStartsDirectly(), direct && EnvironmentDashKeeps());
}

TEST(Run, GivesTheEnvironmentTheShellGives) {
  kvtest::TempDir dir;
  char here[PATH_MAX];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  // The link gives the working folder a second absolute path, which the last PWD case uses.
  ASSERT_EQ(symlink(here, (dir / "here").c_str()), 0);
  kvtest::ScopedEnv old("KVTEST_OLD", "old");
  ExpectTheShellsEnvironment(true);
  {
    // dash sets PWD to the working folder's path when it does not name the folder.
    kvtest::ScopedEnv pwd("PWD", nullptr);
    ExpectTheShellsEnvironment(true);
  }
  {
    kvtest::ScopedEnv pwd("PWD", "/");
    ExpectTheShellsEnvironment(true);
  }
  {
    // A relative path is not accepted as PWD, even though a link of this name exists in the
    // temporary folder.
    kvtest::ScopedEnv pwd("PWD", "here");
    ExpectTheShellsEnvironment(true);
  }
  {
    // ... and keeps one that names it by another path.
    kvtest::ScopedEnv pwd("PWD", (dir / "here").c_str());
    ExpectTheShellsEnvironment(true);
  }
  // Variables dash sets itself or drops: the shell runs the program.
  for (const char* name : {"IFS", "OPTIND", "PPID", "KVTEST-NAME"}) {
    // KVTEST-NAME stands for names that are no shell variable, because of the hyphen.
    kvtest::ScopedEnv odd(name, "1");
    SCOPED_TRACE(name);
    ExpectTheShellsEnvironment(false);
  }
}

}  // namespace

}  // namespace support_run_test
