/*
 * Turns paths and csidl numbers into YItemId values and gives their path, display name, folder
 * entries and small icon. GetFullyQualifiedPIDL and SpecialFolderItem make the ids; ParsingPath,
 * DisplayNameOf and GetIconHandle work from the id alone, asking the platform again only for a
 * drive's type. Icons are indexes into one shared image list, which Store fills with the system
 * pictures on first use and ResourceIconIndex extends with pictures from the resource library.
 */
#include "mover/utility/yshell.h"

#include <cctype>
#include <map>
#include <mutex>

#include "mover/utility/yregistry.h"
#include "mover/utility/yresources.h"
#include "platform/logical_drives.h"
#include "platform/machine.h"
#include "platform/winfile.h"
#include "ui/controls/tb97_xpm.h"

namespace utility {

namespace pf = platform::forms;

namespace {
#include "mover/utility/art/batch.xpm"
#include "mover/utility/art/computer.xpm"
#include "mover/utility/art/desktop.xpm"
#include "mover/utility/art/drive_cdrom.xpm"
#include "mover/utility/art/drive_fixed.xpm"
#include "mover/utility/art/drive_network.xpm"
#include "mover/utility/art/drive_removable.xpm"
#include "mover/utility/art/file.xpm"
#include "mover/utility/art/folder.xpm"
#include "mover/utility/art/program.xpm"
#include "mover/utility/art/shortcut.xpm"

constexpr pf::TColor kTransparentKey = 0xFF00FF;
constexpr int kIconSize = 16;

// The system icons, in the order they are added to the list.
enum SystemIcon {
  kFolderIcon, kFileIcon, kProgramIcon, kShortcutIcon, kBatchIcon, kFixedDriveIcon,
  kRemovableDriveIcon, kCdDriveIcon, kNetworkDriveIcon, kDesktopIcon, kComputerIcon,
};
// Must keep the order of SystemIcon: Store adds these to an empty list one by one, so a picture's
// position here is the index GetIconHandle returns, from 0 for the folder to 10 for the computer.
const char* const* const kSystemIcons[] = {folder, file, program, shortcut, batch, drive_fixed,
                                           drive_removable, drive_cdrom, drive_network,
                                           desktop, computer};

constexpr const char* kUserShellFolders =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";

struct SpecialFolder {
  int csidl;
  platform::HKEY root;
  const char* value;    // under kUserShellFolders
  const char* below;    // the default, below the Windows folder
};
constexpr SpecialFolder kSpecialFolders[] = {
    {CSIDL_PROGRAMS, platform::HKEY_CURRENT_USER, "Programs", "Start Menu\\Programs"},
    {CSIDL_STARTMENU, platform::HKEY_CURRENT_USER, "Start Menu", "Start Menu"},
    {CSIDL_DESKTOPDIRECTORY, platform::HKEY_CURRENT_USER, "Desktop", "Desktop"},
    {CSIDL_COMMON_STARTMENU, platform::HKEY_LOCAL_MACHINE, "Common Start Menu", "All Users\\Start Menu"},
    {CSIDL_COMMON_DESKTOPDIRECTORY, platform::HKEY_LOCAL_MACHINE, "Common Desktop", "All Users\\Desktop"},
};

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The extension in upper case with its dot, or empty. A dot before the last separator belongs to a
// folder: "C:\v1.2\readme" has no extension.
std::string Extension(const std::string& path) {
  const size_t dot = path.find_last_of('.');
  const size_t slash = path.find_last_of("\\/");
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return Upper(path.substr(dot));
}

struct ImageStore {
  std::mutex lock;
  pf::TImageList images{kIconSize, kIconSize};
  bool filled = false;
  std::map<int, int> resourceIcons;   // picture id -> index
};

// Fills the list on the first call. The lock is released on return, which lets ResourceIconIndex
// take it again; a std::mutex cannot be locked twice by one thread.
ImageStore& Store() {
  static ImageStore store;
  std::lock_guard<std::mutex> hold(store.lock);
  if (!store.filled) {
    store.filled = true;
    for (const char* const* xpm : kSystemIcons) {
      store.images.AddMasked(ui::BitmapFromXpm(xpm, kTransparentKey), kTransparentKey);
    }
  }
  return store;
}

}  // namespace

// The registry value wins over the default. With Windows in "C:\WINDOWS" and no value stored,
// CSIDL_PROGRAMS gives "C:\WINDOWS\Start Menu\Programs". A csidl outside the table returns false
// and leaves `path` untouched.
bool SHGetSpecialFolderPath(int csidl, std::string& path) {
  for (const SpecialFolder& folder : kSpecialFolders) {
    if (folder.csidl != csidl) continue;
    std::string windows = platform::CurrentMachine().windowsDir;
    if (!windows.empty() && windows.back() != '\\') windows += '\\';
    YRegistryKey key;
    const std::string fallback = windows + folder.below;
    path = key.OpenKey(folder.root, kUserShellFolders) ? key.GetValue(folder.value, fallback) : fallback;
    // GetValue returns a stored empty text as it is, so that case needs its own fallback.
    if (path.empty()) path = fallback;
    return true;
  }
  return false;
}

YItemId SpecialFolderItem(int csidl) {
  YItemId item;
  // These two have no folder path of their own here; the csidl alone tells them apart later.
  if (csidl == CSIDL_DESKTOP || csidl == CSIDL_DRIVES) {
    item.kind = YItemId::Kind::Virtual;
    item.csidl = csidl;
    return item;
  }
  std::string path;
  if (!SHGetSpecialFolderPath(csidl, path)) return item;
  item.kind = YItemId::Kind::Folder;
  item.csidl = csidl;
  item.path = path;
  return item;
}

YItemId GetFullyQualifiedPIDL(const std::string& path) {
  YItemId item;
  // A bare drive, written "c:", "c:\" or "c:/", becomes "C:\". Anything longer is looked up as a
  // folder or file below.
  if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0])) &&
      (path.size() == 2 || (path.size() == 3 && (path[2] == '\\' || path[2] == '/')))) {
    const std::string root = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])))) + ":\\";
    if (platform::GetDriveTypeA(root.c_str()) == platform::DRIVE_NO_ROOT_DIR) return item;
    item.kind = YItemId::Kind::Drive;
    item.path = root;
    return item;
  }
  const uint32_t attributes = platform::GetFileAttributesA(path.c_str());
  if (attributes == platform::kInvalidFileAttributes) return item;
  item.kind = (attributes & platform::kFileAttributeDirectory) ? YItemId::Kind::Folder : YItemId::Kind::File;
  // Trailing separators are dropped because DisplayNameOf takes what follows the last one:
  // "C:\Games\" is kept as "C:\Games" and shows as "Games".
  item.path = path;
  while (item.path.size() > 3 && (item.path.back() == '\\' || item.path.back() == '/')) item.path.pop_back();
  return item;
}

std::string ParsingPath(const YItemId& item) { return item.kind == YItemId::Kind::Virtual ? "" : item.path; }

std::string DisplayNameOf(const YItemId& item) {
  switch (item.kind) {
    case YItemId::Kind::None:
      return {};
    case YItemId::Kind::Virtual:
      return item.csidl == CSIDL_DRIVES ? "My Computer" : "Desktop";
    case YItemId::Kind::Drive: {
      const char* kind = "Local Disk";
      switch (platform::GetDriveTypeA(item.path.c_str())) {
        case platform::DRIVE_REMOVABLE: kind = "Removable Disk"; break;
        case platform::DRIVE_CDROM: kind = "CD-ROM"; break;
        case platform::DRIVE_REMOTE: kind = "Network Drive"; break;
        default: break;
      }
      // The first two characters of the root are the letter and colon: "C:\" gives "Local Disk
      // (C:)".
      return std::string(kind) + " (" + item.path.substr(0, 2) + ")";
    }
    case YItemId::Kind::Folder:
    case YItemId::Kind::File: {
      const size_t slash = item.path.find_last_of("\\/");
      return slash == std::string::npos ? item.path : item.path.substr(slash + 1);
    }
  }
  return {};
}

// Folders come first, then files, each group in the order the search reports it. A folder that
// cannot be read gives an empty list, just like one without entries.
std::vector<YFolderEntry> ListFolder(const std::string& path) {
  std::vector<YFolderEntry> folders, files;
  std::string pattern = path;
  if (!pattern.empty() && pattern.back() != '\\') pattern += '\\';
  pattern += "*.*";
  platform::Win32FindData data{};
  const platform::FileHandle find = platform::FindFirstFileA(pattern.c_str(), &data);
  if (find == platform::kInvalidHandleValue) return {};
  do {
    const std::string name = data.fileName;
    // Listing "." or ".." would put a folder below itself, and expanding all items would then not
    // end.
    if (name.empty() || name == "." || name == "..") continue;
    const bool folder = (data.attributes & platform::kFileAttributeDirectory) != 0;
    (folder ? folders : files).push_back({name, folder});
  } while (platform::FindNextFileA(find, &data));
  platform::FindClose(find);
  folders.insert(folders.end(), files.begin(), files.end());
  return folders;
}

// The list sits in a static store, so controls may keep its address, and pictures
// ResourceIconIndex adds later appear in the same list.
const pf::TImageList& SystemSmallImages() { return Store().images; }

int GetIconHandle(const YItemId& item) {
  switch (item.kind) {
    case YItemId::Kind::None:
      return kFileIcon;
    case YItemId::Kind::Virtual:
      return item.csidl == CSIDL_DRIVES ? kComputerIcon : kDesktopIcon;
    case YItemId::Kind::Drive:
      switch (platform::GetDriveTypeA(item.path.c_str())) {
        case platform::DRIVE_REMOVABLE: return kRemovableDriveIcon;
        case platform::DRIVE_CDROM: return kCdDriveIcon;
        case platform::DRIVE_REMOTE: return kNetworkDriveIcon;
        default: return kFixedDriveIcon;
      }
    case YItemId::Kind::Folder:
      return kFolderIcon;
    case YItemId::Kind::File: {
      const std::string extension = Extension(item.path);
      // Extension returns upper case, so the names compared here must be upper case too.
      if (extension == ".EXE" || extension == ".COM") return kProgramIcon;
      if (extension == ".LNK" || extension == ".PIF") return kShortcutIcon;
      if (extension == ".BAT") return kBatchIcon;
      return kFileIcon;
    }
  }
  return kFileIcon;
}

// Each picture is added once and found by its id afterwards. The id alone is the key, so it keeps
// its picture even when another resource library is selected.
int ResourceIconIndex(int pictureId) {
  ImageStore& store = Store();
  std::lock_guard<std::mutex> hold(store.lock);
  if (auto found = store.resourceIcons.find(pictureId); found != store.resourceIcons.end()) return found->second;
  pf::TBitmap picture = YLoadPicture(pictureId);
  // The failure is not remembered: a later call, say once a resource library is selected, tries
  // again.
  if (picture.Empty()) return kFolderIcon;
  // New pictures follow the 11 system icons, so the first one gets index 11.
  const int index = store.images.AddMasked(picture, picture.TransparentColor());
  store.resourceIcons[pictureId] = index;
  return index;
}

}  // namespace utility
