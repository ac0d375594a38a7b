/*
 * Reports physical and page memory as 32-bit byte counts, limited by the machine's memory cap so
 * that a large host looks small. A query returns the override if one is set; otherwise it reads
 * the host's figures afresh and passes them through the cap. Host figures come from /proc/meminfo,
 * then from sysinfo, and if both fail from all-maximum values that leave the cap to decide. The
 * override is the shared state here, and a mutex guards it.
 */
#include "platform/memory_status.h"

#include <fcntl.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>

#include "platform/ini_text.h"
#include "platform/machine.h"

namespace platform {

namespace {

constexpr const char* kMeminfoPath = "/proc/meminfo";
constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kMaxFigure = UINT32_MAX;
constexpr uint64_t kCapNumerator = 8;       // available memory = cap * 8 / 7
constexpr uint64_t kCapDenominator = 7;
constexpr uint64_t kTotalPerAvailable = 2;  // total memory at most twice the available cap

std::mutex gOverrideMutex;
std::optional<MemoryStatus> gOverride;

uint64_t SaturatingMultiply(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

// Clamps instead of truncating: 5 GiB becomes 4294967295, where a plain cast would wrap to 1 GiB.
uint32_t Figure(uint64_t bytes) { return static_cast<uint32_t>(std::min(bytes, kMaxFigure)); }

// The whole text of a small system file, or nothing when it cannot be read.
std::optional<std::string> ReadSystemFile(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char block[4096];
  ssize_t got = 0;
  while ((got = ::read(fd, block, sizeof block)) > 0) text.append(block, static_cast<size_t>(got));
  ::close(fd);
  // A read error discards the text gathered so far, so the caller falls back to sysinfo rather
  // than parsing half a file.
  if (got < 0) return std::nullopt;
  return text;
}

// The host figures; when the host will not say, the cap alone decides.
HostMemory ReadHostMemory() {
  HostMemory host;
  const std::optional<std::string> text = ReadSystemFile(kMeminfoPath);
  if (text && ParseMeminfo(*text, host)) return host;
  struct sysinfo info {};
  if (sysinfo(&info) == 0) {
    // The sysinfo counts are in units of mem_unit bytes; zero is taken as plain bytes.
    uint64_t unit = info.mem_unit != 0 ? info.mem_unit : 1;
    host.total = SaturatingMultiply(info.totalram, unit);
    host.available = SaturatingMultiply(info.freeram, unit);
    host.swapTotal = SaturatingMultiply(info.totalswap, unit);
    host.swapFree = SaturatingMultiply(info.freeswap, unit);
    return host;
  }
  return HostMemory{UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX};
}

}  // namespace

// Needs only MemTotal; without it the result is false and `out` stays untouched. Lines that do not
// parse are skipped, and the first of two equal names wins.
bool ParseMeminfo(std::string_view text, HostMemory& out) {
  std::map<std::string, uint64_t> kib;
  for (std::string_view line : SplitTrimmed(text, '\n')) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view number = TrimBlanks(line.substr(colon + 1));
    size_t space = number.find(' ');
    if (space != std::string_view::npos) {
      if (TrimBlanks(number.substr(space)) != "kB") continue;
      number = number.substr(0, space);
    }
    uint64_t value = 0;
    if (ParseDecimal(number, UINT64_MAX, value)) {
      kib.emplace(std::string(TrimBlanks(line.substr(0, colon))), value);
    }
  }
  auto bytes = [&kib](const char* name) -> std::optional<uint64_t> {
    auto found = kib.find(name);
    if (found == kib.end()) return std::nullopt;
    return SaturatingMultiply(found->second, kKiB);
  };
  std::optional<uint64_t> total = bytes("MemTotal");
  if (!total) return false;
  HostMemory host;
  host.total = *total;
  if (std::optional<uint64_t> available = bytes("MemAvailable")) {
    host.available = *available;
  } else {
    // Without MemAvailable, free memory plus buffers and cache stands in, a missing term counting
    // as zero.
    host.available = SaturatingAdd(SaturatingAdd(bytes("MemFree").value_or(0),
                                                 bytes("Buffers").value_or(0)),
                                   bytes("Cached").value_or(0));
  }
  host.available = std::min(host.available, host.total);
  host.swapTotal = bytes("SwapTotal").value_or(0);
  host.swapFree = std::min(bytes("SwapFree").value_or(0), host.swapTotal);
  out = host;
  return true;
}

MemoryStatus CapMemoryFigures(const HostMemory& host, uint32_t capMiB) {
  // Widened to 64 bits before multiplying. A cap of 64 MiB gives 67108864 * 8 / 7 = 76695844
  // available bytes and a total cap of 153391688.
  uint64_t availableCap = static_cast<uint64_t>(capMiB) * kMiB * kCapNumerator / kCapDenominator;
  uint64_t totalCap = availableCap * kTotalPerAvailable;
  uint64_t availPhys = std::min(host.available, availableCap);
  // Keeps the total from falling below the available figure, even if the host figures passed in
  // are inconsistent.
  uint64_t totalPhys = std::max(availPhys, std::min(host.total, totalCap));
  uint64_t availPage = std::min(host.swapFree, availableCap);
  uint64_t totalPage = std::max(availPage, std::min(host.swapTotal, totalCap));
  return MemoryStatus{Figure(totalPhys), Figure(availPhys), Figure(totalPage), Figure(availPage)};
}

MemoryStatus GlobalMemoryStatus() {
  {
    std::lock_guard<std::mutex> lock(gOverrideMutex);
    if (gOverride) return *gOverride;
  }
  // The lock is already released here, so reading the host does not hold up a thread setting the
  // override.
  return CapMemoryFigures(ReadHostMemory(), CurrentMachine().memoryCapMiB);
}

// Passing nullopt removes the override and brings back the capped host figures.
void SetMemoryStatusOverride(std::optional<MemoryStatus> status) {
  std::lock_guard<std::mutex> lock(gOverrideMutex);
  gOverride = status;
}

}  // namespace platform
