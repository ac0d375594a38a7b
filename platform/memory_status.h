// Stand-in for GlobalMemoryStatus.  Figures are capped and kept within 32 bits, so buffers
// sized from them stay sane on a large host.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace platform {

struct MemoryStatus {
  uint32_t totalPhys;
  uint32_t availPhys;
  uint32_t totalPageFile;
  uint32_t availPageFile;
};

// The machine's memory figures: the host's, capped by the machine's memory setting
// (see Machine::memoryCapMiB: available physical memory is capped at cap * 8 / 7, so the
// engine's "optimal working memory" of seven eighths of it is at most the cap).
MemoryStatus GlobalMemoryStatus();
// Tests fix the figures exactly.
void SetMemoryStatusOverride(std::optional<MemoryStatus> status);

// The host's memory in bytes, as /proc/meminfo gives it.
struct HostMemory {
  uint64_t total = 0;
  uint64_t available = 0;
  uint64_t swapTotal = 0;
  uint64_t swapFree = 0;
};

// Reads /proc/meminfo text (MemTotal, MemAvailable, SwapTotal, SwapFree; without
// MemAvailable, as on old kernels, MemFree + Buffers + Cached).  False without MemTotal.
bool ParseMeminfo(std::string_view text, HostMemory& out);

// The capped figures of a host.  With A = cap * 8 / 7 MiB:
//   availPhys     = min(host available, A)
//   totalPhys     = max(availPhys, min(host total, 2 * A))     a 9x PC with half its memory free
//   availPageFile = min(host swap free, A)
//   totalPageFile = max(availPageFile, min(host swap total, 2 * A))
// each saturating at 0xFFFFFFFF.
MemoryStatus CapMemoryFigures(const HostMemory& host, uint32_t capMiB);

}  // namespace platform
