// The builder folds a second move of a partition into the move recorded last, when both keep
// the size; anything else is left to the caller, who records an operation of its own.
#include <gtest/gtest.h>

#include <functional>

#include "engine/batch/kvbatch_build.h"

// This file's names stay its own when test files are compiled together.
namespace batch_merge_move_test {

namespace {

constexpr uint32_t kStart = 63, kCount = 20000, kModelId = 7;

UniqueIDParams Identity(uint32_t start, uint32_t count, uint32_t modelId = kModelId) {
  UniqueIDParams id;
  id.OParClas = BATCH_CLASS_PRIMARY;
  id.OStrt = start;
  id.OEnd = start + count;
  id.OParTyp = 6;
  id.OFSTyp = 1;
  id.modelId = modelId;
  return id;
}

struct MergeCase {
  const char* name;
  std::function<void(KVBatchMgrBuild&)> record;   // what is recorded before the second edit
  UniqueIDParams second;                          // the partition before the second edit
  uint32_t newStart, newCount;
  int folded;
  uint32_t lastStart, lastEnd;                    // the last operation's new place afterwards
};

const MergeCase kCases[] = {
    {"a move after a move goes to the final place",
     [](KVBatchMgrBuild& b) { b.AddAdjust(Identity(kStart, kCount), 40000, kCount); },
     Identity(40000, kCount), 80000, kCount, 1, 80000, 80000 + kCount},
    {"a move after a FAT move of the same size folds too",
     [](KVBatchMgrBuild& b) { b.AddFATAdjust(Identity(kStart, kCount), 40000, kCount, 4096, 2, 512); },
     Identity(40000, kCount), 80000, kCount, 1, 80000, 80000 + kCount},
    {"a resize after a move is an operation of its own",
     [](KVBatchMgrBuild& b) { b.AddAdjust(Identity(kStart, kCount), 40000, kCount); },
     Identity(40000, kCount), 40000, kCount + 100, 0, 40000, 40000 + kCount},
    {"a move after a resize is an operation of its own",
     [](KVBatchMgrBuild& b) { b.AddAdjust(Identity(kStart, kCount), kStart, kCount + 100); },
     Identity(kStart, kCount + 100), 80000, kCount + 100, 0, kStart, kStart + kCount + 100},
    {"a move of another partition is an operation of its own",
     [](KVBatchMgrBuild& b) { b.AddAdjust(Identity(kStart, kCount), 40000, kCount); },
     Identity(40000, kCount, kModelId + 1), 80000, kCount, 0, 40000, 40000 + kCount},
    {"a move after another kind of operation is an operation of its own",
     [](KVBatchMgrBuild& b) {
       b.AddAdjust(Identity(kStart, kCount), 40000, kCount);
       b.AddSetActive(Identity(40000, kCount));
     },
     Identity(40000, kCount), 80000, kCount, 0, 0, 0},
    {"nothing recorded", [](KVBatchMgrBuild&) {}, Identity(kStart, kCount), 80000, kCount, 0, 0, 0},
};

TEST(BatchMergeMove, FoldsOnlyAMoveAfterAMoveOfTheSamePartition) {
  for (const MergeCase& c : kCases) {
    SCOPED_TRACE(c.name);
    KVBatchMgrBuild build;
    c.record(build);
    const int before = build.GetOperationCount();
    EXPECT_EQ(build.MergeMove(c.second, c.newStart, c.newCount), c.folded);
    EXPECT_EQ(build.GetOperationCount(), before);
    const auto* last = dynamic_cast<const KVBatchAdjust*>(build.LastOperation());
    if (c.lastEnd == 0) {
      EXPECT_EQ(last, nullptr);
    } else if (last != nullptr) {
      EXPECT_EQ(last->NStrt, c.lastStart);
      EXPECT_EQ(last->NEnd, c.lastEnd);
    } else {
      ADD_FAILURE() << "the last operation is no move";
    }
    build.FreeLists();
  }
}

}  // namespace

}  // namespace batch_merge_move_test
