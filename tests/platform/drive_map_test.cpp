// The machine's drive letters: the Windows 9x letter rule over the disks' tables, the folders
// machine.ini binds, the map as the running system holds it, VWIN32's drive-map request and
// the lock of the Windows drive.
#include "platform/drive_map.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/disk_driver.h"
#include "platform/kvvxd.h"
#include "platform/machine.h"
#include "platform/winerror.h"
#include "support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace drive_map_test {

namespace {

using platform::Disk;
using platform::DiskDriver;
using platform::DriveMap;
using platform::DriveType;
using platform::MappedDriveKind;
using platform::WindowsVersion;

// Sectors in a track: the first primary starts one track into the disk, and each EPBR that
// MakeDisk writes takes a track of its own before its data.
constexpr uint64_t kTrack = 63;
constexpr uint64_t kDiskSectors = 1 << 20;   // 512 MiB, sparse
constexpr uint64_t kPart = 16065;             // one cylinder of 255 x 63

// The hidden types are the plain ones with 0x10 added: 0x16 hides 0x06 and 0x1B hides 0x0B. The
// tests expect the hidden ones to get no letter.
constexpr uint8_t kFat12 = 0x01, kFat16 = 0x04, kFat16B = 0x06, kNtfs = 0x07, kFat32 = 0x0B,
                  kFat32X = 0x0C, kFat16X = 0x0E, kExtended = 0x05, kExtendedX = 0x0F,
                  kHiddenFat16B = 0x16, kHiddenFat32 = 0x1B, kLinux = 0x83, kGpt = 0xEE;

struct TableEntry {
  uint8_t type;
  // The base depends on the entry: sector 0 for an entry in the MBR, the EPBR's own sector for a
  // logical partition, and the first sector of the whole extended partition for a link to the next
  // EPBR.
  uint32_t start;   // relative to the table's base
  uint32_t count;
};

// Stores the low byte first, whatever the host's byte order: 16065 is 0x3EC1 and becomes C1 3E 00
// 00.
void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Writes a table sector: up to four entries and the signature.
void WriteTable(Disk& disk, uint64_t lba, const std::vector<TableEntry>& entries,
                bool signature = true) {
  // A failed ASSERT returns from this function only. The caller goes on with the sector unwritten,
  // though the running test is already marked as failed.
  ASSERT_LE(entries.size(), 4u);
  std::vector<uint8_t> sector(platform::kSectorSize, 0);
  for (size_t i = 0; i < entries.size(); ++i) {
    // Four entries of 16 bytes from 0x1BE (446) end at byte 509, just before the signature. Bytes
    // 0 to 3 and 5 to 7 of an entry, its status and CHS fields, stay zero, so a reader has to go
    // by the LBA start and count.
    uint8_t* e = sector.data() + 0x1BE + 16 * i;
    e[4] = entries[i].type;
    PutLe32(e + 8, entries[i].start);
    PutLe32(e + 12, entries[i].count);
  }
  // Without the signature the entries are still written, so a test can tell whether the reader
  // checks the last two bytes before it uses the table.
  if (signature) {
    sector[510] = 0x55;
    sector[511] = 0xAA;
  }
  uint32_t error = 0;
  ASSERT_TRUE(disk.Write(lba, 1, sector.data(), error)) << error;
}

// A disk described by its primaries and, optionally, an extended partition of logical ones.
struct DiskLayout {
  std::vector<uint8_t> primaries;   // types, one cylinder each from sector 63, in table order
  std::vector<uint8_t> logicals;    // types, one cylinder each in an extended partition after them
};

// Where the layout puts things: primary i at kTrack + i * kPart; the extended partition after
// the primaries; logical i's EPBR at the extended start + i * (kPart + kTrack), its data 63
// sectors further.
uint64_t PrimaryStart(size_t i) { return kTrack + i * kPart; }
// With three primaries the extended partition starts at 63 + 3 * 16065 = 48258. The layout leaves
// no gap after the last primary.
uint64_t ExtendedStart(const DiskLayout& l) { return PrimaryStart(l.primaries.size()); }
// Gives the absolute sector of the data, not of the EPBR. With three primaries, logical 1 is at
// 48258 + 16128 + 63 = 64449.
uint64_t LogicalStart(const DiskLayout& l, size_t i) {
  return ExtendedStart(l) + i * (kPart + kTrack) + kTrack;
}

// Builds the tables on a memory disk and leaves the partitions' contents unwritten. A layout may
// have four primaries, or three when it also has logicals, because the extended partition takes a
// slot of the MBR; WriteTable checks this.
std::unique_ptr<Disk> MakeDisk(const DiskLayout& layout, uint64_t sectors = kDiskSectors) {
  auto disk = std::make_unique<Disk>(platform::MakeMemoryDisk(sectors), platform::DiskGeometry{});
  std::vector<TableEntry> mbr;
  for (size_t i = 0; i < layout.primaries.size(); ++i)
    mbr.push_back({layout.primaries[i], static_cast<uint32_t>(PrimaryStart(i)),
                   static_cast<uint32_t>(kPart)});
  if (!layout.logicals.empty()) {
    const uint64_t first = ExtendedStart(layout);
    const uint64_t step = kPart + kTrack;
    // The extended partition covers every EPBR with its data: two logicals make 2 * 16128 = 32256
    // sectors.
    mbr.push_back({kExtended, static_cast<uint32_t>(first),
                   static_cast<uint32_t>(step * layout.logicals.size())});
    for (size_t i = 0; i < layout.logicals.size(); ++i) {
      // The data start is counted from this EPBR, so it is the same 63 in each of them.
      std::vector<TableEntry> epbr{{layout.logicals[i], static_cast<uint32_t>(kTrack),
                                    static_cast<uint32_t>(kPart)}};
      // The link is counted from the start of the extended partition, not from this EPBR: the
      // second EPBR is at 16128 and the third at 32256. The last EPBR gets no link, which ends the
      // chain.
      if (i + 1 < layout.logicals.size())
        epbr.push_back({kExtended, static_cast<uint32_t>((i + 1) * step),
                        static_cast<uint32_t>(step)});
      WriteTable(*disk, first + i * step, epbr);
    }
  }
  WriteTable(*disk, 0, mbr);
  // Drops the writes made above from the log, so that a test which counts requests starts from
  // zero.
  disk->ClearLogs();
  return disk;
}

platform::Machine MachineOf(WindowsVersion version) {
  platform::Machine machine;
  machine.windows = version;
  return machine;
}

// Lends the disks without giving up ownership: the vector passed in must outlive the pointers.
std::vector<Disk*> Pointers(const std::vector<std::unique_ptr<Disk>>& disks) {
  std::vector<Disk*> out;
  for (const auto& d : disks) out.push_back(d.get());
  return out;
}

// "C:0/63 D:1/63 ..." : letter, disk, first sector of every partition drive.
std::string Letters(const DriveMap& map) {
  std::string out;
  for (const auto& d : map.drives) {
    // Folders have no disk or first sector to show. An empty result therefore means that there is
    // no partition drive, not that the map is empty.
    if (d.kind != MappedDriveKind::Partition) continue;
    if (!out.empty()) out += ' ';
    out += std::string(1, d.letter) + ":" + std::to_string(d.diskIndex) + "/" +
           std::to_string(d.firstSector);
  }
  return out;
}

// Writes one drive just as Letters does, so that expected and actual maps can be compared as text:
// At('D', 1, 63) is "D:1/63".
std::string At(char letter, size_t disk, uint64_t sector) {
  return std::string(1, letter) + ":" + std::to_string(disk) + "/" + std::to_string(sector);
}

// ---------------------------------------------------------------------------------------------
// The letter rule.

struct LetterCase {
  const char* name;
  WindowsVersion version;
  std::vector<DiskLayout> disks;
  std::vector<std::string> expected;   // in letter order
};

// Two disks used by several cases: primaries FAT16B, FAT16B and FAT32X on disk 0 with logicals
// FAT16 and FAT32; disk 1 FAT16X first, Linux, then a logical FAT12.
const std::vector<DiskLayout> kTwoDisks = {
    {{kFat16B, kFat16B, kFat32X}, {kFat16, kFat32}},
    {{kFat16X, kLinux}, {kFat12}},
};

// The cases share kTwoDisks to show what the version changes. Windows 98 gives seven letters, C:
// to I:. Windows 95 drops the FAT32X primary and the FAT32 logical of disk 0, which leaves five,
// and disk 1's logical moves up from G: to F:.
std::vector<LetterCase> LetterCases() {
  // Needed for the logicals' sectors, which depend on how many primaries precede them: the first
  // logical is at 48321 on disk 0 (three primaries) and at 32256 on disk 1 (two).
  const DiskLayout& d0 = kTwoDisks[0];
  const DiskLayout& d1 = kTwoDisks[1];
  return {
      {"Windows 98: first primaries, then logicals disk by disk, then the other primaries",
       WindowsVersion::Win98, kTwoDisks,
       {At('C', 0, PrimaryStart(0)), At('D', 1, PrimaryStart(0)), At('E', 0, LogicalStart(d0, 0)),
        At('F', 0, LogicalStart(d0, 1)), At('G', 1, LogicalStart(d1, 0)),
        At('H', 0, PrimaryStart(1)), At('I', 0, PrimaryStart(2))}},
      {"Windows 95 skips FAT32 and the letters close up", WindowsVersion::Win95, kTwoDisks,
       {At('C', 0, PrimaryStart(0)), At('D', 1, PrimaryStart(0)), At('E', 0, LogicalStart(d0, 0)),
        At('F', 1, LogicalStart(d1, 0)), At('G', 0, PrimaryStart(1))}},
      {"Windows 95 OSR2 reads FAT32 as Windows 98 does", WindowsVersion::Win95Osr2, kTwoDisks,
       {At('C', 0, PrimaryStart(0)), At('D', 1, PrimaryStart(0)), At('E', 0, LogicalStart(d0, 0)),
        At('F', 0, LogicalStart(d0, 1)), At('G', 1, LogicalStart(d1, 0)),
        At('H', 0, PrimaryStart(1)), At('I', 0, PrimaryStart(2))}},
      {"a hidden or foreign first entry leaves the disk's first usable primary first",
       WindowsVersion::Win98,
       {{{kHiddenFat16B, kLinux, kFat16B, kFat16}, {}}, {{kNtfs, kFat32}, {}}},
       {At('C', 0, PrimaryStart(2)), At('D', 1, PrimaryStart(1)), At('E', 0, PrimaryStart(3))}},
      {"hidden, foreign and NTFS partitions get no letter on Windows 9x", WindowsVersion::Win98,
       {{{kHiddenFat16B, kHiddenFat32, kNtfs}, {kLinux, kHiddenFat16B}}},
       {}},
      {"a disk without a usable primary gives its logicals in the second pass",
       WindowsVersion::Win98,
       {{{kLinux}, {kFat16B}}, {{kFat16B}, {}}},
       {At('C', 1, PrimaryStart(0)), At('D', 0, LogicalStart({{kLinux}, {kFat16B}}, 0))}},
      {"NT reads NTFS but not FAT32", WindowsVersion::WinNt,
       {{{kNtfs, kFat32, kFat16B}, {}}},
       {At('C', 0, PrimaryStart(0)), At('D', 0, PrimaryStart(2))}},
  };
}

// Builds real table sectors for each case and compares the map as one string, so a wrong letter,
// disk, sector or order all show up as a difference.
TEST(DriveLetterRule, GivesLettersByTheWindows9xOrder) {
  for (const LetterCase& c : LetterCases()) {
    std::vector<std::unique_ptr<Disk>> disks;
    for (const DiskLayout& layout : c.disks) disks.push_back(MakeDisk(layout));
    const DriveMap map = platform::ComputeDriveMap(MachineOf(c.version), Pointers(disks));
    std::string expected;
    // Joins with single spaces as Letters does. A case with no expected drives gives an empty
    // string, which requires that no partition got a letter.
    for (const std::string& e : c.expected) expected += (expected.empty() ? "" : " ") + e;
    // EXPECT rather than ASSERT lets the remaining cases run after a mismatch; the case's name
    // tells which one failed.
    EXPECT_EQ(Letters(map), expected) << c.name;
  }
}

// The extended entry comes first in the MBR, yet C: goes to the primary at 63, since logicals wait
// for the second pass. The first EPBR at 100000 puts D: at 100063; its link of 20000 leads to the
// EPBR at 120000 and so to E: at 120063.
TEST(DriveLetterRule, FollowsAnLbaExtendedPartitionAndKeepsTheTypeByte) {
  auto disk = std::make_unique<Disk>(platform::MakeMemoryDisk(kDiskSectors), platform::DiskGeometry{});
  WriteTable(*disk, 0, {{kExtendedX, 100000, 40000}, {kFat16B, 63, 16065}});
  WriteTable(*disk, 100000, {{kFat32X, 63, 10000}, {kExtendedX, 20000, 20000}});
  WriteTable(*disk, 120000, {{kFat16X, 63, 10000}});
  std::vector<Disk*> disks{disk.get()};
  const DriveMap map = platform::ComputeDriveMap(MachineOf(WindowsVersion::Win98), disks);
  EXPECT_EQ(Letters(map), "C:0/63 D:0/100063 E:0/120063");
  // Find takes either case of the letter. The ASSERT also protects the dereferences that follow.
  ASSERT_NE(map.Find('d'), nullptr);
  EXPECT_EQ(map.Find('D')->partitionType, kFat32X);
  EXPECT_TRUE(map.Find('D')->logical);
  EXPECT_FALSE(map.Find('C')->logical);
}

// Checks the rule against tables that another tool wrote. The first four lines fill the MBR, the
// third being the extended partition, so the last three become logicals inside it.
TEST(DriveLetterRule, ImageMadeBySfdiskGetsTheSameLetters) {
  kvtest::TempDir dir;
  const std::string image = dir / "disk0.img";
  kvtest::MakeSparseImage(image, 400000);
  kvtest::Sfdisk(image,
                 "start=2048, size=20000, type=83\n"
                 "start=22048, size=20000, type=c\n"
                 "start=42048, size=200000, type=5\n"
                 "start=250000, size=20000, type=6\n"
                 "start=44096, size=20000, type=1b\n"
                 "start=66144, size=20000, type=e\n"
                 "start=88192, size=20000, type=b\n");
  std::string error;
  auto backend = platform::OpenImageFile(image, true, error);
  ASSERT_NE(backend, nullptr) << error;
  Disk disk(std::move(backend), platform::DiskGeometry{});
  std::vector<Disk*> disks{&disk};
  // The Linux primary is passed over, so the FAT32 primary at 22048 is the first usable one. The
  // hidden logical at 44096 gets nothing, and the primary at 250000 comes last, after the two
  // visible logicals.
  EXPECT_EQ(Letters(platform::ComputeDriveMap(MachineOf(WindowsVersion::Win98), disks)),
            "C:0/22048 D:0/66144 E:0/88192 F:0/250000");
  // Without FAT32 the first usable primary is the one at 250000, which moves from F: to C:. Of the
  // logicals just the FAT16X one at 66144 is left.
  EXPECT_EQ(Letters(platform::ComputeDriveMap(MachineOf(WindowsVersion::Win95), disks)),
            "C:0/250000 D:0/66144");
}

// There are 31 partitions for the 24 letters C: to Z:. The primary takes C:, logicals 0 to 22 take
// D: to Z:, and 30 - 23 = 7 logicals go without.
TEST(DriveLetterRule, LettersEndAtZAndNeverTakeTheFloppyLetters) {
  DiskLayout layout{{kFat16B}, std::vector<uint8_t>(30, kFat16B)};
  std::vector<std::unique_ptr<Disk>> disks;
  disks.push_back(MakeDisk(layout));
  const DriveMap map = platform::ComputeDriveMap(MachineOf(WindowsVersion::Win98), Pointers(disks));
  ASSERT_EQ(map.drives.size(), 24u);
  EXPECT_EQ(map.drives.front().letter, 'C');
  EXPECT_EQ(map.drives.back().letter, 'Z');
  EXPECT_EQ(map.drives.back().firstSector, LogicalStart(layout, 22));
  EXPECT_EQ(map.Find('A'), nullptr);
  EXPECT_EQ(map.Find('B'), nullptr);
  size_t leftOver = 0;
  // Each partition without a letter must leave its own note; the comparison adds 1 for every note
  // that says so.
  for (const std::string& note : map.notes) leftOver += note.find("none is left") != std::string::npos;
  EXPECT_EQ(leftOver, 7u);   // the last 7 logical partitions
}

// ---------------------------------------------------------------------------------------------
// Bad tables: every walk ends, and what cannot be trusted gets no letter.

struct BadTableCase {
  const char* name;
  std::vector<std::pair<uint64_t, std::vector<TableEntry>>> tables;   // MBR first
  // Applies to the first table alone; the other tables are written with their signature.
  bool mbrSignature;
  // The drives as Letters writes them. Partitions found before the walk stops keep their letters.
  std::string expected;
  const char* note;   // a part of the note that says why the walk stopped; null: none
};

// Each case breaks one thing in the tables and says which drives remain. Losing the extended
// partition does not cost the disk its primaries: two cases still expect the primary at 63 as C:.
TEST(DriveLetterRule, BadTablesEndTheWalkWithoutHanging) {
  // The start shared by the extended partitions. Links are relative to it: a link of 0 means
  // sector 100000, the first EPBR again, and a link of 10000 in a partition of 10000 sectors names
  // the first sector after it.
  const uint32_t ext = 100000;
  const BadTableCase cases[] = {
      {"an EPBR that links to itself", {{0, {{kExtended, ext, 100000}}},
                                        {ext, {{kFat16B, 63, 1000}, {kExtended, 0, 100000}}}},
       true, "C:0/100063", "not forward"},
      {"an EPBR that links back to an earlier one",
       {{0, {{kExtended, ext, 100000}}},
        {ext, {{kFat16B, 63, 1000}, {kExtended, 2000, 2000}}},
        {ext + 2000, {{kFat16B, 63, 1000}, {kExtended, 0, 2000}}}},
       true, "C:0/100063 D:0/102063", "not forward"},
      {"a link outside the extended partition",
       {{0, {{kExtended, ext, 10000}}},
        {ext, {{kFat16B, 63, 1000}, {kExtended, 10000, 2000}}}},
       true, "C:0/100063", "not forward inside"},
      {"a logical partition that leaves the extended partition",
       {{0, {{kExtended, ext, 10000}, {kFat16B, 63, 1000}}},
        {ext, {{kFat16B, 63, 20000}}}},
       true, "C:0/63", "outside the extended"},
      {"an EPBR without its signature",
       {{0, {{kExtended, ext, 10000}, {kFat16B, 63, 1000}}}},   // the EPBR sector stays zero
       true, "C:0/63", "no signature"},
      {"an MBR without its signature", {{0, {{kFat16B, 63, 1000}}}}, false, "", nullptr},
      {"an entry past the end of the disk", {{0, {{kFat16B, 63, 1000}, {kFat16B, 2000, kDiskSectors}}}},
       true, "C:0/63", "does not lie on the disk"},
      {"a GPT protective entry", {{0, {{kGpt, 1, kDiskSectors - 1}}}}, true, "", nullptr},
  };
  for (const BadTableCase& c : cases) {
    auto disk = std::make_unique<Disk>(platform::MakeMemoryDisk(kDiskSectors), platform::DiskGeometry{});
    // The first table is the MBR and takes the signature setting from the case; for later ones the
    // condition is true.
    for (size_t i = 0; i < c.tables.size(); ++i)
      WriteTable(*disk, c.tables[i].first, c.tables[i].second, i != 0 || c.mbrSignature);
    // The log must start empty here, because the check at the end of the loop counts the reads of
    // the walk. That count is what shows that a loop in the tables was not followed.
    disk->ClearLogs();
    std::vector<Disk*> disks{disk.get()};
    const DriveMap map = platform::ComputeDriveMap(MachineOf(WindowsVersion::Win98), disks);
    EXPECT_EQ(Letters(map), c.expected) << c.name;
    // A null note skips this check. Otherwise the notes are joined, so the text may stand in any
    // of them.
    if (c.note != nullptr) {
      std::string notes;
      for (const std::string& n : map.notes) notes += n + "\n";
      EXPECT_NE(notes.find(c.note), std::string::npos) << c.name << "\n" << notes;
    }
    // Each table sector is read once at most (the one past the last written may be read too).
    EXPECT_LE(disk->RequestLog().size(), c.tables.size() + 1) << c.name;
  }
}

// Only the bound can end this walk: every link goes forward and stays inside the extended
// partition, so the checks of the links have nothing to object to.
TEST(DriveLetterRule, LongChainStopsAtItsBound) {
  // Each EPBR links one sector forward: the walk is cut at kMaxExtendedChain EPBRs.
  auto disk = std::make_unique<Disk>(platform::MakeMemoryDisk(kDiskSectors), platform::DiskGeometry{});
  const uint32_t ext = 1000;
  // Goes 50 EPBRs beyond the bound, so that the chain cannot end by itself first.
  const uint32_t links = platform::kMaxExtendedChain + 50;
  WriteTable(*disk, 0, {{kExtended, ext, links + 10}});
  // The EPBR at ext + i links to i + 1 counted from ext, which is the next sector. It holds no
  // logical partition, so the map must come out empty.
  for (uint32_t i = 0; i < links; ++i) WriteTable(*disk, ext + i, {{kExtended, i + 1, 1}});
  disk->ClearLogs();
  std::vector<Disk*> disks{disk.get()};
  const DriveMap map = platform::ComputeDriveMap(MachineOf(WindowsVersion::Win98), disks);
  EXPECT_TRUE(map.drives.empty());
  // One read for the MBR and one for each EPBR up to the bound.
  EXPECT_EQ(disk->RequestLog().size(), 1 + platform::kMaxExtendedChain);
  ASSERT_FALSE(map.notes.empty());
  EXPECT_NE(map.notes.back().find("longer than"), std::string::npos);
}

TEST(DriveLetterRule, UnreadableMbrGivesThatDiskNoLetters) {
  std::vector<std::unique_ptr<Disk>> disks;
  disks.push_back(MakeDisk({{kFat16B}, {}}));
  disks.push_back(MakeDisk({{kFat16B}, {}}));
  // Makes the read of sector 0 of the first disk fail, while its table is in fact valid.
  disks[0]->Faults().badRead[0] = platform::kErrorReadFault;
  const DriveMap map = platform::ComputeDriveMap(MachineOf(WindowsVersion::Win98), Pointers(disks));
  // The second disk's partition moves up to C:, but keeps disk index 1: the unreadable disk still
  // counts when disks are numbered.
  EXPECT_EQ(Letters(map), At('C', 1, PrimaryStart(0)));
}

// ---------------------------------------------------------------------------------------------
// Folders bound in machine.ini.

TEST(DriveBindings, FoldersTakeFreeLettersAndGiveFixedPartitionsTheirFiles) {
  std::vector<std::unique_ptr<Disk>> disks;
  disks.push_back(MakeDisk({{kFat16B, kFat16B}, {}}));   // C: and D:
  platform::Machine machine = MachineOf(WindowsVersion::Win98);
  // The bindings cover both outcomes on a letter that a partition already holds. The fixed folder
  // on C: becomes the partition's host folder, while the CD-ROM on D: is refused. The other four
  // letters are free and become folder drives.
  machine.drives = {
      {'A', "/m/floppy", DriveType::Removable}, {'C', "/m/drive_c", DriveType::Fixed},
      {'D', "/m/cd", DriveType::CdRom},         {'E', "/m/cd2", DriveType::CdRom},
      {'F', "/m/data", DriveType::Fixed},       {'N', "/m/net", DriveType::Network},
  };
  const DriveMap map = platform::ComputeDriveMap(machine, Pointers(disks));

  struct Want {
    char letter;
    MappedDriveKind kind;
    DriveType type;
    const char* folder;
  } const wants[] = {
      {'A', MappedDriveKind::Folder, DriveType::Removable, "/m/floppy"},
      {'C', MappedDriveKind::Partition, DriveType::Fixed, "/m/drive_c"},
      {'D', MappedDriveKind::Partition, DriveType::Fixed, ""},   // the CD-ROM binding is set aside
      {'E', MappedDriveKind::Folder, DriveType::CdRom, "/m/cd2"},
      {'F', MappedDriveKind::Folder, DriveType::Fixed, "/m/data"},
      {'N', MappedDriveKind::Folder, DriveType::Network, "/m/net"},
  };
  // Stops the test on a wrong count, since the loop below indexes both lists by the same number.
  ASSERT_EQ(map.drives.size(), std::size(wants));
  for (size_t i = 0; i < std::size(wants); ++i) {
    // The map is in letter order, not partitions first: the folder A: stands before the partition
    // C:.
    const auto& d = map.drives[i];
    EXPECT_EQ(d.letter, wants[i].letter) << i;
    EXPECT_EQ(d.kind, wants[i].kind) << wants[i].letter;
    EXPECT_EQ(d.type, wants[i].type) << wants[i].letter;
    EXPECT_EQ(d.hostFolder, wants[i].folder) << wants[i].letter;
  }
  // One note in all: the fixed binding of C: and the folders on free letters are accepted
  // silently.
  ASSERT_EQ(map.notes.size(), 1u);
  EXPECT_NE(map.notes[0].find("D: is bound to a CD-ROM folder"), std::string::npos) << map.notes[0];
}

// ---------------------------------------------------------------------------------------------
// The running machine's map and the VWIN32 requests.

class RunningMachine : public ::testing::Test {
 protected:
  // The current machine, the disk driver, the drive map, the volume locks and the running flag are
  // shared by the whole process. Each test starts from a known state of all five, whatever ran
  // before it.
  void SetUp() override {
    previous_ = platform::CurrentMachine();
    platform::SetCurrentMachine(MachineOf(WindowsVersion::Win98));
    DiskDriver::Instance().Clear();
    platform::ResetDriveMap();
    platform::ResetVolumeLocks();
    platform::SetWindowsRunning(true);
  }
  // Undoes what a test left behind and gives the process back the machine that SetUp found.
  void TearDown() override {
    DiskDriver::Instance().Clear();
    platform::ResetDriveMap();
    platform::ResetVolumeLocks();
    platform::SetWindowsRunning(true);
    platform::SetCurrentMachine(previous_);
  }
  // Hands the disks over to the driver, which owns them from then on. A test that needs one again
  // gets it through DiskDriver::Unit.
  void Install(std::vector<DiskLayout> layouts) {
    std::vector<std::unique_ptr<Disk>> disks;
    for (const DiskLayout& l : layouts) disks.push_back(MakeDisk(l));
    DiskDriver::Instance().SetDisks(std::move(disks));
  }

  platform::Machine previous_;
};

// The records are packed: kept on their natural alignment so that their fields can be compared
// in place.
struct MapReply {
  alignas(8) platform::DiocRegisters registers;
  alignas(8) platform::DriveMapInfo info;
  // What the call itself returned. It is separate from the carry flag: a refused request has this
  // true and the carry set.
  bool called;
};

// Drives are numbered from 1, so 1 is A: and 3 is C:, while 0 stands for the default drive. A
// smaller allocation lets a test claim a record that is too short.
MapReply AskDriveMap(uint32_t drive, uint8_t allocation = platform::kDriveMapInfoSize) {
  MapReply reply{};
  reply.info.allocationLength = allocation;
  reply.registers.eax = platform::kDosIoctlBlockDevice;
  reply.registers.ebx = drive;
  reply.registers.ecx = platform::kGetDriveMapInfo;
  // Set before the call, so that a clear carry afterwards shows that the handler cleared it.
  reply.registers.flags = platform::kCarryFlag;
  reply.called = platform::Vwin32DeviceIoControl(platform::kVwin32DiocDosIoctl, &reply.registers,
                                                 &reply.info);
  return reply;
}

// By the DOS convention a set carry means failure, with the error code in eax.
bool Carry(const platform::DiocRegisters& r) { return (r.flags & platform::kCarryFlag) != 0; }

// Separates what renews the map from what does not: a changed table on a disk leaves it as it is,
// while BootDriveMap, new disks or a new machine bring a new one.
TEST_F(RunningMachine, TheMapHoldsUntilTheNextStart) {
  Install({{{kFat16B}, {}}});
  EXPECT_EQ(Letters(platform::CurrentDriveMap()), At('C', 0, PrimaryStart(0)));
  // A partition created while the machine runs gets its letter only at the next start.
  WriteTable(*DiskDriver::Instance().Unit(0), 0,
             {{kFat16B, static_cast<uint32_t>(PrimaryStart(0)), static_cast<uint32_t>(kPart)},
              {kFat16B, static_cast<uint32_t>(PrimaryStart(1)), static_cast<uint32_t>(kPart)}});
  // The second partition is on the disk by now, but the map still shows the one drive it had
  // before the write.
  EXPECT_EQ(Letters(platform::CurrentDriveMap()), At('C', 0, PrimaryStart(0)));
  EXPECT_FALSE(platform::FindMappedDrive('D').has_value());
  platform::BootDriveMap();
  EXPECT_TRUE(platform::FindMappedDrive('D').has_value());

  // Other disks, or another configuration of the machine, are a new start.
  Install({{{kLinux, kFat16}, {}}});
  // BootDriveMap is not called here: installing the disks was enough. The Linux partition is
  // passed over, so C: is the second primary, at 63 + 16065 = 16128.
  EXPECT_EQ(Letters(platform::CurrentDriveMap()), At('C', 0, PrimaryStart(1)));
  platform::Machine machine = MachineOf(WindowsVersion::Win98);
  machine.drives = {{'E', "/m/cd", DriveType::CdRom}};
  platform::SetCurrentMachine(machine);
  // Setting the machine was enough too: its folder E: is found at once, by the small letter as
  // well.
  ASSERT_TRUE(platform::FindMappedDrive('e').has_value());
  EXPECT_EQ(platform::FindMappedDrive('E')->type, DriveType::CdRom);
}

TEST_F(RunningMachine, DriveMapRequestDescribesEachKindOfDrive) {
  Install({{{kFat16B}, {kFat16}}, {{kFat32}, {}}});
  platform::Machine machine = MachineOf(WindowsVersion::Win98);
  machine.drives = {{'A', "/m/a", DriveType::Removable},
                    {'G', "/m/g", DriveType::Fixed},
                    {'R', "/m/r", DriveType::CdRom},
                    {'N', "/m/n", DriveType::Network}};
  platform::SetCurrentMachine(machine);
  // C: disk 0 primary, D: disk 1 primary, E: disk 0 logical.
  const DiskLayout d0{{kFat16B}, {kFat16}};
  // Bit 0 is A:, so C: and E: are bits 2 and 4, together 0x14. Both drives must report the whole
  // set, because they lie on the same disk.
  constexpr uint32_t kLettersOfDisk0 = (1u << 2) | (1u << 4);

  struct Case {
    const char* name;
    char letter;
    // The unit is 0x80 plus the disk's index for a partition, and 0xFF for a folder, which has no
    // disk behind it.
    uint8_t flags, unit;
    // One bit for each letter on the same disk. A folder reports its own letter alone: R: is bit
    // 17.
    uint32_t associated;
    uint64_t start;
  } const cases[] = {
      {"primary of disk 0", 'C', platform::kDriveMapLogical, 0x80, kLettersOfDisk0, PrimaryStart(0)},
      {"primary of disk 1", 'D', platform::kDriveMapLogical, 0x81, 1u << 3, PrimaryStart(0)},
      {"logical of disk 0", 'E', platform::kDriveMapLogical, 0x80, kLettersOfDisk0,
       LogicalStart(d0, 0)},
      {"removable folder", 'A', platform::kDriveMapLogical | platform::kDriveMapEjectable, 0xFF, 1u, 0},
      {"fixed folder", 'G', platform::kDriveMapLogical, 0xFF, 1u << 6, 0},
      {"CD-ROM folder", 'R', platform::kDriveMapLogical | platform::kDriveMapEjectable, 0xFF,
       1u << 17, 0},
  };
  for (const Case& c : cases) {
    // Turns the letter into the request's number: 'R' gives 18.
    MapReply reply = AskDriveMap(static_cast<uint32_t>(c.letter - 'A' + 1));
    ASSERT_TRUE(reply.called) << c.name;
    ASSERT_FALSE(Carry(reply.registers)) << c.name;
    EXPECT_EQ(reply.info.allocationLength, platform::kDriveMapInfoSize) << c.name;
    EXPECT_EQ(reply.info.infoLength, platform::kDriveMapInfoSize) << c.name;
    EXPECT_EQ(reply.info.flags, c.flags) << c.name;
    EXPECT_EQ(reply.info.int13Unit, c.unit) << c.name;
    EXPECT_EQ(reply.info.associatedDriveMap, c.associated) << c.name;
    EXPECT_EQ(reply.info.partitionStartRba, c.start) << c.name;
  }

  // Requests that reach the handler and are turned down there. N: is in the map and fails as an
  // invalid function, unlike F:, which has no drive at all and fails as an invalid drive.
  struct Refusal {
    const char* name;
    uint32_t drive;
    uint8_t allocation;
    uint32_t dosError;
  } const refusals[] = {
      {"network drive", 'N' - 'A' + 1, platform::kDriveMapInfoSize, platform::kErrorInvalidFunction},
      {"letter without a drive", 'F' - 'A' + 1, platform::kDriveMapInfoSize, platform::kErrorInvalidDrive},
      {"default drive", 0, platform::kDriveMapInfoSize, platform::kErrorInvalidDrive},
      {"record shorter than its size", 3, platform::kDriveMapInfoSize - 1, 13},
  };
  for (const Refusal& r : refusals) {
    MapReply reply = AskDriveMap(r.drive, r.allocation);
    // A refusal still counts as a completed call. The caller learns of it from the carry and eax,
    // not from the return value.
    ASSERT_TRUE(reply.called) << r.name;
    EXPECT_TRUE(Carry(reply.registers)) << r.name;
    EXPECT_EQ(reply.registers.eax, r.dosError) << r.name;
    // AskDriveMap starts from a zeroed record, so a zero length shows that the refused request did
    // not fill it in.
    EXPECT_EQ(reply.info.infoLength, 0) << r.name;
  }

  platform::DiocRegisters registers{};
  registers.eax = platform::kDosIoctlBlockDevice;
  registers.ebx = 3;
  registers.ecx = platform::kGetDriveMapInfo;
  // Cleared first, so that the error checked below must come from this call.
  platform::SetLastError(platform::kErrorSuccess);
  // With no record to fill in, the call itself fails and reports through GetLastError, unlike the
  // refusals above.
  EXPECT_FALSE(platform::Vwin32DeviceIoControl(platform::kVwin32DiocDosIoctl, &registers));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidParameter);
}

// Asks for a lock and returns the registers, where the outcome is: a refused lock also makes the
// call return true. The letter must be a capital, because the drive number is counted from 'A'.
platform::DiocRegisters Lock(char letter) {
  platform::DiocRegisters r{};
  r.eax = platform::kDosIoctlBlockDevice;
  r.ebx = static_cast<uint32_t>(letter - 'A' + 1);
  r.ecx = platform::kLockLogicalVolume;
  r.flags = platform::kCarryFlag;
  EXPECT_TRUE(platform::Vwin32DeviceIoControl(platform::kVwin32DiocDosIoctl, &r));
  return r;
}

// A lock is refused just when Windows runs and the letter is that of its directory. The table
// changes one condition at a time, and "d:\\win98" shows that the letter's case does not matter.
TEST_F(RunningMachine, TheWindowsDriveCannotBeLockedWhileWindowsRuns) {
  Install({{{kFat16B, kFat16B}, {}}});   // C: and D:
  struct Case {
    const char* name;
    const char* windowsDir;
    bool windowsRuns;
    char letter;
    bool refused;
  } const cases[] = {
      {"the Windows drive", "C:\\WINDOWS", true, 'C', true},
      {"another drive", "C:\\WINDOWS", true, 'D', false},
      {"Windows on D:", "d:\\win98", true, 'D', true},
      {"C: when Windows is on D:", "D:\\WIN98", true, 'C', false},
      {"the Windows drive while Windows does not run", "C:\\WINDOWS", false, 'C', false},
      {"a Windows drive that does not exist", "K:\\WINDOWS", true, 'K', false},
  };
  for (const Case& c : cases) {
    platform::Machine machine = MachineOf(WindowsVersion::Win98);
    machine.windowsDir = c.windowsDir;
    platform::SetCurrentMachine(machine);
    platform::SetWindowsRunning(c.windowsRuns);
    const platform::DiocRegisters r = Lock(c.letter);
    EXPECT_EQ(Carry(r), c.refused) << c.name;
    if (c.refused) {
      EXPECT_EQ(r.eax, platform::kErrorAccessDenied) << c.name;
    }
    // A refused lock must leave no trace in the lock table, and a granted one must be recorded
    // there.
    EXPECT_EQ(platform::IsVolumeLocked(c.letter), !c.refused) << c.name;
    // Several cases use the same letter, so a lock left over from one would disturb the next.
    platform::ResetVolumeLocks();
  }
}

TEST_F(RunningMachine, WindowsDirectoryComesFromTheMachine) {
  platform::Machine machine = MachineOf(WindowsVersion::Win98);
  machine.windowsDir = "D:\\WIN98";
  platform::SetCurrentMachine(machine);
  EXPECT_EQ(platform::WindowsDriveLetter(), 'D');
  char buffer[16];
  // Filled with a known character, so that the check after the short call can tell whether the
  // buffer was written.
  std::memset(buffer, 'x', sizeof buffer);
  // When the buffer is too small, the result is the size needed with the final zero, 9 here, and
  // nothing is stored. On success it is the length without the zero, 8.
  EXPECT_EQ(platform::GetWindowsDirectoryA(buffer, 8), 9u);   // 8 characters and the zero
  EXPECT_EQ(buffer[0], 'x');
  // A null buffer of size 0 is the usual way to ask for the size before allocating.
  EXPECT_EQ(platform::GetWindowsDirectoryA(nullptr, 0), 9u);
  EXPECT_EQ(platform::GetWindowsDirectoryA(buffer, sizeof buffer), 8u);
  EXPECT_STREQ(buffer, "D:\\WIN98");
}

TEST_F(RunningMachine, ImageDisksHaveNoKernelTableToReread) {
  kvtest::TempDir dir;
  const std::string image = dir / "disk0.img";
  kvtest::MakeSparseImage(image, 20000);
  platform::Machine machine = MachineOf(WindowsVersion::Win98);
  machine.disks.push_back({image, std::nullopt, false, {}});
  std::string error;
  ASSERT_TRUE(DiskDriver::Instance().LoadMachineDisks(machine, error)) << error;
  platform::SetCurrentMachine(machine);
  EXPECT_EQ(platform::RereadPartitionTable(0), platform::TableReread::NothingToTell);
  // Unit 1 does not exist, as the machine has one disk. It gets the same answer as the image, not
  // an error of its own.
  EXPECT_EQ(platform::RereadPartitionTable(1), platform::TableReread::NothingToTell);
}

}  // namespace

}  // namespace drive_map_test
