// kvctl resize / convert: a partition's new size and, for FAT, its new cluster size, root
// directory and FAT type, chosen through the limits of enGetResizeLimits and carried out by
// enResize.
//
//   resize DISK START [--size SECTORS] [--cluster BYTES] [--root ENTRIES] [--type fat16|fat32]
//          [--test]
//   convert DISK START fat16|fat32        the FAT type alone
//   convert DISK START hpfs               a FAT12/16 volume converted in place (enConvert)
//
// The limits' setters take the request in the order type, cluster size, size, root entries
// (a new size puts the root back to its smallest, so the root goes last).  What is not asked
// for stays as it is: the size, the cluster size (unless the type changes: then the limits
// choose it) and the root entries of a FAT16 volume that stays FAT16.  "limits" shows what the
// limits took.  A value they did not take exactly ends the command before enResize, with
// "error" naming it; the size counts as taken within one cylinder of the request, since the
// limits put it on the cylinder grid.  --test surface-tests the sectors a growing partition
// gains.  START names the record that begins there.
//
//   {"limits":{"minSize":..,"maxSize":..,"size":32067,...,"fatType":2,"clusterSize":2048,
//    "rootEntries":512,...},"restartNeeded":false,"partitions":[...],"result":0,...}
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/fat/kvfat.h"
#include "engine/kvapi.h"
#include "engine/kvcreate.h"
#include "engine/kvlib2.h"
#include "engine/kvlimits.h"
#include "tests/tools/kvctl.h"
#include "tests/tools/kvctl_records.h"

namespace {

constexpr const char kResizeUsage[] =
    "resize DISK START [--size SECTORS] [--cluster BYTES] [--root ENTRIES] "
    "[--type fat16|fat32] [--test]";
constexpr const char kConvertUsage[] = "convert DISK START fat16|fat32|hpfs";

struct Request {
  uint32_t disk = 0;
  uint32_t start = 0;
  std::optional<uint32_t> size;
  std::optional<uint32_t> cluster;
  std::optional<uint32_t> root;
  std::optional<uint8_t> type;
  bool test = false;
};

bool ParseType(const std::string& text, Request& r, std::string& error) {
  if (text == "fat16") r.type = FAT_TYPE_16;
  else if (text == "fat32") r.type = FAT_TYPE_32;
  else error = "the type is fat16 or fat32, not '" + text + "'";
  return r.type.has_value();
}

bool ParseNumber(const std::string& text, uint32_t& value, std::string& error) {
  if (ParseKvctlNumber(text, value)) return true;
  error = "'" + text + "' is not a number";
  return false;
}

// "DISK START" from the positional arguments.
bool ParsePlace(const std::vector<std::string>& positional, const char* usage, Request& r,
                std::string& error) {
  if (positional.size() != 2) {
    error = std::string("usage: ") + usage;
    return false;
  }
  return ParseNumber(positional[0], r.disk, error) && ParseNumber(positional[1], r.start, error);
}

bool ParseResize(const std::vector<std::string>& args, Request& r, std::string& error) {
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::optional<uint32_t>* number = a == "--size"      ? &r.size
                                      : a == "--cluster" ? &r.cluster
                                      : a == "--root"    ? &r.root
                                                         : nullptr;
    if (a == "--test") {
      r.test = true;
    } else if (number != nullptr || a == "--type") {
      if (i + 1 >= args.size()) {
        error = a + " needs a value";
        return false;
      }
      const std::string& value = args[++i];
      uint32_t v = 0;
      if (number == nullptr ? !ParseType(value, r, error) : !ParseNumber(value, v, error))
        return false;
      if (number != nullptr) *number = v;
    } else if (!a.empty() && a[0] == '-') {
      error = "unknown option " + a;
      return false;
    } else {
      positional.push_back(a);
    }
  }
  if (!ParsePlace(positional, kResizeUsage, r, error)) return false;
  if (!r.size && !r.cluster && !r.root && !r.type) {
    error = "nothing to change: give --size, --cluster, --root or --type";
    return false;
  }
  return true;
}

const char* TypeName(uint32_t type) { return type == FAT_TYPE_32 ? "fat32" : "fat16"; }

// The text for a value the limits did not take as asked (or keep), "" when they did.
std::string Mismatch(const char* what, bool asked, uint32_t wanted, uint32_t taken) {
  if (wanted == taken) return "";
  return std::string(what) + " " + std::to_string(wanted) +
         (asked ? " not taken (" : " not kept (") + std::to_string(taken) + ")";
}

// The size counts as taken on the nearest grid size.
std::string SizeMismatch(const PARTITION_LIMITS& limits, bool asked, uint32_t wanted) {
  const uint32_t taken = limits.NewSize();
  const uint32_t cylinder = limits.Partition()->cylinderSize;
  const uint32_t distance = taken > wanted ? taken - wanted : wanted - taken;
  if (distance == 0 || distance < cylinder) return "";
  return Mismatch("size", asked, wanted, taken);
}

// Applies the request to FAT limits; what was not taken, or "".
std::string ApplyFat(FAT_LIMITS& limits, const Request& r) {
  const bool typeChanges = r.type && *r.type != limits.InitialFatType();
  if (r.type) limits.SetFatType(*r.type);
  std::optional<uint32_t> cluster = r.cluster;
  if (!cluster && !typeChanges) cluster = limits.CurrentClusterSize();
  if (cluster) limits.SetClusterSize(*cluster);
  if (r.size) limits.SetSize(*r.size);
  std::optional<uint32_t> root = r.root;
  if (!root && !typeChanges && limits.FatType() != FAT_TYPE_32)
    root = limits.OriginalRootEntries();
  if (root) limits.SetRootEntries(*root);

  if (r.type && limits.FatType() != *r.type)
    return std::string("FAT type ") + TypeName(*r.type) + " not taken (" +
           TypeName(limits.FatType()) + ")";
  std::string missed;
  if (cluster)
    missed = Mismatch("cluster size", r.cluster.has_value(), *cluster, limits.ClusterSize());
  if (missed.empty() && root)
    missed = Mismatch("root entries", r.root.has_value(), *root, limits.RootEntries());
  if (missed.empty())
    missed = SizeMismatch(limits, r.size.has_value(), r.size.value_or(limits.InitialSize()));
  return missed;
}

std::string Apply(PARTITION_LIMITS& limits, const Request& r) {
  if (FAT_LIMITS* fat = dynamic_cast<FAT_LIMITS*>(&limits)) return ApplyFat(*fat, r);
  if (r.cluster || r.root || r.type) return "only --size applies to a partition that is not FAT";
  limits.SetSize(*r.size);
  return SizeMismatch(limits, true, *r.size);
}

KVRET Run(JsonWriter& json, const Request& r) {
  KVDISK* disk = GetDiskByIndex(static_cast<int>(r.disk));
  KVPARTITION* record = FindRecordAt(json, disk, r.start, false);
  if (record == nullptr) return FinishWithRecords(json, disk, ERR_BAD_ARGUMENT);
  PARTITION_LIMITS* raw = nullptr;
  KVRET ret = enGetResizeLimits(record, &raw, 0);
  std::unique_ptr<PARTITION_LIMITS> limits(raw);
  if (ret != KV_OK) return FinishWithRecords(json, disk, ret);
  const std::string missed = Apply(*limits, r);
  WriteLimits(json, *limits);
  if (!missed.empty()) {
    json.Field("error", missed);
    return FinishWithRecords(json, disk, ERR_BAD_ARGUMENT);
  }
  ret = enResize(record, limits.get(), r.test ? ENOPT_TEST_BAD_SECTORS : 0);
  return FinishWithRecords(json, disk, ret);
}

KVRET Resize(JsonWriter& json, const std::vector<std::string>& args, std::string& error) {
  Request r;
  if (!ParseResize(args, r, error)) return KV_OK;
  return Run(json, r);
}

KVRET Convert(JsonWriter& json, const std::vector<std::string>& args, std::string& error) {
  Request r;
  if (args.size() != 3) {
    error = std::string("usage: ") + kConvertUsage;
    return KV_OK;
  }
  if (!ParsePlace({args[0], args[1]}, kConvertUsage, r, error)) return KV_OK;
  if (args[2] == "hpfs") {
    KVDISK* disk = GetDiskByIndex(static_cast<int>(r.disk));
    KVPARTITION* record = FindRecordAt(json, disk, r.start, false);
    if (record == nullptr) return FinishWithRecords(json, disk, ERR_BAD_ARGUMENT);
    CONVERT_TARGET target{FS_HPFS, 0};
    return FinishWithRecords(json, disk, enConvert(record, &target));
  }
  if (!ParseType(args[2], r, error)) return KV_OK;
  return Run(json, r);
}

}  // namespace

KVCTL_COMMAND("resize", kResizeUsage, Resize);
KVCTL_COMMAND("convert", kConvertUsage, Convert);
