// The engine error texts against a fresh parse of the reference table they are generated
// from, and the lookup's edges.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <type_traits>

#include "support/reference_table.h"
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

TEST(EngineErrorTexts, EqualAFreshParseOfTheReferenceTable) {
  auto table = FindReferenceTable();
  if (table.empty()) GTEST_SKIP() << "no reference table under " << KV_REFERENCE_DIR;
  EXPECT_EQ(table.size(), 431u);
  for (uint32_t n = 0; n < model::kEngineCodeCount; ++n) {
    auto it = table.find(n);
    std::string expected = it == table.end() ? std::string() : it->second;
    EXPECT_EQ(GetErrorText(ToEngineCode(n)), expected) << "code " << n;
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
  EXPECT_EQ(uses.size(), 431u);
}

TEST(EngineErrorTexts, EdgesOfTheLookup) {
  struct Case {
    int64_t code;
    const char* text;
  } cases[] = {
      {0, ""},
      {1, ""},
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
