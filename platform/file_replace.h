// Replacing a host file whole, so that a power loss leaves its old contents or its new ones,
// never a part: the new contents go to a new file in the same folder, which is flushed to
// stable storage and renamed over the file, and then the folder is flushed, so that its entry
// for the new file is on stable storage too.  Files of the machine's drives are replaced
// through ReplaceFileContents (platform/winfile.h), which keeps their attributes and time.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace platform {

// The new file's name begins with this and holds a ':', which no Windows name can, so that a
// half-made file is never seen through the Windows file calls.
constexpr const char* kReplaceTemporaryPrefix = ".kv:new.";

// Replaces the host file `path` (made when missing) by `size` bytes.  The new file gets the
// permission bits `mode`, or without them 0666 less the umask, as a new file does; `prepare`,
// when given, is called with it open before it is flushed (its time).  A link is replaced
// itself, not its target.  0, or the errno of the step that failed: before the rename the file
// is as it was and the new file is gone; a failed flush of the folder is reported with the new
// contents in place.
int ReplaceHostFile(const std::string& path, const void* bytes, size_t size,
                    std::optional<mode_t> mode = std::nullopt,
                    const std::function<void(int fd)>& prepare = {});

// For tests: the steps of every replacement in this process, each with the host path it acts
// on: the new file flushed, the file renamed over (its path), the folder flushed.  An empty
// observer stops the reports.
enum class ReplaceStep { kNewFileFlushed, kRenamed, kFolderFlushed };
using ReplaceObserver = std::function<void(ReplaceStep step, const std::string& path)>;
void SetReplaceObserver(ReplaceObserver observer);

}  // namespace platform
