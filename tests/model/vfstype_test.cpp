// The model's file-system types: for every type, the class, type names, label rules and type
// byte the model and the windows use; the commands offered, the size bounds, the conversions,
// the plan's bounds and the traits, each as the windows chose them by type before the rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "engine/kvpref.h"
#include "tests/model/fake_disk.h"
#include "tests/support/classes_since.h"
#include "ui/model/bridge_text.h"
#include "ui/model/qj_gui.h"
#include "ui/model/vdrive.h"
#include "ui/model/vengine.h"
#include "ui/model/vfilesystem.h"
#include "ui/model/vfstype.h"
#include "ui/model/vlimits.h"
#include "ui/model/vpartition.h"

namespace vfstype_test {

namespace {

using namespace model;

// (The type names are the engine's, asked with the model's type as the class: DiskModelRules.)
TEST(FsTypes, EveryTypeHasItsClassNamesAndLabelRules) {
  const struct {
    uint8_t type;
    int partitionClass;
    uint32_t maxLabel;
    const char* unlabelledName;
    uint8_t mbrType;  // of a small primary partition below cylinder 1024
    bool keepsTypeByte;
  } cases[] = {
      {FST_OTHER, CLASS_OTHER, 0, "UNKNOWN", 0, true},
      {FST_FAT, CLASS_FAT, 11, "NO NAME", 0x01, false},
      {FS_XENIX, CLASS_OTHER, 0, "UNKNOWN", 0, false},
      {FST_FREE, CLASS_FREE, 0, "UNKNOWN", 0, true},
      {FST_NTFS, CLASS_NTFS, 32, "NO NAME", 0x07, false},
      {FST_EXTENDED, CLASS_EXTENDED, 0, "UNKNOWN", 0x05, false},
      {6, CLASS_OTHER, 0, "UNKNOWN", 0, false},
      {FST_HPFS, CLASS_HPFS, 11, "NO NAME", 0x07, false},
      {FST_BAD_TABLE, CLASS_BAD_TABLE, 0, "UNKNOWN", 0, true},
      {FST_EXT2, CLASS_EXT2, 16, "NO NAME", 0x83, false},
      {FST_BOOT_MANAGER, CLASS_BOOT_MANAGER, 0, "UNKNOWN", 0x0A, false},
      {FST_LINUX_OTHER, CLASS_EXT2, 0, "UNKNOWN", 0x81, true},
      {FST_SWAP, CLASS_OTHER, 0, "LINUX SWAP", 0x82, false},
      {FST_FAT32, CLASS_FAT, 11, "NO NAME", 0x0B, false},
      {FST_RECOVERY, CLASS_OTHER, 0, "UNKNOWN", 0x3C, false},
      {FST_NETWARE, CLASS_NETWARE, 0, "UNKNOWN", 0x65, false},
      {FST_NEW, CLASS_UNFORMATTED, 0, "UNKNOWN", 0x01, false},
      {17, CLASS_OTHER, 0, "UNKNOWN", 0, false},
      {255, CLASS_OTHER, 0, "UNKNOWN", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    EXPECT_EQ(FsTypeClass(c.type), c.partitionClass);
    EXPECT_EQ(QJ_GUI::GetMaxLabelLength(c.type), c.maxLabel);
    const FsTypeRow* row = FindFsType(c.type);
    EXPECT_EQ(MbrTypeFor(c.type, 1000, 1000, 2000, KIND_PRIMARY, false), c.mbrType);
    EXPECT_EQ(row != nullptr && row->keepsTypeByte, c.keepsTypeByte);
    EXPECT_EQ(row != nullptr && row->unlabelledName != nullptr ? row->unlabelledName : "UNKNOWN",
              std::string(c.unlabelledName));
  }
}

// Every type the model knows, two without a row, and the largest.
constexpr uint8_t kTypes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 255};

// The commands the windows offered by type before the rows carried them: the oracle.
uint32_t ChosenByType(uint8_t type, const FsCapabilityContext& c) {
  const bool ro = c.readOnly;
  uint32_t caps = 0;
  auto asVolume = [&](bool withLabel) {
    if (c.onDisk) caps |= CAP_CHECK;
    caps |= CAP_CHECK_INFO;
    if (c.fitsCopy) caps |= CAP_COPY;
    if (c.canMove) caps |= CAP_MOVE;
    if (!ro) caps |= CAP_FORMAT | CAP_RESIZE | (withLabel ? CAP_SET_LABEL : 0);
  };
  auto moveCopyWithMup = [&] {
    if (!c.mup) return;
    if (c.canMove) caps |= CAP_MOVE;
    if (c.fitsCopy) caps |= CAP_COPY;
  };
  switch (type) {
    case FST_FAT:
      if (!ro && c.rootResizable) caps |= CAP_RESIZE_ROOT;
      [[fallthrough]];
    case FST_FAT32:
      if (!ro) caps |= CAP_DEFRAG | CAP_RESIZE_CLUSTER | CAP_RETEST;
      [[fallthrough]];
    case FST_NTFS: case FST_HPFS: case FST_EXT2: asVolume(true); break;
    case FST_SWAP: asVolume(false); break;
    case FST_NEW:
      if (!ro) caps |= CAP_FORMAT | CAP_RESIZE;
      moveCopyWithMup();
      caps |= CAP_CHECK_INFO;
      break;
    case FST_EXTENDED:
      if (c.canMove) caps |= CAP_MOVE;
      if (!ro) caps |= CAP_RESIZE;
      caps |= CAP_CHECK_INFO;
      break;
    case FST_BOOT_MANAGER: case FST_LINUX_OTHER:
      moveCopyWithMup();
      caps |= CAP_CHECK_INFO;
      break;
    // Type 0x3C: a partition an operation left half changed offers nothing that writes.
    case FST_FREE: case FST_RECOVERY: caps |= CAP_CHECK_INFO; break;
    default:
      caps |= CAP_CHECK_INFO;
      if (c.typeByte == 0x87 && !ro) moveCopyWithMup();
      break;
  }
  if (c.typeByte == 0x86 || c.typeByte == 0x87) caps &= ~CAP_FORMAT;
  return caps;
}

TEST(FsTypes, CommandsUnderEveryCondition) {
  for (uint8_t type : kTypes) {
    for (uint32_t bits = 0; bits < 64; ++bits) {
      for (uint8_t byte : {0x07, 0x86, 0x87}) {
        FsCapabilityContext c;
        c.readOnly = (bits & 1) != 0;
        // A move needs a writable drive.
        c.canMove = (bits & 2) != 0 && !c.readOnly;
        c.fitsCopy = (bits & 4) != 0;
        c.onDisk = (bits & 8) != 0;
        c.mup = (bits & 16) != 0;
        c.rootResizable = (bits & 32) != 0;
        c.typeByte = byte;
        ASSERT_EQ(FsTypeCapabilities(type, c), ChosenByType(type, c))
            << "type " << int(type) << " conditions " << bits << " byte " << int(byte);
      }
    }
  }
}

// A model partition of the type and size on an empty disk, for the size questions.
struct Sized {
  modeltest::FakeDisk fake{2000 * modeltest::C, 2000 * modeltest::C, {}};
  VEngine engine;
  VDrive drive{&engine, &fake.disk};
  VPartition partition;
  Sized(uint8_t type, uint32_t count)
      : partition(&drive, NO_SLOT, std::make_unique<VMbrEntry>(0, 0, 63, count, &drive.GetGeometry()),
                  KIND_PRIMARY, 1) {
    partition.MakeFileSystem(type, NO_LETTER, nullptr, 0, 0);
  }
  const VFileSystem& fs() const { return *partition.GetFileSystem(); }
};

// Preferences of the test's own for the life of the object, 64K clusters allowed or not.
struct Preferences {
  PREFERENCES prefs;
  PREFERENCES* saved = kvPreferences;
  explicit Preferences(bool allow64K) {
    prefs.SetAllow64KClusters(allow64K);
    kvPreferences = &prefs;
  }
  ~Preferences() { kvPreferences = saved; }
  Preferences(const Preferences&) = delete;
  Preferences& operator=(const Preferences&) = delete;
};

// MbrTypeFor as it chose the type byte by type, size, place and kind.
uint8_t OldMbrTypeFor(uint8_t fsType, uint32_t count, uint64_t end, uint64_t below1024, int32_t kind,
                      bool hidden, bool allow64K) {
  const bool big = kind == KIND_PRIMARY && count >= 0x10000 && end > below1024;
  if (fsType == FST_NEW) fsType = count < (allow64K ? kFatMaxSize64K : kFatMaxSize) ? FST_FAT : FST_FAT32;
  uint8_t byte = 0;
  switch (fsType) {
    case FST_FAT32: byte = big ? 0x0C : 0x0B; break;
    case FST_FAT: byte = big ? 0x0E : count >= 0x10000 ? 0x06 : count >= 0x8000 ? 0x04 : 0x01; break;
    case FST_EXTENDED: byte = end > below1024 ? 0x0F : 0x05; break;
    case FST_NTFS: case FST_HPFS: byte = 0x07; break;
    case FST_EXT2: byte = 0x83; break;
    case FST_BOOT_MANAGER: byte = 0x0A; break;
    case FST_LINUX_OTHER: byte = 0x81; break;
    case FST_SWAP: byte = 0x82; break;
    case FST_RECOVERY: byte = 0x3C; break;
    case FST_NETWARE: byte = 0x65; break;
    default: break;
  }
  if (!hidden) return byte;
  switch (byte) {
    case 0x01: case 0x04: case 0x06: case 0x07: case 0x0B: case 0x0C: case 0x0E: return byte | 0x10;
    default: return byte;
  }
}

// Every type, at and around every size and place the type bytes turn on, in every kind.
TEST(FsTypes, TypeBytesOfEveryTypeSizePlaceAndKindAreTheOnesChosenByType) {
  constexpr uint64_t kBelow1024 = 1024ull * 255 * 63;
  const uint32_t sizes[] = {0,       1,       0x7FFF,       0x8000,       0xFFFF,  0x10000,
                            100000,  kFatMaxSize - 1, kFatMaxSize, kFatMaxSize + 1,
                            kFatMaxSize64K - 1, kFatMaxSize64K, kFatMaxSize64K + 1, 0xFFFFFFFFu};
  for (bool allow : {false, true}) {
    Preferences preference(allow);
    for (int type = 0; type <= 0xFF; ++type) {
      if (kvtest::IsClassSince(static_cast<uint8_t>(type))) continue;
      for (uint32_t count : sizes) {
        for (uint64_t end : {uint64_t{count}, kBelow1024, kBelow1024 + 1, kBelow1024 + count}) {
          for (int32_t kind : {KIND_PRIMARY, KIND_EXTENDED, KIND_LOGICAL}) {
            for (bool hidden : {false, true}) {
              const uint8_t t = static_cast<uint8_t>(type);
              ASSERT_EQ(MbrTypeFor(t, count, end, kBelow1024, kind, hidden),
                        OldMbrTypeFor(t, count, end, kBelow1024, kind, hidden, allow))
                  << "type " << type << " count " << count << " end " << end << " kind " << kind
                  << (hidden ? " hidden" : "") << (allow ? " 64K" : "");
            }
          }
        }
      }
    }
  }
}

TEST(FsTypes, SizeBoundsAndTargets) {
  constexpr uint32_t kNone = 0xFFFFFFFFu;
  // The rest of the first cylinder of a partition at sector 63.
  constexpr uint32_t kRest = modeltest::C - 63;
  const struct {
    uint8_t type;
    uint32_t min;
    uint32_t max, max64K;
    bool target;
  } cases[] = {
      {FST_OTHER, kRest, kNone, kNone, false},
      {FST_FAT, kRest, kFatMaxSize, kFatMaxSize64K, true},
      {FS_XENIX, kRest, kNone, kNone, false},
      {FST_FREE, kRest, kNone, kNone, false},
      {FST_NTFS, 8192, kNone, kNone, true},
      {FST_EXTENDED, kRest, kNone, kNone, false},
      {6, kRest, kNone, kNone, false},
      {FST_HPFS, kRest, kNone, kNone, true},
      {FST_BAD_TABLE, kRest, kNone, kNone, false},
      {FST_EXT2, kRest, kNone, kNone, true},
      {FST_BOOT_MANAGER, kRest, kNone, kNone, false},
      {FST_LINUX_OTHER, kRest, kNone, kNone, false},
      {FST_SWAP, 80, 261504, 261504, true},
      {FST_FAT32, kFat32MinSize, kFat32MaxSize, kFat32MaxSize, true},
      {FST_RECOVERY, kRest, kNone, kNone, false},
      {FST_NETWARE, kRest, kNone, kNone, false},
      {FST_NEW, kRest, kNone, kNone, false},
      {17, kRest, kNone, kNone, false},
      {255, kRest, kNone, kNone, false},
  };
  for (const auto& c : cases) {
    for (bool allow : {false, true}) {
      SCOPED_TRACE(testing::Message() << "type " << int(c.type) << (allow ? " with 64K clusters" : ""));
      Preferences preference(allow);
      const uint32_t max = allow ? c.max64K : c.max;
      const Sized probe(FST_NEW, 100 * modeltest::C);
      EXPECT_EQ(probe.fs().GetMinSizeForType(c.type), c.min);
      EXPECT_EQ(probe.fs().GetMaxSizeForType(c.type), max);
      // A partition can become the type from its smallest size to its largest.
      const uint32_t sizes[] = {std::max(c.min, 2u) - 1, c.min, c.min + 1000, max - 1, max};
      for (uint32_t size : sizes) {
        const bool within = size >= c.min && size <= max;
        EXPECT_EQ(Sized(FST_NEW, size).fs().CanBecomeType(c.type), c.target && within ? 1 : 0) << size;
      }
      if (max != kNone) {
        EXPECT_EQ(Sized(FST_NEW, max + 1).fs().CanBecomeType(c.type), 0);
      }
    }
  }
}

TEST(FsTypes, ConversionsInPlace) {
  const struct {
    uint8_t from, to;
    uint32_t smallest;  // the smallest partition that converts (0: none converts)
  } cases[] = {
      {FST_FAT, FST_FAT32, kFat32MinSize}, {FST_FAT, FST_HPFS, 1},  {FST_FAT32, FST_FAT, 1},
      {FST_FAT, FST_NTFS, 0},              {FST_FAT, FST_FAT, 0},   {FST_FAT32, FST_HPFS, 0},
      {FST_FAT32, FST_NTFS, 0},            {FST_NTFS, FST_FAT, 0},  {FST_HPFS, FST_FAT, 0},
      {FST_EXT2, FST_FAT32, 0},            {FST_NEW, FST_FAT, 0},   {FST_OTHER, FST_HPFS, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.from) << " to " << int(c.to));
    for (uint32_t size : {kFat32MinSize - 1, kFat32MinSize, 100 * modeltest::C}) {
      const bool converts = c.smallest != 0 && size >= c.smallest;
      EXPECT_EQ(Sized(c.from, size).fs().CanConvert(c.to), converts ? 1 : 0) << size;
    }
  }
  // Nothing converts on a read-only drive.
  Preferences preference(false);
  preference.prefs.SetDriveReadOnly(0, true);
  const Sized fat(FST_FAT, 100 * modeltest::C);
  ASSERT_NE(fat.drive.IsReadOnly(), 0);
  EXPECT_EQ(fat.fs().CanConvert(FST_FAT32), 0);
  EXPECT_EQ(fat.fs().CanConvert(FST_HPFS), 0);
}

// A drive of hand-made records, its partitions' operations worked out.
struct Disk {
  modeltest::FakeDisk fake;
  VEngine engine;
  std::unique_ptr<VDrive> drive;
  Disk(uint32_t cylinders, const std::vector<modeltest::FakeDisk::Rec>& recs,
       const std::function<void(KVPARTITION&)>& first = {})
      : fake(cylinders * modeltest::C, cylinders * modeltest::C, recs) {
    if (first) first(*fake.records[0]);
    drive = std::make_unique<VDrive>(&engine, &fake.disk);
    EXPECT_EQ(drive->BuildPartitions(), KV_OK);
    drive->UpdateAllowedOps();
  }
  std::unique_ptr<VLimits> LimitsOf(size_t index) const {
    std::unique_ptr<VLimits> limits;
    VPartition* p = drive->GetPartition(index);
    EXPECT_NE(p, nullptr) << "partition " << index << " of " << drive->GetPartitionCount();
    if (p != nullptr) {
      EXPECT_EQ(p->GetFileSystem()->NewLimits(0, 0, &limits), KV_OK);
    }
    return limits;
  }
};

// A record of the type (the model's types are the engine's classes) at the start of a disk.
modeltest::FakeDisk::Rec RecordOf(uint8_t type, uint32_t cylinders) {
  return {63, cylinders * modeltest::C - 63, static_cast<uint8_t>(type == FST_EXTENDED ? 0x05 : 0x42), type};
}

TEST(FsTypes, TraitsNamesAndLooks) {
  const struct {
    uint8_t type;
    bool active;         // a primary can be made the active partition
    bool mapper;         // the drive-letter mapper is offered for a disk of it alone (an
                         // extended partition does not count, an EPBR is not a partition)
    int32_t beyond1024;  // the warning of a primary planned beyond cylinder 1024
    int32_t track16;     // the warning of a primary planned past track 65535
    int mustHide;        // a visible primary of it makes a new primary hidden
    const char* name;    // in the list of pending operations
    uint32_t color;      // in the maps
  } cases[] = {
      {FST_OTHER, false, false, WARN_CROSSES_1024, 0, 0, "Unknown", 0x000080},
      {FST_FAT, true, true, WARN_BEYOND_1024, WARN_NOT_BOOTABLE, 1, "FAT", 0x00FF00},
      {FS_XENIX, false, false, WARN_CROSSES_1024, 0, 0, "Xenix", 0x000080},
      {FST_FREE, false, true, WARN_CROSSES_1024, 0, 0, "Free space", 0x808080},
      {FST_NTFS, true, false, WARN_BEYOND_1024, WARN_NOT_BOOTABLE, 0, "NTFS", 0xFF00FF},
      {FST_EXTENDED, false, true, WARN_CROSSES_1024, 0, 0, "Extended", 0xFFFF00},
      {6, false, true, WARN_CROSSES_1024, 0, 0, "EPBR", 0x000080},
      {FST_HPFS, true, false, WARN_BEYOND_1024, 0, 1, "HPFS", 0xFF0000},
      {FST_BAD_TABLE, false, false, WARN_CROSSES_1024, 0, 0, "BADMBR", 0x000080},
      {FST_EXT2, true, false, WARN_CROSSES_1024, 0, 0, "Ext2", 0x800080},
      {FST_BOOT_MANAGER, true, true, WARN_CROSSES_1024, 0, 0, "Boot manager", 0x000080},
      {FST_LINUX_OTHER, true, false, WARN_CROSSES_1024, 0, 0, "Linux", 0x800080},
      {FST_SWAP, false, false, WARN_CROSSES_1024, 0, 0, "LSWAP", 0x000080},
      {FST_FAT32, true, true, WARN_BEYOND_1024, WARN_NOT_BOOTABLE, 1, "FAT32", 0x808000},
      {FST_RECOVERY, false, false, WARN_CROSSES_1024, 0, 0, "KVFlex", 0x000080},
      {FST_NETWARE, false, false, WARN_CROSSES_1024, 0, 0, "NetWare", 0x000080},
      {FST_NEW, false, false, WARN_CROSSES_1024, 0, 0, "Not formatted", 0xFFFFFF},
      {17, false, false, WARN_CROSSES_1024, 0, 0, "", 0x000080},
      {255, false, false, WARN_CROSSES_1024, 0, 0, "", 0x000080},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.type));
    {
      const Disk alone(100, {RecordOf(c.type, 10)});
      EXPECT_EQ((alone.drive->GetPartition(0)->GetAllowed() & ALLOW_SET_ACTIVE) != 0, c.active);
      EXPECT_EQ(alone.drive->HasOnlyFatPartitions() != 0, c.mapper);
      // The free space after it (a free-space record is all of it).
      const auto after = alone.LimitsOf(alone.drive->GetPartitionCount() - 1);
      ASSERT_NE(after, nullptr);
      EXPECT_EQ(after->MustBeHidden(), c.mustHide);
    }
    // The free space after a first partition, planned as the type.
    const auto plannedAfter = [&](uint32_t firstCylinders, uint32_t diskCylinders) {
      const Disk disk(diskCylinders, {{63, firstCylinders * modeltest::C - 63, 0x83, FS_EXT2}});
      auto limits = disk.LimitsOf(1);
      limits->SetType(c.type, 1);
      return limits->GetWarning();
    };
    if (c.type != FST_EXTENDED) {
      EXPECT_EQ(plannedAfter(1100, 1500), c.beyond1024);
      EXPECT_EQ(plannedAfter(300, 1000), c.track16);
    }
    EXPECT_EQ(FileSystemName(c.type), c.name);
    EXPECT_EQ(QJ_GUI::GetPartitionColor(FsTypeClass(c.type), c.type), c.color);
  }
}

// The rules the wizards' layouts and the label check take from the row, and the smallest new
// partition of the type a wizard plans.
TEST(FsTypes, WizardAndLabelRules) {
  constexpr uint32_t C = modeltest::C;
  const struct {
    uint8_t type;
    bool resizes, gives, shares;  // a plan may resize it; it gives space; it shares free space
    bool anyLabel;                // its label may hold any characters
    uint32_t newMin;              // the smallest new partition of the type
  } cases[] = {
      {FST_OTHER, false, false, false, false, C},
      {FST_FAT, true, true, true, false, C},
      {FST_FREE, false, false, false, false, C},
      {FST_NTFS, true, true, true, true, C},
      {FST_EXTENDED, true, false, false, false, C},
      {FST_HPFS, true, true, true, false, C},
      {FST_EXT2, true, true, false, true, C},
      {FST_BOOT_MANAGER, false, false, false, false, C},
      {FST_LINUX_OTHER, false, false, false, false, C},
      {FST_SWAP, true, false, false, false, C},
      {FST_FAT32, true, true, true, false, 33 * C},
      {FST_NETWARE, false, false, false, false, C},
      {FST_NEW, false, false, false, false, C},
      {17, false, false, false, false, C},
  };
  const Sized probe(FST_NEW, 100 * C);
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.type));
    EXPECT_EQ(FsTypeHas(c.type, FTT_WIZARD_RESIZES), c.resizes);
    EXPECT_EQ(FsTypeHas(c.type, FTT_WIZARD_GIVES), c.gives);
    EXPECT_EQ(FsTypeHas(c.type, FTT_WIZARD_SHARES), c.shares);
    EXPECT_EQ(FsTypeHas(c.type, FTT_LABEL_ANY_TEXT), c.anyLabel);
    EXPECT_EQ(probe.drive.GetMinNewSize(c.type), c.newMin);
  }
}

TEST(FsTypes, PlanBounds) {
  constexpr uint32_t C = modeltest::C;
  // The room from sector 63 to the end of the disk, the rest of the first cylinder (a plan's
  // smallest size is that and whole cylinders) and that less a track.
  constexpr uint32_t kRoom = 2000 * C - 63, kRest = C - 63, kLessTrack = C - 126;
  // NTFS volumes of 200 cylinders with 1000 files, planned as each type: the used sectors
  // where the headroom is 2 sectors a file and ends on a cylinder, where a sixteenth ends
  // below a cylinder that a headroom of 8192 passes, where 2048 passes one.
  constexpr uint32_t kUsed[] = {kRest + 62 * C - 2000, 120500, kRest - 1000};
  const struct {
    uint8_t type;
    uint32_t min[3];  // for each volume
    uint32_t max, max64K;
  } cases[] = {
      {FST_OTHER, {kLessTrack, kLessTrack, kLessTrack}, kRoom, kRoom},
      {FST_FAT, {kLessTrack, kLessTrack, kLessTrack}, kFatMaxSize, kFatMaxSize64K},
      {FS_XENIX, {kLessTrack, kLessTrack, kLessTrack}, kRoom, kRoom},
      {FST_NTFS, {kRest + 66 * C, kRest + 7 * C, kRest + C}, kRoom, kRoom},
      {FST_HPFS, {kRest + 62 * C, kRest + 7 * C, kRest}, kRoom, kRoom},
      {FST_BAD_TABLE, {kLessTrack, kLessTrack, kLessTrack}, kRoom, kRoom},
      {FST_EXT2, {kRest + 66 * C, kRest + 8 * C, kRest + C}, kRoom, kRoom},
      {FST_BOOT_MANAGER, {kLessTrack, kLessTrack, kLessTrack}, kRoom, kRoom},
      {FST_LINUX_OTHER, {kLessTrack, kLessTrack, kLessTrack}, kRoom, kRoom},
      {FST_SWAP, {80, 80, 80}, 17 * C, 17 * C},
      {FST_FAT32, {kFat32MinSize, kFat32MinSize, kFat32MinSize}, kRoom, kRoom},
      {FST_RECOVERY, {kLessTrack, kLessTrack, kLessTrack}, kRoom, kRoom},
      {FST_NETWARE, {kLessTrack, kLessTrack, kLessTrack}, kRoom, kRoom},
      {FST_NEW, {kRest, kRest, kRest}, kRoom, kRoom},  // an NTFS type byte: at least 1000 sectors
      {17, {kLessTrack, kLessTrack, kLessTrack}, kRoom, kRoom},
  };
  for (const auto& c : cases) {
    for (size_t v = 0; v < std::size(kUsed); ++v) {
      for (bool allow : {false, true}) {
        SCOPED_TRACE(testing::Message() << "type " << int(c.type) << " volume " << v
                                        << (allow ? " with 64K clusters" : ""));
        Preferences preference(allow);
        const Disk disk(2000, {{63, 200 * C - 63, 0x07, FS_NTFS}}, [&](KVPARTITION& r) {
          r.usedSectors = kUsed[v];
          r.freeSectors = r.sectorCount - kUsed[v];
          r.fileCount = 1000;
        });
        auto limits = disk.LimitsOf(0);
        limits->SetType(c.type, 1);
        EXPECT_EQ(limits->GetMinSize(), c.min[v]);
        EXPECT_EQ(limits->GetMaxSize(), allow ? c.max64K : c.max);
      }
    }
  }
}

// The Create and Format dialogs offer the types in the order and by the names they always
// had (the message numbers are the catalogue's "Linux Ext2", "Linux Swap" and "Extended").
TEST(FsTypes, DialogChoicesInTheirOrder) {
  struct Choice {
    uint8_t type;
    const char* name;
    int32_t message;
  };
  const Choice expected[] = {{FST_FAT, "FAT", 0},  {FST_FAT32, "FAT32", 0}, {FST_HPFS, "HPFS", 0},
                             {FST_NTFS, "NTFS", 0}, {FST_EXT2, nullptr, 161}, {FST_SWAP, nullptr, 162},
                             {FST_EXTENDED, nullptr, 151}};
  const std::vector<const FsTypeRow*> choices = FsTypeChoices();
  ASSERT_EQ(choices.size(), std::size(expected));
  for (size_t i = 0; i < choices.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(choices[i]->type, expected[i].type);
    EXPECT_STREQ(choices[i]->choiceName != nullptr ? choices[i]->choiceName : "", expected[i].name != nullptr ? expected[i].name : "");
    EXPECT_EQ(choices[i]->choiceMessage, expected[i].message);
  }
  // Without a label of its own, a type's label field is off in both dialogs.
  for (const uint8_t type : {FST_SWAP, FST_EXTENDED, FST_NEW}) EXPECT_EQ(QJ_GUI::GetMaxLabelLength(type), 0u) << int(type);
  for (const uint8_t type : {FST_FAT, FST_FAT32, FST_HPFS, FST_NTFS, FST_EXT2}) EXPECT_NE(QJ_GUI::GetMaxLabelLength(type), 0u) << int(type);
}

}  // namespace

}  // namespace vfstype_test
