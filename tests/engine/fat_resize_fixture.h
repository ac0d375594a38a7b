// enResize of the FAT partition at fatfixture::kStart of a disk image, with the limits of
// enGetResizeLimits set to a chosen size, cluster size, FAT type and root size.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "tests/engine/fatfile_fixture.h"
#include "engine/kvapi.h"
#include "engine/kvcreate.h"
#include "engine/kvlimits.h"
#include "platform/disk_driver.h"
#include "platform/kvvxd.h"

namespace fatresize {

// The volume is C:, which Windows holds while it runs: the resize runs as the boot-time
// program does, without Windows.
struct WithoutWindows {
  WithoutWindows() { platform::SetWindowsRunning(false); }
  ~WithoutWindows() { platform::SetWindowsRunning(true); }
};

// The engine on a disk image (fatfixture's geometry), and the record of the partition at
// fatfixture::kStart.
class ImageEngine {
 public:
  explicit ImageEngine(const std::string& image) {
    std::string error;
    auto backend = platform::OpenImageFile(image, false, error);
    EXPECT_NE(backend, nullptr) << error;
    engine_ = std::make_unique<kvtest::EngineSession>(kvtest::OneDisk(
        std::make_unique<platform::Disk>(std::move(backend),
                                         platform::DiskGeometry{0, fatfixture::kHeads,
                                                                fatfixture::kSpt})));
    EXPECT_EQ(engine_->startResult(), KV_OK);
    KVDISK* disk = GetDiskByIndex(0);
    for (KVPARTITION* p = disk != nullptr ? disk->firstPartition : nullptr; p != nullptr;
         p = p->next)
      if (p->firstSector == fatfixture::kStart && p->fsClass != FS_FREE) record_ = p;
    EXPECT_NE(record_, nullptr);
  }
  KVPARTITION* record() const { return record_; }

 private:
  std::unique_ptr<kvtest::EngineSession> engine_;
  KVPARTITION* record_ = nullptr;
};

// What to change; 0 keeps the volume's own value.
struct Request {
  uint32_t sectors;
  uint32_t clusterBytes = 0;
  uint8_t fatType = 0;
  uint32_t rootEntries = 0;
  uint32_t options = 0;
};

// Runs the resize; `unit` (may be null) is called with the disk before enResize, e.g. to
// clear its logs, and `after` once it returned.
template <typename Before = std::nullptr_t, typename After = std::nullptr_t>
KVRET Resize(const std::string& image, const Request& r, Before before = nullptr,
             After after = nullptr) {
  const WithoutWindows bootTime;
  const ImageEngine engine(image);
  KVPARTITION* record = engine.record();
  if (record == nullptr) return ERR_BAD_ARGUMENT;
  PARTITION_LIMITS* raw = nullptr;
  const KVRET got = enGetResizeLimits(record, &raw, 0);
  EXPECT_EQ(got, KV_OK);
  if (got != KV_OK) return got;
  std::unique_ptr<FAT_LIMITS> limits(dynamic_cast<FAT_LIMITS*>(raw));
  EXPECT_NE(limits, nullptr);
  if (limits == nullptr) return ERR_BAD_ARGUMENT;
  limits->SetNewStartSize(fatfixture::kStart, r.sectors);
  limits->SetNewFatParams(r.clusterBytes != 0 ? r.clusterBytes : limits->CurrentClusterSize(),
                          r.fatType != 0 ? r.fatType : limits->InitialFatType(),
                          r.rootEntries != 0 ? r.rootEntries : limits->OriginalRootEntries());
  if constexpr (!std::is_same_v<Before, std::nullptr_t>) before(platform::DiskDriver::Instance().Unit(0));
  const KVRET ret = enResize(record, limits.get(), r.options);
  if constexpr (!std::is_same_v<After, std::nullptr_t>) after(platform::DiskDriver::Instance().Unit(0));
  return ret;
}

}  // namespace fatresize
