// Apply, end to end on a machine folder (tests/engine/batch_machine.h): the disk image
// partitioned by sfdisk and formatted by mkfs.fat, C: the Windows partition (its volume cannot
// be locked while Windows runs), D: a logical data partition holding a file.  Edits of the disk model
// are applied either at once or through the MS-DOS-mode restart and the machine's next start;
// afterwards the partition table is what the model predicted (sfdisk -J), every FAT volume
// passes fsck.fat -n and keeps its files (mcopy -s before and after).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/batch/kvbatch_format.h"
#include "engine/kvos.h"
#include "tests/model/apply_machine.h"
#include "tests/model/run_once.h"
#include "tests/support/script_bridge.h"
#include "ui/model/vengine.h"
#include "ui/model/vlimits.h"

// This file's names stay its own when test files are compiled together.
namespace apply_test {

namespace {

using namespace model;
using kvtest::BridgeCall;
using kvtest::Quote;
using kvtest::ReadFileText;

constexpr const char* kMapperCommand = "C:\\PROGRA~1\\KELVANE\\..\\utility\\Win9x\\TESSMAIN.EXE /BATCHFILE";

class Apply : public modeltest::ApplyMachine {
 protected:
  Apply() : ApplyMachine(/*dataFile=*/true) {}

  void SetUp() override {
    ApplyMachine::SetUp();
    ASSERT_EQ(kvtest::Run(std::string(batchmachine::kMtools) + "mcopy -i " + Quote(image_) + "@@" +
                          std::to_string(uint64_t{kData} * 512) + " " + Quote(dir_ / "payload") + " ::PAYLOAD.BIN"), 0);
    // What every Windows 9x registry holds, and the mapper beside the program.
    ASSERT_EQ(modeltest::CreateRunOnceKey(), 0u);
    std::filesystem::create_directories(Host("PROGRA~1/utility/Win9x"));
    kvtest::WriteFileText(Host("PROGRA~1/utility/Win9x/TESSMAIN.EXE"), "MZ");
  }

  void Label(uint32_t start, const char* text) {
    ASSERT_EQ(Partition(start)->GetFileSystem()->SetVolumeLabel(text, static_cast<int32_t>(strlen(text)), 0), KV_OK);
  }

  // The partition table as the model predicts it, in sfdisk's terms: "start size type [*]".
  std::string Predicted() {
    std::string out;
    for (VPartition* p = engine_->FirstPartition(); p != nullptr; p = engine_->NextPartition(p)) {
      if (p->IsFree()) continue;
      char line[64];
      snprintf(line, sizeof line, "%u %u %x%s\n", p->GetStart(), p->GetSize(), p->Entry().GetType(),
               p->IsActive() ? " *" : "");
      out += line;
    }
    return out;
  }
  // The same from `sfdisk -J`.
  std::string SfdiskJson() {
    std::string json;
    kvtest::Run("sfdisk -J " + Quote(image_), &json);
    std::string out;
    for (size_t at = json.find("\"node\""); at != std::string::npos; at = json.find("\"node\"", at + 1)) {
      const size_t end = json.find('}', at);
      const std::string entry = json.substr(at, end - at);
      auto field = [&](const std::string& key) {
        const size_t k = entry.find("\"" + key + "\":");
        if (k == std::string::npos) return std::string();
        size_t v = k + key.size() + 3;
        while (entry[v] == ' ' || entry[v] == '"') ++v;
        return entry.substr(v, entry.find_first_of(",\"} \n", v) - v);
      };
      out += field("start") + " " + field("size") + " " + field("type") +
             (field("bootable") == "true" ? " *" : "") + "\n";
    }
    return out;
  }
  // Every file of the FAT volume at `start` with its hash, through mcopy -s.
  std::string Files(uint32_t start) {
    const std::string out = dir_ / ("files" + std::to_string(start));
    std::filesystem::remove_all(out);
    std::filesystem::create_directories(out);
    kvtest::Run(std::string(batchmachine::kMtools) + "mcopy -s -n -i " + Quote(image_) + "@@" +
                std::to_string(uint64_t{start} * 512) + " '::*' " + Quote(out) + " 2>/dev/null");
    return kvtest::TreeSha256sums(out);
  }
  // The volumes are sound and hold the files they held.
  void ExpectVolumesKept() {
    EXPECT_EQ(Fsck(kFirst, 2 * C - kFirst), "");
    EXPECT_EQ(Fsck(kData, kDataSize), "");
    EXPECT_EQ(Files(kData), dataFiles_);
    EXPECT_NE(dataFiles_.find("PAYLOAD.BIN"), std::string::npos);
  }
  // The run-once value as the mapper's command reads it.
  std::string RunOnceValue() { return modeltest::KvTesselorValue().c_str(); }
  std::string BatchPath() { return Host("WINDOWS/SYSTEM/KV_QJ40.KVB"); }
  std::vector<std::string> Calls(BridgeCall call) {
    std::vector<std::string> out;
    for (const auto& e : bridge_.EventsOf(call)) out.push_back(std::to_string(e.titleId) + "/" + std::to_string(e.textId));
    return out;
  }

  kvtest::ScriptBridge bridge_;
  std::string dataFiles_;
};

TEST_F(Apply, AtOnceTheDisksBecomeWhatTheModelShowedAndTheMapperIsRegistered) {
  dataFiles_ = Files(kData);
  ScopedUiBridge install(&bridge_);
  ASSERT_NO_FATAL_FAILURE(StartModel());
  ASSERT_NO_FATAL_FAILURE(Label(kData, "new data"));
  ASSERT_EQ(Partition(kData)->GetFileSystem()->RetestBadSectors(), KV_OK);
  ASSERT_NO_FATAL_FAILURE(MoveDataLetter());
  ASSERT_EQ(engine_->CanCommitLive(), 1);
  const std::string predicted = Predicted();
  ASSERT_EQ(predicted, SfdiskJson());

  bridge_.Answer(UI_ANSWER_YES);  // run the mapper
  ASSERT_EQ(engine_->ApplyChanges(), KV_OK);

  EXPECT_EQ(Calls(BridgeCall::ConfirmYesNo), std::vector<std::string>{"424/895"});
  EXPECT_EQ(Calls(BridgeCall::MessageBox), std::vector<std::string>{"424/888"});
  EXPECT_EQ(ends_, std::vector<int>{platform::kRestartExitStatus}) << "the restart for the mapper";
  EXPECT_EQ(RunOnceValue(), kMapperCommand);
  const std::string batch = ReadFileText(BatchPath());
  EXPECT_EQ(batch.rfind("BATCH_FILE_PROCESSED \r\n", 0), 0u) << batch;
  EXPECT_NE(batch.find("TESSELOR"), std::string::npos) << batch;

  // The model is the disks again, nothing pending.
  EXPECT_EQ(engine_->GetPendingCount(), 0);
  EXPECT_EQ(Predicted(), predicted);
  EXPECT_EQ(SfdiskJson(), predicted);
  EXPECT_EQ(Partition(kData)->GetFileSystem()->GetLabelText(), "NEW DATA");
  EXPECT_NE(Mlabel(kData).find("NEW DATA"), std::string::npos) << Mlabel(kData);
  ExpectVolumesKept();
}

TEST_F(Apply, WithoutTheMapperNothingIsOfferedOrRegistered) {
  std::filesystem::remove(Host("PROGRA~1/utility/Win9x/TESSMAIN.EXE"));
  ScopedUiBridge install(&bridge_);
  ASSERT_NO_FATAL_FAILURE(StartModel());
  ASSERT_NO_FATAL_FAILURE(MoveDataLetter());
  ASSERT_EQ(engine_->ApplyChanges(), KV_OK);
  EXPECT_EQ(bridge_.Count(BridgeCall::ConfirmYesNo), 0u);
  EXPECT_EQ(RunOnceValue(), "(none)");
  EXPECT_EQ(ReadFileText(BatchPath()).find("TESSELOR"), std::string::npos);
  EXPECT_TRUE(ends_.empty()) << "no restart";
}

TEST_F(Apply, APendingSetActiveRestartsWithoutOfferingTheMapper) {
  ScopedUiBridge install(&bridge_);
  ASSERT_NO_FATAL_FAILURE(StartModel());
  ASSERT_NO_FATAL_FAILURE(MoveDataLetter());
  KVBatchMgrBuild* builder = engine_->GetBuilder();
  UniqueIDParams id;
  builder->GetUniqueIDNoLock(0, Partition(kFirst)->GetRecord(), &id);
  builder->AddSetActive(id);
  const std::string predicted = Predicted();
  ASSERT_EQ(engine_->ApplyChanges(), KV_OK);
  EXPECT_EQ(bridge_.Count(BridgeCall::ConfirmYesNo), 0u);
  EXPECT_EQ(Calls(BridgeCall::MessageBox), std::vector<std::string>{"905/1040"});
  EXPECT_EQ(ends_, std::vector<int>{platform::kRestartExitStatus});
  EXPECT_EQ(RunOnceValue(), "(none)");
  EXPECT_EQ(SfdiskJson(), predicted);
}

TEST_F(Apply, LettersThatNeedARestartAreToldOnce) {
  dataFiles_ = Files(kData);
  ScopedUiBridge install(&bridge_);
  ASSERT_NO_FATAL_FAILURE(StartModel());
  // Hiding and unhiding the lettered data partition: Windows 98 sees it only after a restart.
  for (bool hide : {true, false}) {
    KVBatchMgrBuild* builder = engine_->GetBuilder();
    UniqueIDParams id;
    builder->GetUniqueIDAndTestLock(0, Partition(kData)->GetRecord(), &id);
    if (hide) {
      builder->AddHide(id);
    } else {
      builder->AddUnHide(id, 'D');
    }
    ASSERT_EQ(engine_->ApplyChanges(), KV_OK) << hide;
    EXPECT_FALSE(kvIsRestartNeeded()) << "cleared once told";
    EXPECT_EQ(Partition(kData)->IsHidden(), hide);
  }
  EXPECT_EQ(Calls(BridgeCall::MessageBox), std::vector<std::string>{"425/853"});
  EXPECT_TRUE(ends_.empty());
  ExpectVolumesKept();
}

TEST_F(Apply, TheWindowsDriveGoesThroughTheRestartAndTheNextStartRunsTheSameBatch) {
  dataFiles_ = Files(kData);
  ScopedUiBridge install(&bridge_);
  ASSERT_NO_FATAL_FAILURE(StartModel());
  ASSERT_NO_FATAL_FAILURE(Label(kFirst, "win"));
  ASSERT_NO_FATAL_FAILURE(Label(kData, "booted"));
  ASSERT_NO_FATAL_FAILURE(MoveDataLetter());
  ASSERT_EQ(engine_->CanCommitLive(), 0) << "Windows holds C:";
  const std::string predicted = Predicted();
  const std::string image = kvtest::Sha256(image_);

  bridge_.Answer(UI_ANSWER_YES);  // the mapper
  ASSERT_EQ(engine_->ApplyChanges(), KV_OK);
  EXPECT_EQ(Calls(BridgeCall::ConfirmOkCancel), std::vector<std::string>{"901/878"});
  EXPECT_EQ(Calls(BridgeCall::ConfirmYesNo), std::vector<std::string>{"424/895"});
  EXPECT_EQ(ends_, std::vector<int>{platform::kRestartExitStatus});
  EXPECT_EQ(RunOnceValue(), kMapperCommand);
  EXPECT_EQ(kvtest::Sha256(image_), image) << "nothing runs before the restart";
  batchBefore_ = ReadFileText(BatchPath());
  EXPECT_NE(batchBefore_.find("TESSELOR"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(Host("PROGRA~1/KELVANE/kvBat.kvb")));

  // The machine starts again: the MS-DOS stage runs the batch, then Windows the mapper.
  StopModel();
  BootReport report;
  ASSERT_EQ(BootMachine(report), KV_OK);
  EXPECT_TRUE(report.dosStage);
  EXPECT_EQ(report.batchFile, GetBatchFileName());
  EXPECT_EQ(report.batchResult, KV_OK);
  ASSERT_EQ(report.runOnce.size(), 1u);
  EXPECT_EQ(report.runOnce[0].name, "KVTesselor");
  EXPECT_EQ(report.runOnce[0].command, kMapperCommand);
  EXPECT_TRUE(report.runOnce[0].started);
  EXPECT_EQ(ReadFileText(BatchPath()), "BATCH_FILE_PROCESSED \r\n" + batchBefore_);
  ExpectHandOffPutBack();

  EXPECT_EQ(SfdiskJson(), predicted);
  EXPECT_NE(Mlabel(kFirst).find("WIN"), std::string::npos) << Mlabel(kFirst);
  EXPECT_NE(Mlabel(kData).find("BOOTED"), std::string::npos) << Mlabel(kData);
  ExpectVolumesKept();
}

TEST_F(Apply, AVolumeThatRefusesItsLockTakesTheRestartAndCancelWritesNothing) {
  ASSERT_NO_FATAL_FAILURE(SetMachineIni("refuse_lock = D\n"));
  dataFiles_ = Files(kData);
  ScopedUiBridge install(&bridge_);
  ASSERT_NO_FATAL_FAILURE(StartModel());
  ASSERT_NO_FATAL_FAILURE(Label(kData, "later"));
  ASSERT_EQ(engine_->CanCommitLive(), 0);
  const std::string image = kvtest::Sha256(image_);

  bridge_.Answer(UI_ANSWER_NO);  // Cancel at the MS-DOS-mode question
  EXPECT_EQ(engine_->ApplyChanges(), ERR_CANCELLED);
  EXPECT_EQ(engine_->GetPendingCount(), 1);
  EXPECT_EQ(Partition(kData)->GetFileSystem()->GetLabelText(), "LATER");
  EXPECT_FALSE(std::filesystem::exists(BatchPath()));
  EXPECT_FALSE(std::filesystem::exists(Host("PROGRA~1/KELVANE/kvBat.kvb")));
  EXPECT_EQ(kvtest::Sha256(image_), image);
  EXPECT_TRUE(ends_.empty());

  ASSERT_EQ(engine_->ApplyChanges(), KV_OK);  // OK this time
  EXPECT_EQ(ends_, std::vector<int>{platform::kRestartExitStatus});
  EXPECT_EQ(bridge_.Count(BridgeCall::ConfirmYesNo), 0u) << "no letter moves";
  StopModel();
  // Whatever held D: under Windows is gone at the next start.
  SetMachineIni("");
  BootReport report;
  ASSERT_EQ(BootMachine(report), KV_OK);
  EXPECT_EQ(report.batchResult, KV_OK);
  EXPECT_NE(Mlabel(kData).find("LATER"), std::string::npos) << Mlabel(kData);
  ExpectVolumesKept();
}

}  // namespace

}  // namespace apply_test
