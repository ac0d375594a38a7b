// Helpers shared by the tests: temporary folders, sparse images, outside tools.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace kvtest {

// A temporary folder removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs a command as `/bin/sh -c` runs it, standard input inherited; returns its exit status (128
// and the signal's number when a signal ended the program, as the shell gives it; -1 when the
// shell could not start or a signal ended it) and collects its standard output.  Where /bin/sh is
// dash, a simple command (ParseDirectCommand) starts without the shell, one process instead of
// two, and gets what dash would give it: its words and redirections, dash's environment (PWD as
// dash sets it, the command's assignments), no signal blocked, and dash's line when a signal ends
// it; a program that does not start, or an environment dash would change otherwise, is left to
// the shell.
int Run(const std::string& command, std::string* output = nullptr);

// Runs a command through `/bin/sh -c` whatever it is, as Run does with any that is not simple.
int RunInShell(const std::string& command, std::string* output = nullptr);

// A command Run starts without the shell: the assignments (NAME=value) put in its environment,
// its words, and the redirections that follow them, made in their order.
struct DirectCommand {
  // Descriptor 1 or 2 to a file, opened as `>` opens it; with no file, descriptor 2 to where
  // descriptor 1 goes (`2>&1`).
  struct Redirection {
    int fd;
    std::string file;
  };
  std::vector<std::string> assignments;
  std::vector<std::string> words;
  std::vector<Redirection> redirections;
};

// Whether `command` is simple, and then what it is: words separated by blanks, each made of
// letters, digits, the characters _ - . , / : = + @ % ^ and quoting as Quote writes it ('...'
// and \'); first assignments to variables the shell leaves alone, then the program's name,
// neither holding '=' nor naming a builtin or reserved word of the shell, its arguments, and
// redirections `>file`, `2>file` (the file a word of its own or not) and `2>&1`.  Anything else
// (other quoting, expansions, patterns, pipes, lists, other redirections, a comment, a line
// break) is the shell's.
bool ParseDirectCommand(const std::string& command, DirectCommand* parsed);

// Creates a sparse file of the given number of 512-byte sectors.
void MakeSparseImage(const std::string& path, uint64_t sectors);

// Partitions an image with sfdisk from a script ("start=63, size=16002, type=6" lines).
void Sfdisk(const std::string& image, const std::string& script);

// Reads and writes whole files.
std::vector<uint8_t> ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);
std::string ReadFileText(const std::string& path);
void WriteFileText(const std::string& path, const std::string& text);

// Hex SHA-256 of a file, as sha256sum prints it; "" when it cannot be read.
std::string Sha256(const std::string& path);

// A digest of what a file reads as (or `length` bytes of it at `offset`), for comparing one file
// with itself before and after: hashed here (no process per digest) from the range's length and
// each piece of a 4 KiB block that holds anything but zeros with its place.  Blocks of zeros and
// holes are passed over unread, so a large sparse image costs what it holds, not its size; equal
// digests mean equal contents but by a chance of about one in 2^64.
std::string ContentDigest(const std::string& path, uint64_t offset = 0, uint64_t length = UINT64_MAX);

// Hex SHA-256 of the sectors [start, start + count) of an image (those it holds).
std::string SectorsSha256(const std::string& image, uint64_t start, uint64_t count);

// Shell quoting of one argument.
std::string Quote(const std::string& text);

// Reads `size` bytes at `offset` of a file (fewer at its end; none when it cannot be read).
std::vector<uint8_t> ReadFileRange(const std::string& path, uint64_t offset, size_t size);

// `length` bytes of `from` at `fromOffset` (fewer where `from` ends first) written into `to` at
// `toOffset`: what `dd bs=1 skip= seek= count= conv=notrunc` does (`to` is made when missing and
// grows to hold them; with `fresh` it is emptied first), but in large pieces, with the holes and
// zeros of `from` left as holes of `to` (what `to` held there before then reads as zeros too).
// False when a file cannot be read or written.
bool CopyRangeSparse(const std::string& from, uint64_t fromOffset, uint64_t length,
                     const std::string& to, uint64_t toOffset, bool fresh);

// CopyRangeSparse by sectors of 512 bytes; fails the test when a file cannot be read or written.
void CopySectors(const std::string& from, uint64_t fromSector, uint64_t count,
                 const std::string& to, uint64_t toSector, bool fresh = false);

// What `fsck.fat -v -n` counts in a FAT12/16 volume image: the sectors before its data area
// plus those of its clusters in use, and its cluster size in sectors (both 0, with a test
// failure, when fsck.fat says neither).
struct FatUse {
  uint64_t usedSectors = 0;
  uint32_t clusterSectors = 0;
};
FatUse FatUseOf(const std::string& volumeImage);

// Sets (or, with nullptr, removes) an environment variable for the life of the object and
// puts back what was there before.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool hadValue_ = false;
  std::string saved_;
};

// Hex SHA-256 of what a command, run as Run runs it, writes to standard output, as `command |
// sha256sum` prints it before its "  -": the output hashed here as it comes, whatever the
// command's exit status (an output cut short is hashed as far as it goes; none hashes as empty).
// The status, as Run gives it, goes to `status` when given.
std::string OutputSha256(const std::string& command, int* status = nullptr);

// What `cd folder && find . -type f -exec sha256sum {} + | LC_ALL=C sort` prints: a line
// "<hex>  ./<path>" for each regular file under `folder` (symbolic links are not followed), the
// lines in byte order; with `byPath`, in byte order of their paths (as `| sort -k 2` or `find |
// sort | xargs sha256sum` leave them).  A path holding a backslash, a newline or a carriage
// return is written as sha256sum writes it: "\" before the line, and "\\", "\n", "\r" in the
// path.  A folder that does not exist gives ""; a file or folder under it that cannot be read
// fails the test (as the pipeline's status would).
std::string TreeSha256sums(const std::string& folder, bool byPath = false);
// The same with md5sum's sums, in byte order of the lines.
std::string TreeMd5sums(const std::string& folder);

// Makes `path` (replaced) a file of `size` random bytes, as `head -c size /dev/urandom > path`
// does; false when it cannot be written.
bool WriteRandomFile(const std::string& path, uint64_t size);

}  // namespace kvtest
