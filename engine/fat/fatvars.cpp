// FAT_VARS: the boot sector read into figures, the FAT decoded into one array of 32-bit entries
// and encoded back, and the searches and counts over that array.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "engine/fat/kvfat.h"
#include "engine/kvmem.h"
#include "platform/byteorder.h"

namespace {

// ---- One table of functions per FAT width ---------------------------------------------------

// What differs between FAT12, FAT16 and FAT32 on disk.
struct FatWidth {
  uint8_t type;
  // Raw value of entry i of an encoded FAT (the buffer must hold it: see EntriesIn).
  uint32_t (*read)(const uint8_t* fat, uint32_t i);
  // Stores the low bits of v as entry i, leaving the neighbours' bits alone.
  void (*write)(uint8_t* fat, uint32_t i, uint32_t v);
  // Bytes that hold n entries.
  uint64_t (*bytesFor)(uint64_t n);
  // Entries that `bytes` bytes hold whole.
  uint64_t (*entriesIn)(uint64_t bytes);
  // Entries [from, to) of an encoded piece (entry 0 at its first byte) that are not free.
  uint32_t (*countUsed)(const uint8_t* fat, uint32_t from, uint32_t to);
  uint32_t mask;          // the bits of an entry
  uint32_t firstSpecial;  // raw values from here up are bad / end-of-chain markers
  uint32_t maxClusters;   // the most clusters a volume of this width may have
};

uint32_t Read12(const uint8_t* fat, uint32_t i) {
  const uint32_t at = i * 3 / 2;
  const uint32_t word = GetLe16(fat + at);
  return (i & 1) ? word >> 4 : word & FAT12_ENTRY_MASK;
}
void Write12(uint8_t* fat, uint32_t i, uint32_t v) {
  const uint32_t at = i * 3 / 2;
  uint32_t word = GetLe16(fat + at);
  v &= FAT12_ENTRY_MASK;
  word = (i & 1) ? (word & 0x000Fu) | v << 4 : (word & 0xF000u) | v;
  PutLe16(fat + at, static_cast<uint16_t>(word));
}
uint64_t Bytes12(uint64_t n) { return (n * 3 + 1) / 2; }
uint64_t Entries12(uint64_t bytes) { return bytes * 2 / 3; }

uint32_t Read16(const uint8_t* fat, uint32_t i) { return GetLe16(fat + 2 * uint64_t{i}); }
void Write16(uint8_t* fat, uint32_t i, uint32_t v) {
  PutLe16(fat + 2 * uint64_t{i}, static_cast<uint16_t>(v));
}
uint64_t Bytes16(uint64_t n) { return n * 2; }
uint64_t Entries16(uint64_t bytes) { return bytes / 2; }

uint32_t Read32(const uint8_t* fat, uint32_t i) { return GetLe32(fat + 4 * uint64_t{i}); }
void Write32(uint8_t* fat, uint32_t i, uint32_t v) { PutLe32(fat + 4 * uint64_t{i}, v); }
uint64_t Bytes32(uint64_t n) { return n * 4; }
uint64_t Entries32(uint64_t bytes) { return bytes / 4; }

// One loop per width with the read inlined: the start counts a whole FAT this way.
template <uint32_t (*Read)(const uint8_t*, uint32_t), uint32_t Mask>
uint32_t CountUsedWith(const uint8_t* fat, uint32_t from, uint32_t to) {
  uint32_t used = 0;
  for (uint32_t i = from; i < to; ++i) used += (Read(fat, i) & Mask) != 0 ? 1 : 0;
  return used;
}

// The largest value of a 16-bit boot-sector field (FAT12/16 sectors per FAT).
constexpr uint32_t kFat16MaxFieldValue = 0xFFFF;

// The largest FAT32 cluster number is 0x0FFFFFF6, so at most 0x0FFFFFF5 clusters.
constexpr uint32_t kFat32MaxClusterCount = 0x0FFFFFF5u;

constexpr FatWidth kWidths[] = {
    {FAT_TYPE_12, Read12, Write12, Bytes12, Entries12,
     CountUsedWith<Read12, FAT12_ENTRY_MASK>, FAT12_ENTRY_MASK, FAT12_BAD,
     FAT12_CLUSTER_LIMIT - 1},
    {FAT_TYPE_16, Read16, Write16, Bytes16, Entries16,
     CountUsedWith<Read16, FAT16_ENTRY_MASK>, FAT16_ENTRY_MASK, FAT16_BAD,
     FAT16_CLUSTER_LIMIT - 1},
    {FAT_TYPE_32, Read32, Write32, Bytes32, Entries32,
     CountUsedWith<Read32, FAT32_ENTRY_MASK>, FAT32_ENTRY_MASK, FAT32_BAD,
     kFat32MaxClusterCount},
};

const FatWidth& WidthOf(uint8_t type) {
  for (const FatWidth& w : kWidths)
    if (w.type == type) return w;
  return kWidths[1];
}

// A raw on-disk value in the in-memory form: markers widened with every higher bit set.
uint32_t Widen(const FatWidth& w, uint32_t raw) {
  raw &= w.mask;
  return raw >= w.firstSpecial ? raw | ~w.mask : raw;
}

// FAT32 kept bits: four per entry, eight entries to a u32.
constexpr uint32_t kKeptBitsPerEntry = 4;
constexpr uint32_t kKeptEntriesPerWord = 8;
constexpr uint32_t kKeptShift = 28;
uint32_t KeptWords(uint32_t clusterCount) { return (clusterCount + 18) / kKeptEntriesPerWord; }

// The shutdown bits of entry 1 of each width (FAT12 has none).
constexpr uint32_t kFat16CleanBit = 0x8000u;
constexpr uint32_t kFat16NoErrorBit = 0x4000u;
constexpr uint32_t kFat32CleanBit = 0x08000000u;
constexpr uint32_t kFat32NoErrorBit = 0x04000000u;
constexpr uint32_t kMediaFiller = 0xFFFFFF00u;
constexpr uint32_t kAllOnes = 0xFFFFFFFFu;

uint8_t ShutdownFlagsOf(uint8_t type, uint32_t entry1) {
  if (type == FAT_TYPE_12) return 0;
  const bool fat32 = type == FAT_TYPE_32;
  // Only an end mark carries the bits (not the zeros of a FAT never written).
  const uint32_t mask = fat32 ? 0x0FFFFFFFu : 0xFFFFu;
  const uint32_t bits = fat32 ? kFat32CleanBit | kFat32NoErrorBit : kFat16CleanBit | kFat16NoErrorBit;
  if (((entry1 | bits) & mask) != mask) return 0;
  uint8_t flags = 0;
  if ((entry1 & (fat32 ? kFat32CleanBit : kFat16CleanBit)) == 0) flags |= FAT_SHUTDOWN_DIRTY;
  if ((entry1 & (fat32 ? kFat32NoErrorBit : kFat16NoErrorBit)) == 0)
    flags |= FAT_SHUTDOWN_HARD_ERROR;
  return flags;
}

// Entry 0 or 1 as a width writes it (before the width's mask).  Entry 0 carries the media
// byte when it is a media descriptor (0xF0, 0xF8 and up), else the fixed disk's: a parameter
// block may hold 0 there, which the checkers let pass, but never a FAT.
uint32_t ReservedEntry(uint8_t type, uint32_t i, uint8_t media, uint8_t flags) {
  if (i == 0) {
    const bool descriptor = media == 0xF0 || media >= FAT_MEDIA_FIXED_DISK;
    return kMediaFiller | (descriptor ? media : FAT_MEDIA_FIXED_DISK);
  }
  uint32_t value = kAllOnes;
  if (type == FAT_TYPE_12) return value;
  const bool fat32 = type == FAT_TYPE_32;
  if (flags & FAT_SHUTDOWN_DIRTY) value &= ~(fat32 ? kFat32CleanBit : kFat16CleanBit);
  if (flags & FAT_SHUTDOWN_HARD_ERROR) value &= ~(fat32 ? kFat32NoErrorBit : kFat16NoErrorBit);
  return value;
}

bool IsPowerOfTwoIn(uint32_t v, uint32_t low, uint32_t high) {
  return v >= low && v <= high && (v & (v - 1)) == 0;
}

// A count of bytes that the memory layer can hand out (it takes a signed 32-bit size).
bool Allocatable(uint64_t bytes) { return bytes > 0 && bytes <= 0x7FFFFFFFu; }

}  // namespace

uint8_t FatTypeOfClusterCount(uint32_t clusters) {
  return clusters < FAT12_CLUSTER_LIMIT ? FAT_TYPE_12 : FAT_TYPE_16;
}

// ---- Life ------------------------------------------------------------------------------------

FAT_VARS::~FAT_VARS() {
  FreeEntries();
  FreePredecessorTable();
}

void FAT_VARS::FreeEntries() {
  StopChangeTracking();
  kvFreeMemory(&entries);
  kvFreeMemory(&keptBits);
  entries = nullptr;
  keptBits = nullptr;
  entryCount = 0;
}

// ---- Boot sector ---------------------------------------------------------------------------

namespace {

constexpr size_t kSignatureOffset = offsetof(FAT_BOOT16, signature);

// The jump a boot sector begins with.
bool BootJump(const uint8_t* sector) {
  return (sector[0] == FAT_JUMP_SHORT && sector[2] == FAT_JUMP_NOP) || sector[0] == FAT_JUMP_NEAR;
}

uint16_t Signature(const uint8_t* sector) {
  return GetLe16(sector + kSignatureOffset);
}

// A boot sector that never got its signature (bytes 0x1FE-0x1FF zero; on FAT32 0x1FC-0x1FF) but
// begins with the jump of a boot sector, as some formatters leave it: the checkers and the
// systems that read FAT take it, and so does the engine.
bool UnsignedBootSector(const uint8_t* sector, uint32_t signature32) {
  return BootJump(sector) && Signature(sector) == 0 && signature32 == 0;
}

// The FAT's first entry holds the media byte of the parameter block in its low byte and ones
// above it (the second byte of every FAT type).
bool FatBeginsWithMedia(const uint8_t* sector, const uint8_t* fatSector) {
  return fatSector[0] == sector[offsetof(FAT_BOOT16, bpb) + offsetof(FAT_BPB, media)] &&
         fatSector[1] == 0xFF;
}

}  // namespace

bool FatIsUnsignedBootSector(const uint8_t* sector) {
  if (sector == nullptr || !UnsignedBootSector(sector, 0)) return false;
  FAT_VARS vars;
  return vars.ParseBootSector(sector) == KV_OK;
}

uint32_t FatDamagedSignatureFatSector(const uint8_t* sector) {
  if (sector == nullptr) return 0;
  FAT_VARS vars;
  if (vars.ParseBootSector(sector) == KV_OK || vars.ParseBootSector(sector, true) != KV_OK)
    return 0;
  return vars.reservedSectors * vars.SectorScale();
}

bool FatIsDamagedSignatureBootSector(const uint8_t* sector, const uint8_t* fatSector) {
  return fatSector != nullptr && FatDamagedSignatureFatSector(sector) != 0 &&
         FatBeginsWithMedia(sector, fatSector);
}

KVRET FAT_VARS::ParseBootSector(const uint8_t* sector, bool signatureDamaged) {
  if (sector == nullptr) return ERR_BAD_POINTER;
  FAT_BOOT16 b16;
  FAT_BOOT32 b32;
  std::memcpy(&b16, sector, sizeof b16);
  std::memcpy(&b32, sector, sizeof b32);
  const FAT_BPB& bpb = b16.bpb;

  // The figures every later step divides by or multiplies with.
  const uint32_t bps = bpb.bytesPerSector.Get();
  const uint32_t spc = bpb.sectorsPerCluster;
  if (!IsPowerOfTwoIn(bps, FAT_MIN_SECTOR_SIZE, FAT_MAX_SECTOR_SIZE) ||
      !IsPowerOfTwoIn(spc, 1, FAT_MAX_SECTORS_PER_CLUSTER) || bpb.fatCount == 0 ||
      bpb.reservedSectors.Get() == 0)
    return ERR_FAT_BOOT_SECTOR;

  bytesPerSector = static_cast<uint16_t>(bps);
  sectorsPerCluster = static_cast<uint16_t>(spc);
  fatCount = bpb.fatCount;
  rootEntries = bpb.rootEntries.Get();
  reservedSectors = bpb.reservedSectors.Get();
  hiddenSectors = bpb.hiddenSectors.Get();
  media = bpb.media;

  const bool fat32Form = bpb.sectorsPerFat16.Get() == 0;
  // A FAT32 volume has no fixed root, a FAT12/16 volume cannot be without one.
  if (fat32Form != (bpb.rootEntries.Get() == 0)) return ERR_FAT_BOOT_SECTOR;
  if (!fat32Form) {
    if (b16.signature.Get() != FAT_BOOT_SIGNATURE && !UnsignedBootSector(sector, 0) &&
        !(signatureDamaged && BootJump(sector)))
      return ERR_FAT_BOOT_SECTOR;
    rootCluster = 0;
    totalSectors = bpb.totalSectors16.Get() != 0 ? bpb.totalSectors16.Get()
                                                 : bpb.totalSectors32.Get();
    sectorsPerFat = bpb.sectorsPerFat16.Get();
    mirrored = 1;
    activeFat = 0;
    version = 0;
    extFlags = 0;
    serial = b16.serial.Get();
  } else {
    if (b32.signature32.Get() != FAT32_BOOT_SIGNATURE &&
        !UnsignedBootSector(sector, b32.signature32.Get()) &&
        !(signatureDamaged && BootJump(sector)))
      return ERR_FAT_BOOT_SECTOR;
    fatType = FAT_TYPE_32;
    // Small FAT32 volumes of other tools keep their total in the 16-bit field, as every
    // reader allows.
    totalSectors = bpb.totalSectors16.Get() != 0 ? bpb.totalSectors16.Get()
                                                 : bpb.totalSectors32.Get();
    sectorsPerFat = b32.sectorsPerFat32.Get();
    extFlags = b32.extFlags.Get();
    if (extFlags & FAT32_FLAG_ONE_ACTIVE) {
      mirrored = 0;
      activeFat = extFlags & FAT32_FLAG_ACTIVE_MASK;
    } else {
      mirrored = 1;
      activeFat = 0;
    }
    version = b32.version.Get();
    rootCluster = b32.rootCluster.Get();
    serial = b32.serial.Get();
    fsInfoSector = b32.fsInfoSector.Get();
    backupBootSector = b32.backupBootSector.Get();
  }
  if (sectorsPerFat == 0 || activeFat >= fatCount) return ERR_FAT_BOOT_SECTOR;

  // The system area must lie inside the total.
  const uint64_t rootSectors = (uint64_t{rootEntries} * FAT_DIR_ENTRY_SIZE + bps - 1) / bps;
  const uint64_t firstData =
      rootSectors + uint64_t{fatCount} * sectorsPerFat + reservedSectors;
  if (firstData >= totalSectors) return ERR_FAT_BOOT_SECTOR;

  // The width: the FAT32 form is FAT32; otherwise the cluster count decides.
  if (!fat32Form) fatType = FatTypeOfClusterCount((totalSectors - firstData) / spc);
  const FatWidth& width = WidthOf(fatType);

  // Never more clusters than the FAT can describe (nor than the width allows).
  const uint64_t fatEntries = width.entriesIn(uint64_t{bps} * sectorsPerFat);
  if (fatEntries <= FAT_FIRST_CLUSTER) return ERR_FAT_BOOT_SECTOR;
  const uint64_t capacity = std::min<uint64_t>(fatEntries - FAT_FIRST_CLUSTER, width.maxClusters);
  const uint64_t limit = capacity * spc + firstData;
  if (limit < totalSectors) totalSectors = static_cast<uint32_t>(limit);

  clusterCount = (totalSectors - static_cast<uint32_t>(firstData)) / spc;
  if (clusterCount == 0) return ERR_FAT_BOOT_SECTOR;
  // A FAT16 cut down by its FAT's size may now count as FAT12; the FAT holds it either way.
  if (!fat32Form) fatType = FatTypeOfClusterCount(clusterCount);

  if (fatType == FAT_TYPE_32 && !IsCluster(rootCluster)) return ERR_FAT_BOOT_SECTOR;
  if (version != 0) return ERR_FAT_VERSION;
  return KV_OK;
}

namespace {
template <class Match>
uint32_t CountIn(const FAT_VARS& v, uint32_t first, uint32_t last, Match match) {
  if (v.entries == nullptr || v.entryCount == 0) return 0;
  last = std::min(last, v.entryCount - 1);
  uint32_t count = 0;
  for (uint32_t c = first; c <= last; ++c)
    if (match(v.entries[c])) ++count;
  return count;
}
// Data clusters whose entries the array holds (2 .. last).
uint32_t ClustersHeld(const FAT_VARS& v) {
  if (v.entries == nullptr || v.entryCount <= FAT_FIRST_CLUSTER) return 0;
  return std::min(v.LastCluster(), v.entryCount - 1) + 1 - FAT_FIRST_CLUSTER;
}
bool IsUsed(uint32_t e) { return e != FAT_ENTRY_FREE; }
bool IsFree(uint32_t e) { return e == FAT_ENTRY_FREE; }
bool IsBad(uint32_t e) { return e == FAT_ENTRY_BAD; }
bool IsFreeOnDisk(uint32_t e) { return e == FAT_ENTRY_FREE || e == FAT_ENTRY_RESERVED; }
}  // namespace

// ---- Decode and encode -----------------------------------------------------------------------

KVRET FAT_VARS::GiveEmptyFat() {
  const uint64_t bytes = uint64_t{sectorsPerFat} * bytesPerSector;
  if (bytes == 0 || bytes > INT32_MAX) return ERR_NO_MEMORY;
  FreeEntries();
  FreePredecessorTable();
  // What DecodeFat makes of an all-zero FAT, without touching a page of it: the arrays come
  // cleared from the system.
  const uint64_t total = uint64_t{clusterCount} + FAT_FIRST_CLUSTER;
  if (!Allocatable(total * sizeof(uint32_t))) return ERR_NO_MEMORY;
  uint32_t* array = nullptr;
  if (kvGetZeroedMemory(static_cast<int32_t>(total * sizeof(uint32_t)), &array) != KV_OK)
    return ERR_NO_MEMORY;
  // No entry has top bits to keep.
  entries = array;
  keptBits = nullptr;
  entryCount = static_cast<uint32_t>(total);
  shutdownFlags = ShutdownFlagsOf(fatType, FAT_ENTRY_FREE);
  return KV_OK;
}

KVRET FAT_VARS::DecodeFat(uint8_t* raw, uint32_t rawBytes, uint32_t entryLimit, uint8_t type) {
  FreeEntries();
  FreePredecessorTable();
  const FatWidth& width = WidthOf(type);
  const uint64_t total = uint64_t{clusterCount} + FAT_FIRST_CLUSTER;
  const uint64_t n = std::min<uint64_t>({entryLimit, total, raw ? width.entriesIn(rawBytes) : 0});
  if (!Allocatable(total * sizeof(uint32_t))) {
    kvFreeMemory(&raw);
    return ERR_NO_MEMORY;
  }
  const uint32_t arrayBytes = static_cast<uint32_t>(total * sizeof(uint32_t));

  if (type != FAT_TYPE_32) {
    uint32_t* array = nullptr;
    if (kvGetMemory(static_cast<int32_t>(arrayBytes), &array) != KV_OK) {
      kvFreeMemory(&raw);
      return ERR_NO_MEMORY;
    }
    std::memset(array, 0, arrayBytes);
    for (uint32_t i = 0; i < n; ++i) array[i] = Widen(width, width.read(raw, i));
    if (n > 1) shutdownFlags = ShutdownFlagsOf(type, width.read(raw, 1));
    kvFreeMemory(&raw);
    entries = array;
    entryCount = static_cast<uint32_t>(total);
    return KV_OK;
  }

  // FAT32: the raw buffer becomes the array when it is large enough.
  uint32_t* array = nullptr;
  if (raw != nullptr && rawBytes >= arrayBytes) {
    array = reinterpret_cast<uint32_t*>(raw);
    raw = nullptr;
    // Entries past n are not part of what was asked for.
    for (uint64_t i = n; i < total; ++i) array[i] = 0;
  } else {
    if (kvGetMemory(static_cast<int32_t>(arrayBytes), &array) != KV_OK) {
      kvFreeMemory(&raw);
      return ERR_NO_MEMORY;
    }
    std::memset(array, 0, arrayBytes);
    if (raw != nullptr) std::memcpy(array, raw, static_cast<size_t>(n) * sizeof(uint32_t));
    kvFreeMemory(&raw);
  }
  // The top four bits are kept only when some entry has them set: on almost every volume they
  // are all clear, and the bits would cost an eighth of the FAT again.
  const uint32_t keptBytes = KeptWords(clusterCount) * sizeof(uint32_t);
  uint32_t* kept = nullptr;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(array);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t value = Read32(bytes, i);   // little-endian, whatever the host
    if ((value >> kKeptShift) != 0 && kept == nullptr &&
        kvGetZeroedMemory(static_cast<int32_t>(keptBytes), &kept) != KV_OK) {
      kvFreeMemory(&array);
      return ERR_NO_MEMORY;
    }
    if (kept != nullptr)
      kept[i / kKeptEntriesPerWord] |= (value >> kKeptShift) << (kKeptBitsPerEntry * (i % kKeptEntriesPerWord));
    array[i] = Widen(width, value);
    if (i == 1) shutdownFlags = ShutdownFlagsOf(type, value);
  }
  entries = array;
  keptBits = kept;
  entryCount = static_cast<uint32_t>(total);
  return KV_OK;
}

uint32_t FAT_VARS::CountUsedEncoded(const uint8_t* piece, uint32_t base, uint32_t first,
                                    uint32_t end) const {
  if (end <= first) return 0;
  return WidthOf(fatType).countUsed(piece, first - base, end - base);
}

uint32_t FAT_VARS::EncodedFatSize() const {
  const FatWidth& width = WidthOf(fatType);
  const uint64_t packed = width.bytesFor(uint64_t{clusterCount} + FAT_FIRST_CLUSTER);
  const uint64_t bps = bytesPerSector ? bytesPerSector : FAT_MIN_SECTOR_SIZE;
  const uint64_t whole = (packed + bps - 1) / bps * bps;
  const uint64_t size = std::max<uint64_t>(whole, bps * sectorsPerFat);
  return size > 0x7FFFFFFFu ? 0 : static_cast<uint32_t>(size);
}

namespace {
// Entry i as it goes to disk: entries 0 and 1 from the media byte and shutdown bits, a reserved
// placeholder free, the kept top bits of FAT32 put back.
uint32_t EncodedEntry(const FAT_VARS& v, const FatWidth& width, uint32_t i) {
  uint32_t value = v.entries[i];
  if (i < FAT_FIRST_CLUSTER) value = ReservedEntry(v.fatType, i, v.media, v.shutdownFlags);
  // A cluster kept out of allocation in memory is free on disk.
  if (i >= FAT_FIRST_CLUSTER && value == FAT_ENTRY_RESERVED) value = FAT_ENTRY_FREE;
  value &= width.mask;
  if (v.keptBits != nullptr)
    value |= ((v.keptBits[i / kKeptEntriesPerWord] >> (kKeptBitsPerEntry * (i % kKeptEntriesPerWord))) & 0xFu)
             << kKeptShift;
  return value;
}

// Bits per entry of each width: the FAT is a little-endian stream of such fields.
uint32_t EntryBits(uint8_t type) { return type == FAT_TYPE_12 ? 12 : type == FAT_TYPE_16 ? 16 : 32; }
}  // namespace

KVRET FAT_VARS::EncodeFat(uint8_t* buffer) const {
  if (buffer == nullptr) return ERR_BAD_POINTER;
  const FatWidth& width = WidthOf(fatType);
  const uint32_t n = std::min<uint32_t>(entryCount, clusterCount + FAT_FIRST_CLUSTER);
  // FAT16 and FAT32 entries are whole bytes that the loop writes: only the tail needs
  // clearing.  FAT12 entries share bytes and are merged into zeros.
  const uint64_t written = fatType == FAT_TYPE_12 ? 0 : width.bytesFor(n);
  const uint64_t size = EncodedFatSize();
  if (size > written) std::memset(buffer + written, 0, static_cast<size_t>(size - written));
  for (uint32_t i = 0; i < n; ++i) width.write(buffer, i, EncodedEntry(*this, width, i));
  return KV_OK;
}

void FAT_VARS::EncodeFatSector(uint32_t sector, uint8_t* out) const {
  const FatWidth& width = WidthOf(fatType);
  const uint64_t bits = EntryBits(fatType);
  const uint64_t firstBit = uint64_t{sector} * bytesPerSector * 8;
  const uint64_t endBit = firstBit + uint64_t{bytesPerSector} * 8;
  std::memset(out, 0, bytesPerSector);
  const uint64_t n = std::min<uint64_t>(entryCount, uint64_t{clusterCount} + FAT_FIRST_CLUSTER);
  const uint64_t last = std::min<uint64_t>(n, (endBit + bits - 1) / bits);
  for (uint64_t i = firstBit / bits; i < last; ++i) {
    const uint32_t value = EncodedEntry(*this, width, static_cast<uint32_t>(i));
    // The entry's bits that fall inside this sector, a byte at a time.
    for (uint64_t bit = i * bits; bit < (i + 1) * bits;) {
      const uint64_t byte = bit / 8;
      const uint32_t shift = static_cast<uint32_t>(bit % 8);
      const uint32_t take = std::min<uint32_t>(8 - shift, static_cast<uint32_t>((i + 1) * bits - bit));
      if (bit >= firstBit && bit < endBit) {
        const uint8_t mask = static_cast<uint8_t>(((1u << take) - 1) << shift);
        const uint32_t field = (value >> (bit - i * bits)) << shift;
        uint8_t& b = out[byte - firstBit / 8];
        b = static_cast<uint8_t>((b & ~mask) | (field & mask));
      }
      bit += take;
    }
  }
}

void FAT_VARS::EncodeFatSectors(uint32_t first, uint32_t count, uint8_t* out) const {
  if (fatType == FAT_TYPE_12) {
    // Entries straddle sectors: each sector on its own.
    for (uint32_t k = 0; k < count; ++k)
      EncodeFatSector(first + k, out + size_t{k} * bytesPerSector);
    return;
  }
  const FatWidth& width = WidthOf(fatType);
  const uint32_t entryBytes = EntryBits(fatType) / 8;
  const uint64_t firstByte = uint64_t{first} * bytesPerSector;
  const uint64_t bytes = uint64_t{count} * bytesPerSector;
  std::memset(out, 0, static_cast<size_t>(bytes));
  const uint64_t n = std::min<uint64_t>(entryCount, uint64_t{clusterCount} + FAT_FIRST_CLUSTER);
  const uint64_t end = std::min<uint64_t>(n, (firstByte + bytes) / entryBytes);
  // Entry i lies at byte i * entryBytes of the FAT: entry 0 of `out` is the range's first.
  const uint32_t skip = static_cast<uint32_t>(firstByte / entryBytes);
  for (uint64_t i = skip; i < end; ++i)
    width.write(out, static_cast<uint32_t>(i - skip),
                EncodedEntry(*this, width, static_cast<uint32_t>(i)));
}

// ---- Change tracking -----------------------------------------------------------------------

struct FAT_VARS::CHANGES {
  // What the encoding depended on when the tracking started.
  uint8_t fatType;
  uint32_t clusterCount;
  uint32_t entryCount;
  uint32_t sectorsPerFat;
  uint16_t bytesPerSector;
  uint8_t media;
  uint8_t shutdownFlags;
  uint32_t* keptBits;
  std::vector<uint8_t> touched;    // one byte per FAT sector: 1 = touched since the last take
  std::vector<uint32_t> order;     // the touched sectors in the order they were first touched
  uint32_t freeOnDisk;             // free and reserved entries 2 .. last
  uint32_t freeInMemory;           // free entries 2 .. last
  uint32_t freeFloor;              // no free entry lies below it
};

KVRET FAT_VARS::StartChangeTracking(bool allFree) {
  StopChangeTracking();
  if (entries == nullptr || bytesPerSector == 0) return KV_OK;
  CHANGES* c = new (std::nothrow) CHANGES{fatType, clusterCount, entryCount, sectorsPerFat,
                                          bytesPerSector, media, shutdownFlags, keptBits,
                                          {}, {}, 0, 0, FAT_FIRST_CLUSTER};
  if (c == nullptr) return ERR_NO_MEMORY;
  try {
    c->touched.assign(sectorsPerFat, 0);
  } catch (const std::bad_alloc&) {
    delete c;
    return ERR_NO_MEMORY;
  }
  changes = c;
  if (allFree) {
    c->freeOnDisk = c->freeInMemory = ClustersHeld(*this);
    return KV_OK;
  }
  const uint32_t last = std::min(LastCluster(), entryCount - 1);
  for (uint32_t k = FAT_FIRST_CLUSTER; k <= last; ++k) {
    if (entries[k] == FAT_ENTRY_FREE) {
      ++c->freeInMemory;
      ++c->freeOnDisk;
    } else if (entries[k] == FAT_ENTRY_RESERVED) {
      ++c->freeOnDisk;
    }
  }
  return KV_OK;
}

void FAT_VARS::StopChangeTracking() {
  delete changes;
  changes = nullptr;
}

bool FAT_VARS::TrackingValid() const {
  const CHANGES* c = changes;
  return c != nullptr && c->fatType == fatType && c->clusterCount == clusterCount &&
         c->entryCount == entryCount && c->sectorsPerFat == sectorsPerFat &&
         c->bytesPerSector == bytesPerSector && c->media == media &&
         c->shutdownFlags == shutdownFlags && c->keptBits == keptBits;
}

void FAT_VARS::NoteChange(uint32_t cluster, uint32_t old, uint32_t value) {
  CHANGES& c = *changes;
  const uint64_t bits = EntryBits(c.fatType);
  const uint64_t first = cluster * bits / 8 / c.bytesPerSector;
  const uint64_t last = ((cluster + 1) * bits - 1) / 8 / c.bytesPerSector;
  for (uint64_t s = first; s <= last && s < c.touched.size(); ++s) {
    if (c.touched[s]) continue;
    c.touched[s] = 1;
    c.order.push_back(static_cast<uint32_t>(s));
  }
  if (cluster < FAT_FIRST_CLUSTER || cluster > LastCluster()) return;
  const bool wasFree = IsFreeOnDisk(old);
  const bool isFree = IsFreeOnDisk(value);
  if (wasFree && !isFree) --c.freeOnDisk;
  if (!wasFree && isFree) ++c.freeOnDisk;
  if (old == FAT_ENTRY_FREE && value != FAT_ENTRY_FREE) --c.freeInMemory;
  if (old != FAT_ENTRY_FREE && value == FAT_ENTRY_FREE) ++c.freeInMemory;
  if (value == FAT_ENTRY_FREE && cluster < c.freeFloor) c.freeFloor = cluster;
}

void FAT_VARS::TakeTouchedSectors(uint32_t* sectors, uint32_t* count) {
  *count = 0;
  if (changes == nullptr) return;
  CHANGES& c = *changes;
  std::sort(c.order.begin(), c.order.end());
  for (uint32_t s : c.order) {
    sectors[(*count)++] = s;
    c.touched[s] = 0;
  }
  c.order.clear();
}

// ---- Free space --------------------------------------------------------------------------

uint32_t FAT_VARS::FindFreeCluster(uint32_t start) {
  if (entries == nullptr) return 0;
  const uint32_t last = std::min(LastCluster(), entryCount - 1);
  if (start < FAT_FIRST_CLUSTER) start = FAT_FIRST_CLUSTER;
  uint32_t found = 0;
  for (uint32_t c = start; c <= last && found == 0; ++c)
    if (entries[c] == FAT_ENTRY_FREE) found = c;
  for (uint32_t c = FAT_FIRST_CLUSTER; c < start && c <= last && found == 0; ++c)
    if (entries[c] == FAT_ENTRY_FREE) found = c;
  if (found != 0) freeHint = found + 1;
  return found;
}

uint32_t FAT_VARS::FirstFreeCluster() const {
  if (entries == nullptr) return 0;
  const uint32_t last = std::min(LastCluster(), entryCount - 1);
  // While tracking, the search starts at the floor below which nothing is free.
  const bool tracking = TrackingValid();
  uint32_t c = tracking ? std::max(changes->freeFloor, FAT_FIRST_CLUSTER) : FAT_FIRST_CLUSTER;
  while (c <= last && entries[c] != FAT_ENTRY_FREE) ++c;
  if (tracking) changes->freeFloor = c;
  return c <= last ? c : 0;
}

void FAT_VARS::ReserveFreeRange(uint32_t first, uint32_t last) {
  if (entries == nullptr) return;
  first = std::max(first, FAT_FIRST_CLUSTER);
  last = std::min({last, LastCluster(), entryCount - 1});
  for (uint32_t c = first; c <= last; ++c)
    if (entries[c] == FAT_ENTRY_FREE) Set(c, FAT_ENTRY_RESERVED);
}

void FAT_VARS::ReleaseReservedRange(uint32_t first, uint32_t last) {
  if (entries == nullptr) return;
  first = std::max(first, FAT_FIRST_CLUSTER);
  last = std::min({last, LastCluster(), entryCount - 1});
  for (uint32_t c = first; c <= last; ++c)
    if (entries[c] == FAT_ENTRY_RESERVED) Set(c, FAT_ENTRY_FREE);
}


uint32_t FAT_VARS::CountUsedInRange(uint32_t first, uint32_t last) const {
  return CountIn(*this, first, last, IsUsed);
}
uint32_t FAT_VARS::CountFreeInRange(uint32_t first, uint32_t last) const {
  return CountIn(*this, first, last, IsFree);
}
uint32_t FAT_VARS::CountBadInRange(uint32_t first, uint32_t last) const {
  return CountIn(*this, first, last, IsBad);
}
// While tracking, the whole-volume counts are kept as the entries change.
uint32_t FAT_VARS::CountUsedClusters() const {
  if (TrackingValid()) return ClustersHeld(*this) - changes->freeInMemory;
  return CountUsedInRange(FAT_FIRST_CLUSTER, LastCluster());
}
uint32_t FAT_VARS::CountFreeClusters() const {
  if (TrackingValid()) return changes->freeInMemory;
  return CountFreeInRange(FAT_FIRST_CLUSTER, LastCluster());
}
uint32_t FAT_VARS::CountBadClusters() const {
  return CountBadInRange(FAT_FIRST_CLUSTER, LastCluster());
}
uint32_t FAT_VARS::CountFreeOnDisk() const {
  if (TrackingValid()) return changes->freeOnDisk;
  return CountIn(*this, FAT_FIRST_CLUSTER, LastCluster(), IsFreeOnDisk);
}

// ---- Predecessors --------------------------------------------------------------------------

KVRET FAT_VARS::BuildPredecessorTable() {
  FreePredecessorTable();
  if (entries == nullptr || entryCount == 0) return KV_OK;
  const uint32_t bytes = entryCount * static_cast<uint32_t>(sizeof(uint32_t));
  if (kvGetMemory(static_cast<int32_t>(bytes), &predecessors) != KV_OK) {
    predecessors = nullptr;
    return ERR_NO_MEMORY;
  }
  std::memset(predecessors, 0, bytes);
  const uint32_t last = std::min(LastCluster(), entryCount - 1);
  for (uint32_t c = FAT_FIRST_CLUSTER; c <= last; ++c) {
    const uint32_t e = entries[c];
    if (e >= FAT_FIRST_CLUSTER && e < FAT_ENTRY_BAD && e < entryCount) predecessors[e] = c;
  }
  return KV_OK;
}

void FAT_VARS::FreePredecessorTable() {
  kvFreeMemory(&predecessors);
  predecessors = nullptr;
}

uint32_t FAT_VARS::FindPredecessor(uint32_t cluster) const {
  if (entries == nullptr || cluster >= entryCount) return 0;
  if (predecessors != nullptr) return predecessors[cluster];
  if (cluster > FAT_FIRST_CLUSTER && entries[cluster - 1] == cluster) return cluster - 1;
  const uint32_t last = std::min(LastCluster(), entryCount - 1);
  for (uint32_t c = FAT_FIRST_CLUSTER; c <= last; ++c)
    if (entries[c] == cluster) return c;
  return 0;
}

// ---- Sector arithmetic ---------------------------------------------------------------------

uint32_t FAT_VARS::RootDirSectors() const {
  if (bytesPerSector == 0) return 0;
  return (uint32_t{rootEntries} * FAT_DIR_ENTRY_SIZE + bytesPerSector - 1) / bytesPerSector;
}

uint32_t FAT_VARS::FirstDataSector() const {
  return RootDirSectors() + uint32_t{fatCount} * sectorsPerFat + reservedSectors;
}

uint32_t FAT_VARS::RootDirSector() const {
  // A FAT32 root cluster below 2 would name the root itself: the data area's start instead.
  if (fatType == FAT_TYPE_32)
    return rootCluster >= FAT_FIRST_CLUSTER ? ClusterToSector(rootCluster) : FirstDataSector();
  return reservedSectors + uint32_t{fatCount} * sectorsPerFat;
}

uint32_t FAT_VARS::ClusterToSector(uint32_t cluster) const {
  if (cluster < FAT_FIRST_CLUSTER) return RootDirSector();
  return FirstDataSector() + (cluster - FAT_FIRST_CLUSTER) * sectorsPerCluster;
}

uint32_t FAT_VARS::SectorToCluster(uint32_t sector) const {
  const uint32_t first = FirstDataSector();
  if (sector < first || sectorsPerCluster == 0) return 0;
  return (sector - first) / sectorsPerCluster + FAT_FIRST_CLUSTER;
}

// ---- A new description -----------------------------------------------------------------

KVRET FAT_VARS::Build(uint32_t reserved, uint32_t bps, uint32_t total, uint32_t spc,
                      uint32_t alignmentBase, uint32_t fats, uint32_t rootEntryCount,
                      bool fat32) {
  rootEntryCount = std::max(rootEntryCount, FAT_MIN_NEW_ROOT_ENTRIES);
  FAT_LAYOUT* layout = new (std::nothrow) FAT_LAYOUT{};
  if (layout == nullptr) return ERR_NO_MEMORY;
  FatComputeLayout(reserved, bps, total, spc, alignmentBase, fats, rootEntryCount, fat32, layout);

  rootCluster = 0;
  sectorsPerFat = layout->sectorsPerFat;
  rootEntries = static_cast<uint16_t>(std::min<uint32_t>(layout->rootEntries, 0xFFFF));
  reservedSectors = layout->reservedSectors;
  bytesPerSector = static_cast<uint16_t>(bps);
  sectorsPerCluster = static_cast<uint16_t>(spc & 0xFF);
  // The total the layout gives: the boot sector never claims more clusters than the FAT holds.
  totalSectors = layout->totalSectors;
  fatCount = static_cast<uint16_t>(fats);
  mirrored = 1;
  activeFat = 0;
  version = 0;
  fatType = fat32 ? FAT_TYPE_32 : FatTypeOfClusterCount(layout->clusterCount);

  KVRET ret = KV_OK;
  if (!fat32 && layout->clusterCount > FAT16_MAX_NEW_CLUSTERS)
    ret = ERR_FAT_TOO_MANY_CLUSTERS;
  else if (!fat32 && layout->rootEntries > FAT_MAX_NEW_ROOT_ENTRIES)
    ret = ERR_FAT_ROOT_TOO_LARGE;
  else if (!fat32 && layout->sectorsPerFat > kFat16MaxFieldValue)
    ret = ERR_FAT_INVALID_PARAMS;   // the boot sector's 16-bit field could not hold the FAT
  delete layout;
  if (ret != KV_OK) return ret;

  clusterCount = sectorsPerCluster != 0 && totalSectors > FirstDataSector()
                     ? (totalSectors - FirstDataSector()) / sectorsPerCluster
                     : 0;
  struct Range {
    uint8_t type;
    uint32_t low, high;
  };
  // The cluster counts a new volume of each type may have: no count contradicts the type.
  static constexpr Range kRanges[] = {
      {FAT_TYPE_12, FAT12_MIN_NEW_CLUSTERS, FAT12_CLUSTER_LIMIT - 1},
      {FAT_TYPE_16, FAT12_CLUSTER_LIMIT, FAT16_MAX_NEW_CLUSTERS},
      {FAT_TYPE_32, FAT32_MIN_NEW_CLUSTERS, FAT32_MAX_CLUSTERS},
  };
  for (const Range& r : kRanges)
    if (r.type == fatType && (clusterCount < r.low || clusterCount > r.high))
      return ERR_FAT_INVALID_PARAMS;
  extFlags = 0;
  fsInfoSector = FAT32_DEFAULT_FSINFO_SECTOR;
  backupBootSector = FAT32_DEFAULT_BACKUP_BOOT_SECTOR;
  return KV_OK;
}
