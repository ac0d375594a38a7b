// Stand-ins for the Win32 file and directory calls, over the machine's drive table.
//
// Paths.  A path is "X:\DIR\FILE": a drive letter bound to a host folder by machine.ini
// ([drives], CurrentMachine().drives), then components separated by '\' (or '/').  Nothing
// else is a path here: there is no current directory, no "X:FILE" relative to a drive, no
// UNC name.  Each component:
//   - names an existing entry without regard to case (ASCII letters fold; other bytes, which
//     the host keeps as they are, compare exactly); when a folder holds several entries that
//     differ only in case, the exact spelling wins, else the first in byte order;
//   - that does not exist is created under the name as given;
//   - loses trailing dots and blanks, as Win32 strips them ("CONFIG.SYS." is CONFIG.SYS);
//   - "." stays, ".." goes up one level but never above the drive's root ("C:\..\X" is C:\X);
//   - holds no control character and none of < > : " | ? * (kErrorInvalidName), at most 255
//     bytes; a whole path is below kMaxPath bytes (kErrorFilenameExcedRange).
// A drive letter without a binding, or whose folder is missing, gives kErrorPathNotFound; a
// binding to the host's root folder or to the user's home folder is refused
// (kErrorAccessDenied): a drive folder is never either.
//
// Links.  A symbolic link inside a drive's folder is followed when its target lies inside the
// same drive's folder; a link that leads out of it, or to nothing, is refused
// (kErrorAccessDenied) and left out of listings.  Deleting or renaming acts on the link itself.
// Only folders and regular files are visible; other host entries are refused and not listed.
// A link to a folder is not removed through RemoveDirectoryA (kErrorAccessDenied).
//
// Attributes.
//   - read-only: for a file, the host's write bit (owner write clear = read-only; setting it
//     clears every write bit, clearing it gives the owner write).  The layer enforces it
//     itself, since tests run as root: opening for writing, emptying, deleting or copying
//     onto a read-only file fails with kErrorAccessDenied.  For a folder, read-only is kept in
//     the attribute store below (a host folder without its write bit would refuse new files,
//     which Windows allows); removing a read-only folder fails with kErrorAccessDenied.
//   - hidden, system and archive (and a folder's read-only) are kept in a small text file in
//     each folder, kAttributeStoreName: one line "FLAGS<TAB>NAME" per entry whose stored bits
//     differ from the default (letters R, H, S, A, or "-" for none).  The default is archive
//     for a file and nothing for a folder, so files the host made show archive, as DOS shows a
//     freshly copied file, and a folder whose entries keep their defaults has no store.  The
//     store's name holds a ':', which no Windows name can, so the layer never shows or opens
//     it.  It is written through a temporary file and a rename.  The layer keeps it in step
//     when it creates, writes (archive set), deletes, renames or copies an entry; an entry
//     changed behind its back keeps what the store says of its name.
//   - directory (0x10) comes from the host; a file with no attribute reports
//     kFileAttributeNormal.
//
// Times.  A file created or emptied through the layer gets the machine clock's time
// (platform/clock.h) as its last write time when it is opened, a file written through the
// layer when its handle closes, and a folder when it is made, so listings written in tests
// are stable; renaming keeps the time, copying copies it.
//
// Listings.  FindFirstFileA lists a folder once (a snapshot) in a fixed order: names compared
// with ASCII letters upper-cased, then byte by byte.  No "." and ".." entries.  Patterns take
// '*' (any run) and '?' (one character) without regard to case; "*.*" matches every name.
// They are matched against the long names only (Windows also tries the short name, so that
// "*.HTM" finds "index.html"; here it does not).
// Names that a Windows path could not reach (invalid characters, trailing dots or blanks,
// longer than 255 bytes) are not listed.
//
// Short names (GetShortPathNameA, and the alternate name of a listing).  A name that already
// has the 8.3 form (1-8 characters, optionally a dot and 1-3 more, no blank, only letters,
// digits, bytes from 80h and ! # $ % & ' ( ) - @ ^ _ ` { } ~) is its own short name, upper-
// cased.  Any other name gets an alias made from its letters: blanks and dots (all but the
// last, which starts the extension) are dropped, + , ; = [ ] become '_', the rest upper-
// cased; the base keeps as many characters as leave room for "~N" in 8, the extension its
// first 3.  N counts from 1 over the folder's long names in listing order, skipping any
// alias that a name of the folder already has, so the same folder contents always give the
// same aliases ("Program Files" is PROGRA~1, unless a name before it in the listing took it).
// Unlike Windows, an alias is not kept with the file: adding a long name that lists earlier
// with the same alias stem renumbers the later ones.
//
// Sharing.  There are no sharing modes: every open shares everything with every other.
//
// Errors are reported through SetLastError (platform/winerror.h, and the codes below).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/winerror.h"

namespace platform {

// Error codes these calls leave in GetLastError, besides those of winerror.h.
constexpr uint32_t kErrorNotSameDevice = 17;
constexpr uint32_t kErrorNoMoreFiles = 18;
constexpr uint32_t kErrorSharingViolation = 32;
constexpr uint32_t kErrorFileExists = 80;
constexpr uint32_t kErrorDiskFull = 112;
constexpr uint32_t kErrorInvalidName = 123;
constexpr uint32_t kErrorNegativeSeek = 131;
constexpr uint32_t kErrorDirNotEmpty = 145;
constexpr uint32_t kErrorAlreadyExists = 183;
constexpr uint32_t kErrorFilenameExcedRange = 206;
constexpr uint32_t kErrorDirectory = 267;

constexpr size_t kMaxPath = 260;   // MAX_PATH: a path's bytes, its terminating zero included
constexpr size_t kMaxComponentLength = 255;
// The attribute store of each folder (see above).
constexpr const char* kAttributeStoreName = ".kv:attributes";

// File attributes.
constexpr uint32_t kFileAttributeReadOnly = 0x01;
constexpr uint32_t kFileAttributeHidden = 0x02;
constexpr uint32_t kFileAttributeSystem = 0x04;
constexpr uint32_t kFileAttributeDirectory = 0x10;
constexpr uint32_t kFileAttributeArchive = 0x20;
constexpr uint32_t kFileAttributeNormal = 0x80;
constexpr uint32_t kInvalidFileAttributes = 0xFFFFFFFF;

// Handles of open files and of listings.  Never 0.
using FileHandle = uint32_t;
constexpr FileHandle kInvalidHandleValue = 0xFFFFFFFF;

// CreateFileA access and creation dispositions.
constexpr uint32_t kGenericRead = 0x80000000;
constexpr uint32_t kGenericWrite = 0x40000000;
constexpr uint32_t kCreateNew = 1;          // fails with kErrorFileExists when it exists
constexpr uint32_t kCreateAlways = 2;       // created, or emptied (last error kErrorAlreadyExists)
constexpr uint32_t kOpenExisting = 3;       // fails with kErrorFileNotFound when missing
constexpr uint32_t kOpenAlways = 4;         // opened, or created (last error 0 / kErrorAlreadyExists)
constexpr uint32_t kTruncateExisting = 5;   // emptied; needs kGenericWrite

// SetFilePointer origins and its failure value.
constexpr uint32_t kFileBegin = 0;
constexpr uint32_t kFileCurrent = 1;
constexpr uint32_t kFileEnd = 2;
constexpr uint32_t kInvalidSetFilePointer = 0xFFFFFFFF;
constexpr uint32_t kInvalidFileSize = 0xFFFFFFFF;

// Opens or creates a file.  `attributes` (hidden, system, read-only, archive) apply to a file
// the call creates; read-only takes effect for later opens.  A folder cannot be opened
// (kErrorAccessDenied).  Returns kInvalidHandleValue on failure.
FileHandle CreateFileA(const char* path, uint32_t access, uint32_t creation,
                       uint32_t attributes = kFileAttributeNormal);
// Reads up to `count` bytes; *done (may be null) gets what was read, 0 at the end of the file.
bool ReadFile(FileHandle file, void* buffer, uint32_t count, uint32_t* done);
// Writes all `count` bytes at the file pointer; *done (may be null) gets what was written.
bool WriteFile(FileHandle file, const void* buffer, uint32_t count, uint32_t* done);
// Closes a file handle (not a listing: FindClose).
bool CloseHandle(FileHandle file);
// Moves the file pointer by a signed 64-bit distance (low 32 bits in `distance`, high 32 bits
// in *distanceHigh when given, else `distance` is sign-extended).  Returns the low 32 bits
// of the new position and puts the high 32 bits in *distanceHigh; kInvalidSetFilePointer
// with a last error on failure (kErrorNegativeSeek before the start); last error 0 on success.
uint32_t SetFilePointer(FileHandle file, int32_t distance, int32_t* distanceHigh,
                        uint32_t origin);
// The low 32 bits of the size, the high ones in *high when given; kInvalidFileSize with a last
// error on failure, last error 0 on success.
uint32_t GetFileSize(FileHandle file, uint32_t* high);

bool DeleteFileA(const char* path);
// Renames a file or folder; the target must not exist (kErrorAlreadyExists), except that a
// name may change its case in place.  A file moves to another drive by copy and delete; a
// folder does not (kErrorNotSameDevice).  Its attributes and time go with it.
bool MoveFileA(const char* from, const char* to);
// Copies a file with its attributes (and archive set) and its last write time.
bool CopyFileA(const char* from, const char* to, bool failIfExists);
// Replaces a file's contents whole, as the engine writes its tables: a new file in the same
// folder, flushed to stable storage, renamed over the file, the folder flushed; a power loss
// leaves the old contents or the new, never a part (platform/file_replace.h).  `path` is a path
// on the machine's drives or a host path.  A file of the drives keeps its stored attributes,
// with archive set, and gets the machine clock's time, as a file written through a handle
// does; a missing one is made (with archive).  A folder or a read-only file is refused
// (kErrorAccessDenied), a file of a CD-ROM drive too (kErrorWriteProtect); then, as on any
// failure before the rename, the file is as it was.  This is how the programs write the files
// a restart depends on (the batch file and the hand-off to the boot-time program, the
// configuration files, BOOT.INI).
bool ReplaceFileContents(const char* path, const void* bytes, size_t size);
bool CreateDirectoryA(const char* path);
bool RemoveDirectoryA(const char* path);
uint32_t GetFileAttributesA(const char* path);
// Sets read-only, hidden, system and archive as given (kFileAttributeNormal alone clears
// them); other bits are ignored.
bool SetFileAttributesA(const char* path, uint32_t attributes);

// One entry of a listing.
struct Win32FindData {
  uint32_t attributes;
  uint64_t lastWriteTime;        // 100-ns intervals since 1601-01-01 00:00 UTC
  uint32_t sizeHigh;
  uint32_t sizeLow;
  char fileName[kMaxPath];
  char alternateFileName[14];    // the 8.3 alias; empty when the name is its own short name
};

// Lists the entries of a folder that match the last component of `pattern`
// ("C:\WINDOWS\*.INI").  No match: kErrorFileNotFound; no such folder: kErrorPathNotFound.
FileHandle FindFirstFileA(const char* pattern, Win32FindData* data);
// The next entry; kErrorNoMoreFiles after the last.
bool FindNextFileA(FileHandle find, Win32FindData* data);
bool FindClose(FileHandle find);

// A walk over a drive's folders: each folder listed once, as FindFirstFileA lists it with
// "*.*", and its subfolders reached from its listing instead of by resolving their Windows
// paths again.  What the walk knows of a folder:
struct WalkFolder {
  std::string driveRoot;    // the real host path of the drive's folder
  std::string hostPath;     // the folder's host path
  uint64_t device = 0;      // its host identity
  uint64_t inode = 0;
};
// One entry of a walked folder.
struct WalkEntry {
  Win32FindData data;       // as FindFirstFileA gives it, without the alternate name
  bool isLink = false;      // a symbolic link on the host (to a place on the same drive)
  uint64_t device = 0;      // the host identity of what it is (a link's target)
  uint64_t inode = 0;
};
// The folder a Windows path names, where a walk begins ("C:\"); 0 or the Windows error
// (kErrorPathNotFound when the path names no folder).
uint32_t OpenWalkFolder(const char* path, WalkFolder& folder);
// The entries of the folder in listing order; 0 or the Windows error (kErrorPathNotFound when
// the folder has gone).
uint32_t ListWalkFolder(const WalkFolder& folder, std::vector<WalkEntry>& entries);
// The folder a listed entry of `folder` is (an entry that is a folder).
WalkFolder WalkSubfolder(const WalkFolder& folder, const WalkEntry& entry);

// The 8.3 form of an existing path ("C:\Program Files\Kelvane\" gives
// "C:\PROGRA~1\KELVANE\"); ".", ".." and doubled separators are resolved, a trailing
// separator is kept.  Returns the length without the terminating zero, or, when `size` is too
// small (or the buffer null), the size needed with the zero; 0 on failure.
uint32_t GetShortPathNameA(const char* longPath, char* buffer, uint32_t size);

// The running program's file: the machine's program folder (machine.ini program_dir) and its
// module name.  The module name is what SetModuleName gave, else the host program's file name
// upper-cased, with ".EXE" when it has no extension ("kvctl" is KVCTL.EXE).  Returns the
// length copied; when the buffer is too small the name is cut to size - 1 bytes and a zero,
// size is returned and the last error is kErrorInsufficientBuffer.
uint32_t GetModuleFileNameA(char* buffer, uint32_t size);
void SetModuleName(const std::string& name);

// The machine's system directory (machine.ini system_dir), as GetWindowsDirectoryA
// (platform/drive_map.h) gives the Windows directory: the length without the zero, or the
// size needed with it when the buffer is too small or null.
uint32_t GetSystemDirectoryA(char* buffer, uint32_t size);

// The host path a Windows path stands for, by the rules above: the entry itself when it
// exists (a link's target when it is a link), else where it would be created.  Returns 0 or
// the Windows error.  For tools and tests.
uint32_t HostPathOf(const char* path, std::string& hostPath);

}  // namespace platform
