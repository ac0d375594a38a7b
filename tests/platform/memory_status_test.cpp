// The machine's memory figures: host figures, capped, within 32 bits.
#include "platform/memory_status.h"

#include <gtest/gtest.h>

#include "platform/machine.h"

// This file's names stay its own when test files are compiled together.
namespace memory_status_test {

namespace {

using platform::HostMemory;
using platform::MemoryStatus;

// Checks how host memory figures become the 32-bit figures a program is given. Two tables drive
// the pure steps: one feeds 64-bit host figures and a cap to CapMemoryFigures, the other feeds
// meminfo text to ParseMeminfo. The last two tests call GlobalMemoryStatus itself, which depends
// on process-wide state: an override and the current machine. Both put that state back before they
// check anything.
constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kGiB = 1024 * kMiB;
constexpr uint32_t kFull = 0xFFFFFFFF;
// 67108864 * 8 / 7 is 76695844.57, rounded down. Rounding down matters: seven eighths of the
// result must stay within the 64 MiB cap.
constexpr uint32_t kDefaultAvailableCap = 76695844;   // 64 MiB * 8 / 7
constexpr uint32_t kDefaultTotalCap = 2 * kDefaultAvailableCap;

// The cap bounds the available figures, and twice that bound limits the totals. Page file figures
// follow the same rule as physical ones, and a zero stays zero.
struct CapCase {
  const char* name;
  HostMemory host;
  uint32_t capMiB;
  MemoryStatus expected;   // totalPhys, availPhys, totalPageFile, availPageFile
};

// The edge at 4 GiB: 3583 MiB * 8 / 7 is 4293768923 and still fits in 32 bits, though its double
// does not. 3584 MiB * 8 / 7 is exactly 2^32, one more than kFull, so even the available figure
// saturates.
const CapCase kCapCases[] = {
    {"small host passes through", {32 * kMiB, 16 * kMiB, 8 * kMiB, 4 * kMiB}, 64,
     {32 * kMiB, 16 * kMiB, 8 * kMiB, 4 * kMiB}},
    {"large host capped by the default", {16 * kGiB, 12 * kGiB, 2 * kGiB, 2 * kGiB}, 64,
     {kDefaultTotalCap, kDefaultAvailableCap, kDefaultTotalCap, kDefaultAvailableCap}},
    {"host without swap", {16 * kGiB, 12 * kGiB, 0, 0}, 64,
     {kDefaultTotalCap, kDefaultAvailableCap, 0, 0}},
    {"total between the available cap and twice it", {100 * kMiB, 90 * kMiB, 0, 0}, 64,
     {100 * kMiB, kDefaultAvailableCap, 0, 0}},
    {"1 MiB cap", {8 * kGiB, 8 * kGiB, 8 * kGiB, 8 * kGiB}, 1, {2396744, 1198372, 2396744, 1198372}},
    {"largest cap below 4 GiB fits, its total saturates",
     {64 * kGiB, 64 * kGiB, 64 * kGiB, 64 * kGiB}, 3583, {kFull, 4293768923u, kFull, 4293768923u}},
    {"cap of exactly 4 GiB available saturates", {64 * kGiB, 64 * kGiB, 64 * kGiB, 64 * kGiB}, 3584,
     {kFull, kFull, kFull, kFull}},
    {"huge host and largest cap saturate",
     {UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX}, 4096, {kFull, kFull, kFull, kFull}},
    {"host without memory", {0, 0, 0, 0}, 64, {0, 0, 0, 0}},
    {"total below available is raised to it", {10 * kMiB, 20 * kMiB, 1 * kMiB, 2 * kMiB}, 64,
     {20 * kMiB, 20 * kMiB, 2 * kMiB, 2 * kMiB}},
};

TEST(CapMemoryFigures, CapsAndSaturates) {
  for (const CapCase& c : kCapCases) {
    SCOPED_TRACE(c.name);
    MemoryStatus s = platform::CapMemoryFigures(c.host, c.capMiB);
    EXPECT_EQ(s.totalPhys, c.expected.totalPhys);
    EXPECT_EQ(s.availPhys, c.expected.availPhys);
    EXPECT_EQ(s.totalPageFile, c.expected.totalPageFile);
    EXPECT_EQ(s.availPageFile, c.expected.availPageFile);
    // Seven eighths of the available memory never exceeds the cap.
    EXPECT_LE(uint64_t{s.availPhys} * 7 / 8, uint64_t{c.capMiB} * kMiB);
  }
}

struct MeminfoCase {
  const char* name;
  const char* text;
  bool ok;
  HostMemory expected;
};

// Without a readable MemAvailable the figure is MemFree + Buffers + Cached, here 100 + 20 + 300 =
// 420 kB. "lots" counts as unreadable, so that case falls back to MemFree alone, 8 kB. A line in a
// unit other than kB is ignored, which leaves SwapTotal at 0.
const MeminfoCase kMeminfoCases[] = {
    {"current kernel",
     "MemTotal:       16318460 kB\nMemFree:         1000000 kB\nMemAvailable:   12000000 kB\n"
     "Buffers:          100000 kB\nCached:          2000000 kB\nSwapTotal:       2097148 kB\n"
     "SwapFree:        2000000 kB\nHugePages_Total:       0\n",
     true, {16318460 * 1024ull, 12000000 * 1024ull, 2097148 * 1024ull, 2000000 * 1024ull}},
    {"old kernel without MemAvailable",
     "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 20 kB\nCached: 300 kB\n", true,
     {1000 * 1024, 420 * 1024, 0, 0}},
    {"no MemTotal", "MemFree: 100 kB\nSwapTotal: 5 kB\n", false, {}},
    {"garbage lines are skipped",
     "junk\nMemTotal: 64 kB\nMemAvailable: lots kB\nMemFree: 8 kB\n: 5 kB\nSwapTotal: 4 MB\n", true,
     {64 * 1024, 8 * 1024, 0, 0}},
    {"figures beyond the total are clamped",
     "MemTotal: 10 kB\nMemAvailable: 20 kB\nSwapTotal: 1 kB\nSwapFree: 2 kB\n", true,
     {10 * 1024, 10 * 1024, 1024, 1024}},
    {"huge value saturates", "MemTotal: 18446744073709551615 kB\nMemAvailable: 1 kB\n", true,
     {UINT64_MAX, 1024, 0, 0}},
    {"empty", "", false, {}},
};

TEST(ParseMeminfo, ReadsTheFourFigures) {
  for (const MeminfoCase& c : kMeminfoCases) {
    SCOPED_TRACE(c.name);
    // Nonzero seeds show two things: a failed parse must leave total at 1, and a text without swap
    // lines must overwrite 3 and 4 with zeros.
    HostMemory host{1, 2, 3, 4};
    ASSERT_EQ(platform::ParseMeminfo(c.text, host), c.ok);
    if (!c.ok) {
      EXPECT_EQ(host.total, 1u) << "left alone on failure";
      continue;
    }
    EXPECT_EQ(host.total, c.expected.total);
    EXPECT_EQ(host.available, c.expected.available);
    EXPECT_EQ(host.swapTotal, c.expected.swapTotal);
    EXPECT_EQ(host.swapFree, c.expected.swapFree);
  }
}

TEST(GlobalMemoryStatus, OverrideFixesTheFiguresExactly) {
  // Figures that capping could not yield, such as a total below the available one, show that the
  // override skips those rules.
  const MemoryStatus fixed{0xFFFFFFFF, 123456789, 7, 0};
  platform::SetMemoryStatusOverride(fixed);
  MemoryStatus s = platform::GlobalMemoryStatus();
  platform::SetMemoryStatusOverride(std::nullopt);
  EXPECT_EQ(s.totalPhys, fixed.totalPhys);
  EXPECT_EQ(s.availPhys, fixed.availPhys);
  EXPECT_EQ(s.totalPageFile, fixed.totalPageFile);
  EXPECT_EQ(s.availPageFile, fixed.availPageFile);
}

TEST(GlobalMemoryStatus, HostFiguresObeyTheMachineCap) {
  platform::Machine previous = platform::CurrentMachine();
  platform::Machine m;
  // 1 MiB * 8 / 7 is 1198372, far below what a host has, so the cap takes effect. The checks are
  // bounds, not equalities, because the host's free memory varies.
  m.memoryCapMiB = 1;
  platform::SetCurrentMachine(m);
  MemoryStatus s = platform::GlobalMemoryStatus();
  platform::SetCurrentMachine(previous);
  EXPECT_GT(s.availPhys, 0u) << "the host has some memory free";
  EXPECT_LE(s.availPhys, 1198372u);
  EXPECT_GE(s.totalPhys, s.availPhys);
  EXPECT_LE(s.totalPhys, 2 * 1198372u);
  EXPECT_LE(s.availPageFile, 1198372u);
  EXPECT_GE(s.totalPageFile, s.availPageFile);
}

}  // namespace

}  // namespace memory_status_test
