// Taking a change of the volume back: the shared log of what each write overwrote
// (engine/write_undo.h), which spares the clusters free in the volume bitmap as the change
// begins.
#include <new>

#include "engine/ntfs/ntfsvol.h"
#include "engine/write_undo.h"

size_t NTFS_VOLUME::undoMemory = NTFS_VOLUME::kUndoMemory;
const char* NTFS_VOLUME::undoFolder = nullptr;

KVRET NTFS_VOLUME::KeepUndo(uint32_t clusters) {
  DropUndo();
  if (volumeBitmap_ == nullptr || sectorsPerCluster_ == 0) return ERR_NTFS_NO_BITMAP;
  auto* log = new (std::nothrow) WRITE_UNDO(handle_, undoMemory, undoFolder);
  if (log == nullptr) return ERR_NO_MEMORY;
  const KVRET ret = log->KeepMap(volumeBitmap_->Words(), volumeBitmap_->WordCount(), clusters,
                                 sectorsPerCluster_);
  if (ret != KV_OK) {
    delete log;
    return ret;
  }
  undo_ = log;
  return KV_OK;
}

void NTFS_VOLUME::DropUndo() {
  delete undo_;
  undo_ = nullptr;
}

size_t NTFS_VOLUME::UndoCount() const { return undo_ != nullptr ? undo_->Count() : 0; }

void NTFS_VOLUME::UnorderedWrites(bool on) {
  if (undo_ != nullptr) undo_->Unordered(on);
}

void NTFS_VOLUME::ForgetUndoAfter(size_t count) {
  if (undo_ != nullptr) undo_->ForgetAfter(count);
}

size_t NTFS_VOLUME::UndoBytesInMemory() const {
  return undo_ != nullptr ? undo_->BytesInMemory() : 0;
}

// What [sector, sector + count) holds goes into the log before the write, unless every one of
// the sectors lies in a cluster that was free when the log began.
KVRET NTFS_VOLUME::SaveForUndo(uint32_t sector, uint32_t count) {
  return undo_ != nullptr ? undo_->Save(sector, count) : KV_OK;
}

KVRET NTFS_VOLUME::UndoAfter(size_t count) {
  if (undo_ == nullptr) return KV_OK;
  // Nothing of the change is written after this: records and bitmaps held in memory describe
  // the volume that is being taken back.
  writable_ = false;
  const KVRET ret = undo_->TakeBackAfter(count);
  InvalidateClusters(0, 0xFFFFFFFFu);
  aheadCount_ = 0;
  return ret;
}

KVRET NTFS_VOLUME::Undo() {
  const KVRET ret = UndoAfter(0);
  DropUndo();
  return ret;
}
