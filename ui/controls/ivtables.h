// The translation library's table files and in-memory tables.
//
// A table file is TAB-separated text, ANSI (the machine's code page, byte by byte) or UTF-16
// little-endian when it starts with the bytes FF FE.  A line ends at a carriage return and
// the one unit after it is skipped unseen (the line feed); a line feed alone is an ordinary
// character.  A last line without a carriage return ends at the end of the file.  There is no
// header, no quoting and no comment.
//
// Cells are held as UTF-16 whatever the file; the table remembers whether its rows came from
// a UTF-16 file (its wide flag).  Rows are sorted and searched with one ordinal comparison.
#pragma once
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ui {

using TIvRow = std::vector<std::u16string>;

// Whether a file starts with the UTF-16 byte-order mark FF FE.  Raises EIvInOutError when the
// file cannot be opened.
bool IsUnicodeFile(const std::string& fileName);

// A line reader and writer over a table file.
class TIvTextFile {
 public:
  explicit TIvTextFile(const std::string& fileName) : fileName_(fileName) {}
  virtual ~TIvTextFile();
  TIvTextFile(const TIvTextFile&) = delete;
  TIvTextFile& operator=(const TIvTextFile&) = delete;

  // Opens for reading: EIvInOutError "Could not open the file <name>" when it cannot.
  virtual void OpenForRead();
  // Opens for writing from the start, creating the file when needed (an existing file is
  // shortened to what is written): EIvInOutError "Could not open or create the file <name>".
  virtual void OpenForWrite();
  // Opens for writing at the end: EIvInOutError "Could not open the file <name>".
  virtual void OpenForAppend();
  void Close();
  bool Eof();
  // The next line, without its carriage return and the unit after it.
  virtual std::u16string ReadLine() = 0;
  // Writers: a UTF-8 text in the file's encoding, a TAB, a line end (CR LF).
  virtual void WriteString(const std::string& text) = 0;
  void WriteTab() { WriteUnits(u"\t"); }
  void WriteLineEnd() { WriteUnits(u"\r\n"); }

 protected:
  virtual void FillBuffer() = 0;
  // Writes UTF-16 units in the file's encoding.
  virtual void WriteUnits(const std::u16string& units) = 0;
  void WriteBytes(const void* data, size_t size);
  std::string fileName_;
  std::FILE* file_ = nullptr;
  size_t fill_ = 0, pos_ = 0;
};

class TIvAnsiFile : public TIvTextFile {
 public:
  using TIvTextFile::TIvTextFile;
  std::u16string ReadLine() override;
  void WriteString(const std::string& text) override;

 protected:
  void FillBuffer() override;
  void WriteUnits(const std::u16string& units) override;

 private:
  unsigned char buffer_[256] = {};
};

class TIvUnicodeFile : public TIvTextFile {
 public:
  using TIvTextFile::TIvTextFile;
  // Also reads the byte-order mark: EIvNotUnicodeFile "Not a Unicode file" without it.
  void OpenForRead() override;
  // Writes the byte-order mark first.
  void OpenForWrite() override;
  // Checks the byte-order mark as for reading.
  void OpenForAppend() override;
  std::u16string ReadLine() override;
  void WriteString(const std::string& text) override;
  void WriteChar(char16_t c) { WriteUnits(std::u16string(1, c)); }
  void WriteWideString(const std::u16string& text) { WriteUnits(text); }

 protected:
  void FillBuffer() override;
  void WriteUnits(const std::u16string& units) override;

 private:
  char16_t buffer_[256] = {};
};

// Splits a line at its TABs.  The general rule keeps an empty last cell (an empty line is one
// empty cell); the translation rule gives no cell for an empty line nor after a final TAB.
TIvRow SplitGeneral(const std::u16string& line);
TIvRow SplitTranslation(const std::u16string& line);

class TIvTable {
 public:
  virtual ~TIvTable() = default;

  // The general loader: every row must have at least the first row's cells; a shorter row
  // raises EIvTranslationRowIncomplete naming the line (strict) or is filled with empty cells.
  // A failed load leaves the table empty.
  void LoadFromFile(const std::string& fileName, bool strict);

  void Clear();
  int GetRowCount() const { return static_cast<int>(rows_.size()); }
  int GetColumnCount() const { return rows_.empty() ? 0 : static_cast<int>(rows_[0].size()); }
  bool Wide() const { return wide_; }

  // Cell (column, row): UTF-8, bytes of a code page, UTF-16.  Outside the table:
  // EIvRangeError "Out of string list range".
  std::string GetCell(int column, int row) const;
  std::string GetCellInCodePage(int column, int row, uint32_t codePage) const;
  const std::u16string& GetWideCell(int column, int row) const;

  // Adds a row that came from an ANSI or a UTF-16 file: EIvInvalidParameter when it has fewer
  // cells than the table's columns or its kind differs from the rows already held.
  void AddAnsiRow(TIvRow row);
  void AddWideRow(TIvRow row);

  // Orders the rows by column 0; Find searches column 0 with the same comparison and gives
  // the row found or, when absent, the insertion point.
  void Sort();
  bool Find(const std::u16string& text, int& index) const;

 protected:
  void AddRow(TIvRow row, bool wide);
  // Reads the file line by line; makeRow (line, line number, wide) gives each row or raises.
  // A failed load leaves the table empty.
  void LoadLines(const std::string& fileName,
                 const std::function<TIvRow(const std::u16string&, int, bool)>& makeRow);
  std::vector<TIvRow> rows_;
  bool wide_ = false;
};

class TIvTranslationTable : public TIvTable {
 public:
  // Loads column 0 and column `languageIndex` (column 0 alone for index 0), then sorts.
  // Raises EIvNullNativeString for an empty native text in an ANSI file and
  // EIvTranslationRowIncomplete for a row shorter than the first.  A failed load leaves the
  // table empty.
  void LoadColumns(const std::string& fileName, int languageIndex);
};

class TIvLanguageTable : public TIvTable {};

class TIvLocaleTable : public TIvTable {
 public:
  // The column that holds a locale item; EIvRangeError "Out of string list range" for an
  // item the table has no column for.
  static int ColumnOf(uint32_t lctype);
  static bool HasColumn(uint32_t lctype);
};

}  // namespace ui
