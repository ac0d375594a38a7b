// Edits of a file system recorded as pending batch operations: the label as stored (its real
// length, a FAT label upper-cased in a copy) and the bad-sector retest.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/batch/kvbatch_ops.h"
#include "engine/kvengine.h"
#include "model/fat16_image.h"
#include "support/engine_fixture.h"
#include "support/test_support.h"
#include "ui/model/vengine.h"

// This file's names stay its own when test files are compiled together.
namespace fs_edits_test {

namespace {

using namespace model;
constexpr uint32_t C = 255 * 63;

TEST(FileSystemEdits, LabelAndRetestBecomePendingOperations) {
  kvtest::TempDir dir;
  const std::string image = modeltest::MakeFat16Image(dir, "OLD");
  ASSERT_FALSE(image.empty());
  platform::DiskDriver::Instance().SetDisks(kvtest::ImageDisks({image}));
  {
    VEngine engine;
    uint32_t status = 0;
    ASSERT_EQ(engine.StartEngine(ARGS_SPLIT_REQUESTED, "kvtest", 0, nullptr, &status), KV_OK);
    ASSERT_EQ(engine.ScanDisks(1), KV_OK);
    VPartition* p = engine.GetDrive(0)->GetPartition(0);
    VFileSystem* fs = p->GetFileSystem();
    ASSERT_EQ(fs->GetType(), FST_FAT);

    char text[] = "new label that is long";
    ASSERT_EQ(fs->SetVolumeLabel(text, 22, 0), KV_OK);
    EXPECT_STREQ(text, "new label that is long");  // the caller's text is left alone
    EXPECT_EQ(fs->GetLabelText(), "NEW LABEL T");
    ASSERT_EQ(fs->RetestBadSectors(), KV_OK);
    EXPECT_EQ(fs->SetVolumeLabel(nullptr, 5, 0), KV_OK);  // nothing recorded

    const KVBatchMgrBuild* builder = engine.GetBuilder();
    ASSERT_EQ(builder->GetOperationCount(), 2);
    const auto* label = dynamic_cast<const KVBatchSetVolLabel*>(builder->FirstOperation());
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->NLab, "NEW LABEL T");  // 11 bytes, nothing after the end
    EXPECT_EQ(label->Identity().OStrt, 63u);
    EXPECT_EQ(label->Identity().OEnd, 10 * C);
    EXPECT_EQ(label->Identity().modelId, static_cast<uint32_t>(p->GetId()));
    ASSERT_NE(label->next, nullptr);
    EXPECT_EQ(label->next->GetType(), BATCH_BADSECTOR_RETEST);
    EXPECT_EQ(label->next->Identity().OStrt, 63u);
  }
  platform::DiskDriver::Instance().Clear();
}

}  // namespace

}  // namespace fs_edits_test
