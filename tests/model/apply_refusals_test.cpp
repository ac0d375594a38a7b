// Apply that fails, on images made by sfdisk, mkfs.fat and mcopy:
//   - an operation the executor refuses is the one the progress names when its error shows;
//   - a batch file that cannot be made (its folder missing) writes nothing, keeps the edits
//     pending and says which file and why, and the same edits apply once the folder is there;
//   - a read-only disk offers no operation that writes, and an edit recorded before its disk
//     was set read-only is never carried out.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/batch/kvbatch_ops.h"
#include "engine/kverror.h"
#include "engine/kvpref.h"
#include "model/command_machine.h"
#include "ui/model/bridge_text.h"
#include "ui/model/ci_commands.h"
#include "ui/model/ci_label.h"
#include "ui/model/ci_resize.h"
#include "ui/model/vfilesystem.h"
#include "ui/model/vpartition.h"

// This file's names stay its own when test files are compiled together.
namespace apply_refusals_test {

namespace {

using modeltest::CmdVolume;
using modeltest::CommandMachine;

constexpr uint32_t C = 255 * 63;
const CmdVolume kFirst{63, 8 * C - 63, "FIRST", 300};
const CmdVolume kSecond{12 * C, 6 * C, "SECOND", 300};

// What the progress dialog would show: the texts of every operation described, in order.  The
// dialog shows the error of the apply under the last of them.
class ProgressRecord : public UIBRIDGE {
 public:
  KVRET DescribeOperation(const BATCH_OP_DESC* op) override {
    lines.push_back(model::OperationHeader(*op) + ": " + (op->uiType != 0 ? model::OperationDescription(*op) : ""));
    return KV_OK;
  }
  std::vector<std::string> lines;
};

// Relabels the volume at `start` in the model, as the label dialog does.
void Relabel(CommandMachine& m, uint32_t start, const char* label) {
  CI_LABEL command(CI_TYPE_LABEL, m.Select(start));
  ASSERT_EQ(command.GetErrorCode(), KV_OK);
  ASSERT_EQ(command.SetNewLabel(label, 0), KV_OK);
  ASSERT_EQ(command.Commit(0), KV_OK);
}

TEST(ApplyRefusals, TheRefusedOperationIsTheOneTheProgressNames) {
  CommandMachine m(30, {kFirst, kSecond});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  ASSERT_NO_FATAL_FAILURE(Relabel(m, kFirst.start, "ONE"));
  CI_RESIZE move(CI_TYPE_RESIZE, m.Select(kSecond.start));
  ASSERT_EQ(move.GetErrorCode(), KV_OK);
  move.MoveToMB(0);
  ASSERT_EQ(move.Commit(), KV_OK);
  // The move's place as the executor will find it no longer fits the room: it refuses it
  // before anything of it is written.
  auto* adjust = dynamic_cast<KVBatchAdjust*>(m.engine().GetBuilder()->LastOperation());
  ASSERT_NE(adjust, nullptr);
  adjust->NStrt = kFirst.start;
  adjust->NEnd = kFirst.start + kSecond.size;
  const std::string image = m.Hash(kSecond.start, kSecond.size);

  ProgressRecord progress;
  ScopedUiBridge shown(&progress);
  EXPECT_EQ(m.engine().ApplyChanges(), ERR_BAD_ARGUMENT);
  ASSERT_EQ(progress.lines.size(), 2u);
  EXPECT_EQ(progress.lines[0].rfind("Current operation (1 of 2): Setting label on partition: ", 0), 0u)
      << progress.lines[0];
  EXPECT_EQ(progress.lines[1].rfind("Current operation (2 of 2): Moving partition: ", 0), 0u) << progress.lines[1];
  EXPECT_NE(progress.lines[1].find("SECOND"), std::string::npos) << progress.lines[1];
  EXPECT_EQ(m.Hash(kSecond.start, kSecond.size), image) << "the refused move wrote nothing";
}

TEST(ApplyRefusals, ABatchFileThatCannotBeMadeKeepsTheEditsAndSaysWhy) {
  CommandMachine m(30, {kFirst, kSecond});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  ASSERT_NO_FATAL_FAILURE(Relabel(m, kFirst.start, "ONE"));
  ASSERT_NO_FATAL_FAILURE(Relabel(m, kSecond.start, "TWO"));
  const std::string before = m.Hash(0, 30 * C);
  // The system directory the batch file goes to is gone.
  const std::string system = platform::CurrentMachine().drives.back().hostFolder + "/WINDOWS/SYSTEM";
  std::filesystem::rename(system, system + ".gone");

  EXPECT_EQ(m.engine().ApplyChanges(), ERR_BATCH_CREATE);
  EXPECT_EQ(kvTakeErrorCause(ERR_BATCH_CREATE),
            "W:\\WINDOWS\\SYSTEM\\KV_QJ40.KVB: The system cannot find the path specified.");
  EXPECT_EQ(m.engine().GetBuilder()->GetOperationCount(), 2) << "the edits stay pending";
  EXPECT_EQ(m.At(kSecond.start)->GetFileSystem()->GetLabelText(), "TWO") << "the model still shows them";
  EXPECT_EQ(m.Hash(0, 30 * C), before) << "nothing was written";

  std::filesystem::rename(system + ".gone", system);
  ASSERT_NO_FATAL_FAILURE(m.Apply());
  EXPECT_EQ(m.Label(kFirst.start), "ONE");
  EXPECT_EQ(m.Label(kSecond.start), "TWO");
  m.ExpectKept(0, kFirst.start, kFirst.size);
  m.ExpectKept(1, kSecond.start, kSecond.size);
}

TEST(ApplyRefusals, AReadOnlyDiskOffersNoWriteAndIsNeverWritten) {
  CommandMachine m(30, {kFirst, kSecond});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  // An edit made while the disk could be written, then the disk set read-only: Apply refuses.
  ASSERT_NO_FATAL_FAILURE(Relabel(m, kFirst.start, "ONE"));
  const std::string before = m.Hash(0, 30 * C);
  kvPreferences->SetDriveReadOnly(0, true);
  EXPECT_EQ(m.engine().ApplyChanges(), ERR_DRIVE_READ_ONLY);
  EXPECT_EQ(kvTakeErrorCause(ERR_DRIVE_READ_ONLY), "Disk 1 is set as read-only in the preferences.");
  EXPECT_EQ(m.engine().GetPendingCount(), 1);
  kvPreferences->SetDriveReadOnly(0, false);

  // A disk that refuses writes (a read-only image): shown so, nothing that writes offered.
  m.Stop();
  m.Start(/*readOnly=*/true);
  EXPECT_EQ(m.drive().IsReadOnly(), 1);
  EXPECT_TRUE(m.drive().IsWriteProtected());
  using namespace model;
  constexpr uint32_t kWrites = CAP_FORMAT | CAP_RESIZE | CAP_SET_LABEL | CAP_MOVE | CAP_DEFRAG | CAP_RETEST |
                               CAP_RESIZE_CLUSTER | CAP_RESIZE_ROOT;
  for (size_t i = 0; i < m.drive().GetPartitionCount(); ++i) {
    const model::VPartition* p = m.drive().GetPartition(i);
    SCOPED_TRACE(p->GetStart());
    EXPECT_EQ(p->GetAllowed() & (model::ALLOW_CREATE | model::ALLOW_DELETE | model::ALLOW_HIDE | model::ALLOW_UNHIDE |
                                 model::ALLOW_SET_ACTIVE),
              0u);
    EXPECT_EQ(p->GetFileSystem()->GetCapabilities() & kWrites, 0u);
  }
  EXPECT_EQ(m.Hash(0, 30 * C), before);
}

}  // namespace

}  // namespace apply_refusals_test
