// Fuzz target: the walk that finds a directory entry by name among the entries of one index
// node.  The first two bytes give the node's used length (at most the rest of the input), the
// third the first entry's offset; the node follows.  The walk must end without reading
// outside the used length, whatever the entries' lengths, flags and name lengths say.
#include <cstdint>
#include <vector>

#include "engine/ntfs/ntfs_check_errors.h"
#include "engine/ntfs/ntfs_index.h"
#include "fuzz_target.h"

KV_FUZZ_TARGET(nullptr) {
  if (size < 3) return 0;
  // The node in a buffer of its own, so that a read past it is caught.
  std::vector<uint8_t> node(data + 3, data + size);
  uint32_t used = NtfsGet16(data);
  if (used > node.size()) used = static_cast<uint32_t>(node.size());
  const uint32_t first = node.empty() ? 0 : data[2] % node.size();
  const char16_t name[] = u"frag0100";
  const uint8_t* entry = nullptr;
  if (FindIndexEntryByName(used, node.data(), node.data() + first, 8, name, &entry) == KV_OK &&
      entry != nullptr) {
    volatile uint16_t length = NtfsGet16(entry + IE_LENGTH);
    (void)length;
  }
  return 0;
}
