// Disks held in memory, for tests and for building images.  Storage is sparse: sectors are
// kept in chunks that exist only once written, so a large empty disk costs nothing.
#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "platform/disk_backend.h"
#include "platform/winerror.h"

namespace platform {

namespace {

// Serves sector transfers from a map of chunk number to bytes. Read and Write check the range
// first, then let ForEachPiece split it at chunk borders and copy piece by piece. Chunks come into
// being in Write and Load only, and a missing one reads as zeros. MakeMemoryDisk gives either an
// empty disk or one filled through Load.
constexpr uint64_t kChunkSectors = 128;
constexpr size_t kChunkBytes = kChunkSectors * kSectorSize;
// What a memory disk may hold at most (its chunks are allocated only when written).
constexpr uint64_t kMaxMemorySectors = uint64_t{1} << 40;

class MemoryBackend final : public DiskBackend {
 public:
  explicit MemoryBackend(uint64_t sectors) : sectors_(sectors) {}

  uint64_t SectorCount() const override { return sectors_; }
  bool Writable() const override { return true; }
  std::string Describe() const override {
    return "memory disk of " + std::to_string(SectorCount()) + " sectors";
  }

  bool Read(uint64_t lba, uint32_t count, void* buffer, uint32_t& error) override {
    if (!Check(lba, count, buffer, error)) return false;
    auto* out = static_cast<uint8_t*>(buffer);
    ForEachPiece(lba, count, [&](uint64_t chunk, size_t offset, size_t bytes) {
      auto it = chunks_.find(chunk);
      // Looked up with find, not [], so that reading an unwritten area adds no chunk to the map.
      if (it == chunks_.end()) std::memset(out, 0, bytes);
      else std::memcpy(out, it->second.data() + offset, bytes);
      // `out` is captured by reference and moves on with each piece, which relies on the pieces
      // arriving in ascending order.
      out += bytes;
    });
    return true;
  }

  bool Write(uint64_t lba, uint32_t count, const void* buffer, uint32_t& error) override {
    if (!Check(lba, count, buffer, error)) return false;
    const auto* in = static_cast<const uint8_t*>(buffer);
    ForEachPiece(lba, count, [&](uint64_t chunk, size_t offset, size_t bytes) {
      std::vector<uint8_t>& data = chunks_[chunk];
      // A chunk just created by [] is empty; it gets its full length in zeros, so the sectors
      // around the written ones still read as zero.
      if (data.empty()) data.assign(kChunkBytes, 0);
      std::memcpy(data.data() + offset, in, bytes);
      in += bytes;
    });
    return true;
  }

  // Does no range check: the disk must already be large enough for `contents`, as MakeMemoryDisk
  // makes it. Each chunk is replaced whole, and the last is padded with zeros.
  void Load(const std::vector<uint8_t>& contents) {
    for (size_t at = 0; at < contents.size(); at += kChunkBytes) {
      size_t bytes = std::min(kChunkBytes, contents.size() - at);
      std::vector<uint8_t>& data = chunks_[at / kChunkBytes];
      data.assign(kChunkBytes, 0);
      std::memcpy(data.data(), contents.data() + at, bytes);
    }
  }

 private:
  bool Check(uint64_t lba, uint32_t count, const void* buffer, uint32_t& error) const {
    return CheckTransfer(lba, count, buffer, sectors_, error);
  }

  // Calls piece(chunk, byte offset in chunk, bytes) for each chunk the range touches.
  template <typename Piece>
  static void ForEachPiece(uint64_t lba, uint32_t count, Piece piece) {
    uint64_t sector = lba;
    uint64_t end = lba + count;
    while (sector < end) {
      uint64_t chunk = sector / kChunkSectors;
      uint64_t first = sector % kChunkSectors;
      // Stops at the chunk's end or the range's, whichever is nearer. For lba 120 and count 20,
      // the pieces are 8 sectors at sector 120 of chunk 0, then 12 at the start of chunk 1.
      uint64_t n = std::min(kChunkSectors - first, end - sector);
      piece(chunk, static_cast<size_t>(first * kSectorSize), static_cast<size_t>(n * kSectorSize));
      sector += n;
    }
  }

  uint64_t sectors_;
  // Keyed by sector number / kChunkSectors; each stored vector is kChunkBytes long, which the
  // copies in Read and Write depend on.
  std::unordered_map<uint64_t, std::vector<uint8_t>> chunks_;
};

}  // namespace

std::unique_ptr<DiskBackend> MakeMemoryDisk(uint64_t sectors) {
  if (sectors > kMaxMemorySectors) return nullptr;
  return std::make_unique<MemoryBackend>(sectors);
}

std::unique_ptr<DiskBackend> MakeMemoryDisk(std::vector<uint8_t> contents) {
  // Rounds up, so a partial last sector counts as a whole one: kSectorSize + 1 bytes make two
  // sectors, and no bytes make none.
  const uint64_t sectors = (contents.size() + kSectorSize - 1) / kSectorSize;
  auto disk = std::make_unique<MemoryBackend>(sectors);
  disk->Load(contents);
  return disk;
}

}  // namespace platform
