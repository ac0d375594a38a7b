// A whole move on a machine, from a client of the module: an application folder with its
// shortcuts, INI files, PIF file, AUTOEXEC.BAT and registry values moves to D:\DEST, checked
// with outside tools (lnkinfo, file, a Python INI reader) and a golden registry text; a
// decoy folder whose name starts like the application's stays as it is.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <deque>

#include "kvutil/kvutil.h"
#include "kvutil_fixture.h"
#include "tool_machine.h"

// This file's names stay its own when test files are compiled together.
namespace move_machine_test {

namespace {

using namespace kvutil;
using com::S_OK;
namespace fs = std::filesystem;

constexpr uint32_t kPatience = 60000;   // ms before a pump gives up (a hang, not a timing)

class MoveMachineCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(kvtest::BuildToolMachine(machine_));
    ASSERT_EQ(com::CoInitialize(nullptr), S_OK);
    database_ = Create<IKVFileDataBase>("Orvanta.FileDataBase", IID_IKVFileDataBase);
    ASSERT_NE(database_, nullptr);
  }
  void TearDown() override {
    if (database_) database_->Release();
    // Every worker ends before the apartment goes.
    com::CoPumpUntil([&] { return std::all_of(sites_.begin(), sites_.end(),
                                              [](auto& s) { return s.refs == 1; }); },
                     kPatience);
    com::CoUninitialize();
  }
  template <class T>
  T* Create(const char* progId, const com::IID& iid) {
    return kvtest::CreateByProgId<T>(progId, iid);
  }
  // Runs one worker call and waits for its Done.  The site lives as long as the test: the
  // worker lets go of it after its Done.
  template <class Call>
  LONG RunWorker(Call call) {
    kvtest::RecordingSite& site = sites_.emplace_back();
    EXPECT_EQ(call(&site), S_OK);
    EXPECT_TRUE(com::CoPumpUntil([&] { return !site.results.empty(); }, kPatience));
    EXPECT_EQ(site.results.size(), 1u);
    return site.results.empty() ? -1 : site.results[0];
  }
  std::vector<std::string> Codes(IKVActionList* list) {
    std::vector<std::string> codes;
    com::ULONG position = 0;
    list->GetFirstActionPosition(&position);
    while (position) {
      _tagAction action{};
      list->GetAction(position, &action);
      codes.push_back(std::to_string(action.dwAction));
      if (list->GetNextActionPosition(&position) != S_OK) break;
    }
    std::sort(codes.begin(), codes.end());
    codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
    return codes;
  }
  // Update, scan for the Start Menu shortcut, and perform; the move's result.
  LONG UpdateScanPerform(LONG doIt, IKVActionList* results) {
    EXPECT_EQ(database_->InitNew(), S_OK);
    EXPECT_EQ(RunWorker([&](kvtest::RecordingSite* site) { return database_->Update(1, site); }),
              kResultSuccess);
    IKVActionList* actions = Create<IKVActionList>("Orvanta.ActionList", IID_IKVActionList);
    char given[] = "C:\\WINDOWS\\Start Menu\\Programs\\Tool.lnk";
    char* paths[] = {given};
    EXPECT_EQ(RunWorker([&](kvtest::RecordingSite* site) {
                return database_->ScanForMove(2, site, paths, 1, actions);
              }),
              kResultSuccess);
    char base[] = "D:\\DEST\\";
    LONG result = RunWorker([&](kvtest::RecordingSite* site) {
      return database_->PerformMoveActions(3, site, doIt, base, actions, results);
    });
    actions->Release();
    return result;
  }

  std::deque<kvtest::RecordingSite> sites_;
  kvtest::TestMachine machine_;
  IKVFileDataBase* database_ = nullptr;
};

TEST_F(MoveMachineCheck, TheToolMovesWithEveryReference) {
  // The files no fix-up touches: their manifest must come through the move unchanged.
  const std::string apple = kvtest::Manifest(machine_, "drive_c/APPLE");
  const std::string untouched = kvtest::Manifest(machine_, "drive_c/APPS/TOOL", "TOOL.INI");
  IKVActionList* results = Create<IKVActionList>("Orvanta.ActionList", IID_IKVActionList);
  ASSERT_EQ(UpdateScanPerform(1, results), kResultSuccess);
  EXPECT_EQ(Codes(results), (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8"}));
  results->Release();
  kvtest::ExpectToolMoved(machine_, untouched, apple);
}

TEST_F(MoveMachineCheck, ADryRunLeavesTheMachineAndReportsEveryCode) {
  const std::string before = kvtest::Manifest(machine_, "drive_c") + kvtest::Manifest(machine_, "drive_d");
  const std::string registry = kvtest::RegistryText();
  IKVActionList* results = Create<IKVActionList>("Orvanta.ActionList", IID_IKVActionList);
  ASSERT_EQ(UpdateScanPerform(0, results), kResultSuccess);
  EXPECT_EQ(Codes(results), (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8"}));
  results->Release();
  EXPECT_EQ(kvtest::Manifest(machine_, "drive_c") + kvtest::Manifest(machine_, "drive_d"), before);
  EXPECT_EQ(kvtest::RegistryText(), registry);
  EXPECT_FALSE(fs::exists(machine_.Host("drive_c/PROGRA~1/KELVANE/KVInit.INI")));
}

}  // namespace

}  // namespace move_machine_test
