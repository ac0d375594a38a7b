// Fuzz target: the walks of a directory index over an arbitrary root value and index blocks.
// The first two bytes give the root value's length; the root value follows, then 512-byte
// index blocks addressed by VCN.  Both lookups (in-order find and descent to the insertion
// point) must end without reading outside the buffers.
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/kvmem.h"
#include "engine/ntfs/ntfs_index.h"
#include "fuzz_target.h"

namespace {

constexpr uint32_t kBlock = NTFS_SECTOR;

class Blocks : public NTFS_BLOCK_SOURCE {
 public:
  Blocks(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint32_t BlockSize() const override { return kBlock; }
  uint64_t BlockCount() const override { return size_ / kBlock; }
  KVRET ReadBlock(uint64_t vcn, uint8_t* buffer) override {
    if (vcn >= BlockCount()) return ERR_NTFS_NO_BLOCKS;
    std::memcpy(buffer, data_ + vcn * kBlock, kBlock);
    if (NtfsGet32(buffer) != NTFS_MAGIC_INDX) return ERR_NTFS_BAD_INDEX_MAGIC;
    return NtfsUnfix(buffer, kBlock, NTFS_INDX_USA, kBlock / NTFS_SECTOR + 1);
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

}  // namespace

KV_FUZZ_TARGET(nullptr) {
  if (size < 2) return 0;
  const uint32_t rootLength = NtfsGet16(data) % 1024;
  if (size - 2 < rootLength) return 0;
  std::vector<uint8_t> root(data + 2, data + 2 + rootLength);
  Blocks blocks(data + 2 + rootLength, size - 2 - rootLength);
  const char16_t name[] = u"frag0100";
  for (bool insert : {false, true}) {
    NTFS_INDEX_HIT hit;
    NtfsIndexLookup(root.data(), rootLength, &blocks, NTFS_COLLATOR{}, 8, name, insert, &hit);
    if (hit.found) {
      const uint8_t* node = hit.block != nullptr ? hit.block : root.data();
      volatile uint16_t length = NtfsGet16(node + hit.entry + IE_LENGTH);
      (void)length;
    }
    if (hit.block != nullptr) kvFreeMemory(&hit.block);
  }
  return 0;
}
