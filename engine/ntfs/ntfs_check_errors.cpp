// The repairable NTFS findings.  Until the repairs exist every fix is refused (1) and the
// classes that need preparing give 4, so the check reports such findings as plain ones.
#include "engine/ntfs/ntfs_check_errors.h"

#include "engine/ntfs/ntfsvol.h"

NTFS_ERROR::NTFS_ERROR(KVRET code, uint32_t severity, uint32_t fixable, NTFS_VOLUME* v)
    : KVERROR(code, severity, NTFS_ERROR_ORIGIN, fixable, 0, KVLIST_NO_LIMIT), volume(v) {}

NTFS_ERROR::~NTFS_ERROR() { volume = nullptr; }

KVRET NTFS_ERROR::Prepare() { return 0; }

KVRET NTFS_ERROR::AddParam(uint32_t) { return ERR_BAD_ARGUMENT; }

KVRET NTFS_ERROR::AddParamPair(uint32_t, uint32_t) { return ERR_BAD_ARGUMENT; }

NTFS_GENERAL_ERROR::NTFS_GENERAL_ERROR(KVRET code, uint32_t severity, uint32_t fixable,
                                       NTFS_VOLUME* v, uint32_t r)
    : NTFS_ERROR(code, severity, fixable, v), record(r) {}

KVRET NTFS_GENERAL_ERROR::Fix(KVERRFIX*) { return fixed ? 0 : ERR_NOT_SUPPORTED_FOR_FS; }

NTFS_BAD_INDEXINFO_ERROR::NTFS_BAD_INDEXINFO_ERROR(KVRET code, uint32_t severity,
                                                   uint32_t fixable, NTFS_VOLUME* v,
                                                   uint32_t d, uint32_t r)
    : NTFS_ERROR(code, severity, fixable, v), directory(d), record(r) {}

KVRET NTFS_BAD_INDEXINFO_ERROR::Fix(KVERRFIX*) { return fixed ? 0 : ERR_NOT_SUPPORTED_FOR_FS; }
KVRET NTFS_BAD_INDEXINFO_ERROR::Prepare() { return ERR_BAD_ARGUMENT; }
KVRET NTFS_BAD_INDEXINFO_ERROR::AddParam(uint32_t) { return ERR_BAD_ARGUMENT; }

NTFS_VOLBITMAP_ERROR::NTFS_VOLBITMAP_ERROR(KVRET code, uint32_t severity, uint32_t fixable,
                                           NTFS_VOLUME* v, STATE_MAP* map, uint32_t r)
    : NTFS_ERROR(code, severity, fixable, v), clusterMap(map), record(r) {}

KVRET NTFS_VOLBITMAP_ERROR::Fix(KVERRFIX*) { return fixed ? 0 : ERR_NOT_SUPPORTED_FOR_FS; }
KVRET NTFS_VOLBITMAP_ERROR::AddParam(uint32_t) { return ERR_BAD_ARGUMENT; }
KVRET NTFS_VOLBITMAP_ERROR::AddParamPair(uint32_t, uint32_t) { return ERR_BAD_ARGUMENT; }

NTFS_LOSTCLUSTER_ERROR::NTFS_LOSTCLUSTER_ERROR(KVRET code, uint32_t severity, uint32_t fixable,
                                               NTFS_VOLUME* v, uint32_t f, uint32_t l)
    : NTFS_ERROR(code, severity, fixable, v), first(f), last(l) {}

KVRET NTFS_LOSTCLUSTER_ERROR::Fix(KVERRFIX*) { return fixed ? 0 : ERR_NOT_SUPPORTED_FOR_FS; }
KVRET NTFS_LOSTCLUSTER_ERROR::Prepare() { return ERR_BAD_ARGUMENT; }
KVRET NTFS_LOSTCLUSTER_ERROR::AddParam(uint32_t) { return ERR_BAD_ARGUMENT; }

NTFS_CROSSLINK_ERROR::NTFS_CROSSLINK_ERROR(KVRET code, uint32_t severity, uint32_t fixable,
                                           NTFS_VOLUME* v, uint32_t r, uint32_t type)
    : NTFS_ERROR(code, severity, fixable, v), record(r), attributeType(type) {}

NTFS_CROSSLINK_ERROR::~NTFS_CROSSLINK_ERROR() { delete runs; }

KVRET NTFS_CROSSLINK_ERROR::Fix(KVERRFIX*) { return fixed ? 0 : ERR_NOT_SUPPORTED_FOR_FS; }
KVRET NTFS_CROSSLINK_ERROR::Prepare() { return ERR_BAD_ARGUMENT; }
KVRET NTFS_CROSSLINK_ERROR::AddParam(uint32_t) { return ERR_BAD_ARGUMENT; }
KVRET NTFS_CROSSLINK_ERROR::AddParamPair(uint32_t, uint32_t) { return ERR_BAD_ARGUMENT; }
KVRET NTFS_CROSSLINK_ERROR::AddRuns(const NTFS_RUN*) { return ERR_NOT_SUPPORTED_FOR_FS; }

KVRET ntfsFindCrossLinks(NTFS_CROSSLINK_ERROR*, uint32_t, NTFS_VOLUME*) {
  return ERR_NOT_SUPPORTED_FOR_FS;
}

KVRET FindIndexEntryByName(uint32_t, const uint8_t*, const uint8_t*, uint32_t, const char16_t*,
                           const uint8_t** entry) {
  if (entry != nullptr) *entry = nullptr;
  return ERR_NOT_SUPPORTED_FOR_FS;
}
