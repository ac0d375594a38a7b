// The utility functions: single instance, the Windows family, paths, folders, sizes, the
// space an action list needs, and file-error boxes.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "kvutil/kvutil.h"
#include "platform/forms/controls.h"

namespace utility {

// Whether another instance of the program runs on this machine.  The first call takes the
// instance lock named after the title string (in the machine folder) and holds it for the
// rest of the process; later calls answer as the first did.
bool IsAlreadyRunning(int titleId);
// The lock file's name for a title: its letters and digits, lower case, then ".lock".
std::string InstanceLockName(const std::string& title);

// Whether the machine runs the Windows NT family.
bool IsNT();

// Whether the path starts with two backslashes (or slashes): a network name.
bool IsUNCPath(const std::string& path);
// Whether the path names an existing folder.
bool DirExists(const std::string& path);
// Creates the folder and every missing folder above it; false with the system's last error.
bool SCreateDirectory(const std::string& path);
// Whether a file can be created in the folder: one is made and removed again.  With
// `reportError` a failure is shown (ReportFileError) before false is returned.
bool CanCreateFileInPath(const std::string& path, bool reportError);

// A path cut into drive ("C:" or "\\server\share"), directory (with its trailing backslash),
// file name and extension (with its dot), as the C run-time library of Windows cuts it.
void SSplitPath(const std::string& path, std::string* drive, std::string* directory,
                std::string* name, std::string* extension);

// The path shortened to `maxWidth` as measured by `width`: the components after the root
// give way to "..." from the left, then the file name loses its end to "...".
std::string CompactPath(const std::string& path, int maxWidth,
                        const std::function<int(const std::string&)>& width);
// CompactPath for the client width of `control` (less its edges) in its font.
std::string FitFilePathToWindow(const platform::forms::TControl* control, const std::string& path);

// "532 bytes", "1.50 KB", "12.3 MB", "123 GB": three digits, cut rather than rounded.
std::string FormatDiskSizeAsString(uint64_t bytes);

// The bytes an action list needs on its target: the sum of its actions' dwFromPathSize.
uint64_t GetActionListDiskSpace(kvutil::IKVActionList* list);

// The system's text of a Windows error code ("The device is not ready.").
std::string SystemErrorText(uint32_t error);
// Shows a file error: the path, the system's text of `error` (or `fallback` when the code has
// none), then `more` when given; OK button, error icon, the program's title.
void ReportFileError(const std::string& path, uint32_t error, const std::string& fallback,
                     const std::string& more = "");

}  // namespace utility
