// The batch file's names, codes, path, fixed lines and readers.
#include "engine/batch/kvbatch_format.h"

#include <array>
#include <cstring>

#include "engine/batch/drvlet.h"
#include "engine/kvfile.h"
#include "platform/clock.h"
#include "platform/winfile.h"

namespace {

// Holds the vocabulary of the batch file and the code that takes its text apart. Tables tie
// operation codes to names, to parse errors and to messages. BatchLineReader cuts the bytes into
// lines, and BatchFields finds `key:value` fields in one line, moving a position forward as fields
// are read. The names below are indexed by operation code, so their order must follow the codes:
// the reader and BatchOperationName both use the code as index.
constexpr std::array<const char*, BATCH_OP_CODES> kNames = {
    "INVALID", "DISK_CONFIG_CHECK", "COPY", "CREATE", "DELETE", "FORMAT", "LABEL", "ADJUST",
    "ADJUST_FAT", "RESIZE", "MOVE_UP", "MOVE_DOWN", "RESIZE_MOVE_UP", "RESIZE_MOVE_DOWN",
    "BADSECTOR_RETEST", "HIDE", "UNHIDE", "CHANGE_DRIVELETTER", "RESIZE_ROOT", "SET_ACTIVE",
    "CONVERT", "TESSELOR", "TSCHECK", "REBOOT_NEEDED", "WINDOWS_DIR", "NEW_WINDOWS_PARTITION"};

// The codes a reader accepts as a line's first word.
constexpr std::array<int, 19> kReadable = {
    BATCH_DISK_CONFIG_CHECK, BATCH_COPY, BATCH_CREATE, BATCH_DELETE, BATCH_FORMAT,
    BATCH_LABEL, BATCH_ADJUST, BATCH_ADJUST_FAT, BATCH_BADSECTOR_RETEST, BATCH_HIDE,
    BATCH_UNHIDE, BATCH_CHANGE_DRIVELETTER, BATCH_SET_ACTIVE, BATCH_CONVERT, BATCH_TESSELOR,
    BATCH_TSCHECK, BATCH_REBOOT_NEEDED, BATCH_WINDOWS_DIR, BATCH_NEW_WINDOWS_PARTITION};

// Several operations may share a code, as HIDE and UNHIDE do, so the code alone does not identify
// the line's operation.
struct ParseCode {
  int op;
  KVRET code;
};
constexpr ParseCode kParseCodes[] = {
    {BATCH_TESSELOR, ERR_BATCH_PARSE_TESSELOR},
    {BATCH_TSCHECK, ERR_BATCH_PARSE_TESSELOR},
    {BATCH_WINDOWS_DIR, ERR_BATCH_PARSE_TESSELOR},
    {BATCH_DISK_CONFIG_CHECK, ERR_BATCH_PARSE_DISK_CONFIG},
    {BATCH_NEW_WINDOWS_PARTITION, ERR_BATCH_PARSE_DISK_CONFIG},
    {BATCH_CREATE, ERR_BATCH_PARSE_CREATE},
    {BATCH_DELETE, ERR_BATCH_PARSE_DELETE},
    {BATCH_ADJUST, ERR_BATCH_PARSE_ADJUST},
    {BATCH_ADJUST_FAT, ERR_BATCH_PARSE_FAT_ADJUST},
    {BATCH_LABEL, ERR_BATCH_PARSE_LABEL},
    {BATCH_HIDE, ERR_BATCH_PARSE_HIDE},
    {BATCH_UNHIDE, ERR_BATCH_PARSE_HIDE},
    {BATCH_SET_ACTIVE, ERR_BATCH_PARSE_SET_ACTIVE},
    {BATCH_FORMAT, ERR_BATCH_PARSE_FORMAT},
    {BATCH_COPY, ERR_BATCH_PARSE_COPY},
    {BATCH_CONVERT, ERR_BATCH_PARSE_CONVERT},
    {BATCH_BADSECTOR_RETEST, ERR_BATCH_PARSE_RETEST},
    {BATCH_CHANGE_DRIVELETTER, ERR_BATCH_PARSE_CHANGE_LETTER},
};

struct ErrorText {
  KVRET code;
  const char* text;
};
constexpr ErrorText kTexts[] = {
    {600, "Error trying to create batch file"},
    {601, "Error trying to write batch file"},
    {602, "Batch file not found"},
    {603, "Unknown batch operation"},
    {610, "Error trying to parse Tesselor command"},
    {611, "Error trying to parse DiskConfig data"},
    {612, "Error trying to parse a batch Create command"},
    {613, "Error trying to parse a batch Delete command"},
    {614, "Error trying to parse a batch Adjust command"},
    {615, "Error trying to parse a batch FATAdjust command"},
    {616, "Error trying to parse a batch Set Label command"},
    {617, "Error trying to parse a batch Hide command"},
    {618, "Error trying to parse a batch SetActive command"},
    {619, "Error trying to parse a batch Format command"},
    {620, "Error trying to parse a batch Copy command"},
    {621, "Error trying to parse a batch Convert command"},
    {622, "Error trying to parse a batch BadSectRetest command"},
    {623, "Error trying to parse a batch ChangeDriveLetter command"},
    {625, "Can't execute any operation: disk configuration has changed since batch file was "
          "created"},
    {630, "Can't execute the operation: Wrong partition type"},
    {631, "Can't execute the operation: Can't find correct partition"},
    {632, "Can't execute the operation: Partition location, size, or type is different than "
          "anticipated"},
    {633, "Can't execute the Copy operation: Can't find correct Destination partition"},
    {992, "Cannot convert from FAT to NTFS since the partition has no drive letter."},
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Codes out of range get the name of BATCH_INVALID, so the result can be printed without a null
// test.
const char* BatchOperationName(int code) {
  return code >= 0 && code < BATCH_OP_CODES ? kNames[code] : kNames[BATCH_INVALID];
}

// Searches the readable codes, not all names: RESIZE and MOVE_UP have names but come back as
// BATCH_INVALID. The comparison is exact, including case.
int BatchReadableCode(std::string_view word) {
  for (int code : kReadable)
    if (word == kNames[code]) return code;
  return BATCH_INVALID;
}

KVRET BatchParseCode(int code) {
  for (const ParseCode& p : kParseCodes)
    if (p.op == code) return p.code;
  return ERR_BATCH_UNKNOWN;
}

// Null for a code without a text; a caller has to test before printing.
const char* BatchErrorText(KVRET code) {
  for (const ErrorText& t : kTexts)
    if (t.code == code) return t.text;
  return nullptr;
}

std::string GetBatchFileName() {
  char system[BATCH_PATH_SIZE] = {};
  std::string folder;
  // When the system directory cannot be had, `folder` stays empty and the result is the bare file
  // name, without a folder.
  if (platform::GetSystemDirectoryA(system, sizeof system) != 0) folder = system;
  const size_t colon = folder.find(':');
  // A system directory on a network drive is replaced by the root of C:. A path without a colon
  // skips this test.
  if (colon != std::string::npos && ChangeDriveTypeOf(folder[0]) == kDriveTypeRemote)
    folder = "C:\\";
  if (!folder.empty() && folder.back() != '\\') folder += '\\';
  return folder + BATCH_FILE_NAME;
}

std::string BatchHeaderText() {
  const platform::LocalTime t = platform::NowLocalTime();
  char date[16], time[16], line[128];
  // The remainders keep the numbers to two digits, so the small buffers suffice: the year 2024 is
  // written as 24.
  std::snprintf(date, sizeof date, "%02d/%02d/%02d", t.month % 100, t.day % 100, t.year % 100);
  std::snprintf(time, sizeof time, "%02d:%02d:%02d", t.hour % 100, t.minute % 100,
                t.second % 100);
  std::snprintf(line, sizeof line, "%s%s    %s %s %s\r\n\r\n", BATCH_HEADER_KEY, BATCH_VERSION,
                BATCH_CREATED_KEY, date, time);
  return line;
}

std::string BatchTagLine(const char* message) {
  std::string line = std::string(BATCH_TAG_WORD) + " ";
  // strnlen stops at the limit, so a longer message is cut and the tag line stays bounded.
  if (message != nullptr) line.append(message, strnlen(message, BATCH_TAG_MESSAGE_MAX));
  return line + BATCH_EOL;
}

// A partial write counts as a failure; nothing is written again or undone here.
KVRET BatchWrite(FILE* file, std::string_view bytes) {
  if (bytes.empty()) return KV_OK;
  const uint32_t done = osFileWrite(file, bytes.data(), static_cast<uint32_t>(bytes.size()));
  return done == bytes.size() ? KV_OK : ERR_BATCH_WRITE;
}

// ---- Lines ---------------------------------------------------------------------------------

int BatchTagOf(std::string_view bytes, std::string& message) {
  message.clear();
  const size_t cr = bytes.find('\r');
  // The first line must end in CR LF and fit the line limit, or the file counts as untagged.
  if (cr == std::string_view::npos || cr >= BATCH_LINE_SIZE || cr + 1 >= bytes.size() ||
      bytes[cr + 1] != '\n')
    return 0;
  const std::string_view first = bytes.substr(0, cr);
  const std::string_view word = BATCH_TAG_WORD;
  if (first.substr(0, word.size()) != word) return 0;
  // Skips the space that BatchTagLine puts after the word. A tag without a message ends at that
  // space, so `message` stays empty and the result is still 1.
  if (first.size() > word.size() + 1) message = first.substr(word.size() + 1);
  return 1;
}

// False means the end when `result` is KV_OK, and a damaged file otherwise. Further calls then
// return false with KV_OK, so the caller must look at `result` at once. `line` points into the
// buffer, which has to outlive it.
bool BatchLineReader::Next(std::string_view& line, KVRET& result) {
  result = KV_OK;
  if (done_) return false;
  const size_t start = pos_;
  while (pos_ < size_) {
    if (data_[pos_] == '\r') {
      const size_t end = pos_;
      // A CR without its LF is damage, not text, and ends the reading.
      if (pos_ + 1 >= size_ || data_[pos_ + 1] != '\n') {
        done_ = true;
        result = ERR_BATCH_UNKNOWN;
        return false;
      }
      pos_ += 2;
      line = std::string_view(reinterpret_cast<const char*>(data_) + start, end - start);
      return true;
    }
    // Tested after the check for CR, so a line of exactly BATCH_LINE_SIZE - 1 characters still
    // passes when its CR follows.
    if (pos_ - start >= BATCH_LINE_SIZE - 1) {
      done_ = true;
      result = tooLong_;
      return false;
    }
    ++pos_;
  }
  // The bytes after the last CR LF are a last line, empty or not.
  done_ = true;
  line = std::string_view(reinterpret_cast<const char*>(data_) + start, pos_ - start);
  return true;
}

// ---- Fields --------------------------------------------------------------------------------

size_t BatchFields::Find(const char* key) const {
  const std::string_view k(key);
  auto search = [&](size_t from) {
    for (size_t at = line_.find(k, from); at != std::string_view::npos;
         at = line_.find(k, at + 1)) {
      // A key counts only at the start of the line or after a space or comma. Without this,
      // `DrvLetter:` would be found inside `ODrvLetter:` and `Drv:` inside `DstDrv:`.
      if (at == 0 || line_[at - 1] == ' ' || line_[at - 1] == ',') return at + k.size();
    }
    return std::string_view::npos;
  };
  // Looks behind the last field read first, so key-like text inside a label already passed is not
  // taken for a field. The second search from the start still finds fields written in another
  // order.
  const size_t after = search(pos_);
  return after != std::string_view::npos ? after : search(0);
}

// Accepts decimal digits up to the next comma or the line's end; a sign, a space or an empty value
// fails. On failure `out` and the position stay as they were.
bool BatchFields::GetNumber(const char* key, uint32_t& out) {
  const size_t at = Find(key);
  if (at == std::string_view::npos) return false;
  size_t end = line_.find(',', at);
  if (end == std::string_view::npos) end = line_.size();
  if (end == at) return false;
  uint64_t value = 0;
  for (size_t i = at; i < end; ++i) {
    if (!IsDigit(line_[i])) return false;
    value = value * 10 + static_cast<uint64_t>(line_[i] - '0');
    // Checked after each digit, so the 64-bit value cannot wrap however long the number is:
    // 4294967295 passes and 4294967296 fails.
    if (value > UINT32_MAX) return false;
  }
  out = static_cast<uint32_t>(value);
  pos_ = end;
  return true;
}

bool BatchFields::GetNumber16(const char* key, uint16_t& out) {
  uint32_t value = 0;
  if (!GetNumber(key, value) || value > UINT16_MAX) return false;
  out = static_cast<uint16_t>(value);
  return true;
}

bool BatchFields::GetNumber8(const char* key, uint8_t& out) {
  uint32_t value = 0;
  if (!GetNumber(key, value) || value > UINT8_MAX) return false;
  out = static_cast<uint8_t>(value);
  return true;
}

// Goes through GetNumber, so a minus sign is refused and the range is 0 to 2147483647.
bool BatchFields::GetSigned(const char* key, int32_t& out) {
  uint32_t value = 0;
  if (!GetNumber(key, value) || value > INT32_MAX) return false;
  out = static_cast<int32_t>(value);
  return true;
}

// The text ends at the first comma, so a value cannot contain one; an empty value is accepted.
bool BatchFields::GetText(const char* key, std::string& out) {
  const size_t at = Find(key);
  if (at == std::string_view::npos) return false;
  size_t end = line_.find(',', at);
  if (end == std::string_view::npos) end = line_.size();
  out.assign(line_.substr(at, end - at));
  pos_ = end;
  return true;
}

// Takes the first character and ignores the rest of the value: `C:` gives `C`.
bool BatchFields::GetLetter(const char* key, char& out) {
  std::string text;
  if (!GetText(key, text) || text.empty()) return false;
  // A drive letter, '*' or '?': a visible character.
  if (text[0] <= ' ' || text[0] > '~') return false;
  out = text[0];
  return true;
}

// Takes the length from the size field read before it and not from a comma, so a label may hold
// commas and spaces: size 5 reads `A,B C` whole. A size of 0 gives an empty label, but the key
// must still be there.
bool BatchFields::GetLabel(const char* key, int32_t size, std::string& out) {
  if (size < 0 || static_cast<size_t>(size) >= BATCH_LABEL_SIZE) return false;
  const size_t at = Find(key);
  if (at == std::string_view::npos || line_.size() - at < static_cast<size_t>(size))
    return false;
  out.assign(line_.substr(at, static_cast<size_t>(size)));
  // Moves past the label, so the next search starts behind its text.
  pos_ = at + static_cast<size_t>(size);
  return true;
}
