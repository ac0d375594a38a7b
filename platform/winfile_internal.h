// What the winfile_*.cpp files share: path resolution over the drive table, the attribute
// store of each folder, and folder listings.  The rules are described in winfile.h.
#pragma once
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine.h"

namespace platform::winfile {

// An open host folder, closed when it goes.
struct FolderCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using OpenFolder = std::unique_ptr<DIR, FolderCloser>;

// A Windows path resolved on the host.
struct HostEntry {
  char letter = 0;                  // upper case
  DriveType driveType = DriveType::Fixed;
  std::string driveRoot;            // real path of the drive's folder
  std::string folder;               // real path of the folder that holds the entry
  std::string name;                 // the entry's host name, or the new name as given
  std::string given;                // the last component as the path gives it
  std::string target;               // real path of what the entry is; empty when missing
  bool exists = false;
  bool isRoot = false;              // the drive's root: folder and target are driveRoot
  bool isDirectory = false;
  struct stat info {};              // of the target, when it exists

  // The host path of the entry itself (a link, not its target).
  std::string EntryPath() const { return isRoot ? driveRoot : folder + "/" + name; }
};

// Splits "X:\..." into its upper-case drive letter and components, with "." and ".." applied
// and trailing dots and blanks stripped; 0 or a Windows error.
uint32_t SplitPath(std::string_view windowsPath, char& letter, std::vector<std::string>& components);

// Resolves a Windows path; 0 or a Windows error.  A missing last component is not an error
// (exists = false); a missing folder before it is kErrorPathNotFound.
uint32_t Resolve(std::string_view windowsPath, HostEntry& out);

// The real (link-free) form of a host path; empty when it cannot be made.
std::string RealHostPath(const std::string& path);
// Whether a real host path lies in (or is) a drive's real folder.
bool InsideDrive(const std::string& driveRoot, const std::string& realPath);

// The Windows error of a host errno.
uint32_t ErrorFromErrno(int error);

// Names.
bool IsReachableName(std::string_view name);      // a Windows path can name it exactly
bool EqualIgnoringCase(std::string_view a, std::string_view b);
bool ListsBefore(std::string_view a, std::string_view b);   // the listing order
std::string UpperAscii(std::string_view text);

// Attributes.  The stored bits are hidden, system, archive and, for a folder, read-only.
constexpr uint32_t kStoredBitsOfFile = 0x02 | 0x04 | 0x20;
constexpr uint32_t kStoredBitsOfFolder = 0x01 | 0x02 | 0x04 | 0x20;
uint32_t DefaultStoredBits(bool isDirectory);
uint32_t StoredBits(const std::string& folder, const std::string& name, bool isDirectory);
// A folder's store as read once for a listing: the stored bits of each name that has a line.
using StoredBitsTable = std::map<std::string, uint32_t>;
StoredBitsTable ReadStoredBits(const std::string& folder);
// Records bits (dropping the line when they are the default); false with errno on failure.
bool StoreBits(const std::string& folder, const std::string& name, bool isDirectory,
               uint32_t bits);
void ForgetBits(const std::string& folder, const std::string& name);
// Sets archive on an entry whose store line lacks it (nothing to do otherwise).
void MarkArchive(const std::string& folder, const std::string& name);
// The attribute word of an existing entry; with the store of its folder as a listing read it.
uint32_t AttributesOf(const HostEntry& entry);
uint32_t AttributesOf(const HostEntry& entry, const StoredBitsTable& store);
bool IsReadOnly(const HostEntry& entry);
bool HostFileIsReadOnly(const struct stat& info);
// Sets or clears a file's read-only bit on the host; false with errno on failure.
bool SetHostReadOnly(const std::string& path, const struct stat& info, bool readOnly);

// One visible entry of a folder.
struct ListedEntry {
  std::string name;
  bool isDirectory = false;
  bool isLink = false;              // a symbolic link on the host (to a place on the drive)
  struct stat info {};              // of the target
};
// The visible entries of a folder of a drive, in listing order; 0 or a Windows error.  With
// `hasStore`, whether the folder holds an attribute store (so that a listing that wants the
// stored bits opens it only when it is there).
uint32_t ListFolder(const std::string& driveRoot, const std::string& folder,
                    std::vector<ListedEntry>& out, bool* hasStore = nullptr);

// Whether a host folder holds nothing but (perhaps) its attribute store.
bool HoldsOnlyAttributeStore(const std::string& folder);

// Short names.
bool IsShortName(std::string_view name);
// The short name of `name` among a folder's entries (listing order).
std::string ShortNameIn(const std::vector<ListedEntry>& entries, std::string_view name);
// The short names of all the entries, in their order.
std::vector<std::string> ShortNamesOf(const std::vector<ListedEntry>& entries);

// Wildcards: '*' and '?' without regard to case, "*.*" for every name.
bool MatchesPattern(std::string_view pattern, std::string_view name);

// Times: the last write time of a stat record in 100-ns intervals since 1601.
uint64_t FileTimeOf(const struct stat& info);
// Gives an open file the machine clock's time as its last write (and access) time.
void StampWithClock(int fd);

}  // namespace platform::winfile
