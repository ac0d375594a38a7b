// Drive-letter references: how a file, a registry text or the pattern file is read for them
// and how they are rewritten.  The changer (drvlet.h) applies these rules; they work on
// bytes, so that they can be tried on memory as well as on files.
//
// Comparisons ignore case: bytes and the old text compare with ASCII letters upper-cased.
// The letter written over an old one is the new letter in upper case when the old byte was
// an upper-case letter, else in lower case; nothing else changes, so a file never changes
// its length.
//
// Kinds of file, by the name in upper case (the first rule that applies):
//
//   finding     name holds   rewriting           name holds
//   REG rule    ".REG"       shortcut rule       ".LNK"
//   INI rule    ".INI"       REG rule            ".REG"
//   plain rule  anything     INI rule            ".INI"
//                            plain rule          anything; then the group checksum (".GRP")
//
// The plain rule is for text, and for the three binary kinds whose own structure it
// respects; a file under it must show what its name says, else it is neither listed nor
// changed: a shortcut (".LNK") its header, a program group (".GRP") its "PMCC" signature, a
// program information file (".PIF") its "MICROSOFT PIFEX" section; any other file must be
// text (no control byte but tab, line feed, vertical tab, form feed, carriage return, end of
// file 1Ah and escape).  A setup information file (".INF") that starts with "HSP" never holds
// a reference.
//
// Finding an occurrence: from a byte that matches the first character of the old text, the
// following bytes are compared with the rest; a mismatch goes on from the byte after that
// first one; a match goes on after the occurrence.  The REG rule accepts, where the old text
// has a backslash, two backslashes (as registry export files write them), once per
// occurrence.  The INI rule also counts (and rewrites) "=", the old letter, ":" followed by a
// blank or a zero byte.
//
// The shortcut rule: the last 10 00 00 00 of the file (the label offset of the link info's
// volume id) and the zero-terminated label after it are passed over; from there on every
// occurrence of the old text is rewritten; from the byte after the first one looked at (or
// after the first occurrence, when it starts at that byte) every occurrence of the old text
// in UTF-16 (each character followed by a zero byte) too; and when an occurrence started at
// that first byte (the link info's local path), the letter of the target id list's drive
// item at offset 65h as well, when it is the old letter.  A file without 10 00 00 00 is left
// as it is.
//
// The group checksum: the 16-bit word at offset 4 is set so that the words of the file add
// up to zero (platform/shortcut.h).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/winfile.h"

namespace drvlet {

// The bytes of one file, read (and written) through a window, or bytes in memory.  Reading
// past the end, or after a failed read, gives -1.
class FileBytes {
 public:
  // Bytes in memory; rewrites change them in place.
  explicit FileBytes(std::vector<uint8_t>& bytes);
  // An open file of `size` bytes; rewrites need it open for writing.
  FileBytes(platform::FileHandle file, uint64_t size);
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;

  uint64_t Size() const { return size_; }
  int At(uint64_t position) {
    if (position - start_ < length_) return window_[position - start_];
    return Load(position);
  }
  // Writes one byte; false after a failure (Error() says which).
  bool Put(uint64_t position, uint8_t byte);
  // Writes the changed bytes of the window; 0 or a Windows error.
  uint32_t Flush();
  // The first failure of a read or a write, 0 when none.
  uint32_t Error() const { return error_; }

 private:
  int Load(uint64_t position);

  platform::FileHandle file_ = platform::kInvalidHandleValue;
  std::vector<uint8_t> buffer_;
  uint8_t* window_ = nullptr;
  uint64_t size_ = 0;
  uint64_t start_ = 0;        // file position of window_[0]
  uint64_t length_ = 0;       // bytes in the window
  uint64_t dirtyFrom_ = 0;    // changed bytes of the window: [dirtyFrom_, dirtyTo_)
  uint64_t dirtyTo_ = 0;
  uint32_t error_ = 0;
};

// The bytes read and written at a time, and how far back from a position the window starts
// when it moves on (room for going back to the start of an occurrence).
constexpr size_t kFileWindowSize = 64 * 1024;
constexpr size_t kFileWindowBackMargin = 1024;
// The longest old text the rules take (more is cut).
constexpr size_t kMaxOldTextLength = 255;

// The old text as the rules compare it: upper case, at most kMaxOldTextLength characters.
std::string OldTextForRules(std::string_view oldText);

// Whether the file of that name (in upper case) holds a reference to the old text (as
// OldTextForRules gives it).
bool HoldsReference(FileBytes& bytes, std::string_view upperName, std::string_view oldText);

// What a rewrite did.
struct RewriteResult {
  bool ofItsKind = true;      // false: the file does not show what its name says
  size_t replaced = 0;        // letters written
  uint32_t error = 0;         // Windows error of a read or write, 0 when none
};
RewriteResult Rewrite(FileBytes& bytes, std::string_view upperName, std::string_view oldText,
                      char newLetter);

// Registry texts (`length` bytes, no zero among them): a reference is a text that starts
// with the old letter and ':' followed by a blank or by its end, or that holds the old
// letter, ':' and '\' anywhere.
bool TextHoldsReference(const char* text, size_t length, char oldLetter);
// Rewrites such references in place (a text of at least 2 characters): the letter of a
// leading "X:" (followed by a blank or the end) and of every "X:\"; the number of letters
// written.
size_t RewriteText(char* text, size_t length, char oldLetter, char newLetter);

// The file patterns of KVMAP.DAT: lines as a text-mode read of at most kPatternLineSize - 1
// characters gives them (CR LF read as LF, 1Ah ending the file); leading white space
// skipped; empty lines and lines that begin with "//" are comments; the pattern is the run
// up to the next white space (or zero byte), cut to kMaxPatternLength; at most kMaxPatterns.
constexpr size_t kMaxPatterns = 64;
constexpr size_t kMaxPatternLength = 12;
constexpr size_t kPatternLineSize = 300;
std::vector<std::string> ParsePatterns(std::string_view text);
// The patterns used when KVMAP.DAT cannot be opened.
std::vector<std::string> BuiltInPatterns();
// Whether a name in upper case holds the pattern in upper case (one leading '*' dropped).
bool NameMatchesPattern(std::string_view upperName, std::string_view pattern);

}  // namespace drvlet
