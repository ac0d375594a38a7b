/*
 * Reads and writes TAB-separated table files and keeps their rows in memory for lookup by first
 * cell. LoadLines picks the reader that suits the file's first bytes, then passes each line
 * through a row-making callback into AddRow, which keeps row length and encoding kind consistent.
 * The readers share one scheme: Eof refills the block buffer when it is used up, so ReadLine may
 * take a unit right after Eof gives false. Find relies on the order that Sort leaves; LoadColumns
 * sorts by itself, while LoadFromFile and the row adders leave that to the caller.
 */
#include "ui/controls/ivtables.h"

#include <algorithm>
#include <utility>

#include "platform/byteorder.h"
#include "ui/controls/ivexcept.h"
#include "ui/controls/ivtext.h"

namespace ui {

namespace {

constexpr char16_t kCr = 0x0D;
constexpr char16_t kTab = 0x09;

std::string RowIncompleteMessage(const std::u16string& line, int lineNumber,
                                 const std::string& fileName) {
  return "The translation line \"" + Utf16ToUtf8(line) + "\" (#" + std::to_string(lineNumber) +
         ") is missing one or more strings in " + fileName;
}

std::unique_ptr<TIvTextFile> OpenReader(const std::string& fileName, bool& wide) {
  // The file is opened here just to look at its first two bytes, and again by the reader. A file
  // of fewer than two bytes counts as ANSI.
  wide = IsUnicodeFile(fileName);
  std::unique_ptr<TIvTextFile> reader;
  if (wide)
    reader = std::make_unique<TIvUnicodeFile>(fileName);
  else
    reader = std::make_unique<TIvAnsiFile>(fileName);
  reader->OpenForRead();
  return reader;
}

}  // namespace

bool IsUnicodeFile(const std::string& fileName) {
  std::FILE* f = std::fopen(fileName.c_str(), "rb");
  if (!f) throw EIvInOutError("Could not open the file " + fileName);
  unsigned char bom[2] = {};
  size_t n = std::fread(bom, 1, 2, f);
  std::fclose(f);
  return n == 2 && bom[0] == 0xFF && bom[1] == 0xFE;
}

// ---- text files ----

TIvTextFile::~TIvTextFile() { Close(); }

void TIvTextFile::OpenForRead() {
  Close();
  file_ = std::fopen(fileName_.c_str(), "rb");
  if (!file_) throw EIvInOutError("Could not open the file " + fileName_);
  fill_ = pos_ = 0;
}

void TIvTextFile::OpenForWrite() {
  Close();
  file_ = std::fopen(fileName_.c_str(), "wb");
  if (!file_) throw EIvInOutError("Could not open or create the file " + fileName_);
}

void TIvTextFile::OpenForAppend() {
  Close();
  // This mode does not create a missing file, so appending to one raises the error.
  file_ = std::fopen(fileName_.c_str(), "r+b");
  if (!file_) throw EIvInOutError("Could not open the file " + fileName_);
  std::fseek(file_, 0, SEEK_END);
}

void TIvTextFile::WriteBytes(const void* data, size_t size) {
  if (!file_ || std::fwrite(data, 1, size, file_) != size)
    throw EIvInOutError("Could not write the file " + fileName_);
}

void TIvTextFile::Close() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
  // Zeroed counts make the next Eof refill from the newly opened file instead of giving out old
  // buffer contents.
  fill_ = pos_ = 0;
}

bool TIvTextFile::Eof() {
  if (!file_) return true;
  // After a false result buffer_[pos_] holds an unread unit; both ReadLine methods depend on that.
  if (pos_ >= fill_) FillBuffer();
  return fill_ == 0;
}

void TIvAnsiFile::FillBuffer() {
  pos_ = 0;
  fill_ = file_ ? std::fread(buffer_, 1, sizeof buffer_, file_) : 0;
}

std::u16string TIvAnsiFile::ReadLine() {
  std::string bytes;
  while (!Eof()) {
    unsigned char c = buffer_[pos_++];
    if (c == kCr) {
      // The carriage return can be the last byte of a block, so Eof runs again to load the next
      // block before the skip. At the end of the file nothing is skipped.
      if (!Eof()) ++pos_;  // the line feed, unseen
      break;
    }
    bytes.push_back(static_cast<char>(c));
  }
  return AnsiToWide(bytes);
}

void TIvAnsiFile::WriteString(const std::string& text) { WriteUnits(Utf8ToUtf16(text)); }

void TIvAnsiFile::WriteUnits(const std::u16string& units) {
  std::string bytes = WideToAnsi(units);
  WriteBytes(bytes.data(), bytes.size());
}

namespace {
void CheckByteOrderMark(std::FILE* file) {
  unsigned char bom[2] = {};
  std::fseek(file, 0, SEEK_SET);
  if (std::fread(bom, 1, 2, file) != 2 || bom[0] != 0xFF || bom[1] != 0xFE)
    throw EIvNotUnicodeFile("Not a Unicode file");
}
}  // namespace

void TIvUnicodeFile::OpenForRead() {
  TIvTextFile::OpenForRead();
  try {
    // The check leaves the file position at byte 2, so the first FillBuffer starts with text and
    // the mark does not end up in the first line.
    CheckByteOrderMark(file_);
  } catch (...) {
    Close();
    throw;
  }
}

void TIvUnicodeFile::OpenForWrite() {
  TIvTextFile::OpenForWrite();
  WriteUnits(u"\xFEFF");
}

void TIvUnicodeFile::OpenForAppend() {
  TIvTextFile::OpenForAppend();
  try {
    CheckByteOrderMark(file_);
  } catch (...) {
    Close();
    throw;
  }
  // The check moved the position to byte 2; without this seek new text would overwrite the start
  // of the file. C also requires a reposition between reading and writing one stream.
  std::fseek(file_, 0, SEEK_END);
}

void TIvUnicodeFile::WriteString(const std::string& text) { WriteUnits(Utf8ToUtf16(text)); }

void TIvUnicodeFile::WriteUnits(const std::u16string& units) {
  std::string bytes;
  for (char16_t u : units) {
    bytes.push_back(static_cast<char>(u & 0xFF));
    bytes.push_back(static_cast<char>(u >> 8));
  }
  WriteBytes(bytes.data(), bytes.size());
}

void TIvUnicodeFile::FillBuffer() {
  pos_ = 0;
  fill_ = 0;
  if (!file_) return;
  // The size is in bytes: 512 of them make at most 256 units, just what buffer_ holds.
  unsigned char bytes[sizeof buffer_];
  size_t n = std::fread(bytes, 1, sizeof bytes, file_);
  // An odd last byte is no unit; it is dropped.
  for (size_t i = 0; i + 1 < n; i += 2)
    buffer_[fill_++] = static_cast<char16_t>(GetLe16(bytes + i));
}

std::u16string TIvUnicodeFile::ReadLine() {
  std::u16string line;
  line.reserve(256);
  while (!Eof()) {
    char16_t c = buffer_[pos_++];
    if (c == kCr) {
      if (!Eof()) ++pos_;
      break;
    }
    line.push_back(c);
  }
  return line;
}

// ---- splitting ----

TIvRow SplitGeneral(const std::u16string& line) {
  // Starting with one cell keeps back() valid, also for an empty line. "a", TAB, "b", TAB gives
  // "a", "b" and an empty cell.
  TIvRow cells(1);
  for (char16_t c : line) {
    if (c == kTab)
      cells.emplace_back();
    else
      cells.back().push_back(c);
  }
  return cells;
}

TIvRow SplitTranslation(const std::u16string& line) {
  TIvRow cells = SplitGeneral(line);
  // Just one empty cell goes: "a" with two TABs after it still gives "a" and an empty cell.
  if (cells.back().empty()) cells.pop_back();
  return cells;
}

// ---- tables ----

void TIvTable::Clear() {
  rows_.clear();
  wide_ = false;
}

void TIvTable::LoadLines(const std::string& fileName,
                         const std::function<TIvRow(const std::u16string&, int, bool)>& makeRow) {
  Clear();
  bool wide = false;
  std::unique_ptr<TIvTextFile> reader = OpenReader(fileName, wide);
  int lineNumber = 1;
  try {
    while (!reader->Eof()) {
      AddRow(makeRow(reader->ReadLine(), lineNumber, wide), wide);
      ++lineNumber;
    }
  } catch (...) {
    // Drops the rows added before the failure; the reader's destructor closes the file.
    Clear();
    throw;
  }
}

void TIvTable::LoadFromFile(const std::string& fileName, bool strict) {
  size_t expected = 0;
  LoadLines(fileName, [&](const std::u16string& line, int lineNumber, bool) {
    TIvRow row = SplitGeneral(line);
    if (lineNumber == 1) expected = row.size();
    // The first line sets the width. Without the fill AddRow would refuse a short row; a longer
    // row keeps its extra cells.
    if (row.size() < expected) {
      if (strict) throw EIvTranslationRowIncomplete(RowIncompleteMessage(line, lineNumber, fileName));
      row.resize(expected);
    }
    return row;
  });
}

void TIvTable::AddRow(TIvRow row, bool wide) {
  if (static_cast<int>(row.size()) < GetColumnCount())
    throw EIvInvalidParameter("Not enough strings in the row");
  // An empty table has zero columns, so its first row passes the length check whatever its size,
  // then fixes the column count and the kind for later rows.
  if (rows_.empty()) {
    wide_ = wide;
  } else if (wide_ && !wide) {
    throw EIvInvalidParameter("Can not add an Ansi string list to a wide string table");
  } else if (!wide_ && wide) {
    throw EIvInvalidParameter("Can not add a wide string list to an Ansi string table");
  }
  rows_.push_back(std::move(row));
}

void TIvTable::AddAnsiRow(TIvRow row) { AddRow(std::move(row), false); }
void TIvTable::AddWideRow(TIvRow row) { AddRow(std::move(row), true); }

const std::u16string& TIvTable::GetWideCell(int column, int row) const {
  // Rows may be longer than the first one, so the column is checked against this row and not
  // against GetColumnCount.
  if (row < 0 || row >= GetRowCount() || column < 0 ||
      column >= static_cast<int>(rows_[row].size()))
    throw EIvRangeError("Out of string list range");
  return rows_[row][column];
}

std::string TIvTable::GetCell(int column, int row) const {
  return Utf16ToUtf8(GetWideCell(column, row));
}

std::string TIvTable::GetCellInCodePage(int column, int row, uint32_t codePage) const {
  return WideToAnsi(GetWideCell(column, row), codePage);
}

void TIvTable::Sort() {
  // The stable sort keeps rows with equal first cells in the order they were added, and Find then
  // gives the earliest of them. A row without cells sorts as empty text.
  std::stable_sort(rows_.begin(), rows_.end(), [](const TIvRow& a, const TIvRow& b) {
    return CompareCells(a.empty() ? u"" : a[0], b.empty() ? u"" : b[0]) < 0;
  });
}

bool TIvTable::Find(const std::u16string& text, int& index) const {
  // A binary search, so the rows must be sorted. With first cells "a" and "c", looking for "b"
  // gives false and index 1; the index equals the row count when every row comes before the text.
  auto it = std::lower_bound(rows_.begin(), rows_.end(), text, [](const TIvRow& row, const std::u16string& key) {
    return CompareCells(row.empty() ? u"" : row[0], key) < 0;
  });
  index = static_cast<int>(it - rows_.begin());
  return it != rows_.end() && !it->empty() && CompareCells((*it)[0], text) == 0;
}

void TIvTranslationTable::LoadColumns(const std::string& fileName, int languageIndex) {
  size_t expected = 0;
  LoadLines(fileName, [&](const std::u16string& line, int lineNumber, bool wide) {
    TIvRow cells = SplitTranslation(line);
    if (!wide && (cells.empty() || cells[0].empty()))
      throw EIvNullNativeString("A null native string on line " + std::to_string(lineNumber) +
                                " in " + fileName);
    if (lineNumber == 1 && !cells.empty()) expected = cells.size();
    if (cells.size() < expected)
      throw EIvTranslationRowIncomplete(RowIncompleteMessage(line, lineNumber, fileName));
    // A picked row has two cells for a positive index and one otherwise, so all rows of a load
    // pass AddRow's length check. With index 2 the cells "a", "b", "c" become "a", "c"; a column
    // beyond the line's end becomes empty text.
    TIvRow picked;
    picked.push_back(cells.empty() ? std::u16string() : cells[0]);
    if (languageIndex > 0)
      picked.push_back(static_cast<size_t>(languageIndex) < cells.size() ? cells[languageIndex]
                                                                         : std::u16string());
    return picked;
  });
  Sort();
}

bool TIvLocaleTable::HasColumn(uint32_t lctype) {
  try {
    ColumnOf(lctype);
    return true;
  } catch (const EIvRangeError&) {
    return false;
  }
}

// The list covers columns 0 to 26, 65 and 66, and the four ranges fill 27 to 64 between them: item
// 68 gives 27, 56 gives 39, 49 gives 51 and 42 gives 58. HasColumn turns the exception for other
// items into false.
int TIvLocaleTable::ColumnOf(uint32_t lctype) {
  struct Entry {
    uint32_t lctype;
    int column;
  };
  static const Entry kFixed[] = {
      {1024, 0},  {1025, 1},  {0, 2},     {0x1001, 3}, {4, 4},      {0x1002, 5},  {8, 6},
      {0x1004, 7}, {13, 8},   {20, 9},    {27, 10},    {28, 11},    {15, 12},     {14, 13},
      {25, 14},   {29, 15},   {31, 16},   {32, 17},    {30, 18},    {40, 19},     {41, 20},
      {37, 21},   {35, 22},   {0x1009, 23}, {0x100B, 24}, {0x100C, 25}, {0x100D, 26}, {1026, 65},
      {1027, 66}};
  for (const Entry& e : kFixed)
    if (e.lctype == lctype) return e.column;
  if (lctype >= 68 && lctype <= 79) return static_cast<int>(lctype) - 41;
  if (lctype >= 56 && lctype <= 67) return static_cast<int>(lctype) - 17;
  if (lctype >= 49 && lctype <= 55) return static_cast<int>(lctype) + 2;
  if (lctype >= 42 && lctype <= 48) return static_cast<int>(lctype) + 16;
  throw EIvRangeError("Out of string list range");
}

}  // namespace ui
