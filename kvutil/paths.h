// Texts the file database takes apart: paths and the arguments of shortcuts.
#pragma once
#include <string>

namespace kvutil {

// At most 260 characters of a path, upper-cased (code page 1252).
std::string UpperPath(std::string text);

// The drive path in a shortcut's arguments ("C:\APP\README.TXT" of "/e,C:\APP\README.TXT");
// false when there is none.
bool ExtractDrivePath(const char* arguments, std::string& path);

// Splits an upper-cased full path into its directory path (no trailing backslash; a root is
// "X:") and its name.
void SplitFilePath(const std::string& path, std::string& directory, std::string& name);

}  // namespace kvutil
