#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <fstream>
#include <regex>
#include <sstream>
#include <string_view>

namespace kvtest {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kvtest-XXXXXX").string();
  char* made = mkdtemp(pattern.data());
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

namespace {

// One buffer for every read of a file or a pipe: a fresh large allocation per call costs the
// sanitizer a mapping.
std::vector<char>& ReadBuffer() {
  static thread_local std::vector<char> buffer(size_t{1} << 20);
  return buffer;
}

// Where a command's standard output goes, piece by piece as it comes.
using OutputSink = std::function<void(const char*, size_t)>;

// Hands `sink` everything read from `fd` up to its end.
void Drain(int fd, const OutputSink& sink) {
  std::vector<char>& buffer = ReadBuffer();
  for (;;) {
    const ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sink(buffer.data(), static_cast<size_t>(n));
  }
}

// Runs `command` through `/bin/sh -c`, its standard output to `sink`; the exit status, -1 when
// the shell did not start or a signal ended it.
int StreamInShell(const std::string& command, const OutputSink& sink) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  Drain(fileno(pipe), sink);
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A sink that collects the output in `text`.
OutputSink Collect(std::string* text) {
  return [text](const char* bytes, size_t size) { text->append(bytes, size); };
}

}  // namespace

int RunInShell(const std::string& command, std::string* output) {
  std::string text;
  const int status = StreamInShell(command, Collect(&text));
  if (output != nullptr) *output = std::move(text);
  return status;
}

namespace {

// Builtins and reserved words of dash and of bash: the shell runs its own, not a program.
bool IsShellWord(std::string_view word) {
  static constexpr std::string_view kWords[] = {
      ".",        ":",         "[",        "[[",      "]]",      "alias",  "bg",      "bind",
      "break",    "builtin",   "caller",   "case",    "cd",      "chdir",  "command", "compgen",
      "complete", "compopt",   "continue", "coproc",  "declare", "dirs",   "disown",  "do",
      "done",     "echo",      "elif",     "else",    "enable",  "esac",   "eval",    "exec",
      "exit",     "export",    "false",    "fc",      "fg",      "fi",     "for",     "function",
      "getopts",  "hash",      "help",     "history", "if",      "in",     "jobs",    "kill",
      "let",      "local",     "logout",   "mapfile", "popd",    "printf", "pushd",   "pwd",
      "read",     "readarray", "readonly", "return",  "select",  "set",    "shift",   "shopt",
      "source",   "suspend",   "test",     "then",    "time",    "times",  "trap",    "true",
      "type",     "typeset",   "ulimit",   "umask",   "unalias", "unset",  "until",   "wait",
      "while"};
  return std::find(std::begin(kWords), std::end(kWords), word) != std::end(kWords);
}

// Characters of a variable's name.
bool IsNameCharacter(char c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Characters that stand for themselves outside quotes, wherever they are in a word.
bool IsPlainCharacter(char c) {
  return IsNameCharacter(c) || (c != '\0' && std::strchr("-.,/:=+@%^", c) != nullptr);
}

// Variables dash reads or sets itself: a command's assignment to one is left to the shell.
bool IsShellVariable(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "ATTY",   "CDPATH", "ENV",       "FCEDIT",   "HISTSIZE", "HOME",   "IFS",
      "LINENO", "MAIL",   "MAILCHECK", "MAILPATH", "OLDPWD",   "OPTARG", "OPTIND",
      "PATH",   "PPID",   "PS1",       "PS2",      "PS4",      "PWD",    "TERM"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// The length of the name of an assignment (NAME=value) that begins `token`; 0 when none does.
size_t AssignedNameLength(std::string_view token) {
  const size_t equals = token.find('=');
  if (equals == 0 || equals == std::string_view::npos || (token[0] >= '0' && token[0] <= '9'))
    return 0;
  return std::all_of(token.begin(), token.begin() + equals, IsNameCharacter) ? equals : 0;
}

// Whether /bin/sh is dash, whose ways the direct start follows.
bool ShellIsDash() {
  static const bool dash = [] {
    char path[PATH_MAX];
    return realpath("/bin/sh", path) != nullptr && std::string_view(path).ends_with("/dash");
  }();
  return dash;
}

// The environment dash hands a program: its own, with PWD the inherited one where that is an
// absolute path to the working folder, else the folder's physical path, and the command's
// assignments in place of what they name.  False where dash would hand over another (it drops
// entries that are not NAME=value, keeps the last of a name given twice, sets IFS, OPTIND and
// PPID itself) or would search for programs otherwise (PATH unset, or holding dash's '%' marks).
// `envp` points into `environ`, `pwd` and `assignments`.
bool DashEnvironment(const std::vector<std::string>& assignments, std::vector<char*>* envp,
                     std::string* pwd) {
  std::vector<std::string_view> names;
  const char* inheritedPwd = nullptr;
  bool path = false;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const size_t equals = AssignedNameLength(text);
    if (equals == 0) return false;
    const std::string_view name = text.substr(0, equals), value = text.substr(equals + 1);
    if (name == "IFS" || name == "OPTIND" || name == "PPID") return false;
    if (name == "PATH") {
      if (value.empty() || value.find('%') != std::string_view::npos) return false;
      path = true;
    }
    names.push_back(name);
    if (name == "PWD") inheritedPwd = *entry + equals + 1;
    else envp->push_back(*entry);
  }
  std::sort(names.begin(), names.end());
  if (!path || std::adjacent_find(names.begin(), names.end()) != names.end()) return false;
  struct stat here, there;
  if (stat(".", &here) != 0) return false;
  if (inheritedPwd != nullptr && inheritedPwd[0] == '/' && stat(inheritedPwd, &there) == 0 &&
      there.st_dev == here.st_dev && there.st_ino == here.st_ino) {
    *pwd = std::string("PWD=") + inheritedPwd;
  } else {
    char folder[PATH_MAX];
    if (getcwd(folder, sizeof folder) == nullptr) return false;
    *pwd = std::string("PWD=") + folder;
  }
  envp->push_back(pwd->data());
  for (const std::string& assignment : assignments) {
    const std::string_view name(assignment.data(), assignment.find('=') + 1);
    std::erase_if(*envp,
                  [&](const char* entry) { return std::string_view(entry).starts_with(name); });
    envp->push_back(const_cast<char*>(assignment.c_str()));
  }
  envp->push_back(nullptr);
  return true;
}

constexpr int kNotStarted = -2;

// Starts a simple command's program with its standard output on a pipe and hands `sink` all of it,
// as dash does when it runs the command: returns its exit status, or 128 and the signal's number
// with the signal's name written where the command's standard error went.  kNotStarted, with
// nothing run, where the program did not start.
int StreamDirect(const DirectCommand& direct, const OutputSink& sink) {
  std::vector<char*> envp;
  std::string pwd;
  if (!DashEnvironment(direct.assignments, &envp, &pwd)) return kNotStarted;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return kNotStarted;
  if (fds[0] <= STDERR_FILENO || fds[1] <= STDERR_FILENO) {
    // A standard descriptor is closed: the pipe would take its place.
    close(fds[0]);
    close(fds[1]);
    return kNotStarted;
  }
  // The files are opened here, in their order, as dash opens them before it starts the program
  // (a file made for a program that is then not found is made again by the shell); descriptor 2's
  // file stays open here for the line a signal may call for, as dash's does.
  std::vector<int> files;
  constexpr int kInherited = -1, kPipe = -2;
  int out = kPipe, errors = kInherited;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  bool opened = true;
  for (const DirectCommand::Redirection& redirection : direct.redirections) {
    if (redirection.file.empty()) {
      posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
      errors = out;
      continue;
    }
    const int fd = open(redirection.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      opened = false;  // the shell says why
      break;
    }
    files.push_back(fd);
    posix_spawn_file_actions_adddup2(&actions, fd, redirection.fd);
    (redirection.fd == STDOUT_FILENO ? out : errors) = fd;
  }
  // dash runs a program with no signal blocked.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> argv;
  for (const std::string& word : direct.words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int error =
      opened ? posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data()) : -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  const auto closeFiles = [&] {
    for (int fd : files) close(fd);
  };
  if (error != 0) {
    close(fds[0]);
    closeFiles();
    return kNotStarted;
  }
  Drain(fds[0], sink);
  close(fds[0]);
  int status = 0;
  pid_t waited;
  while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  int result = -1;
  if (waited == pid && WIFEXITED(status)) {
    result = WEXITSTATUS(status);
  } else if (waited == pid && WIFSIGNALED(status)) {
    // dash's line for a command a signal ended (none for an interrupt or a broken pipe), in
    // the C locale it keeps.
    const int signal = WTERMSIG(status);
    result = 128 + signal;
    if (signal != SIGINT && signal != SIGPIPE) {
      const char* description = sigdescr_np(signal);
      std::string line = description != nullptr ? description : strsignal(signal);
      if (WCOREDUMP(status)) line += " (core dumped)";
      line += '\n';
      if (errors == kPipe) {
        sink(line.data(), line.size());
      } else {
        const int fd = errors == kInherited ? STDERR_FILENO : errors;
        [[maybe_unused]] const ssize_t written = write(fd, line.data(), line.size());
      }
    }
  }
  closeFiles();
  return result;
}

}  // namespace

namespace {

// Reads the word at `*at` up to a blank or the end, without its quotes; false at a quote that is
// not closed.  `plain`: whether every character outside quotes stands for itself.
bool ReadWord(const std::string& command, size_t* at, std::string* word, bool* plain) {
  size_t& i = *at;
  *plain = true;
  while (i < command.size() && command[i] != ' ' && command[i] != '\t') {
    const char c = command[i];
    if (c == '\'') {
      const size_t close = command.find('\'', i + 1);
      if (close == std::string::npos) return false;
      word->append(command, i + 1, close - i - 1);
      i = close + 1;
    } else if (c == '\\' && i + 1 < command.size() && command[i + 1] == '\'') {
      *word += '\'';
      i += 2;
    } else {
      *plain = *plain && IsPlainCharacter(c);
      *word += c;
      ++i;
    }
  }
  return true;
}

}  // namespace

bool ParseDirectCommand(const std::string& command, DirectCommand* parsed) {
  DirectCommand direct;
  if (command.find('\0') != std::string::npos) return false;
  size_t i = 0;
  int redirecting = 0;  // the descriptor of a `>` or `2>` whose file is the next word
  for (;;) {
    while (i < command.size() && (command[i] == ' ' || command[i] == '\t')) ++i;
    if (i == command.size()) break;
    const size_t start = i;
    const auto endsHere = [&](size_t at) {
      return at == command.size() || command[at] == ' ' || command[at] == '\t';
    };
    if (redirecting == 0 && !direct.words.empty()) {
      // A redirection begins a word: `2>&1`, or `>` or `2>` with its file here or next.
      if (command.compare(i, 4, "2>&1") == 0 && endsHere(i + 4)) {
        direct.redirections.push_back({STDERR_FILENO, ""});
        i += 4;
        continue;
      }
      if (command.compare(i, 2, "2>") == 0 || command[i] == '>') {
        redirecting = command[i] == '>' ? STDOUT_FILENO : STDERR_FILENO;
        i += redirecting == STDOUT_FILENO ? 1 : 2;
        continue;  // its file follows, here or after blanks
      } else if (!direct.redirections.empty()) {
        return false;  // words after the redirections
      }
    }
    std::string word;
    bool plain = true;
    if (!ReadWord(command, &i, &word, &plain) || !plain) return false;
    const std::string_view token(command.data() + start, i - start);
    if (redirecting != 0) {
      if (word.empty()) return false;
      direct.redirections.push_back({redirecting, std::move(word)});
      redirecting = 0;
    } else if (direct.words.empty()) {
      // Assignments for the program's environment, then its name: neither a builtin, nor one
      // with '=' (a name that is no variable's, or quoted).
      if (const size_t name = AssignedNameLength(token)) {
        if (IsShellVariable(token.substr(0, name))) return false;
        direct.assignments.push_back(std::move(word));
        continue;
      }
      if (token.find('=') != std::string_view::npos || IsShellWord(word) || word.empty()) {
        return false;
      }
      direct.words.push_back(std::move(word));
    } else {
      direct.words.push_back(std::move(word));
    }
  }
  if (direct.words.empty() || redirecting != 0) return false;
  if (parsed != nullptr) *parsed = std::move(direct);
  return true;
}

namespace {

// Runs `command` as Run does, its standard output to `sink`.
int Stream(const std::string& command, const OutputSink& sink) {
  DirectCommand direct;
  if (ShellIsDash() && ParseDirectCommand(command, &direct)) {
    const int status = StreamDirect(direct, sink);
    if (status != kNotStarted) return status;
  }
  return StreamInShell(command, sink);
}

}  // namespace

int Run(const std::string& command, std::string* output) {
  std::string text;
  const int status = Stream(command, Collect(&text));
  if (output != nullptr) *output = std::move(text);
  return status;
}

std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  return quoted + "'";
}

void MakeSparseImage(const std::string& path, uint64_t sectors) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).close();
  std::filesystem::resize_file(path, sectors * 512);
}

void Sfdisk(const std::string& image, const std::string& script) {
  std::string out;
  int rc = Run("printf '%s' " + Quote("label: dos\nunit: sectors\n" + script) +
                   " | sfdisk --no-reread --no-tell-kernel -q " + Quote(image) + " 2>&1",
               &out);
  ASSERT_EQ(rc, 0) << "sfdisk failed: " << out;
}

namespace {

// A buffer of `size` bytes for a whole image.  Hundreds of megabytes, filled once: asked for in
// large pages where the system gives them on request, so that filling it faults a page per two
// megabytes rather than per four kilobytes (the costliest part of reading an image in).
std::vector<uint8_t> ImageBuffer(size_t size) {
  std::vector<uint8_t> bytes;
  bytes.reserve(size);
  constexpr uintptr_t kLarge = uintptr_t{2} << 20;
  const auto first = (reinterpret_cast<uintptr_t>(bytes.data()) + kLarge - 1) & ~(kLarge - 1);
  const auto end = (reinterpret_cast<uintptr_t>(bytes.data()) + size) & ~(kLarge - 1);
  if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
  bytes.resize(size);
  return bytes;
}

}  // namespace

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  // Read whole rather than byte by byte: test images run to megabytes.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const std::streamoff size = in.tellg();
  if (size <= 0) {
    // No size to go by (a pipe, or a file that tells none): as it comes.
    std::ifstream stream(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(stream), {});
  }
  std::vector<uint8_t> bytes = ImageBuffer(static_cast<size_t>(size));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFileText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

namespace {

// A digest (`md`) of bytes given piece by piece, in hex; "" when libcrypto failed.
class Hasher {
 public:
  explicit Hasher(const EVP_MD* md) : context_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    ok_ = context_ != nullptr && EVP_DigestInit_ex(context_.get(), md, nullptr) == 1;
  }
  void Add(const char* bytes, size_t size) {
    ok_ = ok_ && EVP_DigestUpdate(context_.get(), bytes, size) == 1;
  }
  std::string Hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!ok_ || EVP_DigestFinal_ex(context_.get(), digest, &size) != 1) return "";
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
      hex += kHex[digest[i] >> 4];
      hex += kHex[digest[i] & 15];
    }
    return hex;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
  bool ok_ = false;
};

// Hex digest (`md`) of `length` bytes of a file at `offset` (fewer where the file ends first),
// through libcrypto in this process: a sha256sum process per image cost more than the test it
// served (it hashes without the processor's SHA instructions). "" when the file cannot be read.
std::string FileDigest(const EVP_MD* md, const std::string& path, uint64_t offset = 0,
                       uint64_t length = UINT64_MAX) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  Hasher digest(md);
  bool ok = true;
  std::vector<char>& buffer = ReadBuffer();
  while (ok && length > 0) {
    ssize_t n = pread(fd, buffer.data(), static_cast<size_t>(std::min<uint64_t>(length, buffer.size())),
                      static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    digest.Add(buffer.data(), static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
    length -= static_cast<uint64_t>(n);
  }
  close(fd);
  return ok ? digest.Hex() : "";
}

}  // namespace

std::string Sha256(const std::string& path) { return FileDigest(EVP_sha256(), path); }

namespace {

// Whether `size` bytes hold nothing but zeros, compared by memcmp (the test build is unoptimised).
bool AllZero(const char* bytes, size_t size) {
  return size == 0 || (bytes[0] == 0 && std::memcmp(bytes, bytes + 1, size - 1) == 0);
}

}  // namespace

namespace {

// Two 64-bit states, each mixed with every word it is given (a SplitMix64 step over the state
// and the word), read together as the digest.
class Digest {
 public:
  void Add(uint64_t word) {
    a_ = Mix(a_ ^ word);
    b_ = Mix(b_ + word * 0x9e3779b97f4a7c15ull);
  }
  // A block, by its size and the standard library's hash of its bytes (compiled optimised).
  void Add(const char* bytes, size_t size) {
    Add(size);
    Add(std::hash<std::string_view>{}(std::string_view(bytes, size)));
  }
  std::string Hex() const {
    char text[33];
    std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(a_),
                  static_cast<unsigned long long>(b_));
    return text;
  }

 private:
  static uint64_t Mix(uint64_t z) {
    z += 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  uint64_t a_ = 0x243f6a8885a308d3ull, b_ = 0x13198a2e03707344ull;
};

}  // namespace

std::string ContentDigest(const std::string& path, uint64_t offset, uint64_t length) {
  constexpr uint64_t kBlock = 4096;
  const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (in < 0 || ::fstat(in, &st) != 0) {
    ADD_FAILURE() << "cannot read " << path << ": " << std::strerror(errno);
    if (in >= 0) ::close(in);
    return "";
  }
  Digest digest;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const uint64_t end = offset >= size ? offset : offset + std::min(size - offset, length);
  digest.Add(end - offset);
  bool ok = true;
  // One buffer for every call: reused rather than mapped afresh for each image.
  static std::vector<char> piece(256 * kBlock);
  for (uint64_t at = offset; ok && at < end;) {
    // The next piece of data, from the start of its block (blocks counted from the file's start).
    const off_t data = ::lseek(in, static_cast<off_t>(at), SEEK_DATA);
    if (data < 0) break;
    const off_t gap = ::lseek(in, data, SEEK_HOLE);
    const uint64_t stop = gap < 0 ? end : std::min(end, static_cast<uint64_t>(gap));
    for (at = std::max(offset, static_cast<uint64_t>(data) / kBlock * kBlock); ok && at < stop;) {
      const ssize_t got = ::pread(in, piece.data(), static_cast<size_t>(std::min<uint64_t>(piece.size(), stop - at)),
                                  static_cast<off_t>(at));
      if (got <= 0) {
        ok = false;
        break;
      }
      // Whole blocks only, but where the range or the data ends; the rest is read again.
      uint64_t used = 0;
      while (ok && used < static_cast<uint64_t>(got)) {
        const uint64_t place = at + used;
        const uint64_t blockEnd = std::min((place / kBlock + 1) * kBlock, stop);
        if (blockEnd - at > static_cast<uint64_t>(got)) break;
        const char* block = piece.data() + used;
        const size_t n = static_cast<size_t>(blockEnd - place);
        if (!AllZero(block, n)) {
          digest.Add(place);
          digest.Add(block, n);
        }
        used += n;
      }
      if (used == 0) ok = false;
      at += used;
    }
  }
  ::close(in);
  if (!ok) {
    ADD_FAILURE() << "digest of " << path << " not made";
    return "";
  }
  return digest.Hex();
}

std::string SectorsSha256(const std::string& image, uint64_t start, uint64_t count) {
  std::string hash = FileDigest(EVP_sha256(), image, start * 512, count * 512);
  EXPECT_FALSE(hash.empty()) << image;
  return hash;
}

std::vector<uint8_t> ReadFileRange(const std::string& path, uint64_t offset, size_t size) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes = ImageBuffer(size);
  if (!in.seekg(static_cast<std::streamoff>(offset))) return {};
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

bool CopyRangeSparse(const std::string& from, uint64_t fromOffset, uint64_t length,
                     const std::string& to, uint64_t toOffset, bool fresh) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const int out = ::open(to.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (fresh ? O_TRUNC : 0), 0644);
  if (out < 0) {
    ::close(in);
    return false;
  }
  struct stat source {};
  struct stat target {};
  bool ok = ::fstat(in, &source) == 0 && ::fstat(out, &target) == 0;
  // The range as far as the source holds it, and where it goes.
  const uint64_t size = static_cast<uint64_t>(source.st_size);
  const uint64_t end =
      fromOffset >= size ? fromOffset : fromOffset + std::min(size - fromOffset, length);
  const int64_t shift = static_cast<int64_t>(toOffset) - static_cast<int64_t>(fromOffset);
  // Pieces of data are written, holes and pieces of zeros become holes of the target (so that
  // what it held there before reads as zeros too); a fresh target has nothing to clear.
  const bool clear = !fresh && target.st_size > 0;
  auto hole = [&](uint64_t at, uint64_t bytes) {
    if (!clear || bytes == 0) return true;
    if (::fallocate(out, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                    static_cast<off_t>(at + shift), static_cast<off_t>(bytes)) == 0)
      return true;
    static const std::vector<char> zeros(1 << 20);
    for (uint64_t done = 0; done < bytes;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(zeros.size(), bytes - done));
      if (::pwrite(out, zeros.data(), n, static_cast<off_t>(at + done + shift)) != ssize_t(n))
        return false;
      done += n;
    }
    return true;
  };
  std::vector<char> piece(1 << 20);
  for (uint64_t at = fromOffset; ok && at < end;) {
    off_t data = ::lseek(in, static_cast<off_t>(at), SEEK_DATA);
    const uint64_t next = data < 0 ? end : std::min(end, static_cast<uint64_t>(data));
    ok = hole(at, next - at);
    if (!ok || next >= end) break;
    off_t gap = ::lseek(in, static_cast<off_t>(next), SEEK_HOLE);
    const uint64_t stop = gap < 0 ? end : std::min(end, static_cast<uint64_t>(gap));
    for (at = next; ok && at < stop;) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(piece.size(), stop - at));
      const ssize_t got = ::pread(in, piece.data(), want, static_cast<off_t>(at));
      if (got <= 0) {
        ok = false;
        break;
      }
      const size_t n = static_cast<size_t>(got);
      if (AllZero(piece.data(), n))
        ok = hole(at, n);
      else
        ok = ::pwrite(out, piece.data(), n, static_cast<off_t>(at + shift)) == got;
      at += n;
    }
  }
  // As dd leaves it: the target reaches at least the last byte copied.
  const uint64_t reach = end + shift;
  if (ok && ::fstat(out, &target) == 0 && static_cast<uint64_t>(target.st_size) < reach)
    ok = ::ftruncate(out, static_cast<off_t>(reach)) == 0;
  ::close(in);
  if (::close(out) != 0) ok = false;
  return ok;
}

void CopySectors(const std::string& from, uint64_t fromSector, uint64_t count,
                 const std::string& to, uint64_t toSector, bool fresh) {
  constexpr uint64_t kSector = 512;
  EXPECT_TRUE(CopyRangeSparse(from, fromSector * kSector, count * kSector, to, toSector * kSector,
                              fresh))
      << "copying " << count << " sectors of " << from << " from " << fromSector << " into " << to
      << " at " << toSector << ": " << std::strerror(errno);
}

FatUse FatUseOf(const std::string& volumeImage) {
  std::string out;
  Run("fsck.fat -v -n " + Quote(volumeImage) + " 2>&1", &out);
  std::smatch data, cluster, used;
  if (!std::regex_search(out, data,
                         std::regex(R"(Data area starts at byte \d+ \(sector (\d+)\))")) ||
      !std::regex_search(out, cluster, std::regex(R"((\d+) bytes per cluster)")) ||
      !std::regex_search(out, used, std::regex(R"(files?, (\d+)/\d+ clusters)"))) {
    ADD_FAILURE() << "fsck.fat -v -n " << volumeImage << ":\n" << out;
    return {};
  }
  FatUse use;
  use.clusterSectors = static_cast<uint32_t>(std::stoul(cluster[1]) / 512);
  use.usedSectors = std::stoull(data[1]) + std::stoull(used[1]) * use.clusterSectors;
  return use;
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) {
    hadValue_ = true;
    saved_ = old;
  }
  if (value != nullptr) setenv(name_.c_str(), value, 1);
  else unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (hadValue_) setenv(name_.c_str(), saved_.c_str(), 1);
  else unsetenv(name_.c_str());
}

namespace {

// The lines `find . -type f -exec <md>sum {} +` prints in `folder`, sorted (see TreeSha256sums).
std::string TreeSums(const EVP_MD* md, const std::string& folder, bool byPath) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<std::pair<std::string, std::string>> lines;   // {path, line without its newline}
  fs::recursive_directory_iterator it(folder, ec), end;
  if (ec) return "";   // no such folder
  for (; !ec && it != end; it.increment(ec)) {
    if (it->symlink_status(ec).type() != fs::file_type::regular) continue;
    const std::string path = "./" + it->path().lexically_relative(folder).generic_string();
    const std::string hash = FileDigest(md, it->path().string());
    if (hash.empty()) {
      ADD_FAILURE() << it->path().string() << " cannot be read";
      continue;
    }
    std::string name;
    for (char c : path) {
      if (c == '\\') name += "\\\\";
      else if (c == '\n') name += "\\n";
      else if (c == '\r') name += "\\r";
      else name += c;
    }
    lines.emplace_back(path, (name.size() != path.size() ? "\\" : "") + hash + "  " + name);
  }
  if (ec) ADD_FAILURE() << folder << " cannot be listed: " << ec.message();
  std::sort(lines.begin(), lines.end(), [byPath](const auto& a, const auto& b) {
    return byPath ? a.first < b.first : a.second < b.second;
  });
  std::string text;
  for (const auto& line : lines) text += line.second + "\n";
  return text;
}

}   // namespace

std::string OutputSha256(const std::string& command, int* status) {
  // Hashed as it comes: a string of it all costs the sanitizer more than the hash.
  Hasher digest(EVP_sha256());
  const int result =
      Stream(command, [&digest](const char* bytes, size_t size) { digest.Add(bytes, size); });
  if (status != nullptr) *status = result;
  return digest.Hex();
}

std::string TreeSha256sums(const std::string& folder, bool byPath) {
  return TreeSums(EVP_sha256(), folder, byPath);
}

std::string TreeMd5sums(const std::string& folder) { return TreeSums(EVP_md5(), folder, false); }

bool WriteRandomFile(const std::string& path, uint64_t size) {
  const int random = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = random >= 0 && out >= 0;
  std::vector<char>& piece = ReadBuffer();
  while (ok && size > 0) {
    const ssize_t got =
        ::read(random, piece.data(), static_cast<size_t>(std::min<uint64_t>(piece.size(), size)));
    if (got < 0 && errno == EINTR) continue;
    ok = got > 0 && ::write(out, piece.data(), static_cast<size_t>(got)) == got;
    size -= ok ? static_cast<uint64_t>(got) : 0;
  }
  if (random >= 0) ::close(random);
  if (out >= 0 && ::close(out) != 0) ok = false;
  return ok;
}

}  // namespace kvtest
