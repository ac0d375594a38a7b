// NTFS_ATTRIBUTE: run nodes, cluster allocation and its placement, copies and relocation.
#include <cstring>
#include <initializer_list>
#include <new>

#include "engine/kvmem.h"
#include "engine/ntfs/ntfsvol.h"

// Edits an attribute's run list together with the volume bitmap that records which clusters are in
// use. The runs form a doubly linked list in file order, headed by runs_, and InsertRun builds
// both that list and the temporary chains of a search. FindClusters only proposes clusters: they
// count as used once AppendRun or CopyClusters marks them through SetBitmapRange, so a result has
// to be used before the next search. Extend and Truncate change the length at the end, while
// RelocateRun copies clusters elsewhere and then points the runs at the copy.
KVRET NTFS_ATTRIBUTE::InsertRun(NTFS_RUN** list, NTFS_RUN* node, uint32_t lcn, uint32_t length,
                                uint32_t how, NTFS_RUN** made) {
  NTFS_RUN* n = new (std::nothrow) NTFS_RUN{nullptr, nullptr, lcn, length};
  if (n == nullptr) return ERR_NO_MEMORY;
  // An empty list has no neighbour to link to, so the requested position is ignored and node may
  // be null.
  if (*list == nullptr) how = RUN_NEW_LIST;
  NTFS_RUN* last = *list;
  while (last != nullptr && last->next != nullptr) last = last->next;
  switch (how) {
    case RUN_NEW_LIST:
      // Starting a new list frees the runs of the old one, so pointers into it are dead
      // afterwards.
      NtfsFreeRuns(*list);
      *list = n;
      break;
    case RUN_BEFORE_LAST:
      node = last;
      [[fallthrough]];
    case RUN_BEFORE:
      n->next = node;
      n->prev = node->prev;
      if (node->prev != nullptr) node->prev->next = n;
      else *list = n;
      node->prev = n;
      break;
    case RUN_AFTER:
      n->prev = node;
      n->next = node->next;
      if (node->next != nullptr) node->next->prev = n;
      node->next = n;
      break;
    // Appending links behind the last run and ignores node. Adjacent runs are not merged here;
    // AppendRun does that before it calls.
    default:
      n->prev = last;
      last->next = n;
      break;
  }
  if (made != nullptr) *made = n;
  return KV_OK;
}

// Keeps the bitmap, the free cluster count and the changed flag in step. The count moves by the
// whole range without looking at the bits, so callers must pass clusters that really change state.
// Runs without a real cluster number occupy nothing and are skipped.
void NTFS_ATTRIBUTE::SetBitmapRange(uint32_t lcn, uint32_t count, bool used) {
  NTFS_VOLUME* volume = frs_->volume_;
  if (!IsRealLcn(lcn) || count == 0 || volume->volumeBitmap_ == nullptr) return;
  if (used) {
    volume->volumeBitmap_->SetRange(lcn, count);
    // The subtraction stops at zero, as the unsigned count would otherwise wrap to a huge value.
    volume->freeClusters_ -= count < volume->freeClusters_ ? count : volume->freeClusters_;
  } else {
    volume->volumeBitmap_->ClearRange(lcn, count);
    volume->freeClusters_ += count;
  }
  volume->flags_ |= NV_BITMAP_CHANGED;
  volume->NoteBitmapChange(lcn, count);
}

KVRET NTFS_ATTRIBUTE::AppendRun(uint32_t lcn, uint32_t count) {
  if (!(flags_ & NA_OPEN)) return ERR_NTFS_NOT_LOADED;
  if (!(flags_ & NA_NON_RESIDENT)) return ERR_NTFS_RESIDENT;
  if (frs_->volume_->volumeBitmap_ == nullptr) return ERR_NTFS_NO_BITMAP;
  if (count == 0) return KV_OK;
  NTFS_RUN* last = runs_;
  while (last != nullptr && last->next != nullptr) last = last->next;
  // The last run grows instead of a new one being added when the clusters follow it directly:
  // after a run at 100 of length 20, cluster 120 continues it. Two runs without real clusters join
  // when their lcn values are equal.
  const bool continues =
      last != nullptr && ((!IsRealLcn(lcn) && last->lcn == lcn) ||
                          (IsRealLcn(lcn) && IsRealLcn(last->lcn) && last->lcn + last->length == lcn));
  if (continues) {
    last->length += count;
  } else {
    KVRET ret = InsertRun(&runs_, nullptr, lcn, count, RUN_APPEND);
    if (ret != KV_OK) return ret;
  }
  SetBitmapRange(lcn, count, true);
  MarkRunsChanged();
  return KV_OK;
}

// Adds count clusters at the end, preferably close to the last run. If AppendRun fails partway,
// the pieces already appended stay in the list and stay marked.
KVRET NTFS_ATTRIBUTE::Extend(uint32_t count) {
  if (!(flags_ & NA_OPEN)) return ERR_NTFS_NOT_LOADED;
  if (!(flags_ & NA_NON_RESIDENT)) return ERR_NTFS_RESIDENT;
  NTFS_RUN* last = runs_;
  while (last != nullptr && last->next != nullptr) last = last->next;
  NTFS_RUN* found = nullptr;
  KVRET ret = FindClusters(count, last, false, &found);
  if (ret != KV_OK) return ret;
  // AppendRun copies the values into the attribute's own list, so the found chain is still ours to
  // free.
  for (NTFS_RUN* p = found; ret == KV_OK && p != nullptr; p = p->next) ret = AppendRun(p->lcn, p->length);
  NtfsFreeRuns(found);
  return ret;
}

// Keeps the first vcn clusters and frees the rest. With runs of 10 and 20 clusters and vcn 15, the
// walk stops at the second run with at = 10, which keeps 5 clusters and frees 15.
KVRET NTFS_ATTRIBUTE::Truncate(uint32_t vcn) {
  if (!(flags_ & NA_OPEN)) return ERR_NTFS_NOT_LOADED;
  if (!(flags_ & NA_NON_RESIDENT)) return ERR_NTFS_RESIDENT;
  uint64_t at = 0;
  NTFS_RUN* r = runs_;
  while (r != nullptr && at + r->length <= vcn) {
    at += r->length;
    r = r->next;
  }
  // The attribute is no longer than vcn, so nothing changes and the runs are not marked as
  // changed.
  if (r == nullptr) return KV_OK;
  NTFS_RUN* rest = r;
  if (at < vcn) {
    const uint32_t keep = static_cast<uint32_t>(vcn - at);
    if (IsRealLcn(r->lcn)) SetBitmapRange(r->lcn + keep, r->length - keep, false);
    r->length = keep;
    rest = r->next;
  }
  // When vcn falls on a run boundary the run found goes too; for vcn 0 the list becomes empty.
  if (rest != nullptr) {
    if (rest->prev != nullptr) rest->prev->next = nullptr;
    else runs_ = nullptr;
    // The clusters must be cleared from the bitmap before the nodes that name them are freed.
    for (NTFS_RUN* p = rest; p != nullptr; p = p->next) SetBitmapRange(p->lcn, p->length, false);
    NtfsFreeRuns(rest);
  }
  MarkRunsChanged();
  return KV_OK;
}

// ---- Placement ------------------------------------------------------------------------------------

namespace {
// A candidate extent; length 0 means there is none.
struct Piece {
  uint32_t lcn = 0;
  uint32_t length = 0;
};
}  // namespace

// Finds count free clusters outside the regions, trying the space around near first and then the
// whole volume below allocationLimit_. With contiguous set, the result is a single run. The caller
// owns the chain in *found, which stays null on count 0 and on errors found before the search.
KVRET NTFS_ATTRIBUTE::FindClusters(uint32_t count, NTFS_RUN* near, bool contiguous,
                                   NTFS_RUN** found) {
  *found = nullptr;
  NTFS_VOLUME* volume = frs_->volume_;
  STATE_MAP* map = volume->volumeBitmap_;
  if (map == nullptr) return ERR_NTFS_NO_BITMAP;
  if (count == 0) return KV_OK;
  const uint32_t limit = volume->allocationLimit_;
  // The free extent from `first` upwards, at most `want`, none when it touches a region.
  auto extentFrom = [&](uint32_t first, uint32_t want) {
    Piece p;
    if (first >= limit || !map->IsClear(first)) return p;
    uint32_t end = map->FindNextSet(first);
    if (end == STATE_MAP_NO_POSITION || end > limit) end = limit;
    // The region test covers the whole free extent, not just the part wanted, so an extent that
    // meets a region further up is refused as well.
    if (volume->FindRegion(first, end) != nullptr) return p;
    p.lcn = first;
    p.length = end - first < want ? end - first : want;
    return p;
  };
  Piece p1, p2, p3;
  uint32_t p3Extent = 0;
  if (near != nullptr && IsRealLcn(near->lcn)) {
    // p1 is the space right after near, p2 the space after the run before it, p3 the space below
    // the run after it. Clearing the others lets a sufficient p2 win over p1, and a sufficient p3
    // over both.
    p1 = extentFrom(near->lcn + near->length, count);
    NTFS_RUN* before = near->prev;
    if (before != nullptr && IsRealLcn(before->lcn)) {
      p2 = extentFrom(before->lcn + before->length, count);
      if (p2.length >= count) p1 = Piece{};
    }
    NTFS_RUN* after = near->next;
    if (after != nullptr && IsRealLcn(after->lcn) && after->lcn != 0 &&
        map->IsClear(after->lcn - 1)) {
      uint32_t start = map->FindPrevSet(after->lcn);
      start = start == STATE_MAP_NO_POSITION ? 0 : start + 1;
      if (volume->FindRegion(start, after->lcn) == nullptr) {
        // With the next run at 100 and the last used cluster below it at 79, start is 80 and the
        // extent 20. A request for 8 takes 80 to 87; a request for 30 records all 20 as a partial
        // piece.
        p3Extent = after->lcn - start;
        if (p3Extent >= count) {
          p1 = p2 = Piece{};
          p3 = Piece{start, count};
        } else {
          p3 = Piece{start, p3Extent};
        }
      }
    }
  }
  // The pieces are free extents found from different runs: two of them may be one extent (the
  // free space after this run can be the space before the next one).  Each extent counts once.
  auto overlap = [](const Piece& a, const Piece& b) {
    return a.length != 0 && b.length != 0 && a.lcn < b.lcn + b.length && b.lcn < a.lcn + a.length;
  };
  // If near ends at 80 and the next run starts at 100, p1 and p3 both describe 80 to 99. Counting
  // both would hand out the same clusters twice.
  if (overlap(p1, p2)) p2 = Piece{};
  if (overlap(p1, p3) || overlap(p2, p3)) {
    p3 = Piece{};
    p3Extent = 0;
  }
  NTFS_RUN* chain = nullptr;
  auto add = [&](Piece p) -> KVRET {
    if (p.length == 0) return KV_OK;
    return InsertRun(&chain, nullptr, p.lcn, p.length, RUN_APPEND);
  };
  KVRET ret = KV_OK;
  const Piece* single = nullptr;
  for (const Piece* p : {&p1, &p2, &p3})
    if (single == nullptr && p->length >= count) single = p;
  if (single != nullptr) {
    // Exactly count clusters are taken, even where the piece is longer.
    ret = add(Piece{single->lcn, count});
    *found = chain;
    return ret;
  }
  uint32_t rest = count;
  if (!contiguous && p1.length + p2.length + p3.length > 0) {
    const Piece* combos[4][3] = {{&p1, &p2, nullptr}, {&p1, &p3, nullptr}, {&p2, &p3, nullptr},
                                 {&p1, &p2, &p3}};
    int chosen = -1;
    // Pairs are tried before all three, so the request is split as little as possible. For count
    // 30 with pieces of 12, 10 and 15, the pairs give 22, 27 and 25, and only the triple is
    // enough.
    for (int c = 0; c < 4 && chosen < 0; ++c) {
      uint64_t sum = 0;
      for (const Piece* p : combos[c])
        if (p != nullptr) sum += p->length;
      if (sum >= count) chosen = c;
    }
    const int use = chosen < 0 ? 3 : chosen;
    for (const Piece* p : combos[use]) {
      // p3 is held back because it lies before the next run and so belongs last. It is used only
      // when the pieces cover the whole request; in the example above it supplies the remaining 8.
      if (p == nullptr || p->length == 0 || p == &p3) continue;
      const uint32_t take = p->length < rest ? p->length : rest;
      ret = add(Piece{p->lcn, take});
      rest -= take;
    }
    if (chosen >= 0 && (combos[use][1] == &p3 || combos[use][2] == &p3) && rest > 0 && ret == KV_OK) {
      const uint32_t take = p3.length < rest ? p3.length : rest;
      ret = add(Piece{p3.lcn, take});
      rest -= take;
    }
    if (rest == 0 || ret != KV_OK) {
      *found = chain;
      return ret;
    }
  }
  // The general search: upward from the middle, then downward; the pieces are kept marked
  // while the search runs so that no extent is handed out twice, those taken near the run
  // above included.
  for (NTFS_RUN* c = chain; c != nullptr; c = c->next) map->SetRange(c->lcn, c->length);
  NTFS_RUN* general = nullptr;
  const uint32_t middle = limit / 2;
  // Marks go straight into the map, not through SetBitmapRange, so the free count and the changed
  // flag are untouched by a search.
  auto take = [&](uint32_t lcn, uint32_t length) -> KVRET {
    map->SetRange(lcn, length);
    rest -= length;
    return InsertRun(&general, nullptr, lcn, length, RUN_APPEND);
  };
  for (uint32_t pos = middle + 1; ret == KV_OK && rest > 0 && pos < limit;) {
    uint32_t first = map->FindNextClear(pos);
    if (first == STATE_MAP_NO_POSITION || first >= limit) break;
    uint32_t end = map->FindNextSet(first);
    if (end == STATE_MAP_NO_POSITION || end > limit) end = limit;
    uint32_t cf = first, ce = end;
    volume->ClipToRegions(&cf, &ce, NTFS_UPWARD);
    // The search goes on after what was looked at: past a region it was clipped at.
    pos = ce > cf ? ce : (cf > first ? cf : first + 1);
    // A contiguous search passes over extents that are too short, so rest keeps the full count
    // until one extent holds it all.
    if (ce <= cf || (contiguous && ce - cf < rest)) continue;
    ret = take(cf, ce - cf < rest ? ce - cf : rest);
  }
  for (uint32_t pos = middle; ret == KV_OK && rest > 0 && pos > 0;) {
    const uint32_t last = map->FindPrevClear(pos);
    if (last == STATE_MAP_NO_POSITION) break;
    const uint32_t end = last + 1;
    uint32_t first = map->FindPrevSet(last);
    first = first == STATE_MAP_NO_POSITION ? 0 : first + 1;
    uint32_t cf = first, ce = end;
    volume->ClipToRegions(&cf, &ce, NTFS_DOWNWARD);
    // Below what was looked at; a part under a region it was clipped at comes next.
    pos = cf;
    if (ce <= cf || (contiguous && ce - cf < rest)) continue;
    // Going down, the upper end of the extent is used: from 40 to 59 with 8 clusters left, 52 to
    // 59 are taken.
    const uint32_t length = ce - cf < rest ? ce - cf : rest;
    ret = take(ce - length, length);
  }
  // The temporary marks must come off on failure too, or the clusters would look used with no run
  // owning them.
  for (NTFS_RUN* g = general; g != nullptr; g = g->next) map->ClearRange(g->lcn, g->length);
  for (NTFS_RUN* c = chain; c != nullptr; c = c->next) map->ClearRange(c->lcn, c->length);
  if (ret == KV_OK && rest > 0) {
    DPRINTF("Partition full, File %lu (%lu)\n", static_cast<unsigned long>(frs_->number_),
            static_cast<unsigned long>(count));
    ret = ERR_NTFS_PARTITION_FULL;
  }
  if (ret != KV_OK) {
    NtfsFreeRuns(general);
    NtfsFreeRuns(chain);
    return ret;
  }
  if (contiguous) NtfsFreeRuns(chain), chain = nullptr;
  if (chain == nullptr) {
    chain = general;
  } else if (general != nullptr) {
    NTFS_RUN* tail = chain;
    while (tail->next != nullptr) tail = tail->next;
    // Pieces of the general search go before a piece that ends at the next run.
    if (p3.length != 0 && tail->lcn == p3.lcn) {
      NTFS_RUN* gTail = general;
      while (gTail->next != nullptr) gTail = gTail->next;
      if (tail->prev != nullptr) tail->prev->next = general;
      else chain = general;
      general->prev = tail->prev;
      gTail->next = tail;
      tail->prev = gTail;
    } else {
      tail->next = general;
      general->prev = tail;
    }
  }
  *found = chain;
  return KV_OK;
}

// ---- Copies and relocation ---------------------------------------------------------------------

KVRET NTFS_ATTRIBUTE::CopyClusters(uint32_t from, uint32_t to, uint32_t count) {
  // Copies the data and marks the target used, but leaves the run list alone: the caller must
  // point its run at the target afterwards.
  NTFS_VOLUME* volume = frs_->volume_;
  if (count == 0) return ERR_NO_MEMORY;
  // One bounded buffer of the volume's serves every copy.
  uint8_t* buffer = nullptr;
  uint32_t chunk = 0;
  KVRET ret = volume->TransferBuffer(&buffer, &chunk);
  if (ret != KV_OK) return ret;
  if (chunk > count) chunk = count;
  // A target that overlaps the source from above is copied from the end, so that no cluster is
  // overwritten before it is read. Moving 30 clusters from 100 to 110 caps the chunk at 10 and
  // copies offsets 20, 10 and 0; the cap also keeps each write off the clusters it was just read
  // from.
  const bool backward = to > from && to < from + count && chunk < count;
  if (backward && chunk > to - from) chunk = to - from;
  const uint32_t spc = volume->sectorsPerCluster_;
  for (uint32_t done = 0; ret == KV_OK && done < count;) {
    const uint32_t n = count - done < chunk ? count - done : chunk;
    const uint32_t offset = backward ? count - done - n : done;
    ret = kvLogRead(volume->Handle(), (from + offset) * spc, buffer, n * spc);
    if (ret == KV_OK) ret = volume->WriteSectors((to + offset) * spc, buffer, n * spc);
    done += n;
  }
  // After a failed read or write the bitmap and the runs still describe the source.
  if (ret != KV_OK) return ret;
  // The cache must not keep the old contents of the target clusters.
  volume->InvalidateClusters(to, count);
  volume->MoveHeldLists(from, to, count);
  // The source stays used until the record that named it has been written.
  SetBitmapRange(to, count, true);
  volume->HoldUntilWritten(from, to, count);
  MarkRunsChanged();
  return KV_OK;
}

// Moves the part of a run from offset onwards to clusters outside the regions, in one piece if
// possible. The node may be merged away or deleted, so the caller must not use its pointer after
// success.
KVRET NTFS_ATTRIBUTE::RelocateRun(NTFS_RUN* node, uint32_t offset) {
  if (!(flags_ & NA_OPEN)) return ERR_NTFS_NOT_LOADED;
  if (node == nullptr || !IsRealLcn(node->lcn) || offset >= node->length) return ERR_BAD_ARGUMENT;
  KVRET ret = KV_OK;
  // The part before offset stays where it is; the split gives the rest its own node without
  // changing which clusters the file maps to.
  if (offset != 0) {
    NTFS_RUN* second = nullptr;
    ret = InsertRun(&runs_, node, node->lcn + offset, node->length - offset, RUN_AFTER, &second);
    if (ret != KV_OK) return ret;
    node->length = offset;
    node = second;
  }
  NTFS_RUN* found = nullptr;
  ret = FindClusters(node->length, node, true, &found);
  if (ret == KV_OK && found != nullptr) {
    const uint32_t to = found->lcn;
    NtfsFreeRuns(found);
    ret = CopyClusters(node->lcn, to, node->length);
    if (ret != KV_OK) return ret;
    NTFS_RUN* before = node->prev;
    NTFS_RUN* after = node->next;
    // If the copy landed right behind the previous run or right before the next one, that
    // neighbour absorbs it and the node goes, which keeps the list short.
    if (before != nullptr && IsRealLcn(before->lcn) && before->lcn + before->length == to) {
      before->length += node->length;
      before->next = after;
      if (after != nullptr) after->prev = before;
      delete node;
    } else if (after != nullptr && IsRealLcn(after->lcn) && to + node->length == after->lcn) {
      after->lcn = to;
      after->length += node->length;
      after->prev = before;
      (before != nullptr ? before->next : runs_) = after;
      delete node;
    } else {
      node->lcn = to;
    }
    MarkRunsChanged();
    MarkModified();
    return KV_OK;
  }
  // Only a lack of room leads to the piecewise move; other errors end the call.
  if (ret != ERR_NTFS_PARTITION_FULL) return ret;
  // No contiguous room: only the parts inside regions move, piece by piece.
  NTFS_VOLUME* volume = frs_->volume_;
  constexpr int kMaxParts = 10;
  for (int part = 0; part < kMaxParts; ++part) {
    const NTFS_REGION* region = volume->FindRegion(node->lcn, node->lcn + node->length);
    if (region == nullptr) break;
    // Split the run at the region's boundaries so that `inside` lies in it.
    NTFS_RUN* inside = node;
    // A run at 100 of length 50 that meets a region from 120 to 139 becomes 100 to 119, inside at
    // 120 to 139, and a tail at 140 of length 10.
    if (region->first > node->lcn) {
      ret = InsertRun(&runs_, node, region->first, node->lcn + node->length - region->first,
                      RUN_AFTER, &inside);
      if (ret != KV_OK) return ret;
      node->length = region->first - node->lcn;
    }
    const uint32_t regionEnd = region->first + region->count;
    NTFS_RUN* tail = nullptr;
    if (inside->lcn + inside->length > regionEnd) {
      ret = InsertRun(&runs_, inside, regionEnd, inside->lcn + inside->length - regionEnd,
                      RUN_AFTER, &tail);
      if (ret != KV_OK) return ret;
      inside->length = regionEnd - inside->lcn;
    }
    NTFS_RUN* pieces = nullptr;
    ret = FindClusters(inside->length, inside, false, &pieces);
    for (NTFS_RUN* p = pieces; ret == KV_OK && p != nullptr; p = p->next) {
      ret = CopyClusters(inside->lcn, p->lcn, p->length);
      // Each copied piece goes in before what is left of inside, which then shrinks from the
      // front, so file order holds after every step. Pieces of 12 and 8 take inside from 120,
      // length 20, to 132, length 8, and then to length 0.
      if (ret == KV_OK) ret = InsertRun(&runs_, inside, p->lcn, p->length, RUN_BEFORE);
      if (ret == KV_OK) {
        inside->lcn += p->length;
        inside->length -= p->length;
      }
    }
    NtfsFreeRuns(pieces);
    if (ret != KV_OK) return ret;
    if (inside->length != 0) return ERR_NTFS_LEFT_IN_REGION;
    // The emptied node is unlinked before it is deleted; it may be the node the pass began with,
    // so only tail is used from here on.
    NTFS_RUN* next = inside->next;
    (inside->prev != nullptr ? inside->prev->next : runs_) = next;
    if (next != nullptr) next->prev = inside->prev;
    delete inside;
    if (tail == nullptr) break;
    // The tail starts just past this region but may reach into another, so it gets the next pass.
    node = tail;
  }
  MarkRunsChanged();
  MarkModified();
  return KV_OK;
}
