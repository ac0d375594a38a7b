// Editing round trip: the table editor's creates, deletes, resizes and type changes on sparse
// images (255 heads, 63 sectors per track, beyond cylinder 1023), checked after every step
// against a fresh start of the engine and against outside tools: `sfdisk --verify` is clean,
// `sfdisk -J` and `mmls` see the engine's partitions, and `fdisk -l` shows the CHS rule
// (the 1023/254/63 placeholder from cylinder 1024 on).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "engine/kvlib2.h"
#include "engine/kvtable.h"
#include "tests/support/test_support.h"
#include "table_disk.h"

// This file's names stay its own when test files are compiled together.
namespace table_roundtrip_test {

namespace {

using kvtest::Quote;
using kvtest::Run;
using tabledisk::C;
using tabledisk::Details;
using tabledisk::kHeads;
using tabledisk::kSpt;
using tabledisk::Layout;
using tabledisk::RecordAt;
using tabledisk::TableDisk;

constexpr uint32_t kCylinders = 1300;  // past cylinder 1023, so the placeholder shows
const uint8_t kDataTypes[] = {0x06, 0x0B, 0x0C, 0x0E, 0x07, 0x83, 0x82};

// ---------------------------------------------------------------------------------------------
// What the outside tools see.

// A partition as an outside tool lists it.
struct Listed {
  uint64_t start, size;
  unsigned type;
  bool operator<(const Listed& o) const {
    return start < o.start || (start == o.start && size < o.size);
  }
  bool operator==(const Listed& o) const {
    return start == o.start && size == o.size && type == o.type;
  }
};

std::string Show(const std::vector<Listed>& parts) {
  std::string text;
  for (const Listed& p : parts) {
    char item[64];
    std::snprintf(item, sizeof item, " %llu+%llu/%02x", static_cast<unsigned long long>(p.start),
                  static_cast<unsigned long long>(p.size), p.type);
    text += item;
  }
  return text;
}

// Every partition sfdisk lists: primaries, the extended partition and the logicals.
std::vector<Listed> SfdiskPartitions(const std::string& image) {
  std::string out;
  EXPECT_EQ(Run("sfdisk -J " + Quote(image) + " 2>&1", &out), 0) << out;
  std::vector<Listed> parts;
  static const std::regex entry(
      R"re("start":\s*(\d+),\s*"size":\s*(\d+),\s*"type":\s*"([0-9a-fA-F]+)")re");
  for (std::sregex_iterator it(out.begin(), out.end(), entry), end; it != end; ++it)
    parts.push_back({std::stoull((*it)[1]), std::stoull((*it)[2]),
                     static_cast<unsigned>(std::stoul((*it)[3], nullptr, 16))});
  std::sort(parts.begin(), parts.end());
  return parts;
}

// mmls: the partitions that hold data, and the extended rows (the MBR's extended entry and
// every EPBR's link entry).
void MmlsPartitions(const std::string& image, std::vector<Listed>* data,
                    std::vector<Listed>* extended) {
  std::string out;
  int rc = Run("mmls -t dos " + Quote(image) + " 2>&1", &out);
  // mmls takes a table without entries for no table.
  if (rc != 0 && out.find("No valid entries in primary table") != std::string::npos) return;
  ASSERT_EQ(rc, 0) << out;
  // "010:  Meta      0000642600   0001044224   0000401625   DOS Extended (0x05)"
  static const std::regex row(R"re(^\d+:\s+(Meta|-------|\d+:\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+)re"
                              R"re((.*)\((0x[0-9a-fA-F]+)\)\s*$)re");
  size_t pos = 0;
  while (pos < out.size()) {
    size_t eol = out.find('\n', pos);
    if (eol == std::string::npos) eol = out.size();
    const std::string line = out.substr(pos, eol - pos);
    pos = eol + 1;
    std::smatch m;
    if (!std::regex_match(line, m, row)) continue;
    Listed p{std::stoull(m[2]), std::stoull(m[4]),
             static_cast<unsigned>(std::stoul(m[6], nullptr, 16))};
    if (m[1] == "Meta") {
      if (p.type == 0x05 || p.type == 0x0F) extended->push_back(p);
    } else if (m[1] != "-------") {
      data->push_back(p);
    }
  }
  std::sort(data->begin(), data->end());
  std::sort(extended->begin(), extended->end());
}

// The CHS a table entry holds for a sector, worked out here on its own.
std::string ChsText(uint64_t lba) {
  uint64_t cylinder = lba / kSpt / kHeads, head = lba / kSpt % kHeads, sector = lba % kSpt + 1;
  if (cylinder > 1023) cylinder = 1023, head = kHeads - 1, sector = kSpt;
  return std::to_string(cylinder) + "/" + std::to_string(head) + "/" + std::to_string(sector);
}

// fdisk's rows: start and end sector with the CHS values of the entry.
void CheckFdiskChs(const std::string& image, size_t partitions, const std::string& step) {
  std::string out;
  ASSERT_EQ(
      Run("fdisk -l -o Device,Start,End,Id,Start-C/H/S,End-C/H/S " + Quote(image) + " 2>&1", &out),
      0)
      << out;
  static const std::regex row(R"re(^\S+\s+(\d+)\s+(\d+)\s+[0-9a-fA-F]+\s+(\S+)\s+(\S+)\s*$)re");
  size_t rows = 0, pos = 0;
  while (pos < out.size()) {
    size_t eol = out.find('\n', pos);
    if (eol == std::string::npos) eol = out.size();
    const std::string line = out.substr(pos, eol - pos);
    pos = eol + 1;
    if (line.rfind(image, 0) != 0) continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, row)) << line;
    ++rows;
    EXPECT_EQ(m[3].str(), ChsText(std::stoull(m[1]))) << step << ": " << line;
    EXPECT_EQ(m[4].str(), ChsText(std::stoull(m[2]))) << step << ": " << line;
  }
  EXPECT_EQ(rows, partitions) << step << "\n" << out;
}

// ---------------------------------------------------------------------------------------------
// The checks after every step.

// A record as the checks need it, from the engine's list or from kvctl's JSON.
struct Rec {
  uint64_t start, count;
  unsigned type;
  std::string kind;  // kvctl's kinds: primary, extended, epbr, logical, free, bad
  uint64_t tableSector, entryIndex;
};

std::vector<Rec> RecordsOf(const KVDISK* disk) {
  static const char* const kKinds[] = {"", "primary", "extended", "", "epbr", "",
                                       "", "",        "logical",  "", "",     "",
                                       "", "",        "",         "", "free"};
  std::vector<Rec> recs;
  for (const KVPARTITION* p = disk->firstPartition; p != nullptr; p = p->next)
    recs.push_back({p->firstSector, p->sectorCount, p->type,
                    p->fsClass == FS_BAD_TABLE ? "bad" : kKinds[PartitionKind(p)], p->tableSector,
                    p->entryIndex});
  return recs;
}

// The "partitions" of kvctl's output.
std::vector<Rec> RecordsOfJson(const std::string& json) {
  static const std::regex object(
      R"re(\{"disk":\d+,"start":(\d+),"count":(\d+),"end":\d+,"type":(\d+),"class":\d+,)re"
      R"re("kind":"(\w+)",.*?"tableSector":(\d+),"entryIndex":(\d+))re");
  std::vector<Rec> recs;
  for (std::sregex_iterator it(json.begin(), json.end(), object), end; it != end; ++it)
    recs.push_back({std::stoull((*it)[1]), std::stoull((*it)[2]),
                    static_cast<unsigned>(std::stoul((*it)[3])), (*it)[4].str(),
                    std::stoull((*it)[5]), std::stoull((*it)[6])});
  return recs;
}

std::string Show(const std::vector<Rec>& recs) {
  std::string text;
  for (const Rec& r : recs)
    text += r.kind + " " + std::to_string(r.start) + "+" + std::to_string(r.count) + " type " +
            std::to_string(r.type) + " @" + std::to_string(r.tableSector) + "." +
            std::to_string(r.entryIndex) + "\n";
  return text;
}

// The engine's partitions as the outside tools name them.
void OutsideView(const std::vector<Rec>& recs, std::vector<Listed>* all, std::vector<Listed>* data,
                 std::vector<Listed>* extended) {
  for (const Rec& r : recs) {
    const Listed part{r.start, r.count, r.type};
    if (r.kind == "extended") {
      all->push_back(part);
      extended->push_back(part);
    } else if (r.kind == "epbr") {
      // The first EPBR has no entry of its own: the MBR's extended entry points at it.
      if (r.entryIndex != NO_ENTRY) extended->push_back(part);
    } else if (r.kind == "primary" || r.kind == "logical") {
      all->push_back(part);
      data->push_back(part);
    }
  }
  std::sort(all->begin(), all->end());
  std::sort(data->begin(), data->end());
  std::sort(extended->begin(), extended->end());
}

// The outside tools agree with the engine's records: sfdisk finds nothing wrong and lists the
// same partitions, mmls the same data partitions and extended entries, fdisk the CHS rule.
void CheckOutside(const std::string& image, const std::vector<Rec>& recs, const std::string& step) {
  std::string out;
  EXPECT_EQ(Run("sfdisk --verify " + Quote(image) + " 2>&1", &out), 0) << step << "\n" << out;
  EXPECT_NE(out.find("No errors detected."), std::string::npos) << step << "\n" << out;

  std::vector<Listed> all, data, extended;
  OutsideView(recs, &all, &data, &extended);
  EXPECT_EQ(Show(SfdiskPartitions(image)), Show(all)) << step << "\n" << Show(recs);
  std::vector<Listed> mmlsData, mmlsExtended;
  MmlsPartitions(image, &mmlsData, &mmlsExtended);
  EXPECT_EQ(Show(mmlsData), Show(data)) << step << "\n" << Show(recs);
  EXPECT_EQ(Show(mmlsExtended), Show(extended)) << step << "\n" << Show(recs);
  CheckFdiskChs(image, all.size(), step);
}

// After a step: a fresh start of the engine reads back exactly the records the editor kept,
// and the outside tools agree with them.
void CheckStep(TableDisk& t, KVDISK*& disk, const std::string& step) {
  const std::string edited = Details(disk);
  disk = t.Start();
  ASSERT_NE(disk, nullptr);
  ASSERT_EQ(disk->flags & DISK_BAD_TABLE, 0u) << step << "\n" << edited;
  ASSERT_EQ(Details(disk), edited) << step;
  CheckOutside(t.image(), RecordsOf(disk), step);
}

// ---------------------------------------------------------------------------------------------
// Random edits.

class Editor {
 public:
  Editor(KVDISK*& disk, uint32_t seed) : disk_(disk), rng_(seed) {}

  uint32_t Below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(rng_() % n); }

  std::vector<KVPARTITION*> Records(int kinds) {
    std::vector<KVPARTITION*> found;
    for (KVPARTITION* p = disk_->firstPartition; p != nullptr; p = p->next)
      if (PartitionKind(p) & kinds) found.push_back(p);
    return found;
  }
  template <typename T>
  T Pick(const std::vector<T>& items) {
    return items[Below(static_cast<uint32_t>(items.size()))];
  }

  // Creates a partition in a free region: from its start (or a later cylinder) to a cylinder
  // boundary inside it.
  std::string Create() {
    auto regions = Records(FIND_FREE);
    if (regions.empty()) return "";
    // Logical free space, when there is some, more often than not: chains grow long.
    std::vector<KVPARTITION*> logicalRegions;
    for (KVPARTITION* r : regions)
      if (r->flags & PART_LOGICAL) logicalRegions.push_back(r);
    const KVPARTITION* f =
        !logicalRegions.empty() && Below(3) != 0 ? Pick(logicalRegions) : Pick(regions);
    const bool logical = f->flags & PART_LOGICAL;
    const uint64_t end = uint64_t{f->firstSector} + f->sectorCount;
    uint64_t start = f->firstSector;
    if (!logical && start % C != 0) start = start / C * C;  // the first track's region
    const uint64_t lastBoundary = end / C;
    uint64_t firstCylinder = start / C;
    if (lastBoundary <= firstCylinder) return "";
    // A later start on a cylinder boundary, now and then, in a primary region.
    if (!logical && Below(3) == 0)
      firstCylinder += Below(static_cast<uint32_t>(lastBoundary - firstCylinder - 1));
    if (firstCylinder * C > start) start = firstCylinder * C;
    if (start == 0) start = kSpt;
    const uint64_t cylinders =
        1 + Below(static_cast<uint32_t>(std::min<uint64_t>(lastBoundary - firstCylinder - 1, 150)));
    const uint64_t stop = (firstCylinder + cylinders) * C;
    uint8_t type = Pick(std::vector<uint8_t>(std::begin(kDataTypes), std::end(kDataTypes)));
    if (!logical && disk_->extended == nullptr && Below(3) == 0) type = Below(2) ? 0x05 : 0x0F;
    int slotsUsed = 0;
    for (KVPARTITION* p : Records(FIND_PRIMARY | FIND_EXTENDED)) slotsUsed += p->tableSector == 0;
    KVPARTITION* created = nullptr;
    KVRET ret = kvCreatePartition(disk_, type, static_cast<uint32_t>(start),
                                  static_cast<uint32_t>(stop - start),
                                  static_cast<uint8_t>(Below(4)), &created);
    const KVRET expected = !logical && slotsUsed == 4 ? ERR_NO_MBR_SLOT : KV_OK;
    EXPECT_EQ(ret, expected) << "create " << start << "+" << stop - start << "\n" << Layout(disk_);
    return "create " + std::to_string(type) + " " + std::to_string(start) + "+" +
           std::to_string(stop - start) + " -> " + std::to_string(ret);
  }

  std::string Delete() {
    auto records = Records(FIND_PRIMARY | FIND_EXTENDED | FIND_LOGICAL | FIND_EPBR_LINK);
    if (records.empty()) return "";
    KVPARTITION* p = Pick(records);
    // The extended partition takes its whole chain with it: seldom.
    if (PartitionKind(p) == FIND_EXTENDED && Below(4) != 0) p = Pick(records);
    const uint32_t start = p->firstSector;
    const bool emptyLink = p->fsClass == FS_EPBR && IsEmptyEpbrLink(p);
    const std::string what =
        std::string(p->fsClass == FS_EPBR ? "delete by link " : "delete ") + std::to_string(start);
    DropFreeRecords(disk_);
    KVRET ret = kvDeletePartition(p);
    EXPECT_EQ(ret, emptyLink ? ERR_BAD_ARGUMENT : KV_OK) << what << "\n" << Layout(disk_);
    EXPECT_EQ(ComputeFreeSpace(disk_), KV_OK);
    return what + " -> " + std::to_string(ret);
  }

  // A new end on a cylinder boundary within the room after the partition.
  std::string Resize() {
    auto records = Records(FIND_PRIMARY | FIND_EXTENDED | FIND_LOGICAL);
    if (records.empty()) return "";
    KVPARTITION* p = Pick(records);
    uint64_t minEnd = uint64_t{p->firstSector} + 1;
    if (PartitionKind(p) == FIND_EXTENDED) {
      for (const KVPARTITION* q = p->next; q != nullptr && (q->flags & PART_LOGICAL); q = q->next)
        if (q->fsClass != FS_FREE)
          minEnd = std::max<uint64_t>(minEnd, uint64_t{q->firstSector} + q->sectorCount);
    }
    const uint64_t maxEnd = uint64_t{p->firstSector} + p->room;
    const uint64_t lo = (minEnd + C - 1) / C, hi = maxEnd / C;
    if (hi < lo) return "";
    const uint64_t end =
        (lo + Below(static_cast<uint32_t>(std::min<uint64_t>(hi - lo + 1, 300)))) * C;
    const uint32_t count = static_cast<uint32_t>(end - p->firstSector);
    const std::string what =
        "resize " + std::to_string(p->firstSector) + " to " + std::to_string(count);
    KVRET ret = kvSetPartitionSize(p, count);
    EXPECT_EQ(ret, KV_OK) << what << "\n" << Layout(disk_);
    return what + " -> " + std::to_string(ret);
  }

  std::string Retype() {
    auto records = Records(FIND_PRIMARY | FIND_LOGICAL);
    if (records.empty()) return "";
    KVPARTITION* p = Pick(records);
    uint8_t type = Pick(std::vector<uint8_t>(std::begin(kDataTypes), std::end(kDataTypes)));
    const std::string what =
        "settype " + std::to_string(p->firstSector) + " " + std::to_string(type);
    KVRET ret = kvSetPartitionType(p, type, p->fsClass);
    if (ret == KV_OK) ret = ClassifyPartition(p);
    EXPECT_EQ(ret, KV_OK) << what;
    return what + " -> " + std::to_string(ret);
  }

  std::string Step() {
    std::string done;
    switch (Below(10)) {
      case 0:
      case 1:
      case 2:
        done = Delete();
        break;
      case 3:
      case 4:
        done = Resize();
        break;
      case 5:
        done = Retype();
        break;
      default:
        break;
    }
    if (done.empty()) done = Create();
    return done;
  }

 private:
  KVDISK*& disk_;
  std::mt19937 rng_;
};

// A row per seed, a ctest entry each.
class TableRandomEdits : public ::testing::TestWithParam<uint32_t> {};

TEST_P(TableRandomEdits, StayReadableByTheEngineAndOutsideTools) {
  constexpr int kSteps = 40;
  const uint32_t seed = GetParam();
  TableDisk t(uint64_t{kCylinders} * C);
  if (seed % 2 == 0) kvtest::Sfdisk(t.image(), "");  // else: no table at all
  KVDISK* disk = t.Start();
  ASSERT_NE(disk, nullptr);
  Editor editor(disk, seed);
  std::string history;
  for (int i = 0; i < kSteps && !::testing::Test::HasFailure(); ++i) {
    history += editor.Step() + "\n";
    CheckStep(t, disk, "seed " + std::to_string(seed) + ":\n" + history);
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, TableRandomEdits, ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u),
                         [](const auto& info) { return "seed_" + std::to_string(info.param); });

// ---------------------------------------------------------------------------------------------
// The same through the test driver's edit commands, one process per step.

std::string Kvctl(const std::string& image, const std::string& arguments, int* status) {
  std::string out;
  *status =
      Run(Quote(KVCTL_PATH) + " --disk " + Quote(image) + " " + arguments + " 2>/dev/null", &out);
  return out;
}

TEST(TableRoundTrip, KvctlEditCommandsUpToFullSlotsAndTheLastLogical) {
  TableDisk t(uint64_t{kCylinders} * C);  // no table yet
  auto at = [](int64_t cylinders, int64_t sectors = 0) {
    return std::to_string(cylinders * C + sectors);
  };
  struct Step {
    std::string arguments;
    KVRET result;
  };
  const Step steps[] = {
      {"create 0 6 63 " + at(2, -63), KV_OK},
      {"create 0 15 " + at(2) + " " + at(1100), KV_OK},  // extended, past cylinder 1023
      {"create 0 131 " + at(2, 63) + " " + at(10, -63), KV_OK},
      {"create 0 11 " + at(12) + " " + at(20), KV_OK},
      {"create 0 12 " + at(1030) + " " + at(50), KV_OK},  // an EPBR beyond cylinder 1023
      {"settype 0 " + at(12, 63) + " 7", KV_OK},
      {"setsize 0 " + at(12, 63) + " " + at(25, -63), KV_OK},
      {"movelogical 0 " + at(12, 63) + " " + at(40, 63), KV_OK},
      {"movelogical 0 " + at(2, 63) + " " + at(5, 63), KV_OK},  // the first one, up
      {"delete 0 " + at(1030, 63), KV_OK},                      // the last logical
      {"create 0 131 " + at(1104) + " " + at(10), KV_OK},
      {"create 0 130 " + at(1120) + " " + at(10), KV_OK},  // four slots used
      {"create 0 7 " + at(1200) + " " + at(10), ERR_NO_MBR_SLOT},
      {"delete 0 " + at(40, 63), KV_OK},                        // the last logical again
      {"movelogical 0 " + at(5, 63) + " " + at(2, 63), KV_OK},  // back into the first EPBR
      {"delete 0 " + at(2, 63), KV_OK},                         // the only logical
      {"delete 0 " + at(2), KV_OK},                             // the extended partition
  };
  // Bad arguments are usage errors (status 2); a record that is not there is the engine's 4.
  const struct {
    std::string arguments;
    int status;
  } refused[] = {
      {"create 0 6 63", 2},    {"settype 0 63 256", 2}, {"delete 0 x", 2},
      {"setsize 0 63 1 2", 2}, {"delete 0 12345", 1},   {"create 7 6 63 100", 1},
  };
  for (const auto& r : refused) {
    int status = 0;
    const std::string out = Kvctl(t.image(), r.arguments, &status);
    EXPECT_EQ(status, r.status) << r.arguments << "\n" << out;
    if (r.status == 1) {
      EXPECT_NE(out.find("\"result\":4,"), std::string::npos) << out;
    }
  }

  std::vector<Rec> previous;
  for (const Step& step : steps) {
    int status = 0;
    const std::string out = Kvctl(t.image(), step.arguments, &status);
    EXPECT_EQ(status, step.result == KV_OK ? 0 : 1) << step.arguments << "\n" << out;
    EXPECT_NE(out.find("\"result\":" + std::to_string(step.result) + ","), std::string::npos)
        << step.arguments << "\n"
        << out;
    const std::vector<Rec> edited = RecordsOfJson(out);
    ASSERT_FALSE(edited.empty()) << step.arguments << "\n" << out;
    // A refused edit changes nothing.
    if (step.result != KV_OK) {
      EXPECT_EQ(Show(edited), Show(previous)) << step.arguments;
    }

    // A new start of the engine reads the same records back.
    const std::string listed = Kvctl(t.image(), "list", &status);
    ASSERT_EQ(status, 0) << listed;
    EXPECT_EQ(listed.find("\"kind\":\"bad\""), std::string::npos) << step.arguments << "\n"
                                                                  << listed;
    const std::vector<Rec> reread = RecordsOfJson(listed);
    EXPECT_EQ(Show(reread), Show(edited)) << step.arguments;
    CheckOutside(t.image(), reread, step.arguments);
    previous = reread;
  }
  // The first create found no table and wrote the boot program before the entry.
  const std::vector<uint8_t> mbr = t.Sector(0);
  EXPECT_TRUE(std::equal(kMbrBootProgram, kMbrBootProgram + MBR_TABLE_OFFSET, mbr.begin()));
  const std::string free = " type 0 @" + std::to_string(NO_TABLE_SECTOR) + ".255\n";
  EXPECT_EQ(Show(previous),
            "primary 63+" + at(2, -63) +
                " type 6 @0.0\n"
                "free " +
                at(2) + "+" + at(1102) + free + "primary " + at(1104) + "+" + at(10) +
                " type 131 @0.2\n"
                "free " +
                at(1114) + "+" + at(6) + free + "primary " + at(1120) + "+" + at(10) +
                " type 130 @0.3\n"
                "free " +
                at(1130) + "+" + at(170) + free);
}

}  // namespace

}  // namespace table_roundtrip_test
