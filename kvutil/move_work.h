// The work of ScanForMove and PerformMoveActions on their worker threads; each returns the
// DatabaseResult that the worker passes to IKVFileDataBaseSite::Done.
#pragma once
#include <functional>
#include <vector>

#include "kvutil/file_database.h"

namespace kvutil {

// The boot-time delete list beside the module's file: files in one section, folders in the
// other, each entry the item's short path with the value "NUL".
constexpr const char* kBootDeleteListName = "KVInit.INI";
constexpr const char* kBootDeleteFiles = "rename";
constexpr const char* kBootDeleteFolders = "Folder";

LONG RunScanForMove(KVFileDataBase& database, Cookie cookie, IKVFileDataBaseSite* site,
                    const std::vector<const char*>& paths, IKVActionList* actions);
LONG RunMoveActions(KVFileDataBase& database, Cookie cookie, IKVFileDataBaseSite* site,
                    bool doIt, const char* baseDir, IKVActionList* actions,
                    IKVActionList* results);

// Test hook: asked before each file operation of a move ("copy", "delete", "mkdir",
// "rmdir" with the path); true makes the operation fail, with the last error the hook set (a
// general failure when it set none).  Returns the hook that was set.
using MoveFaultHook = std::function<bool(const char* operation, const char* path)>;
MoveFaultHook SetMoveFaultHook(MoveFaultHook hook);

}  // namespace kvutil
