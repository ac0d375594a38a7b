// Findings of the NTFS check that know how to repair themselves.
//
// The check builds one object per repairable finding and hands it to the error manager, which
// owns it from then on and shows it through the UI bridge; when the user accepts a fix, the
// object's Fix calls the matching repair of NTFS_VOLUME.  The volume pointer is not owned: it
// is valid while the check that made the error runs.
#pragma once
#include <cstdint>

#include "engine/kverror.h"

class NTFS_VOLUME;
class NTFS_RUNLIST;
class STATE_MAP;
struct NTFS_RUN;

// Fix choices of the NTFS findings (KVERRFIX::chosen).
constexpr int32_t NTFS_FIX_REPAIR = 1;
constexpr int32_t NTFS_FIX_DELETE_ALL = 2;      // delete every cross-linked file
constexpr int32_t NTFS_FIX_KEEP_ONE = 4;        // keep the file the fix's first ULONG names
constexpr int32_t NTFS_FIX_SAVE_LOST = 5;       // save lost clusters into a new file
constexpr int32_t NTFS_FIX_FREE_LOST = 6;       // free lost clusters

// The origin (kind) of every NTFS check error.
constexpr uint32_t NTFS_ERROR_ORIGIN = 1;

class NTFS_ERROR : public KVERROR {
 public:
  NTFS_ERROR(KVRET code, uint32_t severity, uint32_t fixable, NTFS_VOLUME* volume);
  ~NTFS_ERROR() override;

  // Called by the check before the error is handed over; nonzero makes the check report the
  // code as a plain finding followed by 745.
  virtual KVRET Prepare();
  // Appends one KVLISTULONG; 3 when out of memory, 4 when the class takes no parameters.
  virtual KVRET AddParam(uint32_t value);
  // Appends two KVLISTULONG items in order; 3 when out of memory, 4 as above.
  virtual KVRET AddParamPair(uint32_t first, uint32_t second);

  NTFS_VOLUME* volume;
};

// A record finding: 1630 (sizes) or 1604 (stale index information).
class NTFS_GENERAL_ERROR : public NTFS_ERROR {
 public:
  NTFS_GENERAL_ERROR(KVRET code, uint32_t severity, uint32_t fixable, NTFS_VOLUME* volume,
                     uint32_t record);
  KVRET Fix(KVERRFIX* fix) override;

  uint32_t record;
};

// 1604: a directory entry whose copy of the file's name information is stale.
class NTFS_BAD_INDEXINFO_ERROR : public NTFS_ERROR {
 public:
  NTFS_BAD_INDEXINFO_ERROR(KVRET code, uint32_t severity, uint32_t fixable, NTFS_VOLUME* volume,
                           uint32_t directory, uint32_t record);
  KVRET Fix(KVERRFIX* fix) override;
  KVRET Prepare() override;
  KVRET AddParam(uint32_t value) override;

  uint32_t directory;
  uint32_t record;   // the file the bad entry names
};

// 1534: clusters of a record in use but clear in $Bitmap.
class NTFS_VOLBITMAP_ERROR : public NTFS_ERROR {
 public:
  NTFS_VOLBITMAP_ERROR(KVRET code, uint32_t severity, uint32_t fixable, NTFS_VOLUME* volume,
                       STATE_MAP* clusterMap, uint32_t record);
  KVRET Fix(KVERRFIX* fix) override;
  KVRET AddParam(uint32_t value) override;
  KVRET AddParamPair(uint32_t first, uint32_t second) override;

  STATE_MAP* clusterMap;   // the check's working cluster map, not owned
  uint32_t record;
};

// 1609: a run of clusters marked used that no record owns.
class NTFS_LOSTCLUSTER_ERROR : public NTFS_ERROR {
 public:
  NTFS_LOSTCLUSTER_ERROR(KVRET code, uint32_t severity, uint32_t fixable, NTFS_VOLUME* volume,
                         uint32_t first, uint32_t last);
  KVRET Fix(KVERRFIX* fix) override;
  KVRET Prepare() override;
  KVRET AddParam(uint32_t value) override;

  uint32_t first;
  uint32_t last;
};

// 501: files sharing clusters.  Its parameters are one KVLISTSTRZULONG (name, record) per
// cross-linked file, the record itself included.
class NTFS_CROSSLINK_ERROR : public NTFS_ERROR {
 public:
  NTFS_CROSSLINK_ERROR(KVRET code, uint32_t severity, uint32_t fixable, NTFS_VOLUME* volume,
                       uint32_t record, uint32_t attributeType);
  ~NTFS_CROSSLINK_ERROR() override;
  KVRET Fix(KVERRFIX* fix) override;
  // Fills the error with the files that share clusters with `record` (ntfsFindCrossLinks).
  KVRET Prepare() override;
  KVRET AddParam(uint32_t value) override;
  KVRET AddParamPair(uint32_t first, uint32_t second) override;
  // Adds a chain of runs to the shared runs, creating the list on first use; 3 when out of
  // memory.
  KVRET AddRuns(const NTFS_RUN* runs);

  uint32_t record;
  uint32_t attributeType;
  NTFS_RUNLIST* runs = nullptr;   // the overlapping runs, owned
};

// Fills `error` with the NTFS files that share clusters with `record`.
KVRET ntfsFindCrossLinks(NTFS_CROSSLINK_ERROR* error, uint32_t record, NTFS_VOLUME* volume);

// Walks the index entries from `firstEntry` while they lie within `usedLength` bytes of
// `nodeStart` and stores the first keyed entry whose file name collates equal to
// (`nameLength`, `name`) in `*entry` when that is still null.  The last entry (flag 2) ends
// the walk before its key is read, and a name is never read past its entry's end.  0 when the
// entry is found or the last entry reached (`*entry` tells which); 1526 when the entries run
// past the used length.
KVRET FindIndexEntryByName(uint32_t usedLength, const uint8_t* nodeStart,
                           const uint8_t* firstEntry, uint32_t nameLength,
                           const char16_t* name, const uint8_t** entry);
