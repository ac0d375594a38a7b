#include "kvutil/move_work.h"

namespace kvutil {

// The scan for a move and the move actions are not built yet: both end at once with result 1
// and change nothing.
LONG RunScanForMove(KVFileDataBase&, Cookie, IKVFileDataBaseSite*,
                    const std::vector<const char*>&, IKVActionList*) {
  return kResultReadBack;
}

LONG RunMoveActions(KVFileDataBase&, Cookie, IKVFileDataBaseSite*, bool, const char*,
                    IKVActionList*, IKVActionList*) {
  return kResultReadBack;
}

}  // namespace kvutil
