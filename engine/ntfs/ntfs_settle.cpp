// What a resize cut short leaves on the old NTFS volume, made good at the next engine start
// (the resize's relocation marks new clusters used before the records that name them are
// written, and frees a moved file's old clusters only once its record is on the disk; so it
// leaves at worst clusters marked used that no record names, and the bits past the last
// cluster that a grow had begun to clear; a record it rewrote in several sectors may be torn,
// which the copy it kept puts back): every record in use is read, the clusters its
// attributes name are kept, every other cluster is freed, the bits past the end are set, and
// the volume bitmap is written when that changed it.
#include "engine/kvmem.h"
#include "engine/ntfs/ntfs_class.h"
#include "engine/ntfs/ntfsvol.h"
#include "engine/state_map.h"

namespace {

// Records in use that an interrupted write tore (a bad update sequence) get back what they held
// before it from the copy the resize kept (NTFS_VOLUME::MendTornRecord).
KVRET MendTornRecords(NTFS_VOLUME& v) {
  const uint32_t records = v.GetFrsCount();
  for (uint32_t n = 0; n < records; ++n) {
    if (n >= v.frsBitmap_->BitCount() || !v.frsBitmap_->IsSet(n)) continue;
    NTFS_FRS* record = nullptr;
    KVRET ret = v.GetFrs(n, FRS_MODE_READ | FRS_MODE_EXTENSION_OK, &record);
    if (ret == ERR_NTFS_BAD_USN) ret = v.MendTornRecord(n);
    else if (ret == KV_OK) ret = v.ReleaseFrs(&record);
    if (ret != KV_OK) {
      DPRINTF("NTFS settle: record %lu does not read (%lu)\n", static_cast<unsigned long>(n),
              static_cast<unsigned long>(ret));
      return ret;
    }
  }
  return KV_OK;
}

// Every cluster a record in use names (base records: their runs take in those of their
// extension records).  A record in use that cannot be read is an error: what it names is not
// known.
KVRET NamedClusters(NTFS_VOLUME& v, STATE_MAP* named) {
  const uint32_t clusters = static_cast<uint32_t>(v.totalClusters_);
  const uint32_t records = v.GetFrsCount();
  for (uint32_t n = 0; n < records; ++n) {
    if (n >= v.frsBitmap_->BitCount() || !v.frsBitmap_->IsSet(n)) continue;
    NTFS_FRS* record = nullptr;
    KVRET ret = v.GetFrs(n, FRS_MODE_READ | FRS_MODE_EXTENSION_OK, &record);
    if (ret != KV_OK) {
      DPRINTF("NTFS settle: record %lu does not read (%lu)\n", static_cast<unsigned long>(n),
              static_cast<unsigned long>(ret));
      return ret;
    }
    const uint8_t* b = record->Buffer();
    const bool base = (record->Flags() & NF_IN_USE) && NtfsGet32(b + FRS_BASE_RECORD) == 0;
    NTFS_RUNLIST* runs = base ? record->GetRunList() : nullptr;
    if (base && runs == nullptr) ret = ERR_NTFS_ATTRIBUTE_MISSING;
    for (const NTFS_RUN* r = runs != nullptr ? runs->Head() : nullptr; r != nullptr; r = r->next) {
      if (!IsRealLcn(r->lcn) || r->lcn >= clusters) continue;
      named->SetRange(r->lcn, r->length < clusters - r->lcn ? r->length : clusters - r->lcn);
    }
    KVRET released = v.ReleaseFrs(&record);
    if (ret == KV_OK) ret = released;
    if (ret != KV_OK) return ret;
  }
  return KV_OK;
}

}   // namespace

KVRET NtfsSettleInterrupted(KVPARTITION* partition) {
  NTFS_VOLUME volume(partition);
  KVRET ret = volume.LoadVolume(0, false, true);
  if (ret != KV_OK) return ret;
  const uint32_t clusters = static_cast<uint32_t>(volume.totalClusters_);
  STATE_MAP named;
  ret = named.Allocate(clusters);
  if (ret == KV_OK) ret = MendTornRecords(volume);
  if (ret == KV_OK) ret = NamedClusters(volume, &named);
  if (ret != KV_OK) {
    volume.Close();
    return ret;
  }
  STATE_MAP& used = *volume.volumeBitmap_;
  uint32_t freed = 0, taken = 0;
  for (uint32_t c = 0; c < clusters; ++c) {
    if (used.IsSet(c) == named.IsSet(c)) continue;
    if (named.IsSet(c)) {
      used.Set(c);
      ++taken;
    } else {
      used.Clear(c);
      ++freed;
    }
  }
  const uint32_t bits = static_cast<uint32_t>(NtfsUp64(clusters));
  const uint32_t padding = clusters < bits ? bits - clusters : 0;
  const bool padded = padding == 0 || used.CountSet(clusters, bits - 1, padding) == padding;
  if (!padded) used.SetRange(clusters, padding);
  DPRINTF("NTFS settle: %lu clusters that no record named were freed, %lu named ones marked%s\n",
          static_cast<unsigned long>(freed), static_cast<unsigned long>(taken),
          padded ? "" : "; the bits past the end set");
  if (freed != 0 || taken != 0 || !padded) {
    volume.freeClusters_ = volume.freeClusters_ + freed - taken;
    ret = volume.WriteVolumeBitmap();
    if (ret == KV_OK) ret = kvLogFlush(volume.Handle());
  }
  KVRET closed = volume.Close();
  return ret != KV_OK ? ret : closed;
}
