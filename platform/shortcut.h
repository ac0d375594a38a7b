// Links to programs: shortcut files (.LNK) of the Windows 95 shell and program group files
// (.GRP) of the Program Manager.  Readers check every size and offset against what holds it
// and reject anything else with kErrorBadFormat; writers give files the readers take back.
//
// Shortcut file, as written here (all numbers little-endian):
//
//   000  header, 4Ch bytes: its size 4Ch, the shell link class id, the flags of the parts
//        below, the target's attributes, creation, access and write times, size, icon
//        index, show command and hot key
//   04C  target id list (when the target path is set): its size (16 bits), then items, each
//        with its size (16 bits) first, ending in a zero size:
//          the "My Computer" item  (14h bytes: 1Fh, 50h, the class id of My Computer)
//          the drive item          (19h bytes: 2Fh, "C:\", zeros) - its letter lies at 65h
//          one item per folder (31h) and for the file (32h): 00, size, DOS date and time,
//          attributes, the short name with its zero, padded to an even size
//   ...  link info (when a local base path is set): its size, header size 1Ch, flags 1
//        (volume id and local base path), then offsets of the volume id, the local base path,
//        the network part (0) and the common path suffix; the volume id holds its size, the
//        drive type, the serial number and the label's offset 10h, then the label with its
//        zero; then the local base path and the suffix, each with its zero
//   ...  strings, each a 16-bit count of characters and the characters (UTF-16 when the
//        header's flag says so, else ANSI, no zero): description, relative path, working
//        folder, arguments, icon location - each only when set
//   ...  extra data blocks, each with its 32-bit size first, ending in a size below 4
//
// The reader also takes the header size 24h and above of link info (with the Unicode path
// offsets), a volume label given by its Unicode offset (14h), network link info (which gives
// no local path), id lists of other items (which give no target path) and extra data of any
// kind; a missing last block ends the file as well.
//
// Program group file, as written here:
//
//   000  "PMCC", the checksum, the size of the group part, show command, normal rectangle
//        (4 x 16 bits), minimized position (2 x 16 bits), offset of the group name, icon
//        width and height, icon format, a reserved word, the number of item slots, then one
//        16-bit offset per slot (0: an empty slot)
//   ...  items, 24 bytes each: position (2 x 16 bits), icon index, sizes of the icon
//        resource, its AND and XOR planes, offsets of the icon header, of the planes, of the
//        name, command and icon path
//   ...  the strings, each with its zero; the icon data (none when written here)
//   ...  after the group part: tags, each with its id, item index and size (the whole tag,
//        6 bytes at least): 8000h "PMCC" opens them, 8101h an item's working folder, 8102h
//        its hot key (16 bits), 8103h "run minimized", FFFFh ends them
//
// The checksum: the 16-bit words of the whole file (little-endian; a last odd byte counts
// as a word of its own) add up to zero.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/winerror.h"

namespace platform {

constexpr uint32_t kErrorBadFormat = 11;

// ---- Shortcuts -----------------------------------------------------------------------------

// Shortcut header flags.
constexpr uint32_t kLinkHasIdList = 0x01;
constexpr uint32_t kLinkHasLinkInfo = 0x02;
constexpr uint32_t kLinkHasName = 0x04;
constexpr uint32_t kLinkHasRelativePath = 0x08;
constexpr uint32_t kLinkHasWorkingDir = 0x10;
constexpr uint32_t kLinkHasArguments = 0x20;
constexpr uint32_t kLinkHasIconLocation = 0x40;
constexpr uint32_t kLinkIsUnicode = 0x80;

constexpr size_t kShortcutHeaderSize = 0x4C;
// Where the drive item of a written target id list holds its letter.
constexpr size_t kShortcutIdListDriveLetterOffset = 0x65;
// Bounds of the reader.
constexpr size_t kMaxShortcutFileSize = 1 << 20;

// The drive types of a volume id (the system's drive type codes).
constexpr uint32_t kLinkDriveRemovable = 2;
constexpr uint32_t kLinkDriveFixed = 3;
constexpr uint32_t kLinkDriveRemote = 4;
constexpr uint32_t kLinkDriveCdRom = 5;

// Texts are ANSI (code page 1252).
struct Shortcut {
  uint32_t fileAttributes = 0x20;
  uint64_t creationTime = 0;     // 100-ns intervals since 1601
  uint64_t accessTime = 0;
  uint64_t writeTime = 0;
  uint32_t fileSize = 0;
  int32_t iconIndex = 0;
  uint32_t showCommand = 1;      // SW_SHOWNORMAL
  uint16_t hotKey = 0;
  bool unicode = true;           // strings in UTF-16

  // Target id list, as a path ("C:\WINDOWS\NOTEPAD.EXE"); empty: none.  The reader gives it
  // for lists of the items above only.
  std::string idListPath;
  // Link info: the target's volume and path; an empty local base path: none.
  std::string localBasePath;
  std::string commonPathSuffix;
  uint32_t driveType = kLinkDriveFixed;
  uint32_t driveSerial = 0;
  std::string volumeLabel;

  std::optional<std::string> description;
  std::optional<std::string> relativePath;
  std::optional<std::string> workingDir;
  std::optional<std::string> arguments;
  std::optional<std::string> iconLocation;
};

// 0 or kErrorBadFormat.
uint32_t ParseShortcut(const uint8_t* data, size_t size, Shortcut& out);
// The file's bytes; kErrorInvalidParameter for a text that the format cannot hold (a string
// of more than 65535 characters, a path component too long for an id list item).
uint32_t FormatShortcut(const Shortcut& shortcut, std::vector<uint8_t>& out);
// The same through the file calls (Windows paths): 0 or a Windows error.
uint32_t ReadShortcutFile(const char* path, Shortcut& out);
uint32_t WriteShortcutFile(const char* path, const Shortcut& shortcut);

// ---- Program groups ------------------------------------------------------------------------

constexpr uint32_t kGroupChecksumOffset = 4;
// The group part is addressed by 16-bit offsets.
constexpr size_t kMaxGroupPartSize = 0xFFFF;
// Bounds of the reader.
constexpr size_t kMaxGroupFileSize = 1 << 20;

struct ProgramGroupItem {
  int16_t x = 0;
  int16_t y = 0;
  uint16_t iconIndex = 0;
  std::string name;
  std::string command;
  std::string iconPath;
  std::string workingDir;        // tag 8101h; empty: none
  uint16_t hotKey = 0;           // tag 8102h; 0: none
  bool minimized = false;        // tag 8103h
};

struct ProgramGroup {
  std::string name;
  uint16_t showCommand = 1;
  int16_t normal[4] = {0, 0, 0, 0};   // left, top, right, bottom
  int16_t minimized[2] = {0, 0};
  uint16_t iconWidth = 32;
  uint16_t iconHeight = 32;
  uint16_t iconFormat = 0;
  std::vector<ProgramGroupItem> items;
};

// The word that, stored at offset 4, makes the words of the file add up to zero.
uint16_t ProgramGroupChecksum(const uint8_t* data, size_t size);
// 0 or kErrorBadFormat (the checksum included).
uint32_t ParseProgramGroup(const uint8_t* data, size_t size, ProgramGroup& out);
// kErrorInvalidParameter when the group part would pass kMaxGroupPartSize bytes, or a tag
// its 16-bit size.
uint32_t FormatProgramGroup(const ProgramGroup& group, std::vector<uint8_t>& out);
uint32_t ReadProgramGroupFile(const char* path, ProgramGroup& out);
uint32_t WriteProgramGroupFile(const char* path, const ProgramGroup& group);

}  // namespace platform
