// The batch file of pending operations: its name and place, its keywords and keys, its codes,
// and the line and value readers every reader of the file shares.
//
//   KelvaneBatch Version:4.0    FileCreated: 05/17/26 08:03:18       header, then an empty line
//   DISK_CONFIG_CHECK Drv:0, OStrt:63, ONum:2048, OParTyp:6, OFSTyp:1    one per record
//                                                                        empty line
//   DELETE Drv:0, OParClas:1, OStrt:63, OEnd:2111, ..., OLab:DATA        one per operation
//                                                                        empty line
//   TSCHECK DrvLetterList:...                                            at most one
//   TESSELOR ODrvLetter:D, NDrvLetter:E, DrvType:3                       one per remapping
//
// Every line ends in CR LF; labels are raw bytes of the length their size key gives, so they
// may hold commas and colons.  A processed file carries one more line in front of all this:
// "BATCH_FILE_PROCESSED <message>", the message empty on success.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "engine/kvcodes.h"

constexpr const char* BATCH_FILE_NAME = "KV_QJ40.KVB";
constexpr const char* BATCH_HEADER_KEY = "KelvaneBatch Version:";
constexpr const char* BATCH_HEADER_WORD = "KelvaneBatch";
constexpr const char* BATCH_SECOND_REBOOT_WORD = "Kelvane2ndReboot";
constexpr const char* BATCH_VERSION = "4.0";
constexpr const char* BATCH_CREATED_KEY = "FileCreated:";
constexpr const char* BATCH_TAG_WORD = "BATCH_FILE_PROCESSED";
constexpr const char* BATCH_EOL = "\r\n";

constexpr size_t BATCH_LINE_SIZE = 1024;          // a line holds at most 1023 bytes
constexpr size_t BATCH_TAG_MESSAGE_MAX = 79;
constexpr size_t BATCH_TSCHECK_TEXT_SIZE = 128;   // at most 127 characters
constexpr size_t BATCH_LABEL_SIZE = 256;          // at most 255 label bytes
constexpr size_t BATCH_PATH_SIZE = 260;

// Operation type codes: the index of the name table.
enum BatchOpCode : int16_t {
  BATCH_INVALID = 0,
  BATCH_DISK_CONFIG_CHECK = 1,
  BATCH_COPY = 2,
  BATCH_CREATE = 3,
  BATCH_DELETE = 4,
  BATCH_FORMAT = 5,
  BATCH_LABEL = 6,
  BATCH_ADJUST = 7,
  BATCH_ADJUST_FAT = 8,
  BATCH_RESIZE = 9,
  BATCH_MOVE_UP = 10,
  BATCH_MOVE_DOWN = 11,
  BATCH_RESIZE_MOVE_UP = 12,
  BATCH_RESIZE_MOVE_DOWN = 13,
  BATCH_BADSECTOR_RETEST = 14,
  BATCH_HIDE = 15,
  BATCH_UNHIDE = 16,
  BATCH_CHANGE_DRIVELETTER = 17,
  BATCH_RESIZE_ROOT = 18,
  BATCH_SET_ACTIVE = 19,
  BATCH_CONVERT = 20,
  BATCH_TESSELOR = 21,
  BATCH_TSCHECK = 22,
  BATCH_REBOOT_NEEDED = 23,
  BATCH_WINDOWS_DIR = 24,
  BATCH_NEW_WINDOWS_PARTITION = 25,
  BATCH_OP_CODES = 26,
};

// The name of a type code; "INVALID" for a code outside the table.
const char* BatchOperationName(int code);
// The code of a line's first word among the names a reader accepts (operation lines and the
// other line kinds); BATCH_INVALID for anything else, "RESIZE" and "RESIZE_ROOT" included.
int BatchReadableCode(std::string_view word);
// The parse-failure code of a line kind; ERR_BATCH_UNKNOWN for a kind without one.
KVRET BatchParseCode(int code);
// The error text of a batch-range code; null for codes without one (634 included).
const char* BatchErrorText(KVRET code);

// The batch file's path: the system directory (its drive root when that drive is a network
// drive) with a trailing backslash, then KV_QJ40.KVB; the bare name without a system
// directory.
std::string GetBatchFileName();

// The header line with its empty line, dated by the machine's clock.
std::string BatchHeaderText();
// The tag line for a message (null or empty: success), the message cut to 79 characters.
std::string BatchTagLine(const char* message);

// Writes the bytes; ERR_BATCH_WRITE on a short write.
KVRET BatchWrite(FILE* file, std::string_view bytes);

// Whether a file's bytes start with the tag line (1, and its message in `message`: the text
// after the tag word and one separator) or not (0, `message` empty).
int BatchTagOf(std::string_view bytes, std::string& message);

// Splits a file's bytes into lines: CR must be followed by LF (else ERR_BATCH_UNKNOWN), a
// line longer than BATCH_LINE_SIZE - 1 bytes is `tooLong` (ERR_BATCH_UNKNOWN unless the reader
// says otherwise), and the bytes after the last CR LF form a last line.
class BatchLineReader {
 public:
  BatchLineReader(const uint8_t* data, size_t size, KVRET tooLong = ERR_BATCH_UNKNOWN)
      : data_(data), size_(size), tooLong_(tooLong) {}
  // Returns true while a line was read into `line`; on false, `result` is 0 at the end of the
  // bytes or the error that stopped reading.
  bool Next(std::string_view& line, KVRET& result);

 private:
  const uint8_t* data_;
  size_t size_;
  KVRET tooLong_;
  size_t pos_ = 0;
  bool done_ = false;
};

// The value readers of one line.  Each key is searched after the previous field's value and
// then in the whole line; a key counts only where it starts a field (at the line's start or
// after a blank or a comma), so "Drv:" is never found inside "DstDrv:".  Each reader returns
// false when the key is missing or its value does not read.
class BatchFields {
 public:
  explicit BatchFields(std::string_view line) : line_(line) {}
  // Decimal digits only, up to the next ',' or the end of the line, within 32 bits.
  bool GetNumber(const char* key, uint32_t& out);
  bool GetNumber16(const char* key, uint16_t& out);   // within 16 bits
  bool GetNumber8(const char* key, uint8_t& out);     // within 8 bits
  bool GetSigned(const char* key, int32_t& out);      // within 0..INT32_MAX
  // Up to the next ',' or the end of the line.
  bool GetText(const char* key, std::string& out);
  // The first character of the text; false for an empty text or one that starts with a
  // control character, a blank or a byte above 0x7E.
  bool GetLetter(const char* key, char& out);
  // Exactly `size` bytes after the key (size below BATCH_LABEL_SIZE).
  bool GetLabel(const char* key, int32_t size, std::string& out);

 private:
  // The offset after the key, or npos.
  size_t Find(const char* key) const;
  std::string_view line_;
  size_t pos_ = 0;
};
