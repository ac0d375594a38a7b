// A drive of hand-made partition records with a started engine behind the model, so that
// the planners' edits are recorded; plus the layout of a drive or a plan as a list.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <vector>

#include "engine/kvengine.h"
#include "model/fake_disk.h"
#include "platform/disk_driver.h"
#include "support/engine_fixture.h"
#include "ui/model/vdrive.h"
#include "ui/model/vengine.h"
#include "ui/model/vlayout.h"

namespace modeltest {

// One partition of a layout (free spaces left out).
struct LayoutSlot {
  uint32_t start, size;
  int32_t kind;
  int32_t id;  // the model's partition identity, -1 for a planned new one
  bool operator==(const LayoutSlot&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const LayoutSlot& s) {
  return os << "{" << s.start / C << "C+" << s.start % C << ", " << s.size / C << "C+" << s.size % C << ", kind "
            << s.kind << ", id " << s.id << "}";
}

inline std::vector<LayoutSlot> SlotsOf(const model::VDrive& drive) {
  std::vector<LayoutSlot> out;
  for (size_t i = 0; i < drive.GetPartitionCount(); ++i) {
    const model::VPartition* p = drive.GetPartition(i);
    if (!p->IsFree()) out.push_back({p->GetStart(), p->GetSize(), p->GetKind(), p->GetId()});
  }
  return out;
}

inline std::vector<LayoutSlot> SlotsOf(const model::VLayoutNode* chain) {
  std::vector<LayoutSlot> out;
  for (const model::VLayoutNode* n = chain; n != nullptr; n = n->next)
    if (!n->IsFree()) out.push_back({n->start, n->size, n->kind, n->partition != nullptr ? n->partition->GetId() : -1});
  return out;
}

// The records, their used sectors and wizard limits, and the model drive over them.
class PlanMachine {
 public:
  struct Part {
    FakeDisk::Rec rec;
    uint32_t used = 0;
    int32_t flags = 0;
    uint32_t minimum = 0;
  };

  PlanMachine(uint32_t total, uint32_t usable, const std::vector<Part>& parts) : fake_(total, usable, Recs(parts)) {
    platform::DiskDriver::Instance().SetDisks(kvtest::OneDisk(kvtest::MemoryDisk(100 * C)));
    uint32_t status = 0;
    EXPECT_EQ(engine_.StartEngine(ARGS_SPLIT_REQUESTED, "kvtest", 0, nullptr, &status), KV_OK);
    for (size_t i = 0; i < parts.size(); ++i) {
      fake_.records[i]->usedSectors = parts[i].used;
      fake_.records[i]->freeSectors = parts[i].rec.count > parts[i].used ? parts[i].rec.count - parts[i].used : 0;
    }
    drive_ = std::make_unique<model::VDrive>(&engine_, &fake_.disk);
    EXPECT_EQ(drive_->BuildPartitions(), KV_OK);
    size_t k = 0;
    for (size_t i = 0; i < drive_->GetPartitionCount(); ++i) {
      model::VPartition* p = drive_->GetPartition(i);
      if (p->IsFree()) continue;
      if (k < parts.size()) p->GetFileSystem()->SetWizardLimits(parts[k].flags, parts[k].minimum);
      ++k;
    }
    drive_->UpdateAllowedOps();
  }
  ~PlanMachine() {
    drive_.reset();
    platform::DiskDriver::Instance().Clear();
  }

  model::VDrive& drive() { return *drive_; }
  KVBatchMgrBuild* builder() { return engine_.GetBuilder(); }
  int operations() { return builder()->GetOperationCount(); }
  // Whether some recorded operation names the partition.
  bool Recorded(int32_t id) {
    for (const KVBatchOperation* op = builder()->FirstOperation(); op != nullptr; op = op->next)
      if (op->Identity().modelId == static_cast<uint32_t>(id)) return true;
    return false;
  }

 private:
  static std::vector<FakeDisk::Rec> Recs(const std::vector<Part>& parts) {
    std::vector<FakeDisk::Rec> out;
    for (const Part& p : parts) out.push_back(p.rec);
    return out;
  }
  kvtest::DebugCapture quiet_;
  FakeDisk fake_;
  model::VEngine engine_;
  std::unique_ptr<model::VDrive> drive_;
};

}  // namespace modeltest
