// Search, count and run throughput of the allocation bitmap over a map of a few million bits
// (one bit per sector of a 2 GB partition).
#include <benchmark/benchmark.h>

#include <cstdint>

#include "engine/state_map.h"
#include "platform/debug_output.h"

namespace {

constexpr uint32_t kUnits = 4 * 1024 * 1024;

// A used-space map: a set bit every `spacing` bits (state.range(0)); the rest clear.
void Build(STATE_MAP& map, uint32_t spacing) {
  platform::SetDebugOutputSink({});
  map.Allocate(kUnits);
  for (uint32_t bit = 0; bit < kUnits; bit += spacing) map.Set(bit);
}

// Items are the map's bits: items_per_second is bits looked at (or written) per second.
void Report(benchmark::State& state) {
  state.SetItemsProcessed(int64_t(state.iterations()) * kUnits);
}

// Walks every set bit from the start, as the copy code walks the units it has to carry.
void BM_FindNextSetWalk(benchmark::State& state) {
  STATE_MAP map;
  Build(map, static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) {
    uint32_t found = 0;
    for (uint32_t p = map.FindNextSet(0); p != STATE_MAP_NO_POSITION; p = map.FindNextSet(p + 1))
      ++found;
    benchmark::DoNotOptimize(found);
  }
  Report(state);
}
BENCHMARK(BM_FindNextSetWalk)->Arg(64)->Arg(4096)->Arg(kUnits);

// Walks every set bit down from the end.
void BM_FindPrevSetWalk(benchmark::State& state) {
  STATE_MAP map;
  Build(map, static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) {
    uint32_t found = 0;
    for (uint32_t p = map.FindPrevSet(kUnits); p != STATE_MAP_NO_POSITION; p = map.FindPrevSet(p))
      ++found;
    benchmark::DoNotOptimize(found);
  }
  Report(state);
}
BENCHMARK(BM_FindPrevSetWalk)->Arg(4096)->Arg(kUnits);

// Looks for the first free unit in a map that is used all the way to the end.
void BM_FindNextClearInFullMap(benchmark::State& state) {
  STATE_MAP map;
  Build(map, kUnits);
  map.SetRange(0, kUnits);
  for (auto _ : state) benchmark::DoNotOptimize(map.FindNextClear(0));
  Report(state);
}
BENCHMARK(BM_FindNextClearInFullMap);

void BM_CountSetWholeMap(benchmark::State& state) {
  STATE_MAP map;
  Build(map, static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(map.CountSet(1, kUnits - 2, STATE_MAP_COUNT_ALL));
  Report(state);
}
BENCHMARK(BM_CountSetWholeMap)->Arg(64);

void BM_SetAndClearRangeWholeMap(benchmark::State& state) {
  STATE_MAP map;
  Build(map, kUnits);
  for (auto _ : state) {
    map.SetRange(3, kUnits - 6);
    map.ClearRange(3, kUnits - 6);
    benchmark::ClobberMemory();
  }
  Report(state);
}
BENCHMARK(BM_SetAndClearRangeWholeMap);

}  // namespace
