// Naming what a move could not carry on an HPFS volume: the directory tree walked from the
// root fnode, and every file or folder named whose fnode, allocation sectors, data extents,
// extended attributes outside the fnode or (a folder) dirblocks held a lost sector; lost
// sectors of the fixed structures (boot block, super and spare blocks) are named as such.
#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "engine/hpfs/hpfs_ondisk.h"
#include "engine/hpfs/hpfs_volume.h"
#include "engine/kvmem.h"
#include "engine/mbr_ondisk.h"

namespace {

// Fields the walk reads (the check's own names for them are private to it).
constexpr uint32_t kFnodeEaLength = 44;
constexpr uint32_t kFnodeEaSector = 48;
constexpr uint32_t kFnodeEaIsTree = 54;
constexpr uint8_t kEaOutsideTree = 2;
constexpr uint32_t kFnodeTree = 56;
constexpr uint32_t kAllocTree = 12;
constexpr uint32_t kTreeUsed = 5;
constexpr uint32_t kInternalEntryBytes = 8;
constexpr uint32_t kDirEntriesOffset = sizeof(HPFS_DIRBLOCK_HEADER);
constexpr uint32_t kMaxDepth = 64;   // folders and allocation trees deeper than this: a loop

class Namer {
 public:
  Namer(KVHANDLE handle, uint32_t sectors, const std::set<uint32_t>& lost, KVERROR* report)
      : handle_(handle), sectors_(sectors), lost_(lost), report_(report) {}

  void Folder(uint32_t fnode, const std::string& path, uint32_t depth) {
    std::vector<uint8_t> f(HPFS_SECTOR_BYTES);
    if (depth > kMaxDepth || !Read(fnode, 1, f.data()) ||
        GetLe32(f.data()) != HPFS_FNODE_MAGIC)
      return;
    DirBlock(GetLe32(f.data() + HPFS_FNODE_DIR_TOP_OFFSET), path, depth, 0);
  }

 private:
  bool Read(uint32_t sector, uint32_t count, uint8_t* out) const {
    return sector < sectors_ && count <= sectors_ - sector &&
           kvLogRead(handle_, sector, out, count) == KV_OK;
  }
  bool Lost(uint32_t first, uint32_t count) const {
    auto it = lost_.lower_bound(first);
    return it != lost_.end() && *it - first < count;
  }
  void Name(const std::string& path, bool folder) {
    if (!named_paths_.insert(path).second) return;
    kvLogLostData(report_, path.c_str(), folder);
  }

  // An allocation tree (of data or of extended attributes) holds a lost sector.
  bool TreeLost(const uint8_t* node, bool nodeIsFnode, uint32_t depth) const {
    const uint8_t* header = node + (nodeIsFnode ? kFnodeTree : kAllocTree);
    const uint8_t* entries = header + HPFS_TREE_HEADER_BYTES;
    const uint32_t used = header[kTreeUsed];
    const bool internal = (header[0] & HPFS_TREE_INTERNAL) != 0;
    for (uint32_t i = 0; i < used; ++i) {
      if (!internal) {
        const uint8_t* e = entries + i * HPFS_TREE_LEAF_BYTES;
        if (Lost(GetLe32(e + 8), GetLe32(e + 4))) return true;
        continue;
      }
      const uint32_t child = GetLe32(entries + i * kInternalEntryBytes + 4);
      if (Lost(child, 1)) return true;
      std::vector<uint8_t> a(HPFS_SECTOR_BYTES);
      if (depth < kMaxDepth && Read(child, 1, a.data()) &&
          GetLe32(a.data()) == HPFS_ALLOC_MAGIC && TreeLost(a.data(), false, depth + 1))
        return true;
    }
    return false;
  }

  // The file (or folder) whose fnode is at `fnode` holds a lost sector outside its dirblocks.
  bool FileLost(uint32_t fnode, bool folder) const {
    if (Lost(fnode, 1)) return true;
    std::vector<uint8_t> f(HPFS_SECTOR_BYTES);
    if (!Read(fnode, 1, f.data()) || GetLe32(f.data()) != HPFS_FNODE_MAGIC) return false;
    if (!folder && TreeLost(f.data(), true, 0)) return true;
    const uint32_t eaLength = GetLe32(f.data() + kFnodeEaLength);
    const uint32_t eaSector = GetLe32(f.data() + kFnodeEaSector);
    if (f[kFnodeEaIsTree] == kEaOutsideTree) {
      std::vector<uint8_t> a(HPFS_SECTOR_BYTES);
      return Lost(eaSector, 1) || (Read(eaSector, 1, a.data()) &&
                                   GetLe32(a.data()) == HPFS_ALLOC_MAGIC &&
                                   TreeLost(a.data(), false, 1));
    }
    return eaLength != 0 && Lost(eaSector, (eaLength + HPFS_SECTOR_BYTES - 1) / HPFS_SECTOR_BYTES);
  }

  // The entries of one dirblock and of the dirblocks below it.  A lost dirblock loses the
  // folder's entries: the folder is named.
  void DirBlock(uint32_t sector, const std::string& path, uint32_t depth, uint32_t below) {
    if (below > kMaxDepth || !entered_.insert(sector).second) return;
    if (Lost(sector, HPFS_DIRBLOCK_SECTORS)) Name(path.empty() ? "\\" : path, true);
    std::vector<uint8_t> d(HPFS_DIRBLOCK_BYTES);
    if (!Read(sector, HPFS_DIRBLOCK_SECTORS, d.data()) || GetLe32(d.data()) != HPFS_DIRBLOCK_MAGIC)
      return;
    for (uint32_t at = kDirEntriesOffset; at + sizeof(HPFS_DIR_ENTRY) <= HPFS_DIRBLOCK_BYTES;) {
      const auto* e = reinterpret_cast<const HPFS_DIR_ENTRY*>(d.data() + at);
      const uint32_t length = GetLe16(e->length);
      if (length < sizeof(HPFS_DIR_ENTRY) || at + length > HPFS_DIRBLOCK_BYTES) return;
      if (e->flags & HPFS_DIRENT_DOWN)
        DirBlock(GetLe32(d.data() + at + length - 4), path, depth, below + 1);
      if (e->flags & HPFS_DIRENT_END) return;
      if (!(e->flags & HPFS_DIRENT_SPECIAL) &&
          offsetof(HPFS_DIR_ENTRY, name) + e->nameLength <= length) {
        const std::string full = path + "\\" + std::string(e->name, e->nameLength);
        const bool folder = (e->attributes & HPFS_ATTR_DIRECTORY) != 0;
        const uint32_t fnode = GetLe32(e->fnode);
        if (FileLost(fnode, folder)) Name(full, folder);
        if (folder) Folder(fnode, full, depth + 1);
      }
      at += length;
    }
  }

  KVHANDLE handle_;
  uint32_t sectors_;
  const std::set<uint32_t>& lost_;
  std::set<uint32_t> entered_;
  std::set<std::string> named_paths_;
  KVERROR* report_;
};

}  // namespace

KVRET HPFS_VOLUME::NameLostData(const uint32_t* sectors, int32_t count, KVERROR* report) {
  if (sectors == nullptr) return ERR_BAD_POINTER;
  std::set<uint32_t> lost(sectors, sectors + count);
  for (uint32_t s : lost)
    if (s < HPFS_FIXED_SECTORS) kvLogLostStructure(s, "boot block, super and spare blocks");
  const uint32_t root = GetLe32(Super().rootFnode);
  Namer namer(handle_, SectorsOnVol(), lost, report);
  if (lost.count(root) != 0) kvLogLostData(report, "\\", true);
  namer.Folder(root, "", 0);
  return KV_OK;
}
