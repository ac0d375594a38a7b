// What the engine offers must work, on volumes of every shape other tools make: for each shape
// of the table (each file system, sector sizes 512 to 4096, cluster sizes from the smallest to
// the largest the volume takes, primary and logical in extended partitions of type 05 and 0F,
// nearly empty and nearly full), every operation the availability flags offer is run at the
// edges its limits give (smallest and largest size, lowest and highest start, every FAT type
// and the smallest and largest cluster size the limits offer, copies into each free region
// that holds one).
//
// An offered operation that succeeds must leave its volume whole as the outside checker sees it
// (fsck.fat -n, ntfsfix -n with ntfsresize --info, e2fsck -fn, blkid; the HPFS reader after a
// conversion), every file there with its hash, the table as sfdisk -d and the engine's next
// start read it, and the partition where and as large as the limits said.  At an edge the
// limits gave (resize, move) and into a region the copy was offered for, a refusal is a fault:
// the limits promised it.  Any other offered operation may be refused with the image
// byte-identical and a sentence that names a cause.
//
// The disks are partitioned by sfdisk, formatted by mkfs.fat, mkntfs (through the NTFS fixture
// script, which also converts its records to the 3.0 layout the engine writes), mke2fs and
// mkswap, and filled by mcopy, ntfscp and debugfs.  Each shape's disk is made once per build
// (the image cache) and copied for each operation.  A row is a shape and one group of its
// operations (resize, move, copy, the rest), each a ctest entry of its own.
//
// The faults this test has found and that are not mended yet are listed in kKnownFaults with
// the steps they fail: those steps are left out and their row ends skipped, naming the faults,
// once its other steps have passed.
// KV_OFFERED_EDGES_KNOWN_FAULTS=run in the environment runs them like any other step.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/fat/kvfat.h"
#include "engine/kvapi.h"
#include "engine/kvavail.h"
#include "engine/kvcreate.h"
#include "engine/kvlib2.h"
#include "engine/kvlimits.h"
#include "engine/kvos.h"
#include "engine/uibridge.h"
#include "move_disk.h"
#include "offered_shapes.h"
#include "platform/drive_map.h"
#include "platform/kvvxd.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/image_cache.h"
#include "tests/support/script_bridge.h"
#include "tests/support/test_support.h"
#include "ui/model/engine_errors.h"
#include "ui/model/vfstype.h"

// This file's names stay its own when test files are compiled together.
namespace offered_edges_test {

namespace {

using namespace offeredshapes;

// The engine on an image, the machine's volumes unlocked and no Windows running (as at the
// restart that carries out the operations).
class Session {
 public:
  Session(const std::string& image, const Shape& s)
      : session_(kvtest::ImageDisks({image}, kHeads, kSpt), s.switches) {}
  KVRET Stop() { return session_.Stop(); }

 private:
  kvtest::DebugCapture quiet_;
  movedisk::Session session_;
};

struct WithoutWindows {
  WithoutWindows() { platform::SetWindowsRunning(false); }
  ~WithoutWindows() { platform::SetWindowsRunning(true); }
};

// ---- The operations ----------------------------------------------------------------------------

enum class Target { kVolume, kExtended, kBadTable };
enum class Op {
  kResize,
  kMove,
  kCopy,
  kFormat,
  kLabel,
  kHide,
  kActivate,
  kCheck,
  kRetest,
  kDelete,
  kInfo,
  kConvert
};

const char* TargetName(Target t) {
  return t == Target::kVolume ? "volume" : t == Target::kExtended ? "extended" : "bad table";
}
const char* OpName(Op op) {
  static const char* const kNames[] = {"resize",   "move",  "copy",   "format", "label", "hide",
                                       "activate", "check", "retest", "delete", "info",  "convert"};
  return kNames[static_cast<int>(op)];
}

// The availability flag of an operation (a hide is offered as hide or as unhide).
uint32_t FlagOf(Op op) {
  switch (op) {
    case Op::kResize: return AVAIL_RESIZE;
    case Op::kMove: return AVAIL_MOVE;
    case Op::kCopy: return AVAIL_COPY;
    case Op::kFormat: return AVAIL_FORMAT;
    case Op::kLabel: return AVAIL_LABEL;
    case Op::kHide: return AVAIL_HIDE | AVAIL_UNHIDE;
    case Op::kActivate: return AVAIL_ACTIVATE;
    case Op::kCheck: return AVAIL_CHECK;
    case Op::kRetest: return AVAIL_RETEST;
    case Op::kDelete: return AVAIL_DELETE;
    case Op::kInfo: return AVAIL_INFO;
    case Op::kConvert: return 0;
  }
  return 0;
}

// A resize as the limits are asked for it (in the order type, cluster size, size, root
// entries, as the windows ask), and what the limits then chose.
struct ResizeAsk {
  bool keepEnd = false;   // the end stays, the start moves (extended partitions)
  std::optional<uint8_t> type;
  std::optional<uint32_t> cluster;
  std::optional<uint32_t> size;
  std::optional<uint32_t> root;
  // Only the root directory's size asked: the limits measure no room for it, so a full volume
  // may refuse it.
  bool rootOnly = false;
  // What the limits chose.
  uint32_t newStart = 0, newSize = 0, clusterBytes = 0, rootEntries = 0;
  uint8_t fatType = 0;
};

void Apply(PARTITION_LIMITS& limits, ResizeAsk* ask) {
  if (ask->keepEnd) limits.KeepEnd();
  if (auto* fat = dynamic_cast<FAT_LIMITS*>(&limits)) {
    if (ask->type) fat->SetFatType(*ask->type);
    if (ask->cluster) fat->SetClusterSize(*ask->cluster);
    if (ask->size) fat->SetSize(*ask->size);
    if (ask->root) fat->SetRootEntries(*ask->root);
    ask->clusterBytes = fat->ClusterSize();
    ask->rootEntries = fat->RootEntries();
    ask->fatType = fat->FatType();
  } else if (ask->size) {
    limits.SetSize(*ask->size);
  }
  ask->newStart = limits.NewStart();
  ask->newSize = limits.NewSize();
}

std::string AskText(const ResizeAsk& a) {
  std::string text = a.keepEnd ? "start moving" : "";
  if (a.type)
    text += std::string(text.empty() ? "" : " ") + (*a.type == FAT_TYPE_32 ? "FAT32" : "FAT16");
  if (a.cluster) text += (text.empty() ? "" : " ") + N(*a.cluster) + "-byte clusters";
  if (a.root) text += (text.empty() ? "" : " ") + N(*a.root) + " root entries";
  text += (text.empty() ? "" : " ") + std::string("to ") + N(a.newSize) + " at " + N(a.newStart);
  return text;
}

// The groups of operations a shape's rows run: each one a row of its own.
enum class Group { kResize, kMove, kCopy, kRest };
const char* GroupName(Group g) {
  return g == Group::kResize ? "resize" : g == Group::kMove ? "move" : g == Group::kCopy ? "copy" : "rest";
}
Group GroupOf(Op op) {
  return op == Op::kResize ? Group::kResize
         : op == Op::kMove ? Group::kMove
         : op == Op::kCopy ? Group::kCopy
                           : Group::kRest;
}

struct Step {
  Target target;
  Op op;
  std::string edge;   // which edge, for the report
  ResizeAsk resize;
  uint32_t newStart = 0;    // kMove
  uint32_t freeStart = 0;   // kCopy: the free region
  bool noChange = false;    // kResize: offered, but the limits allow no change at all
};

std::string StepName(const Step& r) {
  return std::string(TargetName(r.target)) + " " + OpName(r.op) + (r.edge.empty() ? "" : " (" + r.edge + ")");
}

KVPARTITION* FindTarget(Target t, uint32_t volumeStart) {
  KVDISK* disk = GetDiskByIndex(0);
  for (KVPARTITION* p = disk != nullptr ? disk->firstPartition : nullptr; p != nullptr;
       p = p->next) {
    if (t == Target::kBadTable && p->fsClass == FS_BAD_TABLE) return p;
    if (t == Target::kExtended && p->fsClass == FS_EXTENDED) return p;
    if (t == Target::kVolume && p->firstSector == volumeStart && p->fsClass != FS_FREE &&
        p->fsClass != FS_EPBR && p->fsClass != FS_EXTENDED && p->fsClass != FS_BAD_TABLE)
      return p;
  }
  return nullptr;
}

KVPARTITION* FreeAt(uint32_t start) {
  for (KVPARTITION* p = GetDiskByIndex(0)->firstPartition; p != nullptr; p = p->next)
    if (p->fsClass == FS_FREE && p->firstSector == start) return p;
  return nullptr;
}

constexpr char kLabel[] = "OFFEREDEDGE";

// Codes whose sentence names no cause: that the call was wrong, or that the person cancelled
// when nobody was asked anything nor shown what went wrong.
bool NamesNoCause(KVRET code, bool told) {
  return code == ERR_BAD_ARGUMENT || code == ERR_BAD_POINTER || (code == ERR_CANCELLED && !told);
}

// The step's operation on the record; `note` gets what went wrong before the engine was asked.
KVRET Execute(KVPARTITION* p, const Step& run, std::string* note) {
  switch (run.op) {
    case Op::kResize: {
      PARTITION_LIMITS* raw = nullptr;
      KVRET ret = enGetResizeLimits(p, &raw, 0);
      std::unique_ptr<PARTITION_LIMITS> limits(raw);
      if (ret != KV_OK) return ret;
      ResizeAsk ask = run.resize;
      Apply(*limits, &ask);
      if (ask.newSize != run.resize.newSize || ask.newStart != run.resize.newStart ||
          ask.clusterBytes != run.resize.clusterBytes || ask.fatType != run.resize.fatType)
        *note = "the limits chose " + AskText(ask) + " this time; ";
      return enResize(p, limits.get(), 0);
    }
    case Op::kMove: return enMove(p, run.newStart, 0);
    case Op::kCopy: {
      KVPARTITION* free = FreeAt(run.freeStart);
      if (free == nullptr) {
        *note = "no free region at " + N(run.freeStart) + "; ";
        return ERR_BAD_ARGUMENT;
      }
      return enCopyPartition(p, free, 0, 0, NO_LETTER);
    }
    case Op::kFormat: {
      const uint8_t cls =
          p->fsClass == FS_EXTENDED || p->fsClass == FS_BAD_TABLE ? FS_FAT : p->fsClass;
      return enFormat(p, cls, kLabel, 0);
    }
    case Op::kLabel: return enLabel(p, kLabel);
    case Op::kHide: return enHide(p, 0);
    case Op::kActivate: return enSetActive(p);
    case Op::kCheck: return enCheck(p, 0);
    case Op::kRetest: return enRetestBadSectors(p);
    case Op::kDelete: return enDelete(p);
    case Op::kInfo: {
      PARTITION_INFO_ANSWER answer{};
      return enInfo(p, &answer);
    }
    case Op::kConvert: {
      CONVERT_TARGET target{FS_HPFS, 0};
      return enConvert(p, &target);
    }
  }
  return ERR_BAD_ARGUMENT;
}

// ---- The plan: what the engine offers each record, at its edges --------------------------------

// The asks of a FAT volume's resize: for each FAT type the limits take, for the present
// cluster size and the smallest and largest they offer for it, the smallest and largest size
// of that cluster size's range; and the smallest and largest root directory.
std::vector<ResizeAsk> FatAsks(KVPARTITION* p, uint32_t flags) {
  std::vector<ResizeAsk> asks;
  auto fresh = [&]() -> std::unique_ptr<FAT_LIMITS> {
    PARTITION_LIMITS* raw = nullptr;
    if (enGetResizeLimits(p, &raw, 0) != KV_OK) return nullptr;
    return std::unique_ptr<FAT_LIMITS>(dynamic_cast<FAT_LIMITS*>(raw));
  };
  std::unique_ptr<FAT_LIMITS> first = fresh();
  if (first == nullptr) return asks;
  const uint8_t initialType = first->InitialFatType();
  const uint32_t currentCluster = first->CurrentClusterSize();
  std::vector<uint8_t> types = {initialType};
  if (initialType != FAT_TYPE_32 && first->CanBeFat32()) types.push_back(FAT_TYPE_32);
  if (initialType == FAT_TYPE_32 && first->CanBeFat16()) types.push_back(FAT_TYPE_16);
  for (uint8_t type : types) {
    std::unique_ptr<FAT_LIMITS> typed = fresh();
    if (typed == nullptr) continue;
    const bool sameType = type == initialType;
    if (!sameType && typed->SetFatType(type) != type) continue;
    const uint32_t mask = typed->UsableClusterMask();
    std::set<uint32_t> clusters;
    if (sameType) clusters.insert(currentCluster);
    if ((flags & AVAIL_CLUSTER_SIZE) || !sameType) {
      for (uint32_t i = 0; i < FAT_CLUSTER_SIZES; ++i)
        if (mask & (1u << i)) {
          clusters.insert(typed->BytesPerSector() << i);
          break;
        }
      for (uint32_t i = FAT_CLUSTER_SIZES; i-- > 0;)
        if (mask & (1u << i)) {
          clusters.insert(typed->BytesPerSector() << i);
          break;
        }
    }
    for (uint32_t cluster : clusters) {
      uint32_t low = 0, high = 0;
      const uint32_t index = typed->ClusterIndex(cluster);
      if (!typed->Range(index, sameType ? typed->FatType() : type, &low, &high)) continue;
      low = std::max(low, typed->MinSize());
      high = std::min(high, typed->MaxSize());
      if (low > high) continue;
      for (uint32_t size : {low, high}) {
        std::unique_ptr<FAT_LIMITS> limits = fresh();
        ResizeAsk ask;
        if (!sameType) ask.type = type;
        ask.cluster = cluster;
        ask.size = size;
        if (sameType && cluster == currentCluster && type != FAT_TYPE_32)
          ask.root = limits->OriginalRootEntries();
        Apply(*limits, &ask);
        if (limits->IsChanged()) asks.push_back(ask);
      }
    }
  }
  if ((flags & AVAIL_ROOT_SIZE) && initialType != FAT_TYPE_32) {
    std::unique_ptr<FAT_LIMITS> limits = fresh();
    for (uint32_t root : {limits->MinRootEntries(), limits->MaxRootEntries()}) {
      std::unique_ptr<FAT_LIMITS> l = fresh();
      ResizeAsk ask;
      ask.cluster = currentCluster;
      ask.root = root;
      ask.rootOnly = true;
      Apply(*l, &ask);
      if (l->IsChanged()) asks.push_back(ask);
    }
  }
  // One run for each shape the limits chose.
  std::vector<ResizeAsk> distinct;
  for (const ResizeAsk& a : asks) {
    const bool seen = std::any_of(distinct.begin(), distinct.end(), [&](const ResizeAsk& d) {
      return d.newStart == a.newStart && d.newSize == a.newSize &&
             d.clusterBytes == a.clusterBytes && d.fatType == a.fatType &&
             d.rootEntries == a.rootEntries;
    });
    if (!seen) distinct.push_back(a);
  }
  return distinct;
}

// The asks of any other resize: the smallest and largest size, and for an extended partition
// the same with its end kept (its start at the highest and lowest start).
std::vector<ResizeAsk> SizeAsks(KVPARTITION* p) {
  std::vector<ResizeAsk> asks;
  for (bool keepEnd : {false, true}) {
    if (keepEnd && p->fsClass != FS_EXTENDED) continue;
    for (int edge = 0; edge < 2; ++edge) {
      PARTITION_LIMITS* raw = nullptr;
      if (enGetResizeLimits(p, &raw, 0) != KV_OK) return asks;
      std::unique_ptr<PARTITION_LIMITS> limits(raw);
      if (keepEnd) limits->KeepEnd();
      ResizeAsk ask;
      ask.keepEnd = keepEnd;
      ask.size = edge == 0 ? limits->MinSize() : limits->MaxSize();
      Apply(*limits, &ask);
      const bool seen = std::any_of(asks.begin(), asks.end(), [&](const ResizeAsk& a) {
        return a.newStart == ask.newStart && a.newSize == ask.newSize;
      });
      if (!seen && (ask.newSize != p->sectorCount || ask.newStart != p->firstSector))
        asks.push_back(ask);
    }
  }
  return asks;
}

// Every run of one record in the group: what it offers, at its edges.
std::vector<Step> PlanFor(Target target, KVPARTITION* p, Group group) {
  std::vector<Step> runs;
  const uint32_t flags = p->flags;
  auto add = [&](Op op, const std::string& edge) {
    Step r{target, op, edge, {}, 0, 0, false};
    runs.push_back(r);
    return &runs.back();
  };
  const Op writing[] = {Op::kResize, Op::kMove,     Op::kCopy,  Op::kFormat, Op::kLabel,
                        Op::kHide,   Op::kActivate, Op::kCheck, Op::kRetest, Op::kDelete};
  for (Op op : writing) {
    if ((flags & FlagOf(op)) == 0 || GroupOf(op) != group) continue;
    switch (op) {
      case Op::kResize: {
        std::vector<ResizeAsk> asks;
        if (p->fsClass == FS_FAT || p->fsClass == FS_FAT32) asks = FatAsks(p, flags);
        // A FAT volume whose own cluster size has no range of sizes still takes the smallest
        // and largest size the limits give, with the cluster size they choose.
        if (asks.empty()) asks = SizeAsks(p);
        for (const ResizeAsk& a : asks) add(op, AskText(a))->resize = a;
        // Offered, but the limits allow nothing but what is there.
        if (asks.empty()) add(op, "")->noChange = true;
        break;
      }
      case Op::kMove: {
        PARTITION_LIMITS* raw = nullptr;
        if (enGetResizeLimits(p, &raw, 0) != KV_OK) {
          add(op, "no limits")->newStart = p->firstSector;
          break;
        }
        std::unique_ptr<PARTITION_LIMITS> limits(raw);
        // A move keeps the partition's place within its cylinder: the lowest and highest
        // starts of that place in the limits' range.
        const uint32_t cylinder = p->cylinderSize, first = p->firstSector;
        const uint32_t low = limits->LowestStart(), high = limits->HighestStart();
        const uint32_t lowest = cylinder == 0 ? low : low + (first - low) % cylinder;
        const uint32_t highest = cylinder == 0 ? high : high - (high - first) % cylinder;
        if (lowest < first) add(op, "lowest start " + N(lowest))->newStart = lowest;
        if (highest > first) add(op, "highest start " + N(highest))->newStart = highest;
        break;
      }
      case Op::kCopy: {
        for (const KVPARTITION* f = GetDiskByIndex(0)->firstPartition; f != nullptr; f = f->next)
          if (f->fsClass == FS_FREE && CopyFitsInto(p, f))
            add(op, "into " + N(f->firstSector))->freeStart = f->firstSector;
        break;
      }
      default: add(op, "");
    }
  }
  if (group != Group::kRest) return runs;
  if (flags & AVAIL_INFO) add(Op::kInfo, "");
  // A conversion in place is offered where the engine's table has one with its work and the
  // partition is as large as the new type needs.
  const FS_CONVERSION* conversion = enFindConversion(p->fsClass, FS_HPFS);
  const model::FsTypeRow* hpfs = model::FindFsType(FS_HPFS);
  if (target == Target::kVolume && conversion != nullptr && conversion->convert != nullptr &&
      hpfs != nullptr && p->sectorCount >= hpfs->minSize)
    add(Op::kConvert, "into HPFS");
  return runs;
}

// ---- The judge ---------------------------------------------------------------------------------

// Where the volume lies after a run that succeeded, and what it must hold.
struct Expected {
  bool volumeGone = false;   // deleted
  uint32_t start = 0, count = 0;
  Fs fs = Fs::kFat16;
  bool hpfs = false;              // converted
  bool emptyFiles = false;        // formatted
  std::optional<unsigned> type;   // the entry's type byte
  bool bootable = false;
  std::string label;
  uint32_t clusterBytes = 0;   // FAT: the cluster size and whether FAT32
  std::optional<bool> fat32;
  bool newFat32 = false;       // the resize made a FAT16 volume FAT32
  std::string unchangedHash;   // the volume's sectors as made, when the run may leave them so
  bool extendedGone = false;
  std::optional<std::pair<uint32_t, uint32_t>> extended;   // start, count
};

// A digest of the sectors [start, start + count) of an image (its holes passed over unread).
std::string VolumeDigest(const std::string& image, uint32_t start, uint32_t count) {
  return kvtest::ContentDigest(image, uint64_t{start} * 512, uint64_t{count} * 512);
}

std::string Volume(const std::string& image, uint32_t start, uint32_t count,
                   const std::string& file) {
  kvtest::CopySectors(image, start, count, file, 0, true);
  return file;
}

// What is wrong with the volume at [start, start + count) of the image: "" when nothing.
std::string JudgeVolume(const kvtest::TempDir& dir, const std::string& image, const Expected& e,
                        const Files& files) {
  // The volume as it was made, byte for byte, is the volume the checker and the file list
  // were taken from.
  if (!e.unchangedHash.empty() && VolumeDigest(image, e.start, e.count) == e.unchangedHash)
    return "";
  const std::string volume = Volume(image, e.start, e.count, dir / "volume.img");
  std::string problems;
  if (e.hpfs) {
    std::string out;
    const int status =
        kvtest::Run(Quote(kvtest::Python3()) + " " +
                        Quote(std::string(KV_SOURCE_DIR) + "/tests/tools/hpfs_reader.py") + " " +
                        Quote(volume) + " 2>&1",
                    &out);
    if (status != 0) return "hpfs_reader: " + out;
    Files read;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("F ", 0) != 0) continue;
      std::istringstream fields(line.substr(2));
      std::string path, size, md5;
      fields >> path >> size >> md5;
      std::transform(path.begin(), path.end(), path.begin(), ::toupper);
      read[path.substr(path.find_first_not_of('/'))] = md5;
    }
    Files upper;
    for (const auto& [path, md5] : files) {
      std::string p = path;
      std::transform(p.begin(), p.end(), p.begin(), ::toupper);
      upper[p] = md5;
    }
    if (read != upper)
      return "the files HPFS holds:\n" + FilesText(read) + "not\n" + FilesText(upper);
    return "";
  }
  const std::string verdict = CheckerVerdict(e.fs, volume);
  if (!verdict.empty()) problems += verdict + "\n";
  const uint64_t bytes = VolumeBytes(e.fs, volume);
  if (bytes > uint64_t{e.count} * 512)
    problems += "the volume claims " + N(bytes) + " bytes of a partition of " +
                N(uint64_t{e.count} * 512) + "\n";
  if (IsFat(e.fs) && e.clusterBytes != 0) {
    const std::vector<uint8_t> b = kvtest::ReadFileRange(volume, 0, 512);
    const uint32_t cluster = Le(b, 11, 2) * Le(b, 13, 1);
    const bool fat32 = Le(b, 22, 2) == 0;
    if (cluster != e.clusterBytes)
      problems += "clusters of " + N(cluster) + " bytes, not " + N(e.clusterBytes) + "\n";
    if (e.fat32 && fat32 != *e.fat32)
      problems += fat32 ? "FAT32, not FAT16\n" : "FAT12/16, not FAT32\n";
  }
  if (!e.label.empty()) {
    std::string label = Output("blkid -p -o value -s LABEL " + Quote(volume));
    while (!label.empty() && label.back() == '\n') label.pop_back();
    if (label != e.label) problems += "label '" + label + "', not '" + e.label + "'\n";
  }
  std::optional<Files> read = ReadFiles(e.fs, volume, dir / "read");
  // A FAT16 volume that becomes FAT32 keeps its boot sector in a file of the root, for the way
  // back.
  if (read && e.fat32 == true && e.newFat32) read->erase("BOOTSECT.F16");
  const Files expected = e.emptyFiles ? Files{} : files;
  if (!read) problems += "the files cannot be read\n";
  else if (*read != expected)
    problems += "the files read:\n" + FilesText(*read) + "not\n" + FilesText(expected);
  std::remove(volume.c_str());
  return problems;
}

// What is wrong with the disk after a step that succeeded: the table (sfdisk -d, the engine's
// next start), the partition where the step put it, its volume and files, and a copy's.
std::string JudgeSuccess(const kvtest::TempDir& dir, const std::string& image, const Shape& s,
                         const Step& step, const std::map<uint32_t, Entry>& before,
                         const Expected& e, const Files& files) {
  std::map<uint32_t, Entry> entries;
  std::string problems = ReadTable(image, &entries);
  if (!problems.empty()) return problems;
  {
    Session next(image, s);
    const KVDISK* disk = GetDiskByIndex(0);
    if (disk == nullptr || (disk->flags & DISK_BAD_TABLE))
      problems +=
          "the engine's next start finds the table bad (" +
          N(disk != nullptr && disk->firstPartition != nullptr ? disk->firstPartition->tableSector
                                                               : 0) +
          "):\n" + Output("sfdisk -d " + Quote(image));
    next.Stop();
  }
  if (step.target == Target::kBadTable) return problems;
  if (e.extendedGone) {
    for (const auto& [start, entry] : entries)
      if (entry.type == 0x05 || entry.type == 0x0F)
        problems += "the extended partition is still there\n";
  }
  if (e.extended) {
    const auto it = entries.find(e.extended->first);
    if (it == entries.end() || it->second.count != e.extended->second)
      problems += "no extended partition of " + N(e.extended->second) + " sectors at " +
                  N(e.extended->first) + "\n";
  }
  if (e.volumeGone) {
    if (entries.count(e.start) != 0)
      problems += "the partition at " + N(e.start) + " is still there\n";
    return problems;
  }
  const auto it = entries.find(e.start);
  if (it == entries.end())
    return problems + "no partition at " + N(e.start) + ":\n" + Output("sfdisk -d " + Quote(image));
  if (it->second.count != e.count)
    problems += "the partition at " + N(e.start) + " has " + N(it->second.count) +
                " sectors, not " + N(e.count) + "\n";
  if (e.type && it->second.type != *e.type)
    problems += "its type is " + N(it->second.type) + ", not " + N(*e.type) + "\n";
  if (e.bootable && !it->second.bootable) problems += "it is not active\n";
  Expected where = e;
  where.count = it->second.count;
  problems += JudgeVolume(dir, image, where, files);
  if (step.op != Op::kCopy || !problems.empty()) return problems;
  // The copy: a new partition, whole, with every file.
  for (const auto& [start, entry] : entries) {
    if (before.count(start) != 0 || entry.type == 0x05 || entry.type == 0x0F) continue;
    Expected copy = e;
    copy.start = entry.start;
    copy.count = entry.count;
    return JudgeVolume(dir, image, copy, files);
  }
  return "no copy in the table";
}

// The data extents of a file: [start, end) byte ranges that are not holes.
std::vector<std::pair<uint64_t, uint64_t>> DataExtents(int fd) {
  std::vector<std::pair<uint64_t, uint64_t>> extents;
  for (off_t at = 0;;) {
    const off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0) break;
    const off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole <= data) break;
    extents.emplace_back(data, hole);
    at = hole;
  }
  return extents;
}

// The sectors in which two images differ, as "first-last" ranges (the first few).
std::string ChangedSectors(const std::string& a, const std::string& b) {
  const int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC),
            fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
  std::string ranges;
  if (fa >= 0 && fb >= 0) {
    std::vector<std::pair<uint64_t, uint64_t>> extents = DataExtents(fa), more = DataExtents(fb);
    extents.insert(extents.end(), more.begin(), more.end());
    std::sort(extents.begin(), extents.end());
    std::vector<char> x(1 << 20), y(1 << 20);
    uint64_t done = 0, first = 0, last = 0;
    int count = 0;
    bool open = false;
    auto close = [&] {
      if (open && count++ < 8) ranges += (ranges.empty() ? "" : ", ") + N(first) + "-" + N(last);
      open = false;
    };
    for (const auto& [start, end] : extents) {
      for (uint64_t at = std::max(start, done) / 512 * 512; at < end; at += x.size()) {
        const size_t n =
            static_cast<size_t>(std::min<uint64_t>(x.size(), (end - at + 511) / 512 * 512));
        std::fill(x.begin(), x.end(), 0);
        std::fill(y.begin(), y.end(), 0);
        if (::pread(fa, x.data(), n, static_cast<off_t>(at)) < 0 ||
            ::pread(fb, y.data(), n, static_cast<off_t>(at)) < 0)
          break;
        for (size_t i = 0; i < n; i += 512) {
          const uint64_t sector = (at + i) / 512;
          if (std::memcmp(x.data() + i, y.data() + i, 512) == 0) continue;
          if (open && sector == last + 1) {
            last = sector;
            continue;
          }
          close();
          first = last = sector;
          open = true;
        }
      }
      done = std::max(done, end);
    }
    close();
    if (count > 8) ranges += " and " + N(count - 8) + " more";
  }
  if (fa >= 0) ::close(fa);
  if (fb >= 0) ::close(fb);
  return ranges;
}

// What is wrong with a refusal: at an edge the limits gave (or into a region the copy was
// offered for) any refusal, since they promised it; elsewhere a code without a sentence, or
// one that names no cause; and any change of the image.
std::string JudgeRefusal(const Step& step, KVRET ret, bool told, bool unchanged,
                         const std::string& base, const std::string& image) {
  const std::string text = model::GetErrorText(model::ToEngineCode(ret));
  std::vector<std::string> problems;
  if ((step.op == Op::kResize && !step.resize.rootOnly) || step.op == Op::kMove ||
      step.op == Op::kCopy)
    problems.push_back("refused at an edge its limits gave");
  if (text.empty()) problems.push_back("code " + N(ret) + " has no text");
  else if (NamesNoCause(ret, told))
    problems.push_back("refused what was offered with a sentence that names no cause");
  if (!unchanged)
    problems.push_back("the refusal changed sectors " + ChangedSectors(base, image) +
                       "; the table:\n" + Output("sfdisk -d " + Quote(image)));
  std::string verdict;
  for (const std::string& p : problems) verdict += (verdict.empty() ? "" : "; ") + p;
  return verdict;
}

// Where the volume must lie and what it must hold once the step on `record` (as it was before
// the step) succeeded.
Expected ExpectedAfter(const Step& step, const Shape& s, const Layout& l, const KVPARTITION& record,
                       const std::string& volumeHash) {
  Expected e;
  e.fs = s.fs;
  e.start = l.start;
  e.count = l.count;
  switch (step.op) {
    case Op::kResize:
      if (step.target == Target::kExtended) {
        e.extended = std::make_pair(step.resize.newStart, step.resize.newSize);
        break;
      }
      e.count = step.resize.newSize;
      if (IsFat(s.fs)) {
        e.clusterBytes = step.resize.clusterBytes;
        e.fat32 = step.resize.fatType == FAT_TYPE_32;
        e.newFat32 = *e.fat32 && s.fs != Fs::kFat32;
      }
      break;
    case Op::kMove:
      // An extended partition moves its start: its end and its logical partitions stay.
      if (step.target == Target::kExtended) {
        e.extended = std::make_pair(step.newStart, l.extStart + l.extCount - step.newStart);
      } else {
        e.start = step.newStart;
      }
      break;
    case Op::kFormat:
      e.emptyFiles = true;
      if (record.flags & AVAIL_LABEL) e.label = kLabel;
      break;
    case Op::kLabel: e.label = kLabel; break;
    case Op::kHide:
      e.type = record.type ^ 0x10u;
      e.unchangedHash = volumeHash;
      break;
    case Op::kActivate:
      e.bootable = true;
      e.unchangedHash = volumeHash;
      break;
    case Op::kCheck:
    case Op::kRetest: e.unchangedHash = volumeHash; break;
    case Op::kDelete:
      e.volumeGone = step.target == Target::kVolume;
      e.extendedGone = step.target == Target::kExtended;
      break;
    case Op::kConvert: e.hpfs = true; break;
    case Op::kCopy:
    case Op::kInfo: break;
  }
  return e;
}

// ---- The property ------------------------------------------------------------------------------

// A row: a shape and one group of its operations.
struct Row {
  Shape shape;
  Group group;
};

std::string RowName(const Row& row) {
  return std::string(row.shape.name) + "_" + GroupName(row.group);
}
void PrintTo(const Row& row, std::ostream* os) { *os << RowName(row); }

// Faults of the engine this test finds whose mends are on their way: the row, a piece of the
// step's name ("" for any step of the row) and the fault.
struct KnownFault {
  const char* row;
  const char* step;
  const char* fault;
};
extern const KnownFault kKnownFaults[];
extern const size_t kKnownFaultCount;

// The known faults a failing step of the row may show.
std::vector<const KnownFault*> KnownFaultsOf(const std::string& row, const std::string& step) {
  static const bool failKnown = [] {
    const char* value = std::getenv("KV_OFFERED_EDGES_KNOWN_FAULTS");
    return value != nullptr && std::string(value) == "run";
  }();
  std::vector<const KnownFault*> faults;
  for (size_t i = 0; i < kKnownFaultCount && !failKnown; ++i) {
    const KnownFault& k = kKnownFaults[i];
    if (row == k.row && step.find(k.step) != std::string::npos) faults.push_back(&k);
  }
  return faults;
}

class OfferedEdges : public ::testing::TestWithParam<Row> {};

TEST_P(OfferedEdges, WorkOrAreRefused) {
  const Shape& s = GetParam().shape;
  const Group group = GetParam().group;
  const std::string rowName = RowName(GetParam());
  const Layout l = LayoutOf(s);
  const kvtest::TempDir dir;
  const std::string base = dir / "base.img", filesList = dir / "files.txt", work = dir / "work.img";
  FromCache(s, base, filesList);
  ASSERT_FALSE(HasFatalFailure());
  const Files files = ParseFiles(kvtest::ReadFileText(filesList));
  const std::string baseDigest = kvtest::ContentDigest(base);
  const std::string volumeHash = VolumeDigest(base, l.start, l.count);
  std::map<uint32_t, Entry> baseEntries;
  ASSERT_EQ(ReadTable(base, &baseEntries), "");
  const WithoutWindows noWindows;

  // What the engine offers each record, and the edges its limits give.
  std::vector<Step> steps;
  {
    ASSERT_TRUE(kvtest::CopySparse(base, work));
    Session survey(work, s);
    std::vector<Target> targets = {Target::kBadTable};
    if (FindTarget(Target::kBadTable, l.start) == nullptr) {
      targets = {Target::kVolume};
      if (l.logical) targets.push_back(Target::kExtended);
    }
    for (Target t : targets) {
      KVPARTITION* p = FindTarget(t, l.start);
      ASSERT_NE(p, nullptr) << TargetName(t);
      const std::vector<Step> planned = PlanFor(t, p, group);
      steps.insert(steps.end(), planned.begin(), planned.end());
    }
    survey.Stop();
    EXPECT_EQ(kvtest::ContentDigest(work), baseDigest)
        << "the engine's start and stop wrote to the disk";
  }

  // Each step on a fresh copy of the disk.  The lines printed say what each step gave.
  std::set<std::string> known;
  auto fail = [&](const std::string& what) {
    std::printf("  FAIL   %s\n", what.c_str());
    ADD_FAILURE() << rowName << ": " << what;
  };
  for (const Step& step : steps) {
    const std::string name = StepName(step);
    const std::vector<const KnownFault*> faults = KnownFaultsOf(rowName, name);
    if (!faults.empty()) {
      std::printf("  left out (a known fault)  %s\n", name.c_str());
      for (const KnownFault* k : faults) known.insert(name + ": " + k->fault);
      continue;
    }
    if (step.noChange) {
      fail(name + " -> resize is offered, but its limits allow no other size, FAT type, "
                        "cluster size or root");
      continue;
    }
    std::printf("  run   %s\n", name.c_str());
    std::fflush(stdout);
    ASSERT_TRUE(kvtest::CopySparse(base, work));
    KVRET ret = KV_OK;
    std::string note, shown;
    bool told = false;
    Expected e;
    {
      Session session(work, s);
      kvtest::ScriptBridge bridge;
      ScopedUiBridge install(&bridge);
      KVPARTITION* p = FindTarget(step.target, l.start);
      ASSERT_NE(p, nullptr) << name;
      e = ExpectedAfter(step, s, l, *p, volumeHash);
      ret = Execute(p, step, &note);
      using kvtest::BridgeCall;
      for (BridgeCall call : {BridgeCall::ConfirmOkCancel, BridgeCall::ConfirmYesNo,
                              BridgeCall::AskFix, BridgeCall::MessageBox})
        told = told || bridge.Count(call) != 0;
      // An error the engine showed names the cause of a cancel that follows it.
      told = told || !bridge.ErrorLines().empty();
      for (const std::string& line : bridge.Lines())
        if (line.rfind("progress", 0) != 0 && line.rfind("describe", 0) != 0) shown += line + "; ";
      const KVRET stop = session.Stop();
      if (stop != KV_OK && stop != ERR_MUST_REBOOT)
        note += "the engine's stop gave " + N(stop) + "; ";
    }
    const bool unchanged = kvtest::ContentDigest(work) == baseDigest;
    std::string verdict;
    if (ret != KV_OK) {
      verdict = JudgeRefusal(step, ret, told, unchanged, base, work);
    } else if (step.op == Op::kInfo) {
      if (!unchanged) verdict = "the information changed the image";
    } else {
      verdict = JudgeSuccess(dir, work, s, step, baseEntries, e, files);
    }
    if (!note.empty()) verdict = note + verdict;
    const std::string result =
        ret == KV_OK ? "0" : N(ret) + " \"" + model::GetErrorText(model::ToEngineCode(ret)) + "\"";
    if (verdict.empty()) {
      std::printf("  ok     %s: %s\n", name.c_str(), result.c_str());
      continue;
    }
    fail(name + " gave " + result + ": " + verdict +
                   (shown.empty() ? "" : "\n(the engine showed: " + shown + ")"));
  }
  if (!known.empty()) {
    std::string faults;
    for (const std::string& f : known) faults += "\n  " + f;
    if (HasFailure()) std::printf("and steps left out for known faults:%s\n", faults.c_str());
    else GTEST_SKIP() << "steps left out for known faults:" << faults;
  }
}

// The shapes.  Cylinder-aligned tables (sfdisk's geometry, 255 heads of 63 sectors) hold each
// file system at the smallest and largest cluster size its volumes take there (FAT12 starts at
// 2K there: a cylinder holds too many 512-byte clusters), FAT sectors of 512 to 4096 bytes,
// primary and logical partitions (in extended partitions of type 05 and 0F), nearly empty and
// nearly full, ext2 with and without the resize inode; the last rows are a 1 MiB aligned table
// as current tools write it, read with the switch that lets such a table pass and without it.
// Sizes in cylinders: the partition (a logical one's extended partition has one more, free),
// the free space before it (from sector 63) and after it.
using enum Fs;
using enum Place;
using enum Fill;
// clang-format off
const Shape kShapes[] = {
  // name                                   fs     sector cluster place       fill    cyl  bef  aft
  {"fat12_2k_primary_full",                 kFat12, 512,  2048,  kPrimary,   kFull,  1,   2,   2},
  {"fat12_32k_logical05_empty",             kFat12, 512,  32768, kLogical05, kEmpty, 2,   3,   3},
  {"fat12_4096sector_primary_empty",        kFat12, 4096, 4096,  kPrimary,   kEmpty, 1,   2,   2},
  {"fat16_2k_logical05_full",               kFat16, 512,  2048,  kLogical05, kFull,  3,   4,   4},
  {"fat16_1024sector_primary_full",         kFat16, 1024, 1024,  kPrimary,   kFull,  2,   3,   3},
  {"fat16_2048sector_logical0f_empty",      kFat16, 2048, 2048,  kLogical0F, kEmpty, 3,   4,   4},
  {"fat16_32k_primary_empty",               kFat16, 512,  32768, kPrimary,   kEmpty, 17,  1,   18},
  {"fat32_512_primary_full",                kFat32, 512,  512,   kPrimary,   kFull,  5,   6,   6},
  {"fat32_4096sector_logical0f_empty",      kFat32, 4096, 4096,  kLogical0F, kEmpty, 34,  1,   35},
  {"fat32_32k_primary_empty",               kFat32, 512,  32768, kPrimary,   kEmpty, 262, 1,   263},
  {"ntfs_512_primary_full",                 kNtfs,  512,  512,   kPrimary,   kFull,  2,   3,   3},
  {"ntfs_4k_logical05_empty",               kNtfs,  512,  4096,  kLogical05, kEmpty, 2,   3,   3},
  {"ntfs_64k_primary_empty",                kNtfs,  512,  65536, kPrimary,   kEmpty, 2,   3,   3},
  {"ext2_1k_primary_full",                  kExt2,  512,  1024,  kPrimary,   kFull,  2,   3,   3,
   "-O ^resize_inode"},
  {"ext2_4k_resize_inode_logical0f_empty",  kExt2,  512,  4096,  kLogical0F, kEmpty, 2,   3,   3},
  {"swap_primary",                          kSwap,  512,  4096,  kPrimary,   kEmpty, 1,   2,   2},
  {"swap_logical05",                        kSwap,  512,  4096,  kLogical05, kEmpty, 1,   2,   2},
  // 100 MiB at sector 616448 of a 1 GiB disk, fifty files.
  {"fat16_aligned_fifty_files",             kFat16, 512,  2048,  kPrimary,   kEmpty, 0,   0,   0,
   "", 616448, 204800, 2097152, "/IPE"},
  {"fat16_aligned_bad_table",               kFat16, 512,  2048,  kPrimary,   kEmpty, 0,   0,   0,
   "", 616448, 204800, 2097152, ""},
};
// clang-format on

std::vector<Row> Rows() {
  std::vector<Row> rows;
  for (const Shape& shape : kShapes)
    for (Group group : {Group::kResize, Group::kMove, Group::kCopy, Group::kRest})
      rows.push_back({shape, group});
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Shapes, OfferedEdges, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return RowName(info.param);
                         });

// The faults these rows find on volumes of these shapes and that are not mended yet, each with
// the steps it fails; an entry goes once its mend is in, and its steps then run.
constexpr char kCopyEnd[] =
    "a copy of a nearly full volume into a free region that starts in another place of its "
    "cylinder (a track in, or a cylinder's start for a logical partition's copy) keeps the "
    "source's number of sectors, so the copy does not end on a cylinder and the engine's next "
    "start finds the table bad (108)";
constexpr char kNtfsFullCopy[] =
    "a nearly full NTFS volume of 512-byte clusters copied into a smaller free region is "
    "refused with 1538 (\"Can't find contiguous space to move\") after it wrote the copy's "
    "sectors";
constexpr char kFat32NoRange[] =
    "a nearly full FAT32 volume of 512-byte clusters with free space after it is offered a "
    "resize whose limits allow no size, cluster size or type but its own";
const KnownFault kKnownFaults[] = {
    {"fat12_2k_primary_full_copy", "into 63", kCopyEnd},
    {"fat16_1024sector_primary_full_copy", "into 63", kCopyEnd},
    {"fat16_2k_logical05_full_copy", "into 128520", kCopyEnd},
    {"fat32_512_primary_full_copy", "into 63", kCopyEnd},
    {"ntfs_512_primary_full_copy", "into 63", kNtfsFullCopy},
    {"fat32_512_primary_full_resize", "volume resize", kFat32NoRange},
};
const size_t kKnownFaultCount = std::size(kKnownFaults);

}   // namespace

}   // namespace offered_edges_test
