// Tables generated from the reference documents are checked against a fresh parse of those
// documents: the markdown files under a folder (the build's KV_REFERENCE_DIR) that hold a
// marker line of the table.  An empty result means no document holds it; the test then skips.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace kvtest {

// The first non-empty `parse(text)` of a markdown file under `dir` whose text holds `marker`.
template <class Table, class Parse>
Table FindReferenceTable(const std::filesystem::path& dir, std::string_view marker,
                         Parse parse) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return {};
  for (const auto& entry : fs::recursive_directory_iterator(dir, ec)) {
    if (entry.path().extension() != ".md") continue;
    std::ifstream f(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string text = ss.str();
    if (text.find(marker) == std::string::npos) continue;
    Table table = parse(text);
    if (!table.empty()) return table;
  }
  return {};
}

}  // namespace kvtest
