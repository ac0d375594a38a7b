// The order of the mappings from kelvmain's batch builder to the mapper: batch files written by
// the builder for a chain, a swap and a three-link chain, run by the batch mode on a machine
// whose files hold one reference to each letter: every reference ends on the letter it
// belongs to.
#include <gtest/gtest.h>

#include <algorithm>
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

// Batch files whose lines come in any order (a chain, a swap, and the swap as kelvmain writes
// it, through a letter no drive has): the mapper orders them itself, shows that order, and
// every reference ends on the letter it belongs to.
TEST_F(MappingOrder, AnyOrderOfTheFileEndsEveryReferenceWhereItBelongs) {
  for (char letter : std::string("EFG"))
    AddDrive(letter, std::string("drive_") + letter, platform::DriveType::Fixed);
  struct Case {
    const char* what;
    std::vector<std::pair<char, char>> lines;
    std::map<char, char> belongs;
  };
  const std::vector<Case> cases = {
      {"a chain", {{'D', 'E'}, {'E', 'F'}}, {{'D', 'E'}, {'E', 'F'}}},
      {"a three-link chain",
       {{'D', 'E'}, {'E', 'F'}, {'F', 'G'}},
       {{'D', 'E'}, {'E', 'F'}, {'F', 'G'}}},
      {"a swap", {{'D', 'E'}, {'E', 'D'}}, {{'D', 'E'}, {'E', 'D'}}},
      {"a swap through a letter no drive has",
       {{'D', 'Z'}, {'E', 'D'}, {'Z', 'E'}},
       {{'D', 'E'}, {'E', 'D'}}},
  };
  const std::string letters = "CDEFGH";
  int run = 0;
  for (const Case& c : cases) {
    std::vector<std::pair<char, char>> lines = c.lines;
    std::sort(lines.begin(), lines.end());
    do {
      std::string order;
      for (const auto& [from, to] : lines) order += std::string(1, from) + "->" + to + " ";
      SCOPED_TRACE(std::string(c.what) + ": " + order);
      std::string references;
      for (char letter : letters) references += std::string(1, letter) + ":\\" + letter + "\r\n";
      File("drive_c/REFS.BAT", references);
      // The run number keeps each file apart from the one carried out before it.
      std::string batch = kProcessed + kHeader + "REM " + std::to_string(++run) + "\r\n";
      for (const auto& [from, to] : lines) batch += Tesselor(from, to, 3);
      WriteBatch(batch);

      // The order the confirmation shows is the order the mappings run in.
      tessmain::TessmaprBatchExec exec;
      ASSERT_EQ(exec.ParseBatch(batch), KV_OK);
      ASSERT_TRUE(exec.OrderMappings());
      std::map<char, char> shown;
      for (char letter : letters) shown[letter] = letter;
      for (const tessmain::KVBatchTessmapr* t = exec.Head(); t != nullptr; t = t->next)
        for (auto& [letter, now] : shown)
          if (now == t->oldLetter) now = t->newLetter;
      for (char letter : letters)
        EXPECT_EQ(shown[letter], c.belongs.count(letter) ? c.belongs.at(letter) : letter) << letter;

      ScriptedAnswers answers("form ok\n");
      ASSERT_EQ(tessmain::RunBatchMode("", "/BATCHFILE"), 1);
      std::string expected;
      for (char letter : letters)
        expected += std::string(1, c.belongs.count(letter) ? c.belongs.at(letter) : letter) +
                    ":\\" + letter + "\r\n";
      EXPECT_EQ(Host("drive_c/REFS.BAT"), expected);
    } while (std::next_permutation(lines.begin(), lines.end()));
  }
}

// The chain D->E, E->F as the file holds it is shown and run as E->F first.
TEST_F(MappingOrder, TheConfirmationShowsTheOrderTheMappingsRunIn) {
  for (char letter : std::string("EF"))
    AddDrive(letter, std::string("drive_") + letter, platform::DriveType::Fixed);
  tessmain::TessmaprBatchExec exec;
  ASSERT_EQ(exec.ParseBatch(kProcessed + kHeader + Tesselor('D', 'E', 3) + Tesselor('E', 'F', 3)),
            KV_OK);
  ASSERT_TRUE(exec.OrderMappings());
  std::vector<std::string> lines;
  int number = 1;
  for (const tessmain::KVBatchTessmapr* t = exec.Head(); t != nullptr; t = t->next)
    lines.push_back(tessmain::MappingLine(number++, *t));
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "1)  Search for references to: E: and replace them with: F:  (Local drive)",
                "2)  Search for references to: D: and replace them with: E:  (Local drive)"}));
}

}  // namespace

}  // namespace order_test
