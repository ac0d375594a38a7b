// The Boot Manager on images partitioned by sfdisk, its sectors written by the test: the menu
// read at engine start, whether one is installed, putting primary and logical partitions on
// the menu and taking them off, the default entry, the preferences, the capability word of
// every record, a menu entry that follows its partition when it moves or leaves when it is
// deleted, and starts beyond cylinder 1023.  After every change `cmp -l` shows only the bytes
// the change names, and every entry of the menu names the start of its MBR entry.
#include "engine/batch/enbtman.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/boot_services.h"
#include "engine/kvapi.h"
#include "engine/kvlib2.h"
#include "engine/kvtable.h"
#include "move_disk.h"
#include "platform/disk_backend.h"
#include "platform/disk_driver.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/image_cache.h"
#include "tests/support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace bootman_test {

namespace {

using kvtest::Quote;
using kvtest::TempDir;

constexpr uint32_t kHeads = 255;
constexpr uint32_t kSpt = 63;
constexpr uint32_t C = kHeads * kSpt;   // one cylinder: 16065 sectors
constexpr uint64_t kSectorBytes = 512;

std::string N(uint64_t v) { return std::to_string(v); }

// The three CHS bytes of a start as the menu keeps them, worked out here: the true CHS, the
// cylinder's low 10 bits.
std::array<uint8_t, 3> ChsBytes(uint64_t lba) {
  const uint64_t cylinder = lba / kSpt / kHeads & 0x3FF;
  return {static_cast<uint8_t>(lba / kSpt % kHeads),
          static_cast<uint8_t>((lba % kSpt + 1) | (cylinder >> 2 & 0xC0)),
          static_cast<uint8_t>(cylinder & 0xFF)};
}

std::string Padded(std::string name) {
  name.resize(8, ' ');
  return name;
}

// One entry of a menu block as the test writes it.
struct Entry {
  uint8_t disk;
  uint32_t start;
  uint8_t flag;
  std::string name;
};

// An image of whole cylinders partitioned by sfdisk, and byte access to it.
class Image {
 public:
  Image(const TempDir& dir, const std::string& name, uint32_t cylinders,
        const std::string& script)
      : dir_(dir), path_(dir / name) {
    kvtest::MakeSparseImage(path_, uint64_t{cylinders} * C);
    kvtest::Sfdisk(path_, script);
  }
  const std::string& path() const { return path_; }

  void Write(uint64_t offset, const std::string& bytes) const {
    std::fstream f(path_, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::string Read(uint64_t offset, size_t size) const {
    const std::vector<uint8_t> bytes = kvtest::ReadFileRange(path_, offset, size);
    return std::string(bytes.begin(), bytes.end());
  }

  // A Boot Manager in the partition at `start`: sector 0 with its signature, the preferences
  // and the block of disk 0.
  void InstallBootManager(uint32_t start, const std::vector<Entry>& block,
                          const std::string& defaultName, uint16_t ticks = 0xFFFF) const {
    Write(start * kSectorBytes + 3, "APJ&WN");
    std::string prefs(kSectorBytes, '\0');
    const std::array<uint8_t, 3> chs = ChsBytes(start);
    prefs[0] = '\x80';
    std::copy(chs.begin(), chs.end(), prefs.begin() + 1);
    prefs[4] = '\x34';   // mu
    prefs[5] = '\x12';
    prefs[6] = static_cast<char>(ticks & 0xFF);
    prefs[7] = static_cast<char>(ticks >> 8);
    prefs[8] = '\x11';   // ss
    prefs[9] = '\x01';   // menu mode
    prefs[10] = '\x22';  // id
    prefs[11] = '\x33';  // rb
    prefs.replace(20, 8, Padded(defaultName));
    prefs.replace(32, 8, Padded("INDEX1"));
    prefs.replace(68, 8, Padded("IMMED"));
    prefs.replace(80, 8, Padded("LAST"));
    Write((uint64_t{start} + 1) * kSectorBytes, prefs);
    std::string table;
    for (const Entry& e : block) table += EntryBytes(e);
    Write((uint64_t{start} + 3) * kSectorBytes, table);
  }
  static std::string EntryBytes(const Entry& e) {
    const std::array<uint8_t, 3> chs = ChsBytes(e.start);
    std::string bytes(1, static_cast<char>(e.disk));
    bytes.append(chs.begin(), chs.end());
    bytes += static_cast<char>(e.flag);
    bytes += Padded(e.name);
    bytes.append(3, '\0');
    return bytes;
  }

  // The EPBR that holds the logical partition starting at `logical`, found along the chain.
  uint64_t EpbrOf(uint32_t logical) const {
    uint64_t extended = 0;
    for (int i = 0; i < 4 && extended == 0; ++i) {
      const std::string e = Read(446 + 16 * i, 16);
      if (e[4] == '\x05' || e[4] == '\x0f') extended = Le32(e, 8);
    }
    for (uint64_t epbr = extended; epbr != 0;) {
      const std::string e = Read(epbr * kSectorBytes + 446, 32);
      if (epbr + Le32(e, 8) == logical) return epbr;
      const uint32_t link = Le32(e, 24);
      epbr = link != 0 ? extended + link : 0;
    }
    return 0;
  }
  void SetEpbrMenu(uint32_t logical, uint8_t flag, const std::string& name) const {
    Write(EpbrOf(logical) * kSectorBytes + 0x18A, std::string(1, static_cast<char>(flag)) +
                                                      Padded(name));
  }

  // A copy of the image as it is now.
  std::string Snapshot() const {
    const std::string copy = dir_ / "before.img";
    EXPECT_TRUE(kvtest::CopySparse(path_, copy)) << path_;
    return copy;
  }

 private:
  static uint32_t Le32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
    return v;
  }
  const TempDir& dir_;
  std::string path_;
};

// `sfdisk -d`, the image's path written as "disk".
std::string SfdiskDump(const std::string& image) {
  std::string out;
  EXPECT_EQ(kvtest::Run("sfdisk -d " + Quote(image) + " 2>&1", &out), 0) << out;
  for (size_t at = out.find(image); at != std::string::npos; at = out.find(image, at))
    out.replace(at, image.size(), "disk");
  return out;
}

// The MBR partitions (numbers 1-4) by start: start -> type.
std::map<uint32_t, std::string> MbrPartitions(const std::string& image) {
  std::map<uint32_t, std::string> starts;
  std::istringstream lines(SfdiskDump(image));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("disk", 0) != 0) continue;
    const int number = std::stoi(line.substr(4));
    const size_t start = line.find("start=");
    const size_t type = line.find("type=");
    if (number > 4 || start == std::string::npos || type == std::string::npos) continue;
    starts[static_cast<uint32_t>(std::stoul(line.substr(start + 6)))] = line.substr(type + 5);
  }
  return starts;
}

// Every entry of disk 0's block names the start of an MBR entry, in the order of their
// starts; the entries after them are empty.
::testing::AssertionResult MenuFollowsTable(const Image& image, uint32_t bootManager) {
  const std::map<uint32_t, std::string> mbr = MbrPartitions(image.path());
  const std::string block = image.Read((uint64_t{bootManager} + 3) * kSectorBytes, 64);
  auto it = mbr.begin();
  for (int i = 0; i < 4; ++i) {
    const std::string entry = block.substr(16 * i, 16);
    if (it == mbr.end()) {
      if (entry != std::string(16, '\0'))
        return ::testing::AssertionFailure() << "entry " << i << " is not empty";
      continue;
    }
    const std::array<uint8_t, 3> chs = ChsBytes(it->first);
    if (entry.substr(1, 3) != std::string(chs.begin(), chs.end()))
      return ::testing::AssertionFailure()
             << "entry " << i << " does not name sector " << it->first;
    ++it;
  }
  return ::testing::AssertionSuccess();
}

// A run of bytes a change may touch.
struct Range {
  uint64_t from;
  uint64_t size;
};

// `cmp -l`: every byte that differs between the images lies in one of the ranges, and at
// least one byte differs when `expectChange`.
::testing::AssertionResult OnlyChanged(const std::string& before, const std::string& after,
                                       const std::vector<Range>& allowed,
                                       bool expectChange = true) {
  std::string out;
  kvtest::Run("cmp -l " + Quote(before) + " " + Quote(after), &out);
  std::istringstream lines(out);
  int changed = 0;
  for (uint64_t offset = 0; lines >> offset;) {
    std::string oldByte, newByte;
    lines >> oldByte >> newByte;
    ++changed;
    const uint64_t at = offset - 1;
    const bool inside = std::any_of(allowed.begin(), allowed.end(), [at](const Range& r) {
      return at >= r.from && at < r.from + r.size;
    });
    if (!inside)
      return ::testing::AssertionFailure()
             << "byte " << at << " (sector " << at / kSectorBytes << " offset "
             << at % kSectorBytes << ") changed";
  }
  if (expectChange && changed == 0) return ::testing::AssertionFailure() << "nothing changed";
  return ::testing::AssertionSuccess();
}

// The engine on images (255 heads, 63 sectors per track).
class Session : public movedisk::Session {
 public:
  explicit Session(const std::vector<std::string>& images, const std::string& switches = "")
      : movedisk::Session(kvtest::ImageDisks(images, kHeads, kSpt), switches) {}
};

// The record of a disk that starts at `start` and is of one of the kinds.
KVPARTITION* At(int disk, uint32_t start, int kinds = FIND_PRIMARY | FIND_EXTENDED | FIND_LOGICAL) {
  for (KVPARTITION* p = GetDiskByIndex(disk)->firstPartition; p != nullptr; p = p->next)
    if (p->firstSector == start && (PartitionKind(p) & kinds)) return p;
  return nullptr;
}

// ---- The machine of most tests ----------------------------------------------------------------
//
//   BM  Boot Manager            [63, C)          entry 0, its own
//   P1  on the menu, "OS2"      [C, 4C)          entry 1, the default
//   P2  not on the menu         [5C, 7C)         entry 2
//   E   extended                [8C, 16C)        entry 3
//   L1  logical, "LINUX"        [8C + 63, 11C)   on the menu
//   L2  logical                 [12C + 63, 14C)  not on the menu
// and free space up to 20C.
constexpr uint32_t kBm = 63, kP1 = C, kP2 = 5 * C, kE = 8 * C;
constexpr uint32_t kL1 = 8 * C + 63, kL2 = 12 * C + 63;
constexpr uint64_t kPrefs = (kBm + 1) * kSectorBytes;
constexpr uint64_t kTable = (kBm + 3) * kSectorBytes;

std::unique_ptr<Image> MenuMachine(const TempDir& dir, uint16_t ticks = 0xFFFF) {
  auto image = std::make_unique<Image>(
      dir, "disk.img", 20,
      "start=63, size=" + N(C - 63) + ", type=a\n" + "start=" + N(kP1) + ", size=" + N(3 * C) +
          ", type=da\n" + "start=" + N(kP2) + ", size=" + N(2 * C) + ", type=da\n" +
          "start=" + N(kE) + ", size=" + N(8 * C) + ", type=5\n" + "start=" + N(kL1) +
          ", size=" + N(3 * C - 63) + ", type=da\n" + "start=" + N(kL2) +
          ", size=" + N(2 * C - 63) + ", type=da\n");
  image->InstallBootManager(kBm,
                            {{0x80, kBm, 0, ""}, {0, kP1, 1, "OS2"}, {0, kP2, 0, ""},
                             {0, kE, 0, ""}},
                            "OS2", ticks);
  image->SetEpbrMenu(kL1, 1, "LINUX");
  image->SetEpbrMenu(kL2, 0, "");
  return image;
}

// The bytes of entry i of disk 0's block: its flag and name, or its CHS.
Range EntryName(int i) { return {kTable + 16 * i + 4, 9}; }
Range EntryChs(int i) { return {kTable + 16 * i + 1, 3}; }
Range EpbrMenu(const Image& image, uint32_t logical) {
  return {image.EpbrOf(logical) * kSectorBytes + 0x18A, 9};
}
constexpr Range kDefaultName{kPrefs + 20, 8};

// ---- Finding it -----------------------------------------------------------------------------

TEST(BootManagerMenu, APartitionOfType0AWithoutTheSignatureIsPassedOverAndTheSearchGoesOn) {
  struct Case {
    const char* what;
    bool junkFirst;      // a type 0x0A partition without the signature at [63, C)
    bool realSecond;     // the Boot Manager at [2C, 3C)
    KVRET present;
  };
  const Case cases[] = {
      {"the signature alone counts", true, false, 1},
      {"the search goes on past it", true, true, KV_OK},
      {"no partition of type 0x0A", false, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Image image(dir, "disk.img", 10,
                "start=63, size=" + N(C - 63) + ", type=" + (c.junkFirst ? "a" : "da") + "\n" +
                    "start=" + N(2 * C) + ", size=" + N(C) + ", type=" +
                    (c.realSecond ? "a" : "da") + "\n");
    image.Write(63 * kSectorBytes + 3, "APJ&WX");
    if (c.realSecond) image.InstallBootManager(2 * C, {{0, 63, 1, "JUNK"}}, "JUNK");
    Session session({image.path()});
    EXPECT_EQ(enIsBootManagerPresent(), c.present);
    // The menu came from the partition with the signature.
    EXPECT_STREQ(At(0, 63)->bootMenuName, c.realSecond ? "JUNK" : "");
  }
}

// ---- Names ----------------------------------------------------------------------------------

TEST(BootManagerMenu, AddingAndRemovingChangesOnlyTheEntryOrTheEpbrBytes) {
  struct Case {
    const char* what;
    uint32_t start;
    const char* name;     // null: removed
    std::string nameAfter;
    uint8_t flagAfter;
    bool defaultRewritten;
  };
  const Case cases[] = {
      {"primary added, ANSI to OEM", kP2, "\xC4rger95", "\x8Erger95", 1, false},
      {"a name longer than 8 is cut", kP2, "WINDOWS98SE", "WINDOWS9", 1, false},
      {"the default primary removed", kP1, nullptr, "", 0, true},
      {"logical added", kL2, "DOS", "DOS", 1, false},
      {"logical removed: its start as its name", kL1, nullptr, "0001f647", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto image = MenuMachine(dir);
    const std::string before = image->Snapshot();
    const bool logical = c.start == kL1 || c.start == kL2;
    {
      Session session({image->path()});
      KVPARTITION* p = At(0, c.start);
      ASSERT_NE(p, nullptr);
      ASSERT_EQ(c.name != nullptr ? enAddToBootManager(p, c.name) : enRemoveFromBootManager(p),
                KV_OK);
      EXPECT_EQ(p->bootMenuName, c.nameAfter);
      EXPECT_EQ(p->bootMenuFlag, c.flagAfter);
      EXPECT_EQ((p->bootMenuFlags & BOOTMENU_LISTED) != 0, c.flagAfter != 0);
    }
    const int entry = c.start == kP1 ? 1 : 2;
    std::vector<Range> allowed{logical ? EpbrMenu(*image, c.start) : EntryName(entry)};
    if (c.defaultRewritten) allowed.push_back(kDefaultName);
    EXPECT_TRUE(OnlyChanged(before, image->path(), allowed));
    EXPECT_EQ(SfdiskDump(image->path()), SfdiskDump(before));
    EXPECT_TRUE(MenuFollowsTable(*image, kBm));
    const std::string onDisk = logical ? image->Read(allowed[0].from, 9)
                                       : image->Read(EntryName(entry).from, 9);
    EXPECT_EQ(onDisk, std::string(1, static_cast<char>(c.flagAfter)) + Padded(c.nameAfter));
    if (c.defaultRewritten) {
      EXPECT_EQ(image->Read(kDefaultName.from, 8), Padded(""));
    }
    // The next start reads what was written.
    Session again({image->path()});
    EXPECT_EQ(At(0, c.start)->bootMenuName, c.nameAfter);
  }
}

TEST(BootManagerMenu, ALogicalPartitionWhoseEpbrLostItsSignatureIsRefused) {
  TempDir dir;
  auto image = MenuMachine(dir);
  Session session({image->path()});
  image->Write(image->EpbrOf(kL2) * kSectorBytes + 510, std::string(2, '\0'));
  const std::string before = image->Snapshot();
  KVPARTITION* p = At(0, kL2);
  EXPECT_EQ(enAddToBootManager(p, "DOS"), ERR_BOOT_MENU_NO_EPBR);
  EXPECT_STREQ(p->bootMenuName, "") << "the record keeps what the disk holds";
  EXPECT_TRUE(OnlyChanged(before, image->path(), {}, false));
}

// ---- The default ----------------------------------------------------------------------------

TEST(BootManagerMenu, SettingTheDefaultWritesItsNameAndMovesTheMark) {
  TempDir dir;
  auto image = MenuMachine(dir);
  const std::string before = image->Snapshot();
  {
    Session session({image->path()});
    KVPARTITION* p1 = At(0, kP1);
    KVPARTITION* l1 = At(0, kL1);
    ASSERT_EQ(enSetBootManagerDefault(l1), KV_OK);
    EXPECT_TRUE(l1->bootMenuFlags & BOOTMENU_DEFAULT);
    EXPECT_FALSE(l1->bootMenuFlags & BOOTMENU_CAN_SET_DEFAULT);
    EXPECT_FALSE(p1->bootMenuFlags & BOOTMENU_DEFAULT);
    EXPECT_TRUE(p1->bootMenuFlags & BOOTMENU_CAN_SET_DEFAULT) << "the previous default";
  }
  EXPECT_EQ(image->Read(kDefaultName.from, 8), Padded("LINUX"));
  EXPECT_TRUE(OnlyChanged(before, image->path(), {kDefaultName}));
}

TEST(BootManagerMenu, RenamingTheDefaultRewritesTheDefaultName) {
  TempDir dir;
  auto image = MenuMachine(dir);
  const std::string before = image->Snapshot();
  {
    Session session({image->path()});
    ASSERT_EQ(enAddToBootManager(At(0, kP1), "WARP4"), KV_OK);
    EXPECT_TRUE(At(0, kP1)->bootMenuFlags & BOOTMENU_DEFAULT);
  }
  EXPECT_EQ(image->Read(kDefaultName.from, 8), Padded("WARP4"));
  EXPECT_EQ(image->Read(EntryName(1).from, 9), "\x01" + Padded("WARP4"));
  EXPECT_TRUE(OnlyChanged(before, image->path(), {kDefaultName, EntryName(1)}));
}

// ---- Preferences ----------------------------------------------------------------------------

TEST(BootManagerPrefs, TicksReadAsSecondsOrAnIndefiniteWait) {
  struct Case {
    uint16_t ticks;
    uint8_t indefinite;
    uint16_t seconds;
  };
  const Case cases[] = {{0xFFFF, 1, 999}, {100, 0, 5}, {1620, 0, 90}, {0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ticks);
    TempDir dir;
    auto image = MenuMachine(dir, c.ticks);
    Session session({image->path()});
    BOOTMAN_PREFS prefs{9, 9, 9};
    kvtest::DebugCapture log;
    ASSERT_EQ(enGetBootManagerPrefs(&prefs), KV_OK);
    EXPECT_NE(log.text().find("enGetBootManagerPrefs: Secs = " + N(c.seconds) + " Mode = 1"),
              std::string::npos);
    EXPECT_NE(log.text().find("  default \"OS2     \""), std::string::npos);
    EXPECT_EQ(prefs.indefinite, c.indefinite);
    EXPECT_EQ(prefs.seconds, c.seconds);
    EXPECT_EQ(prefs.mode, 1);
  }
}

TEST(BootManagerPrefs, WritingChangesOnlyTheTimeOutAndTheMode) {
  struct Case {
    const char* what;
    BOOTMAN_PREFS prefs;
    uint16_t ticks;
  };
  const Case cases[] = {
      {"90 seconds", {0, 90, 2}, 1620},
      {"indefinitely", {1, 90, 2}, 0xFFFF},
      {"a wait too long for the ticks stays finite", {0, 4000, 2}, 0xFFFE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto image = MenuMachine(dir, 100);
    const std::string before = image->Snapshot();
    {
      Session session({image->path()});
      ASSERT_EQ(enSetBootManagerPrefs(&c.prefs), KV_OK);
    }
    const std::string prefs = image->Read(kPrefs, 10);
    EXPECT_EQ(static_cast<uint8_t>(prefs[6]) | static_cast<uint8_t>(prefs[7]) << 8, c.ticks);
    EXPECT_EQ(prefs[9], 2);
    EXPECT_TRUE(OnlyChanged(before, image->path(), {{kPrefs + 6, 2}, {kPrefs + 9, 1}}));
  }
}

TEST(BootManagerPrefs, WithoutABootManagerNothingIsReadOrWritten) {
  TempDir dir;
  Image image(dir, "disk.img", 4, "start=" + N(C) + ", size=" + N(C) + ", type=da\n");
  Session session({image.path()});
  BOOTMAN_PREFS prefs{0, 10, 0};
  EXPECT_EQ(enGetBootManagerPrefs(&prefs), ERR_NO_BOOT_MANAGER);
  EXPECT_EQ(enSetBootManagerPrefs(&prefs), ERR_NO_BOOT_MANAGER);
  EXPECT_EQ(enAddToBootManager(At(0, C), "X"), ERR_NO_BOOT_MANAGER);
}

// ---- Engine start and the capability word ------------------------------------------------------

constexpr uint32_t kOnMenu = BOOTMENU_LISTED | BOOTMENU_CAN_RENAME | BOOTMENU_CAN_REMOVE;

TEST(BootManagerMenu, StartReadsNamesFlagsAndTheDefaultAndEachRecordOffersWhatItsStateAllows) {
  TempDir dir;
  auto image = MenuMachine(dir);
  kvtest::DebugCapture log;
  Session session({image->path()});
  EXPECT_NE(log.text().find("  128,   0,  1, 1 0x00 \"        \" 0x000000"), std::string::npos);
  EXPECT_NE(log.text().find("    0,   1,  0, 1 0x01 \"OS2     \" 0x000000"), std::string::npos);
  struct Case {
    const char* what;
    uint32_t start;
    int kinds;
    const char* name;
    uint8_t flag;
    uint32_t word;
  };
  const Case cases[] = {
      {"the Boot Manager never goes on the menu", kBm, FIND_PRIMARY, "", 0, 0},
      {"the default", kP1, FIND_PRIMARY, "OS2", 1, kOnMenu | BOOTMENU_DEFAULT},
      {"not on the menu", kP2, FIND_PRIMARY, "", 0, BOOTMENU_CAN_ADD},
      {"extended", kE, FIND_EXTENDED, "", 0, 0},
      {"EPBR", kE, FIND_EPBR_LINK, "", 0, 0},
      {"logical on the menu", kL1, FIND_LOGICAL, "LINUX", 1, kOnMenu | BOOTMENU_CAN_SET_DEFAULT},
      {"logical not on the menu", kL2, FIND_LOGICAL, "", 0, BOOTMENU_CAN_ADD},
      {"free space", 4 * C, FIND_FREE, "", 0, 0},
      {"free space in the extended partition", 11 * C, FIND_FREE, "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const KVPARTITION* p = At(0, c.start, c.kinds);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->bootMenuName, c.name);
    EXPECT_EQ(p->bootMenuFlag, c.flag);
    EXPECT_EQ(p->bootMenuFlags, c.word);
  }
}

TEST(BootManagerCapabilities, WithoutOneOnlyPrimaryFreeSpaceOfTheFirstDiskOffersAnInstall) {
  TempDir dir;
  // Disk 0: P [C, 3C), E [5C, 10C) holding L [5C + 63, 7C); disk 1: P [C, 3C).
  Image first(dir, "first.img", 20,
              "start=" + N(C) + ", size=" + N(2 * C) + ", type=da\nstart=" + N(5 * C) +
                  ", size=" + N(5 * C) + ", type=5\nstart=" + N(5 * C + 63) + ", size=" +
                  N(2 * C - 63) + ", type=da\n");
  Image second(dir, "second.img", 20, "start=" + N(C) + ", size=" + N(2 * C) + ", type=da\n");
  Session session({first.path(), second.path()});
  KVDISK* disk0 = GetDiskByIndex(0);
  const uint32_t limit = disk0->sectorsBelow1024;
  struct Case {
    const char* what;
    int disk;
    uint32_t start;
    uint32_t count;      // 0: the record the engine made
    uint32_t flags;
    bool install;
  };
  const Case cases[] = {
      {"primary free space of disk 0", 0, 3 * C, 0, 0, true},
      {"free space in the extended partition", 0, 7 * C, 0, 0, false},
      {"free space of disk 1", 1, 3 * C, 0, 0, false},
      {"a partition", 0, C, 0, 0, false},
      {"27 sectors ending at the CHS limit", 0, limit - 27, 27, 0, true},
      {"27 sectors ending past the CHS limit", 0, limit - 26, 27, 0, false},
      {"26 sectors", 0, limit - 100, 26, 0, false},
      {"hand-made logical free space", 0, limit - 200, 100, PART_LOGICAL, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KVPARTITION* p = nullptr;
    if (c.count == 0) {
      p = At(c.disk, c.start, ~0);
    } else {
      p = kvtest::AddPartition(GetDiskByIndex(c.disk), c.start, c.count, 0);
      ASSERT_NE(p, nullptr);
      p->fsClass = FS_FREE;
      p->flags |= c.flags;
      bootman(p);
    }
    ASSERT_NE(p, nullptr);
    EXPECT_EQ((p->bootMenuFlags & BOOTMENU_CAN_INSTALL) != 0, c.install);
    EXPECT_EQ(p->bootMenuFlags & ~BOOTMENU_CAN_INSTALL, 0u);
  }
}

TEST(BootManagerCapabilities, AFullMbrOffersNoInstall) {
  TempDir dir;
  std::string script;
  for (uint32_t i = 0; i < 4; ++i)
    script += "start=" + N((2 * i + 1) * C) + ", size=" + N(C) + ", type=da\n";
  Image image(dir, "disk.img", 10, script);
  Session session({image.path()});
  const KVPARTITION* free = At(0, 2 * C, FIND_FREE);
  ASSERT_NE(free, nullptr);
  EXPECT_EQ(free->bootMenuFlags, 0u);
}

// ---- Moves and deletes ----------------------------------------------------------------------

TEST(BootManagerMenu, AMovedPartitionsEntryFollowsItsStart) {
  TempDir dir;
  auto image = MenuMachine(dir);
  const std::string before = image->Snapshot();
  {
    Session session({image->path()}, "/MUP");
    ASSERT_EQ(enMove(At(0, kP1), 2 * C, 0), KV_OK);
    EXPECT_STREQ(At(0, 2 * C)->bootMenuName, "OS2");
  }
  const std::array<uint8_t, 3> chs = ChsBytes(2 * C);
  EXPECT_EQ(image->Read(EntryChs(1).from, 3), std::string(chs.begin(), chs.end()));
  EXPECT_TRUE(MenuFollowsTable(*image, kBm));
  // The MBR and the entry's start; the partition's sectors are all zero and stay so.
  EXPECT_TRUE(OnlyChanged(before, image->path(), {{0, kSectorBytes}, EntryChs(1)}));
  Session again({image->path()});
  EXPECT_STREQ(At(0, 2 * C)->bootMenuName, "OS2");
}

TEST(BootManagerMenu, ADeletedPartitionLeavesTheMenu) {
  TempDir dir;
  auto image = MenuMachine(dir);
  const std::string before = image->Snapshot();
  {
    Session session({image->path()});
    ASSERT_EQ(enDelete(At(0, kP1)), KV_OK);
  }
  // Its entry is gone and those after it moved up, as a block built after the delete has them.
  EXPECT_TRUE(MenuFollowsTable(*image, kBm));
  EXPECT_EQ(image->Read(kTable, 64),
            Image::EntryBytes({0x80, kBm, 0, ""}) + Image::EntryBytes({0, kP2, 0, ""}) +
                Image::EntryBytes({0, kE, 0, ""}) + std::string(16, '\0'));
  EXPECT_TRUE(OnlyChanged(before, image->path(), {{0, kSectorBytes}, {kTable, 64}}));
  Session again({image->path()});
  for (KVPARTITION* p = GetDiskByIndex(0)->firstPartition; p != nullptr; p = p->next)
    EXPECT_STRNE(p->bootMenuName, "OS2");
}

// ---- Beyond cylinder 1023 -------------------------------------------------------------------

TEST(BootManagerMenu, AStartBeyondCylinder1023MatchesThroughTheLow10Bits) {
  TempDir dir;
  constexpr uint32_t kFar = 1030 * C;
  Image image(dir, "disk.img", 1032,
              "start=63, size=" + N(C - 63) + ", type=a\nstart=" + N(kFar) + ", size=" +
                  N(2 * C) + ", type=da\nstart=" + N(2 * C) + ", size=" + N(C) + ", type=da\n");
  image.InstallBootManager(
      kBm, {{0x80, kBm, 0, ""}, {0, 2 * C, 0, ""}, {0, kFar, 1, "FAR"}}, "FAR");
  const std::string table = image.Read(kTable, 64);
  {
    Session session({image.path()});
    KVPARTITION* far = At(0, kFar);
    ASSERT_NE(far, nullptr);
    EXPECT_STREQ(far->bootMenuName, "FAR");
    EXPECT_TRUE(far->bootMenuFlags & BOOTMENU_DEFAULT);
    // Rebuilding the block for another entry writes the far entry as it was.
    ASSERT_EQ(enAddToBootManager(At(0, 2 * C), "NEAR"), KV_OK);
  }
  std::string expected = table;
  expected.replace(16 + 4, 9, "\x01" + Padded("NEAR"));
  EXPECT_EQ(image.Read(kTable, 64), expected);
  EXPECT_TRUE(MenuFollowsTable(image, kBm));
}

}  // namespace

}  // namespace bootman_test
