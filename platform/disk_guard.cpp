// The checks that keep a disk from being written: GPT headers and protective entries, and
// images behind mounted loop devices.
#include "platform/disk_guard.h"

#include <sys/stat.h>

#include <array>
#include <cstring>
#include <filesystem>

namespace platform::guard {

namespace {

using blockdev::ReadSmallFile;

// Decides from raw sectors and sysfs whether a disk must stay unwritten, and says why.
// GptWriteRefusal looks for the protective entry first, then tries IsGptHeader at each sector
// size, which confirms a candidate through Crc32. MountedLoopsBacking matches each loop device to
// the image by file identity, then asks the mount table about that loop and its partitions. Both
// return an empty result when they find nothing; the CRC table is the only state kept between
// calls.
constexpr uint32_t kCrcPolynomial = 0xEDB88320;
constexpr uint32_t kCrcInitial = 0xFFFFFFFF;
constexpr int kBitsPerByte = 8;
constexpr size_t kCrcTableSize = 256;
constexpr const char* kLoopPrefix = "loop";
constexpr const char* kBackingFile = "loop/backing_file";

std::array<uint32_t, kCrcTableSize> MakeCrcTable() {
  std::array<uint32_t, kCrcTableSize> table{};
  for (uint32_t n = 0; n < kCrcTableSize; ++n) {
    uint32_t c = n;
    // Eight shift steps per byte value, low bit first. For n = 128, seven plain shifts leave 1 and
    // the eighth gives the polynomial itself, so table[128] is 0xEDB88320.
    for (int k = 0; k < kBitsPerByte; ++k) c = (c & 1) ? kCrcPolynomial ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

// The file a loop device reads, as sysfs names it ("" when it has none).  A file deleted since
// is named with " (deleted)" after it: that name finds no file, or another one, and the
// image compares by its device and inode.
std::string BackingFile(const std::filesystem::path& loopFolder) {
  std::string path = ReadSmallFile((loopFolder / kBackingFile).string());
  while (!path.empty() && path.back() == '\n') path.pop_back();
  return path;
}

}  // namespace

uint32_t Crc32(const uint8_t* data, size_t size) {
  // Built on the first call and shared by later ones.
  static const std::array<uint32_t, kCrcTableSize> table = MakeCrcTable();
  uint32_t crc = kCrcInitial;
  for (size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> kBitsPerByte);
  return crc ^ kCrcInitial;
}

bool IsGptHeader(const uint8_t* sector, size_t size) {
  if (size < sizeof(GptHeader)) return false;
  GptHeader header{};
  // Copied out rather than cast, so `sector` needs no particular alignment.
  std::memcpy(&header, sector, sizeof header);
  if (std::memcmp(header.signature, kGptSignature, sizeof header.signature) != 0) return false;
  const uint32_t headerSize = header.headerSize.Get();
  // The size comes from the disk, so it is bounded before use: the minimum keeps the CRC field
  // inside the copy below, and the maximum keeps the copy inside the sector.
  if (headerSize < kGptMinHeaderSize || headerSize > size) return false;
  if (header.myLba.Get() != kGptPrimaryLba) return false;
  std::vector<uint8_t> copy(sector, sector + headerSize);
  // The stored CRC was computed with its own field zero, so that field is cleared in a copy; the
  // input stays unchanged.
  std::memset(copy.data() + offsetof(GptHeader, headerCrc), 0, sizeof header.headerCrc);
  return Crc32(copy.data(), copy.size()) == header.headerCrc.Get();
}

std::string GptWriteRefusal(const uint8_t* start, size_t size) {
  if (size >= kSectorSize && blockdev::HasProtectiveEntry(start))
    return "its MBR holds a GPT protective (0xEE) entry: the disk has a GUID partition table, "
           "which is only read";
  for (size_t sectorSize : kGptSectorSizes) {
    // Sector 1 must be present whole: 512-byte sectors need 1024 bytes, 4096-byte ones 8192. A
    // shorter start skips that size.
    if (size >= 2 * sectorSize && IsGptHeader(start + sectorSize, sectorSize))
      return "a GPT header lies at sector 1 (of " + std::to_string(sectorSize) +
             " bytes) while its MBR has no protective entry (a hybrid or damaged MBR): the "
             "disk is only read";
  }
  return {};
}

std::vector<std::string> MountedLoopsBacking(
    const std::string& sysBlock, dev_t device, ino_t inode,
    const std::vector<blockdev::MountedSource>& mounts,
    bool (*sourceDevice)(const std::string& path, dev_t& out)) {
  namespace fs = std::filesystem;
  std::vector<std::string> loops;
  std::error_code failed;
  for (fs::directory_iterator it(sysBlock, failed), end; !failed && it != end;
       it.increment(failed)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(kLoopPrefix, 0) != 0) continue;
    const std::string backing = BackingFile(it->path());
    struct stat info {};
    // stat comes before the comparisons because they read what it fills in.
    if (backing.empty() || stat(backing.c_str(), &info) != 0 || info.st_dev != device ||
        info.st_ino != inode)
      continue;
    std::vector<dev_t> devices = blockdev::PartitionDevices(it->path().string());
    dev_t loop = 0;
    // The loop device itself joins its partitions, since a file system may be mounted on it
    // directly.
    if (blockdev::ParseDevNumber(ReadSmallFile((it->path() / "dev").string()), loop))
      devices.push_back(loop);
    if (blockdev::AnyMounted(mounts, devices, sourceDevice)) loops.push_back("/dev/" + name);
  }
  return loops;
}

}  // namespace platform::guard
