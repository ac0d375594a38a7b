// The disk model's rules as tables, on hand-made disk records (no disk behind them): the
// segmentation edges, type names and type bytes, hidden maps, allowed operations, cylinder
// rounding and CHS, and the engine start through the model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/kvengine.h"
#include "engine/kvpref.h"
#include "tests/model/fake_disk.h"
#include "tests/support/classes_since.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/test_machine.h"
#include "ui/model/vengine.h"

// This file's names stay its own when test files are compiled together.
namespace model_rules_test {

namespace {

using namespace model;
using modeltest::C;
using modeltest::FakeDisk;

// One region of the disk as the tables write it, in sectors. The expected lists give the kind as a
// bare number: free space outside an extended partition appears as 1, free space inside one as 4.
struct Reg {
  uint32_t start, size;
  int32_t kind;
  // The defaulted comparison covers start, size and kind, and it is what lets EXPECT_EQ compare
  // two whole vectors of regions. A field added here joins the comparison by itself, but has to be
  // added to the printer below by hand.
  bool operator==(const Reg&) const = default;
};
// GoogleTest finds this operator through the type's own namespace and uses it when a comparison
// fails. Without it the message would show the raw bytes of each region.
std::ostream& operator<<(std::ostream& os, const Reg& r) {
  return os << "{" << r.start << ", " << r.size << ", kind " << r.kind << "}";
}

// Walks the drive's regions in index order and keeps only the free ones, so the expected lists
// must name the free spaces in the order the drive holds them. Partitions in between are skipped
// and leave no placeholder.
std::vector<Reg> FreeOf(const VDrive& d) {
  std::vector<Reg> out;
  for (size_t i = 0; i < d.GetPartitionCount(); ++i)
    if (d.GetPartition(i)->IsFree())
      out.push_back({d.GetPartition(i)->GetStart(), d.GetPartition(i)->GetSize(), d.GetPartition(i)->GetKind()});
  return out;
}

// One layout with its outcome. The lists `free` and `create` run in parallel: entry i of `create`
// belongs to entry i of `free`, so a free space added to one needs its flag in the other.
struct SegCase {
  const char* name;
  // `usable` is where the usable sectors end, which may be before `total`. With 100 * C and 99 * C
  // + 5000, the last C - 5000 sectors form a region of their own that allows no create.
  uint32_t total, usable;
  std::vector<FakeDisk::Rec> recs;
  std::vector<Reg> free;
  std::vector<bool> create;  // create allowed, per free space
};

// Sizes follow from the neighbouring records. In the second case the extended partition runs from
// C to 11 * C, so the free space before it is C - 63 sectors from 63, the one inside is 10 * C -
// 63 from C + 63, and the rest is 89 * C. In the 1 MiB case the second partition ends at sector
// 411648, which lies in cylinder 25, so free space starts at 26 * C.
TEST(DiskModelSegmentation, FreeSpacesOfHandMadeLayouts) {
  const SegCase cases[] = {
      {"empty disk", 100 * C, 100 * C, {}, {{63, 100 * C - 63, 1}}, {true}},
      {"gap in cylinder 0 before an extended partition", 100 * C, 100 * C, {{C, 10 * C, 0x0F, FS_EXTENDED}},
       {{63, C - 63, 1}, {C + 63, 10 * C - 63, 4}, {11 * C, 89 * C, 1}}, {true, true, true}},
      {"first partition at 63", 100 * C, 100 * C, {{63, 10 * C - 63, 0x83, FS_EXT2}},
       {{10 * C, 90 * C, 1}}, {true}},
      // Not cylinder-aligned: the second start rounds down into the first partition, which
      // must not give a free space over the second.
      {"1 MiB aligned", 100 * C, 100 * C,
       {{2048, 204800, 0x83, FS_EXT2}, {206848, 204800, 0x83, FS_EXT2}},
       {{26 * C, 74 * C, 1}}, {true}},
      // The usable end lies inside the last cylinder: the free space is split there and
      // what lies beyond it is never offered for create.
      {"usable end inside the last cylinder", 100 * C, 99 * C + 5000, {{63, 10 * C - 63, 0x83, FS_EXT2}},
       {{10 * C, 89 * C + 5000, 1}, {99 * C + 5000, C - 5000, 1}}, {true, false}},
      {"empty disk, usable end inside the last cylinder", 100 * C, 99 * C + 5000, {},
       {{63, 99 * C + 5000 - 63, 1}, {99 * C + 5000, C - 5000, 1}}, {true, false}},
      // Free space at the start of the extended partition is logical, one track in.
      {"extended with a gap at its start", 100 * C, 100 * C,
       {{63, 10 * C - 63, 0x83, FS_EXT2}, {10 * C, 50 * C, 0x05, FS_EXTENDED},
        {20 * C + 63, 5 * C - 63, 0x83, FS_EXT2}},
       {{10 * C + 63, 10 * C - 63, 4}, {25 * C, 35 * C, 4}, {60 * C, 40 * C, 1}}, {true, true, true}},
      // A primary table with four entries offers no primary free space.
      {"full primary table", 100 * C, 100 * C,
       {{63, C - 63, 0x83, FS_EXT2}, {2 * C, C, 0x83, FS_EXT2}, {4 * C, C, 0x83, FS_EXT2},
        {6 * C, C, 0x83, FS_EXT2}},
       {{C, C, 1}, {3 * C, C, 1}, {5 * C, C, 1}, {7 * C, 93 * C, 1}}, {false, false, false, false}},
  };
  for (const SegCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The drive is given pointers to the disk and the engine, so both are declared before it.
    // Locals are destroyed in reverse order, which keeps the two alive for as long as the drive
    // exists.
    FakeDisk fake(c.total, c.usable, c.recs);
    VEngine engine;
    VDrive drive(&engine, &fake.disk);
    // A failed ASSERT leaves the whole test, not just this round of the loop, so the remaining
    // layouts are not run after it.
    ASSERT_EQ(drive.BuildPartitions(), KV_OK);
    // Has to come after BuildPartitions() and before the GetAllowed() calls below: the regions
    // must exist before their allowed operations can be worked out.
    drive.UpdateAllowedOps();
    EXPECT_EQ(FreeOf(drive), c.free);
    // Filled with the same IsFree() filter and in the same order as FreeOf(), so the flags line up
    // with the regions compared just above.
    std::vector<bool> create;
    for (size_t i = 0; i < drive.GetPartitionCount(); ++i)
      if (drive.GetPartition(i)->IsFree())
        create.push_back((drive.GetPartition(i)->GetAllowed() & ALLOW_CREATE) != 0);
    EXPECT_EQ(create, c.create);
  }
}

// The file-system class decides first and the type byte second. Byte 0x07 is "NTFS", "HPFS" or
// "QNX, UN*X" depending on the class beside it, and with FS_UNKNOWN the name comes from the byte
// alone. Bytes without a name, such as 0x42 and 0xAB, give "Type" and two lower-case hex digits.
TEST(DiskModelRules, TypeNames) {
  const struct {
    uint8_t type, fsClass;
    const char* name;
  } cases[] = {
      {0x01, FS_UNKNOWN, "FAT12"},      {0x06, FS_UNKNOWN, "FAT16B"},   {0x0C, FS_UNKNOWN, "FAT32X"},
      {0x07, FS_NTFS, "NTFS"},          {0x17, FS_NTFS, "Hidden NTFS"}, {0x07, FS_HPFS, "HPFS"},
      {0x17, FS_HPFS, "Hidden HPFS"},   {0x83, FS_EXT2, "Linux Ext2"},  {0x93, FS_EXT2, "Hidden Linux Ext2"},
      {0x07, FS_UNKNOWN, "QNX, UN*X"},  {0x3C, FS_RECOVERY, "KvRP"},    {0x51, FS_UNKNOWN, "Disk Manager"},
      {0xC7, FS_UNKNOWN, "NT Stripe/Vol Set"}, {0x42, FS_UNKNOWN, "Type 42"}, {0xAB, FS_UNKNOWN, "Type ab"},
      {0xFF, FS_UNKNOWN, "Xenix BBT"},
  };
  for (const auto& c : cases) {
    FakeDisk fake(100 * C, 100 * C, {{63, 10 * C - 63, c.type, c.fsClass}});
    VEngine engine;
    VDrive drive(&engine, &fake.disk);
    drive.BuildPartitions();
    // The record starts at sector 63, where free space would otherwise begin, so nothing precedes
    // it and index 0 is the partition itself. The cast makes the message print the byte as a
    // number, since a uint8_t is streamed as a character.
    EXPECT_STREQ(drive.GetPartition(0)->GetTypeName(), c.name) << std::hex << int(c.type);
  }
  // With no records the whole disk is a single free space, which is therefore at index 0.
  FakeDisk empty(100 * C, 100 * C, {});
  VEngine engine;
  VDrive drive(&engine, &empty.disk);
  drive.BuildPartitions();
  EXPECT_STREQ(drive.GetPartition(0)->GetTypeName(), "Free Space");
}

// The names the windows showed, from the model's own list as it stood: every type byte it named
// (the fallback "Type %02x"), and the three file systems it named by type.
std::string OldModelByteName(uint8_t type) {
  // A fixed reference that the model's present names are compared with, so a change to the model's
  // list should not be copied here just to make the test pass. Each byte occurs once and the
  // search is linear; a byte not in the list falls through to the fallback below.
  static const std::pair<uint8_t, const char*> kNames[] = {
      {0x01, "FAT12"}, {0x02, "XENIX"}, {0x03, "XENIX2"}, {0x04, "FAT16"}, {0x05, "Extended"},
      {0x06, "FAT16B"}, {0x07, "QNX, UN*X"}, {0x08, "AIX, SplitDrive"}, {0x09, "AIX or Coherent"},
      {0x0A, "Boot Manager"}, {0x0B, "FAT32"}, {0x0C, "FAT32X"}, {0x0E, "FAT16X"},
      {0x0F, "ExtendedX"}, {0x10, "OPUS"}, {0x11, "Hidden FAT12"}, {0x14, "Hidden FAT16"},
      {0x16, "Hidden FAT16B"}, {0x17, "Hidden IFS"}, {0x18, "AST Swap"}, {0x1B, "Hidden FAT32"},
      {0x1C, "Hidden FAT32X"}, {0x1E, "Hidden FAT16X"}, {0x24, "NEC DOS"}, {0x3C, "KvRP"},
      {0x40, "VENIX 80286"}, {0x50, "Disk Manager"}, {0x51, "Disk Manager"},
      {0x52, "CP/M, Sys V"}, {0x54, "Disk Manager"}, {0x55, "EZ-Drive"}, {0x56, "VFeature"},
      {0x5C, "Priam EDISK"}, {0x61, "SpeedStor"}, {0x63, "Hurd or UN*X"}, {0x64, "NetWare 286"},
      {0x65, "NetWare"}, {0x70, "DiskSecure"}, {0x75, "PC/IX"}, {0x80, "Old MINIX"},
      {0x81, "MINIX/Linux"}, {0x82, "Linux Swap"}, {0x83, "Linux Ext2"},
      {0x86, "NT Stripe/Vol Set"}, {0x87, "NT Stripe/Vol Set"}, {0x93, "Hidden Linux Ext2"},
      {0x94, "Amoeba BBT"}, {0xA0, "SaveToDisk"}, {0xA5, "FreeBSD/386"}, {0xA7, "NextStep"},
      {0xB7, "BSDI Swap2"}, {0xB8, "BSDI Swap"}, {0xC0, "CTOS"}, {0xC1, "DR-DOS FAT12"},
      {0xC4, "DR-DOS FAT16"}, {0xC6, "NT Stripe/Vol Set"}, {0xC7, "NT Stripe/Vol Set"},
      {0xDB, "CP/M, Concurrent DOS, CTOS"}, {0xE1, "SpeedStor FAT12"}, {0xE3, "SpeedStor"},
      {0xE4, "SpeedStor FAT16"}, {0xF1, "SpeedStor"}, {0xF2, "DOS 3.3+"}, {0xF4, "SpeedStor"},
      {0xFE, "LANstep"}, {0xFF, "Xenix BBT"},
  };
  for (const auto& [byte, name] : kNames)
    if (byte == type) return name;
  // The longest result is seven characters, as in "Type ab", and the terminator, so 16 bytes are
  // ample.
  char fallback[16];
  std::snprintf(fallback, sizeof fallback, "Type %02x", type);
  return fallback;
}
// Three classes override the byte's name, and the others use the byte list. Byte 0x17 is "Hidden
// NTFS" under FS_NTFS but "Hidden IFS" when the class falls to the default.
std::string OldModelName(uint8_t fsClass, uint8_t type) {
  // The 0x10 bit separates 0x17 from 0x07 and 0x93 from 0x83. It counts only in the three class
  // branches: 0x3C has the bit too, yet gets its plain name from the list.
  const bool hidden = (type & 0x10) != 0;
  switch (fsClass) {
    case FS_NTFS: return hidden ? "Hidden NTFS" : "NTFS";
    case FS_HPFS: return hidden ? "Hidden HPFS" : "HPFS";
    case FS_EXT2: return hidden ? "Hidden Linux Ext2" : "Linux Ext2";
    default: return OldModelByteName(type);
  }
}

// Every type byte under every class the table reader gives it (whatever it found in the
// partition's first sectors) is named as the windows named it.
TEST(DiskModelRules, EveryTypeByteUnderEveryClassItTakesIsNamedAsBefore) {
  // The counter is an int because a uint8_t would wrap from 0xFF to 0 and the loop would not end.
  for (int type = 0; type <= 0xFF; ++type) {
    std::vector<uint8_t> classes;
    // Five bits give 32 combinations of what the reader can find. Two of them share
    // signatureClass, with bit 8 taking precedence: bits = 24 has both set and gives FS_EXT2, bits
    // = 16 gives FS_LINUX_SWAP.
    for (unsigned bits = 0; bits < 32; ++bits) {
      FS_PROBE probe{};
      probe.inEpbr = (bits & 1) != 0;
      probe.bootSignature = (bits & 2) != 0;
      probe.namedClass = (bits & 4) != 0 ? FS_NTFS : FS_UNKNOWN;
      probe.signatureClass = (bits & 8) != 0 ? FS_EXT2 : (bits & 16) != 0 ? FS_LINUX_SWAP : 0;
      const uint8_t fsClass = FsClassOfType(static_cast<uint8_t>(type), probe);
      // Many probes lead to the same class, so only distinct ones are kept and a disk is built
      // once per class. FS_EPBR is left out of the comparison.
      if (fsClass != FS_EPBR && std::find(classes.begin(), classes.end(), fsClass) == classes.end())
        classes.push_back(fsClass);
    }
    for (uint8_t fsClass : classes) {
      // Classes the helper reports are passed over, so the old names are demanded only of the
      // remaining ones.
      if (kvtest::IsClassSince(fsClass)) continue;
      FakeDisk fake(100 * C, 100 * C, {{63, 10 * C - 63, static_cast<uint8_t>(type), fsClass}});
      VEngine engine;
      VDrive drive(&engine, &fake.disk);
      drive.BuildPartitions();
      // The right side is a std::string, so this compares the text and not the addresses.
      EXPECT_EQ(drive.GetPartition(0)->GetTypeName(), OldModelName(fsClass, static_cast<uint8_t>(type)))
          << "type " << type << " class " << int(fsClass);
    }
  }
}

// The two arrays are paired by index, and in each pair the hidden byte is the visible one plus
// 0x10, as 0x0B and 0x1B. Both directions are checked, so the seven pairs must survive a round
// trip.
TEST(DiskModelRules, HiddenMaps) {
  const uint8_t visible[] = {0x01, 0x04, 0x06, 0x07, 0x0B, 0x0C, 0x0E};
  const uint8_t hidden[] = {0x11, 0x14, 0x16, 0x17, 0x1B, 0x1C, 0x1E};
  // The 7 is the length of both arrays and has to grow with them, or an added pair goes unchecked.
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(HiddenVariant(visible[i]), hidden[i]);
    EXPECT_EQ(VisibleVariant(hidden[i]), visible[i]);
    EXPECT_TRUE(IsHiddenTypeByte(hidden[i]));
    EXPECT_FALSE(IsHiddenTypeByte(visible[i]));
  }
  // Outside the seven pairs the mapping is not a plain removal of 0x10: 0x84 loses its high bit
  // here, while 0x93 below keeps it and becomes 0x83.
  EXPECT_EQ(VisibleVariant(0x84), 0x04);
  EXPECT_TRUE(IsHiddenTypeByte(0x93));
  EXPECT_EQ(VisibleVariant(0x93), 0x83);  // as the engine unhides a hidden Linux partition
  // Hiding is not the reverse of unhiding for this type: 0x93 becomes 0x83, but 0x83 stays as it
  // is. This agrees with the ext2 row of AllowedOperations, which has no ALLOW_HIDE.
  EXPECT_EQ(HiddenVariant(0x83), 0x83);
}

// The type byte of a new partition of a file-system type, size and current type byte.
uint8_t NewTypeByte(uint8_t fsType, uint32_t start, uint32_t count, uint8_t current = 0,
                    int32_t kind = KIND_PRIMARY) {
  // 2000 cylinders leave room for the table's furthest partition, which starts at cylinder 1023
  // and is 100 cylinders long.
  FakeDisk fake(2000 * C, 2000 * C, {});
  VEngine engine;
  VDrive drive(&engine, &fake.disk);
  // The partition is built directly with NO_SLOT and is not looked up in the drive's list. It
  // takes ownership of the table entry, which is given the address of the drive's geometry, so the
  // drive must outlive it.
  VPartition p(&drive, NO_SLOT, std::make_unique<VMbrEntry>(0, current, start, count, &drive.GetGeometry()),
               kind, 1);
  // The result is not looked at; the type byte read back from the entry is what this helper
  // reports.
  p.MakeFileSystem(fsType, NO_LETTER, nullptr, 0, 0);
  return p.Entry().GetType();
}

// The FAT rows stand on both sides of each limit: 0x7FFF sectors give 0x01, 0x8000 give 0x04 and
// 0x10000 give 0x06, and a hidden current byte keeps the new one hidden. Position matters as well:
// 1022 * C plus 5 * C ends at cylinder 1027 and gives 0x0E, while 1010 * C plus 5 * C ends at 1015
// and gives 0x06. A logical partition keeps 0x06 even past the limit.
TEST(DiskModelRules, TypeBytesOfNewPartitions) {
  const struct {
    uint8_t fsType;
    uint32_t start, count;
    uint8_t current;
    int32_t kind;
    uint8_t expected;
  } cases[] = {
      {FST_FAT, 63, 0x7FFF, 0, KIND_PRIMARY, 0x01},
      {FST_FAT, 63, 0x8000, 0, KIND_PRIMARY, 0x04},
      {FST_FAT, 63, 0x10000, 0, KIND_PRIMARY, 0x06},
      {FST_FAT, 63, 0x7FFF, 0x11, KIND_PRIMARY, 0x11},
      {FST_FAT, 63, 0x8000, 0x14, KIND_PRIMARY, 0x14},
      {FST_FAT, 63, 0x10000, 0x16, KIND_PRIMARY, 0x16},
      {FST_FAT, 1022 * C, 5 * C, 0, KIND_PRIMARY, 0x0E},  // ends past cylinder 1024
      {FST_FAT, 1022 * C, 5 * C, 0, KIND_LOGICAL, 0x06},
      {FST_FAT, 1010 * C, 5 * C, 0, KIND_PRIMARY, 0x06},
      {FST_FAT32, 1023 * C, 100 * C, 0, KIND_PRIMARY, 0x0C},
      {FST_FAT32, 63, 100 * C, 0, KIND_PRIMARY, 0x0B},
      {FST_NEW, 63, kFatMaxSize - 1, 0, KIND_PRIMARY, 0x06},
      {FST_NEW, 63, kFatMaxSize, 0, KIND_PRIMARY, 0x0B},  // counts as FAT32
      {FST_EXTENDED, 1023 * C, 2 * C, 0, KIND_EXTENDED, 0x0F},
      {FST_EXTENDED, C, 2 * C, 0, KIND_EXTENDED, 0x05},
      {FST_NTFS, 63, 100 * C, 0, KIND_PRIMARY, 0x07},
      {FST_EXT2, 63, 100 * C, 0, KIND_PRIMARY, 0x83},
      {FST_SWAP, 63, 100 * C, 0, KIND_PRIMARY, 0x82},
      {FST_NETWARE, 63, 100 * C, 0, KIND_PRIMARY, 0x65},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NewTypeByte(c.fsType, c.start, c.count, c.current, c.kind), c.expected)
        << "fs type " << int(c.fsType) << ", " << c.count << " sectors";
}

// The extended rows look at index 1 because the free space from 63 to 10 * C takes index 0. They
// differ only in the logical partition, and its presence alone removes ALLOW_DELETE. An active
// NTFS partition loses both hiding and activation, and swap has no label to set.
TEST(DiskModelRules, AllowedOperations) {
  const struct {
    const char* name;
    std::vector<FakeDisk::Rec> recs;
    size_t index;  // the partition looked at
    uint32_t allowed;
    uint32_t caps;
  } cases[] = {
      {"NTFS primary", {{63, 10 * C - 63, 0x07, FS_NTFS}}, 0, ALLOW_DELETE | ALLOW_HIDE | ALLOW_SET_ACTIVE,
       CAP_CHECK | CAP_CHECK_INFO | CAP_MOVE | CAP_FORMAT | CAP_RESIZE | CAP_SET_LABEL},
      {"active NTFS on the first disk", {{63, 10 * C - 63, 0x07, FS_NTFS, PART_ACTIVE}}, 0, ALLOW_DELETE,
       CAP_CHECK | CAP_CHECK_INFO | CAP_MOVE | CAP_FORMAT | CAP_RESIZE | CAP_SET_LABEL},
      {"hidden NTFS", {{63, 10 * C - 63, 0x17, FS_NTFS}}, 0, ALLOW_DELETE | ALLOW_UNHIDE | ALLOW_SET_ACTIVE,
       CAP_CHECK | CAP_CHECK_INFO | CAP_MOVE | CAP_FORMAT | CAP_RESIZE | CAP_SET_LABEL},
      {"swap", {{63, 10 * C - 63, 0x82, FS_LINUX_SWAP}}, 0, ALLOW_DELETE,
       CAP_CHECK | CAP_CHECK_INFO | CAP_MOVE | CAP_FORMAT | CAP_RESIZE},
      // Fills the disk: nowhere to move, no free space to copy into.
      {"ext2 over the whole disk", {{63, 100 * C - 63, 0x83, FS_EXT2}}, 0, ALLOW_DELETE | ALLOW_SET_ACTIVE,
       CAP_CHECK | CAP_CHECK_INFO | CAP_FORMAT | CAP_RESIZE | CAP_SET_LABEL},
      {"extended with a logical", {{10 * C, 50 * C, 0x05, FS_EXTENDED}, {10 * C + 63, 5 * C - 63, 0x83, FS_EXT2}},
       1, 0, CAP_MOVE | CAP_RESIZE | CAP_CHECK_INFO},
      {"empty extended", {{10 * C, 50 * C, 0x05, FS_EXTENDED}}, 1, ALLOW_DELETE,
       CAP_MOVE | CAP_RESIZE | CAP_CHECK_INFO},
      {"other type 0x86", {{63, 10 * C - 63, 0x86, FS_UNKNOWN}}, 0, ALLOW_DELETE, CAP_CHECK_INFO},
      // Being changed by an operation that did not end: only the engine's start finishes it.
      {"marked as being changed (type 0x3C)", {{63, 10 * C - 63, 0x3C, FS_RECOVERY, 0, 'D'}}, 0,
       0, CAP_CHECK_INFO},
      {"free space", {}, 0, ALLOW_CREATE, CAP_CHECK_INFO},
  };
  // The drive is not one of the engine's, so no free space counts for a copy here (the
  // copy capability is checked on an engine-backed model).
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDisk fake(100 * C, 100 * C, c.recs);
    VEngine engine;
    VDrive drive(&engine, &fake.disk);
    drive.BuildPartitions();
    drive.UpdateAllowedOps();
    const VPartition* p = drive.GetPartition(c.index);
    // Stops the test before a null pointer is used, should a row name an index the layout does not
    // have.
    ASSERT_NE(p, nullptr);
    // Both masks are compared as a whole, so a flag too many fails just like a missing one.
    EXPECT_EQ(p->GetAllowed(), c.allowed) << std::hex << p->GetAllowed();
    EXPECT_EQ(p->GetFileSystem()->GetCapabilities(), c.caps) << std::hex << p->GetFileSystem()->GetCapabilities();
  }
}

TEST(DiskModelRules, ReadOnlyDiskKeepsOnlyTheReadingOperations) {
  PREFERENCES prefs;
  prefs.SetDriveReadOnly(0, true);
  // The preferences are reached through a global pointer that now refers to a local object. The
  // old pointer has to be put back before this function ends, or later tests would read a
  // destroyed object.
  PREFERENCES* saved = kvPreferences;
  kvPreferences = &prefs;
  FakeDisk fake(100 * C, 100 * C, {{63, 10 * C - 63, 0x07, FS_NTFS}});
  VEngine engine;
  VDrive drive(&engine, &fake.disk);
  drive.BuildPartitions();
  drive.UpdateAllowedOps();
  // Restored as soon as the operations have been worked out, and before the checks, which read
  // results already stored in the model.
  kvPreferences = saved;
  EXPECT_EQ(drive.GetPartition(0)->GetAllowed(), 0u);
  // fitsCopy reads the engine's drives, and this drive is not one of them.
  EXPECT_EQ(drive.GetPartition(0)->GetFileSystem()->GetCapabilities(), CAP_CHECK | CAP_CHECK_INFO);
  // Index 1 is the free space from 10 * C on. On a writable disk such a region allows
  // ALLOW_CREATE; here even that is gone.
  EXPECT_EQ(drive.GetPartition(1)->GetAllowed(), 0u);
}

// Mode 0 rounds down, 1 rounds up and 2 goes to the nearest boundary, with C + C / 2 already going
// up. A sector on a boundary stays there in modes 0 and 1. Rounding 0xFFFFFFFF up would pass the
// 32-bit range, so the result is the last boundary that fits, cylinder 267349, and not a wrapped
// small number.
TEST(DiskModelRules, CylinderRounding) {
  FakeDisk fake(100 * C, 100 * C, {});
  VEngine engine;
  VDrive drive(&engine, &fake.disk);
  const struct {
    uint32_t sector;
    int mode;
    uint32_t expected;
  } cases[] = {
      {C, 0, C}, {C, 1, C}, {C + 1, 0, C}, {C + 1, 1, 2 * C}, {C + C / 2 - 1, 2, C},
      {C + C / 2, 2, 2 * C}, {0, 1, 0}, {0xFFFFFFFFu, 1, 0xFFFFFFFFu / C * C},
  };
  for (const auto& c : cases) EXPECT_EQ(drive.RoundToCylinder(c.sector, c.mode), c.expected) << c.sector;
  // The first argument is a fixed part that stays out of the rounding: of 63 + C + 5 only C + 5 is
  // rounded, down to C, and 63 is added again. A size below the fixed part, such as 10, comes back
  // as 63.
  EXPECT_EQ(drive.RoundSizeToCylinder(63, 63 + C + 5, 0), 63 + C);
  EXPECT_EQ(drive.RoundSizeToCylinder(63, 10, 1), 63u);
}

// The three bytes are head, sector with the cylinder's top two bits, and the cylinder's low eight
// bits. Sector 63 is head 1, sector 1 of cylinder 0. Cylinder 1023 is 0x3FF, hence 0xC0 in the
// second byte and 0xFF in the third. Cylinder 2000 does not fit in ten bits, so start and end both
// get the fixed value 255, 63 | 0xC0, 0xFF.
TEST(DiskModelRules, TableEntryChs) {
  // 2100 cylinders put cylinder 2000 inside the geometry, so the last row tests the limit of the
  // encoding and not the end of the disk.
  VGeometry g(2100, 255, 63);
  const struct {
    uint32_t start, count;
    uint8_t startChs[3], endChs[3];
  } cases[] = {
      {63, C - 63, {1, 1, 0}, {254, 63, 0}},
      {C, C, {0, 1, 1}, {254, 63, 1}},
      {1023 * C, C, {0, 1 | 0xC0, 0xFF}, {254, 63 | 0xC0, 0xFF}},
      {2000 * C, C, {255, 63 | 0xC0, 0xFF}, {255, 63 | 0xC0, 0xFF}},
  };
  for (const auto& c : cases) {
    VMbrEntry e(0, 6, c.start, c.count, &g);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(e.GetStartChs()[i], c.startChs[i]) << c.start << " byte " << i;
      EXPECT_EQ(e.GetEndChs()[i], c.endChs[i]) << c.start << " byte " << i;
    }
  }
}

TEST(DiskModelEngine, StartsWithTheWholeCommandLineAndStopsOnDestruction) {
  // The disk driver is a process-wide instance, so the disk has to be in place before the engine
  // scans, and is removed at the end for the tests that follow.
  platform::DiskDriver::Instance().SetDisks(kvtest::OneDisk(kvtest::MemoryDisk(100 * C)));
  {
    VEngine engine;
    uint32_t status = 0;
    ASSERT_EQ(engine.StartEngine(ARGS_SPLIT_REQUESTED, "kelvmain.exe /IEB", 0, nullptr, &status), KV_OK);
    // The program name stays in front of the switch: the global arguments hold the text exactly as
    // it was passed.
    EXPECT_STREQ(kvArgs.commandLine, "kelvmain.exe /IEB");
    ASSERT_EQ(engine.ScanDisks(1), KV_OK);
    ASSERT_EQ(engine.GetDriveCount(), 1u);
    // With one drive, index 1 is just past the end and gives null.
    EXPECT_EQ(engine.GetDrive(1), nullptr);
    EXPECT_EQ(engine.GetPendingCount(), 0);
    EXPECT_EQ(engine.CanCommitLive(), 1);
    // The disk has no partitions, so the first region is the free space over all of it and the
    // next one is null.
    ASSERT_NE(engine.FirstPartition(), nullptr);
    EXPECT_EQ(engine.NextPartition(engine.FirstPartition()), nullptr);
    // The same 100 * C - 63 as for the empty disk in the segmentation table: the first 63 sectors
    // do not count as free.
    EXPECT_EQ(engine.GetLargestFreeSpace(0), 100 * C - 63);
    EXPECT_EQ(engine.Clear(), KV_OK);
    EXPECT_EQ(engine.GetDriveCount(), 0u);
  }
  // Comes after the inner block, so the engine has already been destroyed when its disk is taken
  // away.
  platform::DiskDriver::Instance().Clear();
}

// These calls must give an answer without StartEngine(): nothing pending, live commit possible,
// and Clear() succeeding with nothing to clear.
TEST(DiskModelEngine, AModelThatNeverStartedHasNoBuilderToTouch) {
  VEngine engine;
  EXPECT_EQ(engine.GetPendingCount(), 0);
  EXPECT_EQ(engine.CanCommitLive(), 1);
  EXPECT_EQ(engine.Clear(), KV_OK);
  EXPECT_EQ(engine.GetBuilder(), nullptr);
}  // the destructor must not stop an engine it never started

}  // namespace

namespace {

// The layout has free space at 10 to 20, 30 to 40 and 60 to 100 cylinders, plus 45 to 60 inside
// the extended partition. The limits reach across adjoining free space up to the next neighbour:
// the primary at 20 * C may start at 10 * C and end at 40 * C, where the extended partition
// begins.
TEST(DiskModelRules, RoomForMoves) {
  FakeDisk fake(100 * C, 100 * C,
                {{63, 10 * C - 63, 0x83, FS_EXT2},
                 {20 * C, 10 * C, 0x83, FS_EXT2},
                 {40 * C, 20 * C, 0x05, FS_EXTENDED},
                 {40 * C + 63, 5 * C - 63, 0x83, FS_EXT2}});
  VEngine engine;
  VDrive drive(&engine, &fake.disk);
  drive.BuildPartitions();
  const struct {
    uint32_t start;
    bool free;
    uint32_t lowest;
    uint64_t highest;
  } cases[] = {
      {63, false, 126, 20 * C},                // first partition: cylinder 0 keeps its track
      {10 * C, true, 10 * C, 20 * C},          // free space between the two primaries
      {20 * C, false, 10 * C, 40 * C},         // a primary on a boundary moves down to the end before it
      {40 * C, false, 30 * C, 100 * C},        // the extended partition skips its own logicals
      {40 * C + 63, false, 30 * C + 63, 100 * C},  // a logical keeps its track; it may widen the extended
  };
  for (const auto& c : cases) {
    const VPartition* p = nullptr;
    // Regions are looked up by start and by being free, not by index, so the table does not depend
    // on how many free spaces lie between the partitions.
    for (size_t i = 0; i < drive.GetPartitionCount(); ++i)
      if (drive.GetPartition(i)->GetStart() == c.start && drive.GetPartition(i)->IsFree() == c.free)
        p = drive.GetPartition(i);
    ASSERT_NE(p, nullptr) << c.start;
    EXPECT_EQ(p->GetLowestStart(0), c.lowest) << c.start;
    EXPECT_EQ(p->GetHighestEnd(0), c.highest) << c.start;
  }
}

}  // namespace

namespace {

// The numbers are those of the Windows GetDriveType call: 2 removable, 3 fixed, 5 CD-ROM, 1 no
// such root. 'Q' is not among the drives and gives 1, while '*' is no drive letter at all and
// gives 0.
TEST(DiskModelEngine, DriveTypesComeFromTheMachinesDrives) {
  kvtest::TestMachine machine;
  // Both added drives use the same host path, so only the declared type can make their answers
  // differ. They are added before Install().
  machine.machine().drives.push_back({'E', machine.Host("drive_c"), platform::DriveType::CdRom});
  machine.machine().drives.push_back({'A', machine.Host("drive_c"), platform::DriveType::Removable});
  machine.Install();
  VEngine engine;
  EXPECT_EQ(engine.GetDriveType('C'), 3);
  EXPECT_EQ(engine.GetDriveType('E'), 5);
  EXPECT_EQ(engine.GetDriveType('A'), 2);
  EXPECT_EQ(engine.GetDriveType('Q'), 1);
  EXPECT_EQ(engine.GetDriveType('*'), 0);
}

}  // namespace

namespace {

// A model-only partition of the type and size on an empty 2000-cylinder disk.
struct NewPartition {
  // Members are initialised in the order they are declared, and each is built from the ones above
  // it: the drive takes the addresses of disk and engine, the partition that of the drive. The
  // order must stay.
  FakeDisk fake{2000 * C, 2000 * C, {}};
  VEngine engine;
  VDrive drive{&engine, &fake.disk};
  VPartition partition;
  // Declared after `partition` because its initialiser calls MakeFileSystem() on it. It holds the
  // result, so a test can expect a failure as well as a success.
  KVRET init;
  NewPartition(uint8_t fsType, uint32_t count)
      : partition(&drive, NO_SLOT, std::make_unique<VMbrEntry>(0, 0, 63, count, &drive.GetGeometry()),
                  KIND_PRIMARY, 1),
        init(partition.MakeFileSystem(fsType, NO_LETTER, nullptr, 0, 0)) {}
  // The reference cast throws std::bad_cast when the file system is not a FAT one, so it is meant
  // for FAT partitions whose `init` was KV_OK.
  VFatFileSystem& fat() { return dynamic_cast<VFatFileSystem&>(*partition.GetFileSystem()); }
};

// The cluster size grows with the partition. 100 * C is 1,606,500 sectors: 32 per cluster make
// about 50,200 clusters, while 16 would make over 100,000, too many for 16-bit entries. The last
// count, 134,217,728 sectors, is larger than the 2000-cylinder disk, so this also shows that the
// model does not hold the size against the disk.
TEST(DiskModelRules, NewFatFileSystems) {
  const struct {
    uint8_t fsType;
    uint32_t count;
    KVRET init;
    uint32_t sectorsPerCluster;
  } cases[] = {
      {FST_FAT, 100 * C, KV_OK, 32},
      {FST_FAT, kFatMaxSize - 1, KV_OK, 64},
      {FST_FAT, 1000, ERR_NO_CLUSTER_SIZE, 0},      // too small for any FAT with 4K clusters
      {FST_FAT32, 600000, KV_OK, 8},
      {FST_FAT32, 0x200000u * 64, KV_OK, 64},
  };
  for (const auto& c : cases) {
    NewPartition p(c.fsType, c.count);
    EXPECT_EQ(p.init, c.init) << c.count;
    // After a failed creation there are no FAT figures to check, so the 0 in that row is not
    // compared.
    if (c.init != KV_OK) continue;
    VFatFileSystem& fat = p.fat();
    EXPECT_EQ(uint32_t(fat.GetSectorsPerCluster()), c.sectorsPerCluster) << c.count;
    EXPECT_EQ(fat.GetClusterBytes(), c.sectorsPerCluster * 512);
    // Used and free sectors must add up to the whole partition with nothing lost. The sum is made
    // in 64 bits so that it cannot wrap and match by accident.
    EXPECT_EQ(uint64_t{fat.GetUsedSectors()} + fat.GetFreeSectors(), c.count);
    EXPECT_GT(fat.GetUsedSectors(), 0u);
    // FAT32 keeps its root directory in ordinary clusters, so it has no fixed root entries.
    EXPECT_EQ(fat.GetRootEntries(), c.fsType == FST_FAT32 ? 0u : 512u);
    EXPECT_EQ(fat.GetReservedSectors(), c.fsType == FST_FAT32 ? 32u : 1u);
  }
}

TEST(DiskModelRules, ConversionsAndLabels) {
  // Pairs with the next line to fix the limit: one sector below kFat32MinSize refuses the
  // conversion, and exactly that size accepts it. Each temporary lives to the end of its
  // statement, so the file system pointer is valid while CanConvert() runs.
  EXPECT_EQ(NewPartition(FST_FAT, kFat32MinSize - 1).partition.GetFileSystem()->CanConvert(FST_FAT32), 0);
  EXPECT_EQ(NewPartition(FST_FAT, kFat32MinSize).partition.GetFileSystem()->CanConvert(FST_FAT32), 1);
  EXPECT_EQ(NewPartition(FST_FAT, 100 * C).partition.GetFileSystem()->CanConvert(FST_HPFS), 1);
  EXPECT_EQ(NewPartition(FST_FAT32, 100 * C).partition.GetFileSystem()->CanConvert(FST_FAT), 1);
  EXPECT_EQ(NewPartition(FST_FAT32, 100 * C).partition.GetFileSystem()->CanConvert(FST_HPFS), 0);
  EXPECT_EQ(NewPartition(FST_NTFS, 100 * C).partition.GetFileSystem()->CanConvert(FST_FAT), 0);

  NewPartition fat(FST_FAT, 100 * C);
  // A FAT label is put in capitals and cut to 11 characters, so the 20 letters end at K.
  fat.partition.GetFileSystem()->SetVolLabel("abcdefghijklmnopqrst", 20, 0);
  EXPECT_EQ(fat.partition.GetFileSystem()->GetLabelText(), "ABCDEFGHIJK");
  NewPartition ntfs(FST_NTFS, 100 * C);
  const std::string longLabel(300, 'x');
  ntfs.partition.GetFileSystem()->SetVolLabel(longLabel.c_str(), 300, 0);
  // NTFS keeps the case and cuts at 255 characters, so 45 of the 300 are dropped.
  EXPECT_EQ(ntfs.partition.GetFileSystem()->GetLabelText(), std::string(255, 'x'));
  ntfs.partition.GetFileSystem()->SetVolLabel("ab", 2, 1);
  // The short label replaces the long one entirely; none of the 255 characters may remain behind
  // it.
  EXPECT_EQ(ntfs.partition.GetFileSystem()->GetLabelText(), "ab");

  // The rows show that the limits are inclusive: NTFS needs at least 8192 sectors, and swap takes
  // at most 261504. FAT still accepts exactly kFatMaxSize when asked for, although a new partition
  // of that size without a chosen type gets the FAT32 byte in TypeBytesOfNewPartitions.
  const struct {
    uint8_t fsType;
    uint32_t count;
    int can;
  } become[] = {{FST_NTFS, 8191, 0}, {FST_NTFS, 8192, 1}, {FST_SWAP, 261504, 1}, {FST_SWAP, 261505, 0},
                {FST_FAT, kFatMaxSize, 1}, {FST_FAT, kFatMaxSize + 1, 0}, {FST_FAT32, kFat32MinSize - 1, 0},
                {FST_OTHER, 100 * C, 0}};
  // Each question is put to a partition made as FST_NEW, so the answer depends on the size and the
  // wanted type and not on an earlier file system.
  for (const auto& b : become)
    EXPECT_EQ(NewPartition(FST_NEW, b.count).partition.GetFileSystem()->CanBecomeType(b.fsType), b.can)
        << int(b.fsType) << " " << b.count;
}

}  // namespace

}  // namespace model_rules_test
