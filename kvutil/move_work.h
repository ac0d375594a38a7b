// The work of ScanForMove and PerformMoveActions on their worker threads; each returns the
// DatabaseResult that the worker passes to IKVFileDataBaseSite::Done.
#pragma once
#include <vector>

#include "kvutil/file_database.h"

namespace kvutil {

LONG RunScanForMove(KVFileDataBase& database, Cookie cookie, IKVFileDataBaseSite* site,
                    const std::vector<const char*>& paths, IKVActionList* actions);
LONG RunMoveActions(KVFileDataBase& database, Cookie cookie, IKVFileDataBaseSite* site,
                    bool doIt, const char* baseDir, IKVActionList* actions,
                    IKVActionList* results);

}  // namespace kvutil
