// The message catalogue against the reference table it is generated from, and its edges.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "support/reference_table.h"
#include "ui/controls/message_catalogue.h"

// This file's names stay its own when test files are compiled together.
namespace catalogue_test {

namespace {

namespace fs = std::filesystem;

// A fresh parse of the reference table, independent of the generator script: the first run
// of lines `N "text"` that starts at 0, climbs strictly and holds at least 1000 entries.
std::map<int, std::string> ParseReference(const std::string& markdown) {
  static const std::regex kLine(R"re(^(\d+) "(.*)"$)re");
  std::map<int, std::string> run;
  std::istringstream in(markdown);
  std::string line;
  int last = -1;
  auto decode = [](const std::string& raw) {
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 1 < raw.size() && (raw[i + 1] == 'n' || raw[i + 1] == 'r')) {
        out += raw[i + 1] == 'n' ? '\n' : '\r';
        ++i;
      } else {
        out += raw[i];
      }
    }
    return out;
  };
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, kLine)) {
      int n = std::stoi(m[1]);
      if (n > last && (!run.empty() || n == 0)) {
        run[n] = decode(m[2]);
        last = n;
        continue;
      }
    }
    if (run.size() >= 1000) return run;
    run.clear();
    last = -1;
    if (std::regex_match(line, m, kLine) && m[1] == "0") {
      run[0] = decode(m[2]);
      last = 0;
    }
  }
  return run.size() >= 1000 ? run : std::map<int, std::string>{};
}

std::map<int, std::string> FindReferenceTable() {
  return kvtest::FindReferenceTable<std::map<int, std::string>>(
      KV_REFERENCE_DIR, "\n0 \"\"\n",
      ParseReference);
}

TEST(MessageCatalogue, EqualsAFreshParseOfTheReferenceTable) {
  auto table = FindReferenceTable();
  if (table.empty()) GTEST_SKIP() << "no reference table under " << KV_REFERENCE_DIR;
  ASSERT_LT(table.rbegin()->first, ui::kMessageCount);
  // The support address, the support text and the copying warning are this program's own.
  const std::set<int> ownTexts = {9, 20, 26};
  for (int n = 0; n < ui::kMessageCount; ++n) {
    if (ownTexts.count(n) != 0) {
      EXPECT_STRNE(ui::UI_MESSAGE_TABLE[n], "") << "message " << n;
      continue;
    }
    auto it = table.find(n);
    std::string expected = it == table.end() ? std::string() : it->second;
    EXPECT_EQ(ui::UI_MESSAGE_TABLE[n], expected) << "message " << n;
  }
}

TEST(MessageCatalogue, NumbersOutsideTheTableGiveTheEmptyText) {
  struct Case {
    int number;
    const char* text;
  } cases[] = {
      {0, ""},
      {1, "About Kelvane"},
      {231, ""},
      {838, ""},
      {1443, "The drive you selected is marked as Read-Only in preferences, and is not available."},
      {1444, ""},
      {5775, ""},
      {-1, ""},
      {INT32_MIN, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ui::MessageText(c.number), c.text) << c.number;
    EXPECT_STREQ(ui::MessageTextPtr(c.number), c.text) << c.number;
  }
}

TEST(MessageCatalogue, KeepsControlCharactersAndInnerQuotes) {
  EXPECT_EQ(ui::MessageText(206), " MB\r");
  EXPECT_EQ(ui::MessageText(835), "The selected partition contains files or programs that are in use. \r\n");
  EXPECT_NE(ui::MessageText(854).find("\"First network drive\""), std::string::npos);
}

}  // namespace

}  // namespace catalogue_test
