// The system shell as the wizard sees it: the special folders (from the registry's shell
// folders, else their places under the machine's Windows folder), the items of the namespace
// (the desktop, the drives, folders and files of the machine, never a host path), their
// display names and the system's small icons.
#pragma once
#include <string>
#include <vector>

#include "platform/forms/graphics.h"

namespace utility {

// Special folders.
constexpr int CSIDL_DESKTOP = 0;
constexpr int CSIDL_PROGRAMS = 2;
constexpr int CSIDL_STARTMENU = 11;
constexpr int CSIDL_DESKTOPDIRECTORY = 16;
constexpr int CSIDL_DRIVES = 17;
constexpr int CSIDL_COMMON_STARTMENU = 22;
constexpr int CSIDL_COMMON_DESKTOPDIRECTORY = 25;

// What an item of the namespace stands for (the shell's item id list).
struct YItemId {
  enum class Kind { None, Virtual, Drive, Folder, File };
  Kind kind = Kind::None;
  int csidl = -1;     // Virtual: the desktop or the drives folder
  std::string path;   // Drive: "C:\"; Folder and File: the full path
  bool operator==(const YItemId&) const = default;
};

// The file-system path of a special folder; false for the virtual ones and unknown ids.
bool SHGetSpecialFolderPath(int csidl, std::string& path);
// The item of a special folder: the desktop and the drives folder are virtual, the others the
// folder at their path.
YItemId SpecialFolderItem(int csidl);
// The item of a path: a drive root ("C:\" or "C:"), an existing folder or file; Kind::None
// when the path names nothing.
YItemId GetFullyQualifiedPIDL(const std::string& path);
// The item's parsing path: what GetFullyQualifiedPIDL takes back ("" for virtual items).
std::string ParsingPath(const YItemId& item);
// The shell's name of the item: "Local Disk (C:)", a folder's or file's own name.
std::string DisplayNameOf(const YItemId& item);

// The entries of a folder or drive: its folders, then its files, each in listing order.
struct YFolderEntry {
  std::string name;
  bool folder = false;
};
std::vector<YFolderEntry> ListFolder(const std::string& path);

// The system's small (16 x 16) icons.
const platform::forms::TImageList& SystemSmallImages();
// The index of the item's icon in SystemSmallImages.
int GetIconHandle(const YItemId& item);
// The index of a picture of the resource library in SystemSmallImages (added once).
int ResourceIconIndex(int pictureId);

}  // namespace utility
