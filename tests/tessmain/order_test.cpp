// The order of the mappings from kelvmain's batch builder to the mapper: batch files written by
// the builder for a chain, a swap and a three-link chain, run by the batch mode on a machine
// whose files hold one reference to each letter: every reference ends on the letter it
// belongs to.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/batch/kvbatch_build.h"
#include "mapper_fixture.h"
#include "tessmain/batch_mode.h"

// This file's names stay its own when test files are compiled together.
namespace order_test {

namespace {

using namespace mappertest;

class MappingOrder : public MapperMachine {};

TEST_F(MappingOrder, EveryReferenceEndsOnTheLetterItBelongsTo) {
  for (char letter : std::string("EFG")) AddDrive(letter, std::string("drive_") + letter, platform::DriveType::Fixed);
  struct Case {
    const char* what;
    std::vector<std::pair<char, char>> recorded;
  };
  const std::vector<Case> cases = {
      {"a chain", {{'D', 'E'}, {'F', 'G'}, {'E', 'F'}}},
      {"a swap", {{'D', 'E'}, {'E', 'D'}}},
      {"a three-link chain", {{'D', 'E'}, {'E', 'F'}, {'F', 'G'}}},
  };
  const std::string letters = "CDEFGH";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string references;
    for (char letter : letters) references += std::string(1, letter) + ":\\" + letter + "\r\n";
    File("drive_c/REFS.BAT", references);
    kvtest::WriteFileText(m.Host("registry.reg"), "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\App]\r\n\"Path\"=\"" +
                                                      std::string("D:\\\\APP;E:\\\\APP") + "\"\r\n\r\n");
    KVBatchMgrBuild build;
    for (const auto& [from, to] : c.recorded) ASSERT_EQ(build.AddTesselor(from, to, 3), 1);
    ASSERT_EQ(build.WriteBatchFile(GetBatchFileName().c_str()), KV_OK);
    WriteBatch(kProcessed + Host("drive_c/WINDOWS/SYSTEM/KV_QJ40.KVB"));

    ScriptedAnswers answers("form ok\n");
    ASSERT_EQ(tessmain::RunBatchMode("", "/BATCHFILE"), 1);
    std::map<char, char> belongs;
    for (const auto& [from, to] : c.recorded) belongs[from] = to;
    std::string expected;
    for (char letter : letters)
      expected += std::string(1, belongs.count(letter) ? belongs[letter] : letter) + ":\\" + letter + "\r\n";
    EXPECT_EQ(Host("drive_c/REFS.BAT"), expected);
    EXPECT_NE(Host("registry.reg").find("\"Path\"=\"" + std::string(1, belongs['D']) + ":\\\\APP;" + belongs['E'] +
                                        ":\\\\APP\""),
              std::string::npos)
        << Host("registry.reg");
  }
}

}  // namespace

}  // namespace order_test
