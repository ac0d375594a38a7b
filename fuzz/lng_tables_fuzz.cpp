// Fuzz target of the translation-table readers: the input is a table file (ANSI, or UTF-16
// with its byte-order mark), read by the general loader (strict and not) and by the
// translation loader for languages 0, 1 and 2.  Whatever the bytes, each read ends with a
// table or with one of the library's errors: no crash, no hang, no leak.
//
// With KV_FUZZ_WRITE_SEEDS=DIR the program writes its seed inputs into DIR and ends.
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "fuzz_target.h"
#include "ui/controls/ivexcept.h"
#include "ui/controls/ivtables.h"

namespace {

void WriteSeeds(const std::string& folder) {
  const std::string ansi = "Native\tEnglish\tDeutsch\r\nOK\tOK\tOK\r\nCancel\tCancel\tAbbrechen\r\n";
  kvfuzz::WriteSeed(folder, "ansi", ansi);
  const std::string language = "Native\tNative\t-1\t\t0\r\nEnglish\tEnglish\t9\t1\t1\tArial\r\n";
  kvfuzz::WriteSeed(folder, "language", language);
  const char16_t wide[] = u"\xFEFFNative\tEnglish\r\n\tempty native\r\nlast\tline";
  kvfuzz::WriteSeed(folder, "utf16", wide, sizeof wide - sizeof(char16_t));
  const std::string broken = "a\tb\tc\r\nd\te\r\n";
  kvfuzz::WriteSeed(folder, "broken", broken);
}

std::string TempFile() {
  static const std::string name = "/tmp/lng_tables_fuzz." + std::to_string(getpid());
  return name;
}

template <typename Load>
void Try(Load load) {
  try {
    load();
  } catch (const ui::EIvError&) {
  }
}

}  // namespace

KV_FUZZ_TARGET(WriteSeeds) {
  const std::string name = TempFile();
  std::FILE* f = std::fopen(name.c_str(), "wb");
  if (!f) return 0;
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);

  ui::TIvTable table;
  Try([&] { table.LoadFromFile(name, true); });
  Try([&] { table.LoadFromFile(name, false); });
  for (int column = 0; column < table.GetColumnCount(); ++column)
    Try([&] { (void)table.GetCell(column, table.GetRowCount() - 1); });
  for (int language = 0; language < 3; ++language) {
    ui::TIvTranslationTable translations;
    Try([&] { translations.LoadColumns(name, language); });
    int index = 0;
    if (translations.GetRowCount() > 0)
      translations.Find(translations.GetWideCell(0, translations.GetRowCount() - 1), index);
  }
  std::remove(name.c_str());
  return 0;
}
