// FAT_VOLUME: aligning the data for a cluster-size increase.  New clusters are `ratio` old ones
// and start on old cluster boundaries: the old clusters form groups of `ratio` from old cluster
// offset + 2 (group g holds offset + 2 + g x ratio .. offset + 2 + g x ratio + ratio - 1), and
// each group becomes one new cluster.  Before the layout changes every chain's i-th cluster must
// sit at slot i mod ratio of some group, each run of `ratio` links (a piece, counted from the
// chain's head) filling one group of its own.
//
// Chains are walked from their heads (used clusters no entry links to) in cluster order; a walk
// ends at an end value, at a link to a cluster that is not in use (free, placeholder, bad, or no
// cluster at all) and at a cluster already walked (a cross-link or a loop).  The relocation plan
// also walks the used clusters no head reaches (loops without a head), from their lowest, so
// that every used cluster has exactly one place in the plan.
//
// The plan is a relocation map for EXECUTOR_FAT (engine/fat/mover.h).  Every piece gets a group
// of its own, each cluster of a piece the slot of its index, so the new places of all used
// clusters differ from one another: no two clusters get the same destination, and whatever
// occupies a destination is a used cluster whose own new place lies elsewhere (it is moved) or
// is free.  Groups holding a bad cluster are never given, so no destination is bad.
#include <algorithm>
#include <new>
#include <vector>

#include "engine/fat/kvfat.h"
#include "engine/state_map.h"

namespace {

// Offsets ChooseAlignmentOffset can answer: 0 .. kOffsetCount - 1.
constexpr uint32_t kOffsetCount = 64;

// In use: a link or an end value (not free, not the placeholder, not bad).
bool IsUsedEntry(uint32_t entry) {
  return entry > FAT_ENTRY_RESERVED && entry != FAT_ENTRY_BAD;
}

bool IsFreeEntry(uint32_t entry) {
  return entry == FAT_ENTRY_FREE || entry == FAT_ENTRY_RESERVED;
}

// The groups of `ratio` clusters from cluster offset + 2; only groups that end on or before the
// volume's last cluster count.
class GROUPING {
 public:
  GROUPING(const FAT_VARS& v, uint32_t ratio, uint32_t offset) : ratio_(ratio) {
    const uint64_t base = uint64_t{offset} + FAT_FIRST_CLUSTER;
    const uint64_t last = v.LastCluster();
    base_ = static_cast<uint32_t>(std::min<uint64_t>(base, last + 1));
    count_ = ratio != 0 && base <= last ? static_cast<uint32_t>((last - base + 1) / ratio) : 0;
  }
  uint32_t Count() const { return count_; }
  // The first cluster after the lead-in (offset + 2, at most one past the last cluster).
  uint32_t Base() const { return base_; }
  uint32_t First(uint32_t group) const { return base_ + group * ratio_; }
  uint32_t Last(uint32_t group) const { return First(group) + ratio_ - 1; }
  // The group a cluster lies in; Count() when it lies in none (the lead-in or the tail).
  uint32_t Of(uint32_t cluster) const {
    if (cluster < base_) return count_;
    return std::min((cluster - base_) / ratio_, count_);
  }
  bool StartsGroup(uint32_t cluster) const {
    const uint32_t g = Of(cluster);
    return g < count_ && First(g) == cluster;
  }

 private:
  uint32_t ratio_;
  uint32_t base_ = 0;
  uint32_t count_ = 0;
};

// Every walked cluster once, chain after chain, each chain in link order.
struct CHAIN_ORDER {
  std::vector<uint32_t> clusters;
  std::vector<uint32_t> starts;   // index of each chain's head in `clusters`; then clusters.size()
  bool merged = false;            // a walk ran into a cluster walked before (cross-link, loop)
  bool headless = false;          // used clusters that no head reaches
};

// Walks the chains from their heads and, with `withHeadless`, the loops no head reaches.
// ERR_NO_MEMORY.
KVRET CollectChains(const FAT_VARS& v, bool withHeadless, CHAIN_ORDER* out) {
  const uint32_t last = v.LastCluster();
  // A bit per cluster: pointed to by an entry, and walked already.
  STATE_MAP linked;
  STATE_MAP walked;
  if (linked.Allocate(last + 1) != KV_OK || walked.Allocate(last + 1) != KV_OK)
    return ERR_NO_MEMORY;
  try {
    for (uint32_t c = FAT_FIRST_CLUSTER; c <= last; ++c) {
      const uint32_t e = v.Get(c);
      if (v.IsCluster(e)) linked.Set(e);
    }
    auto walk = [&](uint32_t c) {
      out->starts.push_back(static_cast<uint32_t>(out->clusters.size()));
      for (;;) {
        walked.Set(c);
        out->clusters.push_back(c);
        const uint32_t next = v.Get(c);
        if (!v.IsCluster(next) || !IsUsedEntry(v.Get(next))) return;
        if (walked.IsSet(next)) {
          out->merged = true;
          return;
        }
        c = next;
      }
    };
    for (uint32_t c = FAT_FIRST_CLUSTER; c <= last; ++c)
      if (IsUsedEntry(v.Get(c)) && linked.IsClear(c)) walk(c);
    for (uint32_t c = FAT_FIRST_CLUSTER; c <= last; ++c) {
      if (!IsUsedEntry(v.Get(c)) || walked.IsSet(c)) continue;
      out->headless = true;
      if (!withHeadless) break;
      walk(c);
    }
    out->starts.push_back(static_cast<uint32_t>(out->clusters.size()));
  } catch (const std::bad_alloc&) {
    return ERR_NO_MEMORY;
  }
  return KV_OK;
}

}  // namespace

uint32_t FAT_VOLUME::ChooseAlignmentOffset(uint32_t ratio) {
  if (vars_ == nullptr || vars_->entries == nullptr || ratio < 2) return 0;
  const FAT_VARS& v = *vars_;
  CHAIN_ORDER chains;
  if (CollectChains(v, false, &chains) != KV_OK) return 0;
  uint64_t counts[kOffsetCount] = {};
  for (size_t chain = 0; chain + 1 < chains.starts.size(); ++chain) {
    const uint32_t end = chains.starts[chain + 1];
    // Piece by piece: the offset that puts the piece's first cluster at a group start, and how
    // many of its links would then already sit in their slots.
    for (uint32_t p = chains.starts[chain]; p < end; p += ratio) {
      const uint32_t d = chains.clusters[p];
      const uint32_t o = (d - FAT_FIRST_CLUSTER) % ratio;
      if (o >= kOffsetCount || uint64_t{d} + ratio - 1 > v.LastCluster()) continue;
      uint32_t inPlace = 1;
      for (uint32_t i = 1; i < ratio && p + i < end; ++i)
        if (chains.clusters[p + i] == d + i) ++inPlace;
      counts[o] += inPlace;
    }
  }
  uint32_t best = 0;
  for (uint32_t o = 1; o < kOffsetCount; ++o)
    if (counts[o] > counts[best]) best = o;
  return best;
}

KVRET FAT_VOLUME::PlanAlignment(uint32_t* map, uint32_t ratio, uint32_t offset,
                                uint32_t firstUsable, uint32_t lastUsable) {
  if (map == nullptr) return ERR_BAD_POINTER;
  if (vars_ == nullptr || vars_->entries == nullptr) return ERR_FAT_NOT_LOADED;
  if (ratio == 0) return ERR_BAD_ARGUMENT;
  const FAT_VARS& v = *vars_;
  const uint32_t last = v.LastCluster();
  std::fill(map, map + uint64_t{last} + 1, 0u);
  const GROUPING groups(v, ratio, offset);
  const uint32_t first = std::max(firstUsable, FAT_FIRST_CLUSTER);
  const uint32_t usableEnd = std::min(lastUsable, last);

  // Group states: blocked (never given), used (given to a piece, or holding a bad cluster).
  constexpr uint8_t kBlocked = 1;
  constexpr uint8_t kUsed = 2;
  std::vector<uint8_t> state;
  CHAIN_ORDER chains;
  try {
    state.assign(groups.Count(), 0);
  } catch (const std::bad_alloc&) {
    return ERR_NO_MEMORY;
  }
  for (uint32_t c = FAT_FIRST_CLUSTER; c <= last; ++c) {
    if (v.Get(c) != FAT_ENTRY_BAD) continue;
    // Below the first usable cluster and in the lead-in lies the new system area.
    if (c < first || c < groups.Base()) return ERR_FAT_BAD_SYSTEM_AREA;
    const uint32_t g = groups.Of(c);
    if (g < groups.Count()) state[g] |= kBlocked | kUsed;
  }
  for (uint32_t g = 0; g < groups.Count(); ++g)
    if (groups.First(g) < first || groups.Last(g) > usableEnd) state[g] |= kBlocked;

  KVRET ret = CollectChains(v, true, &chains);
  if (ret != KV_OK) return ret;
  // Pieces: `ratio` links from each chain's head on, the last of a chain maybe shorter.
  std::vector<uint32_t> pieces;   // index of each piece's first cluster in chains.clusters
  std::vector<uint8_t> kept;      // per piece: it keeps the group it starts
  try {
    for (size_t chain = 0; chain + 1 < chains.starts.size(); ++chain)
      for (uint32_t p = chains.starts[chain]; p < chains.starts[chain + 1]; p += ratio)
        pieces.push_back(p);
    kept.assign(pieces.size(), 0);
  } catch (const std::bad_alloc&) {
    return ERR_NO_MEMORY;
  }
  auto pieceLength = [&](size_t i) {
    const uint32_t p = pieces[i];
    const uint32_t chainEnd =
        *std::upper_bound(chains.starts.begin(), chains.starts.end(), p);
    return std::min(ratio, chainEnd - p);
  };
  // Sends a piece's clusters to the slots of the group starting at `slot0`.
  auto place = [&](size_t i, uint32_t slot0) {
    const uint32_t n = pieceLength(i);
    for (uint32_t j = 0; j < n; ++j) {
      const uint32_t c = chains.clusters[pieces[i] + j];
      if (c != slot0 + j) map[c] = slot0 + j;
    }
  };

  // Pass 1: a piece that starts a free, unblocked group keeps it.
  for (size_t i = 0; i < pieces.size(); ++i) {
    const uint32_t d = chains.clusters[pieces[i]];
    if (!groups.StartsGroup(d)) continue;
    const uint32_t g = groups.Of(d);
    if (state[g] != 0) continue;
    state[g] |= kUsed;
    kept[i] = 1;
    place(i, d);
  }
  // Pass 2: every other piece takes the lowest group neither used nor blocked.
  uint32_t g = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (kept[i]) continue;
    while (g < groups.Count() && state[g] != 0) ++g;
    if (g == groups.Count()) {
      std::fill(map, map + uint64_t{last} + 1, 0u);
      return ERR_FAT_NO_FREE_CLUSTER;
    }
    state[g] |= kUsed;
    place(i, groups.First(g));
  }
  return KV_OK;
}

bool FAT_VOLUME::VerifyAlignment(uint32_t ratio, uint32_t offset, uint32_t firstUsable,
                                 uint32_t lastUsable) {
  if (vars_ == nullptr || vars_->entries == nullptr || ratio == 0) return false;
  const FAT_VARS& v = *vars_;
  const uint32_t last = v.LastCluster();
  const GROUPING groups(v, ratio, offset);
  const uint32_t first = std::max(firstUsable, FAT_FIRST_CLUSTER);
  const uint32_t usableEnd = std::min(lastUsable, last);

  // Every chain, piece by piece, fills the first slots of a group inside the range; a volume
  // with cross-links or loops is not aligned.
  CHAIN_ORDER chains;
  if (CollectChains(v, false, &chains) != KV_OK) return false;
  if (chains.merged || chains.headless) return false;
  for (size_t chain = 0; chain + 1 < chains.starts.size(); ++chain) {
    const uint32_t head = chains.starts[chain];
    uint32_t slot0 = 0;
    for (uint32_t i = 0; head + i < chains.starts[chain + 1]; ++i) {
      const uint32_t c = chains.clusters[head + i];
      if (i % ratio == 0) {
        if (!groups.StartsGroup(c)) return false;
        const uint32_t g = groups.Of(c);
        if (groups.First(g) < first || groups.Last(g) > usableEnd) return false;
        slot0 = c;
      } else if (c != slot0 + i % ratio) {
        return false;
      }
    }
  }

  // Nothing but free clusters below the range; a bad cluster in it shares its group with free
  // and bad clusters only (and lies in no lead-in, which the new system area takes).
  for (uint32_t c = FAT_FIRST_CLUSTER; c <= last; ++c) {
    const uint32_t e = v.Get(c);
    if (c < first && !IsFreeEntry(e)) return false;
    if (e != FAT_ENTRY_BAD || c > usableEnd) continue;
    if (c < groups.Base()) return false;
    const uint32_t g = groups.Of(c);
    if (g == groups.Count()) continue;   // the tail after the last group
    for (uint32_t m = groups.First(g); m <= groups.Last(g); ++m) {
      const uint32_t mate = v.Get(m);
      if (!IsFreeEntry(mate) && mate != FAT_ENTRY_BAD) return false;
    }
  }
  return true;
}
