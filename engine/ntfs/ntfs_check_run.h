// One run of the NTFS check: its volume, maps, counters and the phases (ntfs_check.cpp for the
// driver, the accounting, orphan and index phases; ntfs_check_reserved.cpp for the reserved
// records).  Only the check's own files include this.
#pragma once
#include <cstdint>

#include "engine/kvpart.h"
#include "engine/ntfs/ntfs_check.h"
#include "engine/progress.h"
#include "engine/state_map.h"

class NTFS_ERROR;

// The report's name, the prefix of its lines.
constexpr char kNtfsCheckName[] = "NTFS Check";
constexpr uint32_t kNtfsReservedRecords = FRS_SYSTEM_COUNT;

class NTFS_CHECK_RUN {
 public:
  NTFS_CHECK_RUN(KVPARTITION* partition, uint32_t fixable) : partition_(partition), fix_(fixable) {}
  ~NTFS_CHECK_RUN();
  NTFS_CHECK_RUN(const NTFS_CHECK_RUN&) = delete;
  NTFS_CHECK_RUN& operator=(const NTFS_CHECK_RUN&) = delete;

  KVRET Run();
  // The figures of the run, as the check record holds them.
  void Figures(FS_CHECK_NTFS* out) const;

 private:
  // Start and the reserved records (ntfs_check_reserved.cpp).
  KVRET Start();
  KVRET CheckBootSector();
  KVRET CheckReservedRecords();
  KVRET CheckReservedRecord(uint32_t n);
  KVRET CheckReservedNamed(uint32_t n, NTFS_FRS* record, uint32_t severity,
                           uint32_t criticalSeverity);
  KVRET CheckMft(NTFS_FRS* record);
  KVRET CheckMirror(NTFS_FRS* record);
  KVRET CheckLogFile(NTFS_FRS* record);
  KVRET CheckRestartPages(const uint8_t* pages);
  KVRET CheckVolumeRecord(NTFS_FRS* record);
  KVRET DirtyFinding();
  KVRET CheckAttrDef(NTFS_FRS* record);
  KVRET CheckIndexRecord(NTFS_FRS* record);
  KVRET CheckVolumeBitmap(NTFS_FRS* record);
  KVRET CheckBootFile(NTFS_FRS* record);
  KVRET CheckBadClusters(NTFS_FRS* record);
  KVRET CheckUpcase(NTFS_FRS* record);

  // The accounting, orphan and index phases (ntfs_check.cpp).
  KVRET AccountReservedRecords();
  KVRET CheckUserRecords();
  KVRET CheckUserRecord(uint32_t n);
  KVRET CheckOrphanClusters();
  KVRET CheckIndexes();
  // Runs the record check on a base record and handles what it finds; `*accounted` tells
  // whether its clusters count.
  KVRET CheckRecordClusters(NTFS_FRS** record, uint32_t n, uint32_t* clusters, uint32_t* slack,
                            bool* accounted);
  // Hands a prepared error object to the error manager (`*fixed` tells whether the user's fix
  // worked); one that could not be prepared is reported as a plain finding with the two
  // parameters, followed by the critical 745.
  KVRET HandOver(NTFS_ERROR* error, KVRET code, bool prepared, uint32_t first, uint32_t second,
                 bool* fixed);
  // Sets again the clusters of the record's runs that the volume bitmap holds, so that a
  // repaired record can be walked again.
  void RestoreRecordClusters(NTFS_FRS* record);
  KVRET Phase(uint32_t start, uint32_t end, int32_t caption);
  KVRET Step(uint32_t done, uint32_t total);
  KVRET EndPhase();

  // A finding reported only: the parameters its text takes (the record and the attribute
  // type for "File %lu (%lu)" texts, the record for "File %lu" ones).
  KVRET Finding(KVRET code, uint32_t severity, uint32_t first = 0, uint32_t second = 0);
  bool Version3() const { return version_ > 2; }
  const NTFS_SYSTEM_FILE& SystemFile(uint32_t n) const;
  uint32_t IndexUnit() const;

  KVPARTITION* partition_;
  uint32_t fix_;
  NTFS_VOLUME* volume_ = nullptr;
  uint8_t version_ = 1;
  uint32_t records_ = 0;
  STATE_MAP recordMap_;       // $MFT's $BITMAP
  STATE_MAP directoryMap_;    // records that may be a parent
  STATE_MAP volumeMap_;       // $Bitmap as read
  STATE_MAP workMap_;         // $Bitmap less every cluster a record accounts for
  STATE_MAP indexMap_;        // directories whose index phase 5 walks
  bool recordMapLoaded_ = false;
  bool clusterMapsLoaded_ = false;
  uint64_t volumeBitmapBits_ = 0;
  PROGRESS* outer_ = nullptr;
  PROGRESS* inner_ = nullptr;

  uint32_t fileClusters_ = 0;
  uint32_t slackBytes_ = 0;
  uint32_t directoryClusters_ = 0;
  uint32_t systemClusters_ = 0;
  uint32_t badClusters_ = 0;
  uint32_t usedClusters_ = 0;
  uint32_t userFiles_ = 0;
  uint32_t systemRecords_ = 0;
  uint32_t directories_ = 1;
};
