// The engine error texts against a fresh parse of the reference table and of the texts the
// engine declares beside its own codes, which they are generated from; every code the engine
// declares has a text; and the lookup's edges.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "tests/support/reference_table.h"
#include "ui/controls/message_catalogue.h"
#include "ui/model/engine_errors.h"

// This file's names stay its own when test files are compiled together.
namespace engine_errors_test {

namespace {

namespace fs = std::filesystem;
using model::EngineCode;
using model::GetErrorText;
using model::ToEngineCode;

// Independent of the generator: the run of list lines `- N "text"` (climbing, below 2100)
// with at least 400 entries.  A trailing note about a no-break space appends byte 0xA0.
std::map<uint32_t, std::string> ParseReference(const std::string& markdown) {
  static const std::regex kLine(R"re(^- (\d+) "(.*)"( followed by one non-breaking space.*)?$)re");
  std::map<uint32_t, std::string> run;
  std::istringstream in(markdown);
  std::string line;
  auto decode = [](const std::string& raw, bool nbsp) {
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 1 < raw.size() && (raw[i + 1] == 'n' || raw[i + 1] == 't')) {
        out += raw[i + 1] == 'n' ? '\n' : '\t';
        ++i;
      } else {
        out += raw[i];
      }
    }
    if (nbsp) out += '\xa0';
    return out;
  };
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, kLine)) {
      uint32_t n = std::stoul(m[1]);
      if (n < 2100 && (run.empty() || n > run.rbegin()->first)) {
        run[n] = decode(m[2], m[3].matched);
        continue;
      }
    }
    if (run.size() >= 400) return run;
    run.clear();
  }
  return run.size() >= 400 ? run : std::map<uint32_t, std::string>{};
}

std::map<uint32_t, std::string> FindReferenceTable() {
  return kvtest::FindReferenceTable<std::map<uint32_t, std::string>>(
      KV_REFERENCE_DIR, "\n- 3 \"Not enough memory\\n\"\n",
      ParseReference);
}

// A code the engine's sources declare (`constexpr KVRET NAME = N;`, N below 2100), with the
// text its comment lines right above declare: from the first of them that begins with a
// double quote to the next double quote, the lines joined by one space ("" when none does).
struct Declared {
  std::string file, name;
  uint32_t code;
  std::string text;
};

std::vector<Declared> DeclaredCodes() {
  static const std::regex kDeclaration(R"re(^\s*constexpr\s+KVRET\s+(\w+)\s*=\s*(\d+)\s*;)re");
  static const std::regex kComment(R"re(^\s*//\s*(.*?)\s*$)re");
  std::vector<Declared> codes;
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(KV_SOURCE_DIR) / "engine")) {
    const std::string ext = entry.path().extension().string();
    if (ext != ".h" && ext != ".cpp") continue;
    std::ifstream in(entry.path());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    for (size_t i = 0; i < lines.size(); ++i) {
      std::smatch m;
      if (lines[i].find("KVRET") == std::string::npos ||
          !std::regex_search(lines[i], m, kDeclaration) || std::stoul(m[2]) >= 2100)
        continue;
      std::vector<std::string> block;
      for (size_t j = i; j > 0; --j) {
        std::smatch c;
        if (!std::regex_match(lines[j - 1], c, kComment)) break;
        block.insert(block.begin(), c[1]);
      }
      std::string joined;
      for (const std::string& line : block) {
        if (joined.empty() && (line.empty() || line[0] != '"')) continue;
        joined += (joined.empty() ? "" : " ") + line;
      }
      const size_t close = joined.empty() ? std::string::npos : joined.find('"', 1);
      codes.push_back({entry.path().string(), m[1], static_cast<uint32_t>(std::stoul(m[2])),
                       close == std::string::npos ? "" : joined.substr(1, close - 1)});
    }
  }
  return codes;
}

TEST(EngineErrorTexts, EqualAFreshParseOfTheReferenceTableAndOfTheEngineDeclaredTexts) {
  auto table = FindReferenceTable();
  if (table.empty()) GTEST_SKIP() << "no reference table under " << KV_REFERENCE_DIR;
  EXPECT_EQ(table.size(), 431u);
  // The reference table's text, where it gives one; else the one the engine declares.
  for (const Declared& d : DeclaredCodes())
    if (!d.text.empty()) table.emplace(d.code, d.text);
  for (uint32_t n = 0; n < model::kEngineCodeCount; ++n) {
    auto it = table.find(n);
    std::string expected = it == table.end() ? std::string() : it->second;
    EXPECT_EQ(GetErrorText(ToEngineCode(n)), expected) << "code " << n;
  }
}

// Whatever an engine operation returns, the windows show a sentence that says why.  Not
// results: the bounds of code ranges and of a class of codes.
TEST(EngineErrorTexts, EveryCodeTheEngineDeclaresHasAText) {
  const std::set<std::string> kBounds = {"ERR_NTFS_CHECK_FIRST", "ERR_NTFS_CHECK_LAST",
                                         "kLastUsageCodeOfReadableVolume", "kLastEngineCode"};
  const std::vector<Declared> codes = DeclaredCodes();
  EXPECT_GT(codes.size(), 300u);
  std::map<uint32_t, std::string> declared;
  for (const Declared& d : codes) {
    if (d.code == KV_OK || kBounds.count(d.name) != 0) continue;
    EXPECT_STRNE(GetErrorText(ToEngineCode(d.code)), "") << d.name << " = " << d.code << " ("
                                                         << d.file << ") has no text";
    // One code, one sentence: two declarations of a code do not declare different texts.
    if (d.text.empty()) continue;
    auto [it, added] = declared.emplace(d.code, d.text);
    EXPECT_EQ(it->second, d.text) << d.name << " = " << d.code << " (" << d.file << ")";
  }
}

TEST(EngineErrorTexts, TableShapeEveryTextUsedOnce) {
  EXPECT_STREQ(model::ENGINE_ERROR_TEXTS[0], "");
  EXPECT_STREQ(model::ENGINE_ERROR_TEXTS[model::kEngineTextCount - 1], "");
  std::map<uint32_t, int> uses;
  uint32_t last = 0;
  for (uint32_t n = 0; n < model::kEngineCodeCount; ++n) {
    uint32_t index = model::ENGINE_ERROR_MAP[n];
    ASSERT_LT(index, model::kEngineTextCount - 1) << n;
    if (index == 0) continue;
    EXPECT_GT(index, last) << "texts follow in code order, code " << n;
    last = index;
    ++uses[index];
  }
  EXPECT_EQ(uses.size(), model::kEngineTextCount - 2);
}

TEST(EngineErrorTexts, EdgesOfTheLookup) {
  struct Case {
    int64_t code;
    const char* text;
  } cases[] = {
      {0, ""},
      {5, ""},
      {3, "Not enough memory\n"},
      {2027, "There are more root entries in this FAT32 partition than will fit in a FAT16 "
             "partition.  Please move some of the files from the root directory into a "
             "subdirectory and try again."},
      {2099, ""},
      {2100, ""},
      {10005, ""},
      {-1, ""},
  };
  for (const Case& c : cases)
    EXPECT_STREQ(GetErrorText(ToEngineCode(static_cast<KVRET>(c.code))), c.text) << c.code;
  EXPECT_STREQ(GetErrorText(EngineCode{990}), "Unable to fix error #%lu.\xa0");
}

TEST(EngineErrorTexts, TemplatesFillWithTheErrorParameters) {
  char buf[256];
  std::snprintf(buf, sizeof buf, GetErrorText(EngineCode{1609}), 100ul, 120ul);
  EXPECT_STREQ(buf, "Lost cluster(s), Clusters 100 - 120");
  std::snprintf(buf, sizeof buf, GetErrorText(EngineCode{990}), 1609ul);
  EXPECT_STREQ(buf, "Unable to fix error #1609.\xa0");
}

// The same number means different texts as an engine code and as a catalogue id, and the
// two cannot be mixed up: the lookup takes only the engine's own type.
template <typename T>
concept LooksUpErrorText = requires(T v) { GetErrorText(v); };
static_assert(LooksUpErrorText<EngineCode>);
static_assert(!LooksUpErrorText<int>);
static_assert(!LooksUpErrorText<uint32_t>);
static_assert(!std::is_convertible_v<int, EngineCode>);

TEST(EngineErrorTexts, DifferFromCatalogueTextsOfTheSameNumber) {
  EXPECT_STRNE(GetErrorText(EngineCode{990}), ui::MessageTextPtr(990));
}

}  // namespace

}  // namespace engine_errors_test
