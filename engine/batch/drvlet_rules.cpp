// Drive-letter references in files and registry texts (rules in drvlet_rules.h).
#include "engine/batch/drvlet_rules.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/shortcut.h"
#include "platform/text.h"

namespace drvlet {

namespace {

// Finds and rewrites drive letters in file bytes and registry texts, and reads the patterns that
// select files by name. HoldsReference and Rewrite pick a rule from the name and search with
// FindNext or FindIniAssignment; Rewrite then overwrites single letters through Replace. File
// bytes pass through FileBytes, whose At and Put share one window and its range of changed bytes,
// so a change reaches the file when the window moves on or at Flush, which Rewrite calls last. The
// old text must come from OldTextForRules, because the search upper-cases the file's byte but not
// the needle.
constexpr uint64_t kNone = ~uint64_t{0};

// Names of the kinds.
constexpr std::string_view kRegName = ".REG";
constexpr std::string_view kIniName = ".INI";
constexpr std::string_view kLinkName = ".LNK";
constexpr std::string_view kGroupName = ".GRP";
constexpr std::string_view kPifName = ".PIF";
constexpr std::string_view kSetupInfoName = ".INF";

// Signatures.
constexpr uint8_t kSetupInfoNever[] = {'H', 'S', 'P'};
constexpr uint8_t kGroupSignature[] = {'P', 'M', 'C', 'C'};
constexpr uint8_t kLinkHeader[] = {0x4C, 0x00, 0x00, 0x00, 0x01, 0x14, 0x02, 0x00, 0x00, 0x00,
                                   0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
constexpr uint64_t kPifExtendedHeader = 0x171;
constexpr uint8_t kPifSignature[] = {'M', 'I', 'C', 'R', 'O', 'S', 'O', 'F', 'T',
                                     ' ', 'P', 'I', 'F', 'E', 'X'};

// The volume id's label offset in a shortcut, which the shortcut rule looks for.
constexpr uint8_t kLinkLabelMarker[] = {0x10, 0x00, 0x00, 0x00};

// Control bytes a text file may hold.
constexpr uint8_t kTab = 0x09, kLineFeed = 0x0A, kVerticalTab = 0x0B, kFormFeed = 0x0C,
                  kReturn = 0x0D, kEndOfFile = 0x1A, kEscape = 0x1B;
constexpr int kFirstPrintable = 0x20;

// Works on ASCII letters alone, independent of the locale. Bytes from 80h up go through the same
// conversion to char as the needle's characters, so they still compare equal.
char Upper(int c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c); }
// Whether the byte read at a position (-1: none) is `upper` without regard to case.
bool IsByte(int c, char upper) { return c >= 0 && Upper(c) == upper; }
bool IsUpperLetter(int c) { return c >= 'A' && c <= 'Z'; }
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool Holds(std::string_view name, std::string_view part) {
  return name.find(part) != std::string_view::npos;
}

// A file that ends inside the signature fails without a size check: At gives -1 there, which
// equals no signature byte.
bool StartsWith(FileBytes& bytes, uint64_t at, const uint8_t* signature, size_t size) {
  for (size_t i = 0; i < size; ++i)
    if (bytes.At(at + i) != signature[i]) return false;
  return true;
}

bool IsText(FileBytes& bytes) {
  for (uint64_t i = 0;; ++i) {
    const int c = bytes.At(i);
    // The end of the bytes and a failed read both give -1, so Error() tells them apart. An empty
    // file counts as text; one that could not be read to its end does not.
    if (c < 0) return bytes.Error() == 0;
    if (c >= kFirstPrintable) continue;
    if (c != kTab && c != kLineFeed && c != kVerticalTab && c != kFormFeed && c != kReturn &&
        c != kEndOfFile && c != kEscape)
      return false;
  }
}

// Whether a file under the plain or shortcut rule shows what its name says.
bool OfItsKind(FileBytes& bytes, std::string_view name) {
  if (Holds(name, kLinkName)) return StartsWith(bytes, 0, kLinkHeader, sizeof kLinkHeader);
  if (Holds(name, kGroupName)) return StartsWith(bytes, 0, kGroupSignature, sizeof kGroupSignature);
  if (Holds(name, kPifName))
    return StartsWith(bytes, kPifExtendedHeader, kPifSignature, sizeof kPifSignature);
  return IsText(bytes);
}

// The letter to write over `old`.
uint8_t LetterFor(int old, char newLetter) {
  return static_cast<uint8_t>(IsUpperLetter(old) ? Upper(newLetter) : LowerAscii(newLetter));
}

bool Replace(FileBytes& bytes, uint64_t at, char newLetter, size_t& replaced) {
  const int old = bytes.At(at);
  // Put can fail after the read succeeded, and then the letter is not counted.
  if (old < 0 || !bytes.Put(at, LetterFor(old, newLetter))) return false;
  ++replaced;
  return true;
}

// The next occurrence of `needle` at or after `from`; kNone when there is none.  `end` gets
// the position after it.  With `doubledBackslash`, a backslash of the needle may be matched
// by two, once per occurrence.  `wide`: each character of the needle is followed by a zero.
uint64_t FindNext(FileBytes& bytes, uint64_t from, std::string_view needle, bool doubledBackslash,
                  bool wide, uint64_t& end) {
  if (needle.empty()) return kNone;
  const char first = needle[0];
  // The start moves on by one byte after a mismatch, so an occurrence that begins inside a failed
  // attempt is still found. This is what makes the window's back margin useful: the comparison may
  // have read ahead into the next window.
  for (uint64_t i = from;; ++i) {
    const int c = bytes.At(i);
    if (c < 0) return kNone;
    if (!IsByte(c, first)) continue;
    uint64_t at = i + 1;
    bool doubled = false;
    bool matched = true;
    for (size_t k = 0; k < needle.size() && matched; ++k) {
      if (k > 0) {
        const int d = bytes.At(at++);
        if (!IsByte(d, needle[k])) {
          matched = false;
          break;
        }
        // With the needle C:\DOS the bytes C:\\DOS match as well: the second backslash is skipped
        // and `end` lies one byte further on. `doubled` keeps a later backslash of the same
        // occurrence from being skipped in this way too.
        if (needle[k] == '\\' && doubledBackslash && !doubled && bytes.At(at) == '\\') {
          doubled = true;
          ++at;
        }
      }
      // Checked for the first character too, so the last character of a wide occurrence needs its
      // zero byte as well, and `end` lies after that zero.
      if (wide && bytes.At(at++) != 0) matched = false;
    }
    if (matched) {
      end = at;
      return i;
    }
  }
}

// "=", the old letter, ":" and a blank or a zero at or after `from`: the position of the
// letter, or kNone.
uint64_t FindIniAssignment(FileBytes& bytes, uint64_t from, char oldLetter) {
  for (uint64_t i = from;; ++i) {
    const int c = bytes.At(i);
    if (c < 0) return kNone;
    // In "path=C: " the "=" is at 4 and the result is 5. No blank may stand between "=" and the
    // letter.
    if (c != '=' || !IsByte(bytes.At(i + 1), oldLetter) || bytes.At(i + 2) != ':') continue;
    // At the end of the bytes this is -1, so an assignment cut off right after the colon does not
    // count.
    const int after = bytes.At(i + 3);
    if (after == ' ' || after == 0) return i + 1;
  }
}

// Rewrites every occurrence from `from`; the position after the first byte looked at (after
// the first occurrence when it starts there) goes to *resume, and whether one started there
// to *atFirst.
void ReplaceAll(FileBytes& bytes, uint64_t from, std::string_view oldText, bool doubledBackslash,
                bool wide, char newLetter, RewriteResult& result, uint64_t* resume = nullptr,
                bool* atFirst = nullptr) {
  uint64_t end = 0;
  bool first = true;
  // The search goes on from `end`, not from the letter just written. Occurrences therefore do not
  // overlap, and the loop advances even when the new letter equals the old one.
  for (uint64_t at = FindNext(bytes, from, oldText, doubledBackslash, wide, end); at != kNone;
       at = FindNext(bytes, end, oldText, doubledBackslash, wide, end)) {
    // With no occurrence at all, *atFirst and *resume keep what the caller put there, so the
    // caller must set both beforehand.
    if (first && atFirst != nullptr) *atFirst = at == from;
    if (first && resume != nullptr && at == from) *resume = end;
    first = false;
    if (!Replace(bytes, at, newLetter, result.replaced)) return;
  }
}

// Expects a file whose header OfItsKind has accepted. The order matters: the narrow pass reports
// where the wide pass begins and whether the id list's letter is to follow.
void RewriteShortcut(FileBytes& bytes, std::string_view oldText, char newLetter,
                     RewriteResult& result) {
  if (bytes.Size() < sizeof kLinkLabelMarker) return;
  uint64_t marker = kNone;
  // Runs backward from the last position where four bytes fit. The decrement sits in the
  // condition, so position 0 is still tried and the unsigned counter does not wrap: for a file of
  // 4 bytes `at` starts at 1 and the body sees 0.
  for (uint64_t at = bytes.Size() - sizeof kLinkLabelMarker + 1; at-- > 0;) {
    if (StartsWith(bytes, at, kLinkLabelMarker, sizeof kLinkLabelMarker)) {
      marker = at;
      break;
    }
  }
  if (marker == kNone) return;
  uint64_t from = marker + sizeof kLinkLabelMarker;
  while (bytes.At(from) > 0) ++from;
  // The label ran to the end of the file without a zero byte, so nothing follows that could be
  // rewritten.
  if (bytes.At(from) < 0) return;
  ++from;
  // The default for a file whose first byte after the label starts no occurrence; ReplaceAll
  // overwrites it when one does start there.
  uint64_t resume = from + 1;
  bool atFirst = false;
  ReplaceAll(bytes, from, oldText, false, false, newLetter, result, &resume, &atFirst);
  ReplaceAll(bytes, resume, oldText, false, true, newLetter, result);
  // oldText[0] is already upper case, as IsByte requires. A file too short to have this offset
  // gives -1 and is left alone.
  if (atFirst && IsByte(bytes.At(platform::kShortcutIdListDriveLetterOffset), oldText[0]))
    Replace(bytes, platform::kShortcutIdListDriveLetterOffset, newLetter, result.replaced);
}

// Must run after the letters are written, because it sums the bytes as they stand now. If the
// other words add up to 1234h, the stored word is EDCCh, low byte first, and the total wraps to
// zero.
void SetGroupChecksum(FileBytes& bytes) {
  const uint64_t size = bytes.Size();
  if (size < platform::kGroupChecksumOffset + 2) return;
  uint16_t sum = 0;
  for (uint64_t i = 0; i < size; i += 2) {
    // The old checksum is left out of the sum. This test works because the offset is even, like
    // each `i`.
    if (i == platform::kGroupChecksumOffset) continue;
    const int low = bytes.At(i);
    // The last byte of a file of odd length counts as a word with a zero high byte.
    const int high = i + 1 < size ? bytes.At(i + 1) : 0;
    // After a failed read the sum would be incomplete, so the old checksum stays.
    if (low < 0 || high < 0) return;
    sum = static_cast<uint16_t>(sum + (low | high << 8));
  }
  const auto checksum = static_cast<uint16_t>(0u - sum);
  if (bytes.Put(platform::kGroupChecksumOffset, static_cast<uint8_t>(checksum)))
    bytes.Put(platform::kGroupChecksumOffset + 1, static_cast<uint8_t>(checksum >> 8));
}

}  // namespace

// ---- FileBytes -----------------------------------------------------------------------------

FileBytes::FileBytes(std::vector<uint8_t>& bytes)
    : window_(bytes.data()), size_(bytes.size()), length_(bytes.size()) {}

// window_ points into buffer_, which is declared before it and so already has its size here. The
// window starts out empty, and the first At loads it.
FileBytes::FileBytes(platform::FileHandle file, uint64_t size)
    : file_(file), buffer_(kFileWindowSize), window_(buffer_.data()), size_(size) {}

// Moves the window so that it covers `position` and returns the byte there. At and Put call it for
// positions outside the window; bytes in memory have no file to load from and get -1.
int FileBytes::Load(uint64_t position) {
  if (position >= size_ || error_ != 0 || file_ == platform::kInvalidHandleValue) return -1;
  // The read below overwrites the buffer, so changed bytes must be written out first. After a
  // failed write the window stays where it is.
  if (Flush() != 0) return -1;
  // Forward: start a little before the position; backward: end a little after it.
  uint64_t start = position > kFileWindowBackMargin ? position - kFileWindowBackMargin : 0;
  // With the window at 100000 in a file of 200000 bytes, position 99999 gives end 101024 and start
  // 35488. A backward scan thus reads a full window at a time instead of reloading every few
  // bytes.
  if (position < start_) {
    const uint64_t end = std::min(size_, position + 1 + kFileWindowBackMargin);
    start = end > kFileWindowSize ? end - kFileWindowSize : 0;
  }
  const uint64_t length = std::min<uint64_t>(kFileWindowSize, size_ - start);
  int32_t high = static_cast<int32_t>(start >> 32);
  // A low half of FFFFFFFFh can be a valid file position, so just a last error set after this
  // reset marks a failed seek.
  platform::SetLastError(0);
  const uint32_t low = platform::SetFilePointer(file_, static_cast<int32_t>(start & 0xFFFFFFFF),
                                                &high, platform::kFileBegin);
  if (low == platform::kInvalidSetFilePointer && platform::GetLastError() != 0) {
    error_ = platform::GetLastError();
    return -1;
  }
  uint32_t done = 0;
  if (!platform::ReadFile(file_, window_, static_cast<uint32_t>(length), &done) ||
      done != length) {
    // A short read can succeed without setting an error, hence the substitute code. The buffer may
    // be partly overwritten by now, so the window is emptied and later reads go to Load, which
    // refuses them once error_ is set.
    error_ = platform::GetLastError() != 0 ? platform::GetLastError() : platform::kErrorReadFault;
    start_ = 0;
    length_ = 0;
    return -1;
  }
  start_ = start;
  length_ = length;
  return window_[position - start_];
}

bool FileBytes::Put(uint64_t position, uint8_t byte) {
  // The subtraction is unsigned: a position before the window wraps to a huge number and also
  // counts as outside.
  if (position - start_ >= length_ && Load(position) < 0) {
    // Load gives -1 past the end without setting an error, so a write there gets its own code.
    if (error_ == 0) error_ = platform::kErrorInvalidParameter;
    return false;
  }
  const uint64_t at = position - start_;
  window_[at] = byte;
  if (file_ == platform::kInvalidHandleValue) return true;
  if (dirtyFrom_ == dirtyTo_) {
    dirtyFrom_ = at;
    dirtyTo_ = at + 1;
  } else {
    // One range covers all changes. Writes at 10 and 50 give [10, 51), and the unchanged bytes
    // between them are written back as they are.
    dirtyFrom_ = std::min(dirtyFrom_, at);
    dirtyTo_ = std::max(dirtyTo_, at + 1);
  }
  return true;
}

uint32_t FileBytes::Flush() {
  if (dirtyFrom_ == dirtyTo_ || file_ == platform::kInvalidHandleValue) return error_;
  const uint64_t position = start_ + dirtyFrom_;
  int32_t high = static_cast<int32_t>(position >> 32);
  platform::SetLastError(0);
  const uint32_t low = platform::SetFilePointer(
      file_, static_cast<int32_t>(position & 0xFFFFFFFF), &high, platform::kFileBegin);
  uint32_t done = 0;
  const auto count = static_cast<uint32_t>(dirtyTo_ - dirtyFrom_);
  if ((low == platform::kInvalidSetFilePointer && platform::GetLastError() != 0) ||
      !platform::WriteFile(file_, window_ + dirtyFrom_, count, &done) || done != count) {
    // An earlier error is kept, so Error() goes on naming the first failure.
    if (error_ == 0)
      error_ = platform::GetLastError() != 0 ? platform::GetLastError() : platform::kErrorWriteFault;
  }
  // Cleared after a failure too, so the same bytes are not written a second time; error_ keeps the
  // failure for the callers.
  dirtyFrom_ = dirtyTo_ = 0;
  return error_;
}

// ---- The rules -----------------------------------------------------------------------------

std::string OldTextForRules(std::string_view oldText) {
  std::string upper(oldText.substr(0, kMaxOldTextLength));
  for (char& c : upper) c = Upper(static_cast<unsigned char>(c));
  return upper;
}

bool HoldsReference(FileBytes& bytes, std::string_view name, std::string_view oldText) {
  if (oldText.empty()) return false;
  uint64_t end = 0;
  if (Holds(name, kRegName)) return FindNext(bytes, 0, oldText, true, false, end) != kNone;
  if (Holds(name, kIniName))
    return FindNext(bytes, 0, oldText, false, false, end) != kNone ||
           FindIniAssignment(bytes, 0, oldText[0]) != kNone;
  if (Holds(name, kSetupInfoName) && StartsWith(bytes, 0, kSetupInfoNever, sizeof kSetupInfoNever))
    return false;
  // The kind is checked just for files in which the text was found, since IsText may have to read
  // the whole file.
  return FindNext(bytes, 0, oldText, false, false, end) != kNone && OfItsKind(bytes, name);
}

RewriteResult Rewrite(FileBytes& bytes, std::string_view name, std::string_view oldText,
                      char newLetter) {
  RewriteResult result;
  if (oldText.empty()) return result;
  if (Holds(name, kLinkName)) {
    result.ofItsKind = OfItsKind(bytes, name);
    if (result.ofItsKind) RewriteShortcut(bytes, oldText, newLetter, result);
  } else if (Holds(name, kRegName)) {
    ReplaceAll(bytes, 0, oldText, true, false, newLetter, result);
  } else if (Holds(name, kIniName)) {
    ReplaceAll(bytes, 0, oldText, false, false, newLetter, result);
    for (uint64_t at = FindIniAssignment(bytes, 0, oldText[0]); at != kNone;
         at = FindIniAssignment(bytes, at + 2, oldText[0]))
      if (!Replace(bytes, at, newLetter, result.replaced)) break;
  } else {
    result.ofItsKind = OfItsKind(bytes, name);
    if (result.ofItsKind) {
      ReplaceAll(bytes, 0, oldText, false, false, newLetter, result);
      if (result.replaced > 0 && Holds(name, kGroupName)) SetGroupChecksum(bytes);
    }
  }
  // Flush comes after the checksum so that its bytes are written too. On an error, letters from
  // earlier windows may already be in the file, and `replaced` counts letters put into the window,
  // not letters known to be on disk.
  const uint32_t flushed = bytes.Flush();
  result.error = flushed != 0 ? flushed : bytes.Error();
  return result;
}

// ---- Registry texts ------------------------------------------------------------------------

namespace {

bool IsDriveStart(const char* text, size_t length, char oldLetter) {
  return length >= 2 && Upper(static_cast<unsigned char>(text[0])) == Upper(oldLetter) &&
         text[1] == ':' && (length == 2 || text[2] == ' ');
}

bool IsDrivePath(const char* text, size_t length, size_t at, char oldLetter) {
  return at + 3 <= length && Upper(static_cast<unsigned char>(text[at])) == Upper(oldLetter) &&
         text[at + 1] == ':' && text[at + 2] == '\\';
}

}  // namespace

bool TextHoldsReference(const char* text, size_t length, char oldLetter) {
  if (length == 0) return false;
  if (IsDriveStart(text, length, oldLetter)) return true;
  for (size_t i = 0; i + 3 <= length; ++i)
    if (IsDrivePath(text, length, i, oldLetter)) return true;
  return false;
}

size_t RewriteText(char* text, size_t length, char oldLetter, char newLetter) {
  if (length < 2) return 0;
  size_t written = 0;
  auto write = [&](size_t at) {
    text[at] = static_cast<char>(LetterFor(static_cast<unsigned char>(text[at]), newLetter));
    ++written;
  };
  if (IsDriveStart(text, length, oldLetter)) write(0);
  // Writing i + 3 <= length avoids length - 3, which would wrap for a text of 2 bytes. The letter
  // at 0 is not counted twice, because its third byte cannot be both a blank and a backslash. With
  // C to D, "C:\A;c:\B" becomes "D:\A;d:\B" and the result is 2.
  for (size_t i = 0; i + 3 <= length; ++i)
    if (IsDrivePath(text, length, i, oldLetter)) write(i);
  return written;
}

// ---- Patterns ------------------------------------------------------------------------------

namespace {

bool IsWhiteSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::vector<std::string> ParsePatterns(std::string_view text) {
  std::vector<std::string> patterns;
  // The text as a text-mode read gives it: up to 1Ah, CR LF as LF.
  const size_t eof = text.find(static_cast<char>(kEndOfFile));
  if (eof != std::string_view::npos) text = text.substr(0, eof);
  size_t at = 0;
  while (at < text.size() && patterns.size() < kMaxPatterns) {
    // One line of at most kPatternLineSize - 1 characters, its LF included.
    std::string line;
    // A line longer than the limit is not dropped: its rest is read as a line of its own and can
    // give a further pattern.
    while (at < text.size() && line.size() < kPatternLineSize - 1) {
      char c = text[at++];
      if (c == '\r' && at < text.size() && text[at] == '\n') c = text[at++];
      line += c;
      if (c == '\n') break;
    }
    // The line ends at its first zero byte, as a C string does.
    line.resize(std::min(line.size(), line.find('\0')));
    size_t start = 0;
    while (start < line.size() && IsWhiteSpace(line[start])) ++start;
    if (start == line.size() || line.compare(start, 2, "//") == 0) continue;
    size_t end = start;
    while (end < line.size() && !IsWhiteSpace(line[end])) ++end;
    patterns.push_back(line.substr(start, std::min(end - start, kMaxPatternLength)));
  }
  return patterns;
}

std::vector<std::string> BuiltInPatterns() {
  return {"*.lnk", "*.grp", "*.ini", "*.reg", "*.stf", "*.inf",
          "*.bat", "*.sys", "*.pif", "*.cfg", "*.bif", "wpus.dtt"};
}

// Past the dropped '*' this is a plain substring test, so "*.ini" matches WIN.INI and also
// A.INI.BAK, and "*" alone matches each name. A '*' or '?' further on is compared literally.
bool NameMatchesPattern(std::string_view upperName, std::string_view pattern) {
  if (!pattern.empty() && pattern[0] == '*') pattern.remove_prefix(1);
  std::string upper(pattern);
  platform::CharUpperBuffA(upper.data(), static_cast<uint32_t>(upper.size()));
  return upperName.find(upper) != std::string_view::npos;
}

}  // namespace drvlet
