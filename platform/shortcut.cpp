// Shortcut files (.LNK): reader and writer (the format is described in shortcut.h).
#include "platform/shortcut.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/shortcut_internal.h"
#include "platform/text.h"
#include "platform/winfile.h"

namespace platform {

namespace linkfile {

// Copies the zero-terminated string at `offset`, looking for the zero only in the bytes before
// `end`. It fails when the offset is at or past `end` or no zero is found, and then leaves `out`
// as it was. The offset is tested first because `end - offset` would wrap otherwise.
bool StringWithin(const uint8_t* data, size_t offset, size_t end, std::string& out) {
  if (offset >= end) return false;
  const void* zero = memchr(data + offset, 0, end - offset);
  if (zero == nullptr) return false;
  out.assign(reinterpret_cast<const char*>(data + offset),
             static_cast<const uint8_t*>(zero) - (data + offset));
  return true;
}

// Collects the file in chunks of 16 KB and returns 0 or the error of the call that failed. After
// an error past the opening, `out` can hold the part read so far, so callers must look at the
// result first.
uint32_t ReadWholeFile(const char* path, size_t limit, std::vector<uint8_t>& out) {
  FileHandle file = CreateFileA(path, kGenericRead, kOpenExisting);
  if (file == kInvalidHandleValue) return GetLastError();
  out.clear();
  uint8_t chunk[1 << 14];
  uint32_t result = kErrorSuccess;
  while (true) {
    uint32_t done = 0;
    if (!ReadFile(file, chunk, sizeof chunk, &done)) {
      result = GetLastError();
      break;
    }
    // A successful read of zero bytes marks the end of the file.
    if (done == 0) break;
    // Tested before the chunk is added, so `out` never grows past the limit; a file of exactly
    // `limit` bytes is still accepted.
    if (out.size() + done > limit) {
      result = kErrorBadFormat;
      break;
    }
    out.insert(out.end(), chunk, chunk + done);
  }
  CloseHandle(file);
  return result;
}

// Replaces whatever the path held: the file is created anew before the first byte is written, so a
// write that fails does not bring the former contents back.
uint32_t WriteWholeFile(const char* path, const std::vector<uint8_t>& bytes) {
  FileHandle file = CreateFileA(path, kGenericWrite, kCreateAlways);
  if (file == kInvalidHandleValue) return GetLastError();
  uint32_t done = 0;
  uint32_t result = kErrorSuccess;
  if (!WriteFile(file, bytes.data(), static_cast<uint32_t>(bytes.size()), &done))
    result = GetLastError();
  // The file is closed after a failed write too, but an error from closing is reported only when
  // the write succeeded, so the first error is the one returned.
  if (!CloseHandle(file) && result == kErrorSuccess) result = GetLastError();
  return result;
}

}  // namespace linkfile

namespace {

using linkfile::ByteWriter;
using linkfile::StringWithin;

// The shell link class id {00021401-0000-0000-C000-000000000046}, as stored.
constexpr uint8_t kShellLinkClassId[16] = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                           0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
// My Computer {20D04FE0-3AEA-1069-A2D8-08002B30309D}, as stored.
constexpr uint8_t kMyComputerClassId[16] = {0xE0, 0x4F, 0xD0, 0x20, 0xEA, 0x3A, 0x69, 0x10,
                                            0xA2, 0xD8, 0x08, 0x00, 0x2B, 0x30, 0x30, 0x9D};

// Header fields.
constexpr size_t kHeaderClassId = 0x04;
constexpr size_t kHeaderFlags = 0x14;
constexpr size_t kHeaderAttributes = 0x18;
constexpr size_t kHeaderCreationTime = 0x1C;
constexpr size_t kHeaderAccessTime = 0x24;
constexpr size_t kHeaderWriteTime = 0x2C;
constexpr size_t kHeaderFileSize = 0x34;
constexpr size_t kHeaderIconIndex = 0x38;
constexpr size_t kHeaderShowCommand = 0x3C;
constexpr size_t kHeaderHotKey = 0x40;
// The hot key ends at 42h, and these 10 bytes fill the header up to its 4Ch.
constexpr size_t kHeaderReservedBytes = 10;

// Id list items.
constexpr size_t kItemSizeField = 2;
constexpr uint8_t kItemRoot = 0x1F;
constexpr uint8_t kItemRootMyComputerOrder = 0x50;
// 2 bytes of size, the type, the order byte and 16 bytes of class id: 20 = 14h.
constexpr uint16_t kRootItemSize = 0x14;
constexpr uint8_t kItemDrive = 0x2F;
constexpr uint16_t kDriveItemSize = 0x19;
constexpr uint8_t kItemFolder = 0x31;
constexpr uint8_t kItemFile = 0x32;
// Leaves bit 80h and the low four bits out of the comparison: 31h and 32h both give 30h, while the
// drive item's 2Fh gives 20h and does not match.
constexpr uint8_t kItemFileTypeMask = 0x70;   // 3xh: a file-system entry
constexpr uint8_t kItemFileTypeBits = 0x30;
constexpr uint8_t kItemKindMask = 0x03;       // of a file-system entry: 1 folder, 2 file
constexpr size_t kFileItemNameOffset = 14;    // size, type, 00, size, date, time, attributes
constexpr size_t kDrivePathLength = 3;        // "C:\"
constexpr uint16_t kItemFolderAttributes = 0x10;   // directory
constexpr uint16_t kItemFileAttributes = 0x20;     // archive

// Link info.
constexpr uint32_t kLinkInfoHeaderSize = 0x1C;
constexpr uint32_t kLinkInfoHeaderSizeUnicode = 0x24;
constexpr uint32_t kLinkInfoVolumeIdAndLocalBasePath = 0x01;
constexpr uint32_t kLinkInfoNetworkRelativeLink = 0x02;
constexpr size_t kLinkInfoFlags = 0x08;
constexpr size_t kLinkInfoVolumeIdOffset = 0x0C;
constexpr size_t kLinkInfoLocalBasePathOffset = 0x10;
constexpr size_t kLinkInfoNetworkOffset = 0x14;
constexpr size_t kLinkInfoSuffixOffset = 0x18;
constexpr uint32_t kVolumeIdHeaderSize = 0x10;
constexpr uint32_t kVolumeIdUnicodeLabel = 0x14;   // a label offset that means "see 10h"
constexpr size_t kVolumeIdDriveType = 0x04;
constexpr size_t kVolumeIdSerial = 0x08;
constexpr size_t kVolumeIdLabelOffset = 0x0C;
constexpr size_t kVolumeIdUnicodeLabelOffset = 0x10;

constexpr size_t kStringCountField = 2;
constexpr size_t kMaxStringCharacters = 0xFFFF;
constexpr size_t kMaxSize16 = 0xFFFF;            // what a 16-bit size field holds
// A block's size counts its own four bytes, so a smaller value cannot be a block and ends the
// list.
constexpr uint32_t kExtraBlockMinimumSize = 4;

// In the order the strings lie in the file. StringSlot must list its fields in this same order,
// since both are indexed together.
constexpr uint32_t kStringFlags[] = {kLinkHasName, kLinkHasRelativePath, kLinkHasWorkingDir,
                                     kLinkHasArguments, kLinkHasIconLocation};

// Gives the field that belongs to kStringFlags[index], as a pointer into `s`; the index must be
// below the length of that table.
std::optional<std::string>* StringSlot(Shortcut& s, size_t index) {
  std::optional<std::string>* slots[] = {&s.description, &s.relativePath, &s.workingDir,
                                         &s.arguments, &s.iconLocation};
  return slots[index];
}

// Converts `characters` little-endian units, which need not be aligned in the file, to the ANSI
// code page. The output has room for one byte per unit, and a conversion that fails gives an empty
// string.
std::string AnsiOfUtf16(const uint8_t* data, size_t characters) {
  std::u16string wide(characters, u'\0');
  for (size_t i = 0; i < characters; ++i) wide[i] = static_cast<char16_t>(GetLe16(data + 2 * i));
  if (characters == 0) return {};
  std::string out(characters, '\0');
  const int n = WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(characters),
                                    out.data(), static_cast<int>(characters), nullptr, nullptr);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// The result never has more units than `text` has bytes, so the length limit FormatShortcut checks
// on the ANSI text also holds for the 16-bit count of the UTF-16 form.
std::u16string Utf16OfAnsi(const std::string& text) {
  if (text.empty()) return {};
  std::u16string wide(text.size(), u'\0');
  const int n = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                                    wide.data(), static_cast<int>(wide.size()));
  wide.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return wide;
}

// The target path an id list of My Computer, a drive and file-system items stands for; empty
// for any other list.  The items lie in [begin, end) and have been checked.
std::string PathOfIdList(const uint8_t* data, size_t begin, size_t end) {
  // The items My Computer, "C:\", folder "WINDOWS" and file "NOTEPAD.EXE" give
  // "C:\WINDOWS\NOTEPAD.EXE". An item that does not fit its place drops the whole path instead of
  // giving a part of it.
  std::string path;
  size_t at = begin;
  size_t index = 0;
  bool lastIsFolder = false;
  while (at < end) {
    const uint16_t size = GetLe16(data + at);
    if (size == 0) break;
    const uint8_t* item = data + at;
    if (index == 0) {
      // The size is compared first, so that the 16 bytes of the class id are known to lie inside
      // the item.
      if (size != kRootItemSize || item[2] != kItemRoot ||
          memcmp(item + 4, kMyComputerClassId, sizeof kMyComputerClassId) != 0)
        return {};
    } else if (index == 1) {
      std::string drive;
      if (size < kItemSizeField + 1 + kDrivePathLength || item[2] != kItemDrive ||
          !StringWithin(item, 3, size, drive) || drive.size() != kDrivePathLength)
        return {};
      path = drive;
    } else {
      std::string name;
      if ((item[2] & kItemFileTypeMask) != kItemFileTypeBits || size <= kFileItemNameOffset ||
          !StringWithin(item, kFileItemNameOffset, size, name) || name.empty())
        return {};
      // The drive is already three characters long here, so back() has a character to look at.
      // "C:\" brings its own backslash; later components need one put between them.
      if (path.back() != '\\') path += '\\';
      path += name;
      lastIsFolder = (item[2] & kItemKindMask) == (kItemFolder & kItemKindMask);
    }
    at += size;
    ++index;
  }
  // A list that ends in a folder gets a closing backslash, the mark by which AppendIdList tells a
  // folder from a file, so the path can be written back with the same kind of last item.
  if (lastIsFolder) path += '\\';
  // Both the My Computer item and the drive are needed; a list that stops after the first gives no
  // path.
  return index >= 2 ? path : std::string();
}

// `data` must hold at least the 1Ch bytes of the basic header, which the caller checks. Offsets in
// the header count from the start of the link info, those in the volume id from the start of the
// volume id.
uint32_t ParseLinkInfo(const uint8_t* data, size_t size, Shortcut& out) {
  const uint32_t total = GetLe32(data);
  const uint32_t headerSize = GetLe32(data + 4);
  // A header is either exactly 1Ch bytes or at least 24h; a size between them, such as 20h, is
  // rejected.
  if (total > size || headerSize < kLinkInfoHeaderSize || headerSize > total ||
      (headerSize != kLinkInfoHeaderSize && headerSize < kLinkInfoHeaderSizeUnicode))
    return kErrorBadFormat;
  const uint32_t flags = GetLe32(data + kLinkInfoFlags);
  if ((flags & kLinkInfoVolumeIdAndLocalBasePath) != 0) {
    const uint32_t volume = GetLe32(data + kLinkInfoVolumeIdOffset);
    // The offset is compared with `total` before it is subtracted, because the unsigned difference
    // would wrap for an offset past the end.
    if (volume < headerSize || volume > total || total - volume < kVolumeIdHeaderSize)
      return kErrorBadFormat;
    const uint8_t* id = data + volume;
    const uint32_t idSize = GetLe32(id);
    // The size must exceed the 10h bytes of fixed fields, since a label has at least its closing
    // zero.
    if (idSize <= kVolumeIdHeaderSize || idSize > total - volume) return kErrorBadFormat;
    out.driveType = GetLe32(id + kVolumeIdDriveType);
    out.driveSerial = GetLe32(id + kVolumeIdSerial);
    uint32_t labelOffset = GetLe32(id + kVolumeIdLabelOffset);
    if (labelOffset == kVolumeIdUnicodeLabel) {
      if (idSize < kVolumeIdUnicodeLabel + 2) return kErrorBadFormat;
      const uint32_t wideOffset = GetLe32(id + kVolumeIdUnicodeLabelOffset);
      if (wideOffset < kVolumeIdUnicodeLabel || wideOffset >= idSize) return kErrorBadFormat;
      // Counts the label's units up to its zero. Both bytes of a unit must lie inside the volume
      // id before it is read; running out of room without finding a zero is an error, tested after
      // the loop.
      size_t n = 0;
      while (wideOffset + 2 * n + 1 < idSize && GetLe16(id + wideOffset + 2 * n) != 0) ++n;
      if (wideOffset + 2 * n + 1 >= idSize) return kErrorBadFormat;
      out.volumeLabel = AnsiOfUtf16(id + wideOffset, n);
    } else if (!StringWithin(id, labelOffset, idSize, out.volumeLabel)) {
      return kErrorBadFormat;
    }
    if (!StringWithin(data, GetLe32(data + kLinkInfoLocalBasePathOffset), total,
                      out.localBasePath))
      return kErrorBadFormat;
  }
  // The network part is only checked to fit; nothing of it is kept in the shortcut.
  if ((flags & kLinkInfoNetworkRelativeLink) != 0) {
    const uint32_t network = GetLe32(data + kLinkInfoNetworkOffset);
    if (network < headerSize || network > total || total - network < 4 ||
        GetLe32(data + network) > total - network)
      return kErrorBadFormat;
  }
  // The suffix belongs to both kinds of target, so it is read when either flag is set. With
  // neither, its offset is ignored.
  if ((flags & (kLinkInfoVolumeIdAndLocalBasePath | kLinkInfoNetworkRelativeLink)) != 0 &&
      !StringWithin(data, GetLe32(data + kLinkInfoSuffixOffset), total, out.commonPathSuffix))
    return kErrorBadFormat;
  return kErrorSuccess;
}

// An id list of My Computer, the drive and one item per component of the path.
uint32_t AppendIdList(ByteWriter& w, const std::string& path) {
  // The path must start with a drive and a backslash, as in "C:\", because the drive item is cut
  // from these three characters.
  if (path.size() < kDrivePathLength || path[1] != ':' || path[2] != '\\')
    return kErrorInvalidParameter;
  // The list's size is not known yet, so its place is remembered and filled in once all items are
  // written.
  const size_t sizeAt = w.Size();
  w.Put16(0);
  w.Put16(kRootItemSize);
  w.Put8(kItemRoot);
  w.Put8(kItemRootMyComputerOrder);
  w.PutBytes(kMyComputerClassId, sizeof kMyComputerClassId);
  w.Put16(kDriveItemSize);
  w.Put8(kItemDrive);
  w.PutString(path.substr(0, kDrivePathLength));
  // Size field, type, "C:\" and its zero make 7 bytes; 18 more zeros bring the item to its 25.
  for (size_t i = kItemSizeField + 1 + kDrivePathLength + 1; i < kDriveItemSize; ++i) w.Put8(0);
  size_t start = kDrivePathLength;
  // Each turn writes one component. One followed by a backslash is a folder, so "C:\WINDOWS\" ends
  // in a folder item, "C:\WINDOWS" in a file item, and "C:\" adds no items at all. A doubled
  // backslash makes an empty name and is refused.
  while (start < path.size()) {
    size_t end = path.find('\\', start);
    const bool isFolder = end != std::string::npos;
    if (!isFolder) end = path.size();
    const std::string name = path.substr(start, end - start);
    if (name.empty()) return kErrorInvalidParameter;
    size_t itemSize = kFileItemNameOffset + name.size() + 1;
    // "TEMP" needs 14 + 4 + 1 = 19 bytes and is rounded up to 20. The fixed part is even, so the
    // later test of the name and its zero alone adds the padding byte in just these cases.
    itemSize += itemSize % 2;
    if (itemSize > kMaxSize16) return kErrorInvalidParameter;
    w.Put16(static_cast<uint16_t>(itemSize));
    w.Put8(isFolder ? kItemFolder : kItemFile);
    w.Put8(0);
    w.Put32(0);   // size
    w.Put32(0);   // DOS date and time
    w.Put16(isFolder ? kItemFolderAttributes : kItemFileAttributes);
    w.PutString(name);
    if ((name.size() + 1) % 2 != 0) w.Put8(0);
    start = end + 1;
  }
  w.Put16(0);
  // The stored size leaves out its own two bytes but counts the closing zero size, which is how
  // ParseShortcut measures the list.
  const size_t listSize = w.Size() - sizeAt - kItemSizeField;
  if (listSize > kMaxSize16) return kErrorInvalidParameter;
  w.Patch16(sizeAt, static_cast<uint16_t>(listSize));
  return kErrorSuccess;
}

// Works out all offsets first, as each part starts where the one before it ends. With no label,
// "C:\A.EXE" and no suffix, the volume id takes 17 bytes, the path starts at 28 + 17 = 45, the
// suffix at 45 + 9 = 54, and the total is 55. The parts must be written in this same order.
void AppendLinkInfo(ByteWriter& w, const Shortcut& s) {
  const uint32_t volumeIdSize = kVolumeIdHeaderSize + static_cast<uint32_t>(s.volumeLabel.size()) + 1;
  const uint32_t localPath = kLinkInfoHeaderSize + volumeIdSize;
  const uint32_t suffix = localPath + static_cast<uint32_t>(s.localBasePath.size()) + 1;
  const uint32_t total = suffix + static_cast<uint32_t>(s.commonPathSuffix.size()) + 1;
  w.Put32(total);
  w.Put32(kLinkInfoHeaderSize);
  w.Put32(kLinkInfoVolumeIdAndLocalBasePath);
  // The volume id follows the header directly, so its offset equals the header's size.
  w.Put32(kLinkInfoHeaderSize);
  w.Put32(localPath);
  w.Put32(0);
  w.Put32(suffix);
  w.Put32(volumeIdSize);
  w.Put32(s.driveType);
  w.Put32(s.driveSerial);
  w.Put32(kVolumeIdHeaderSize);
  w.PutString(s.volumeLabel);
  w.PutString(s.localBasePath);
  w.PutString(s.commonPathSuffix);
}

}  // namespace

// Resets `out`, then walks the parts in file order, each present only when its header flag is set.
// On an error `out` keeps what was read up to there, so it counts only when the result is 0.
uint32_t ParseShortcut(const uint8_t* data, size_t size, Shortcut& out) {
  out = Shortcut{};
  if (data == nullptr || size < kShortcutHeaderSize || size > kMaxShortcutFileSize ||
      GetLe32(data) != kShortcutHeaderSize ||
      memcmp(data + kHeaderClassId, kShellLinkClassId, sizeof kShellLinkClassId) != 0)
    return kErrorBadFormat;
  const uint32_t flags = GetLe32(data + kHeaderFlags);
  out.fileAttributes = GetLe32(data + kHeaderAttributes);
  out.creationTime = GetLe64(data + kHeaderCreationTime);
  out.accessTime = GetLe64(data + kHeaderAccessTime);
  out.writeTime = GetLe64(data + kHeaderWriteTime);
  out.fileSize = GetLe32(data + kHeaderFileSize);
  out.iconIndex = static_cast<int32_t>(GetLe32(data + kHeaderIconIndex));
  out.showCommand = GetLe32(data + kHeaderShowCommand);
  out.hotKey = GetLe16(data + kHeaderHotKey);
  out.unicode = (flags & kLinkIsUnicode) != 0;
  // `at` never passes `size` from here on: each part is checked against the bytes left before it
  // is skipped, so `size - at` cannot wrap.
  size_t at = kShortcutHeaderSize;

  if ((flags & kLinkHasIdList) != 0) {
    if (size - at < kItemSizeField) return kErrorBadFormat;
    const size_t listSize = GetLe16(data + at);
    at += kItemSizeField;
    if (listSize < kItemSizeField || listSize > size - at) return kErrorBadFormat;
    const size_t end = at + listSize;
    size_t item = at;
    // Checks the sizes of all items before PathOfIdList walks them. An item needs its size field
    // and a type byte at least, which also keeps the walk moving forward.
    while (true) {
      if (end - item < kItemSizeField) return kErrorBadFormat;
      const uint16_t itemSize = GetLe16(data + item);
      if (itemSize == 0) break;
      if (itemSize < kItemSizeField + 1 || itemSize > end - item) return kErrorBadFormat;
      item += itemSize;
    }
    // The zero size must be the last two bytes of the list; anything after it inside the list is
    // an error.
    if (item + kItemSizeField != end) return kErrorBadFormat;
    out.idListPath = PathOfIdList(data, at, end);
    at = end;
  }

  if ((flags & kLinkHasLinkInfo) != 0) {
    if (size - at < kLinkInfoHeaderSize) return kErrorBadFormat;
    const uint32_t result = ParseLinkInfo(data + at, size - at, out);
    if (result != kErrorSuccess) return result;
    // ParseLinkInfo has found this size to be at least a header and no more than the bytes left.
    at += GetLe32(data + at);
  }

  for (size_t i = 0; i < std::size(kStringFlags); ++i) {
    if ((flags & kStringFlags[i]) == 0) continue;
    if (size - at < kStringCountField) return kErrorBadFormat;
    const size_t characters = GetLe16(data + at);
    at += kStringCountField;
    // The count is in characters, so UTF-16 text takes twice as many bytes: a count of 5 skips 10.
    const size_t bytes = characters * (out.unicode ? 2 : 1);
    if (bytes > size - at) return kErrorBadFormat;
    *StringSlot(out, i) = out.unicode
                              ? AnsiOfUtf16(data + at, characters)
                              : std::string(reinterpret_cast<const char*>(data + at), bytes);
    at += bytes;
  }

  // Extra blocks are stepped over without keeping them. Fewer than four bytes left, or a size
  // below four, ends the walk, and what follows is not looked at.
  while (size - at >= sizeof(uint32_t)) {
    const uint32_t blockSize = GetLe32(data + at);
    if (blockSize < kExtraBlockMinimumSize) break;
    if (blockSize > size - at) return kErrorBadFormat;
    at += blockSize;
  }
  return kErrorSuccess;
}

// The header comes first and its flags tell which parts follow, so the flags are settled before
// anything is written. On an error `out` can hold an unfinished file.
uint32_t FormatShortcut(const Shortcut& s, std::vector<uint8_t>& out) {
  out.clear();
  ByteWriter w(out);
  uint32_t flags = s.unicode ? kLinkIsUnicode : 0;
  if (!s.idListPath.empty()) flags |= kLinkHasIdList;
  // Without a local base path no link info is written, so the volume label, serial number, drive
  // type and suffix are dropped as well.
  if (!s.localBasePath.empty()) flags |= kLinkHasLinkInfo;
  // StringSlot hands out pointers to fields that can be changed, so it needs a copy of the
  // constant argument.
  Shortcut copy = s;
  for (size_t i = 0; i < std::size(kStringFlags); ++i) {
    const std::optional<std::string>& text = *StringSlot(copy, i);
    // Only an unset string is left out. One that is set but empty gets its flag and a count of 0,
    // and is read back as set.
    if (!text) continue;
    if (text->size() > kMaxStringCharacters) return kErrorInvalidParameter;
    flags |= kStringFlags[i];
  }

  w.Put32(kShortcutHeaderSize);
  w.PutBytes(kShellLinkClassId, sizeof kShellLinkClassId);
  w.Put32(flags);
  w.Put32(s.fileAttributes);
  w.Put64(s.creationTime);
  w.Put64(s.accessTime);
  w.Put64(s.writeTime);
  w.Put32(s.fileSize);
  w.Put32(static_cast<uint32_t>(s.iconIndex));
  w.Put32(s.showCommand);
  w.Put16(s.hotKey);
  for (size_t i = 0; i < kHeaderReservedBytes; ++i) w.Put8(0);

  if (!s.idListPath.empty()) {
    const uint32_t result = AppendIdList(w, s.idListPath);
    if (result != kErrorSuccess) return result;
  }
  if (!s.localBasePath.empty()) AppendLinkInfo(w, s);
  for (size_t i = 0; i < std::size(kStringFlags); ++i) {
    const std::optional<std::string>& text = *StringSlot(copy, i);
    if (!text) continue;
    if (s.unicode) {
      const std::u16string wide = Utf16OfAnsi(*text);
      w.Put16(static_cast<uint16_t>(wide.size()));
      for (char16_t c : wide) w.Put16(static_cast<uint16_t>(c));
    } else {
      w.Put16(static_cast<uint16_t>(text->size()));
      w.PutBytes(text->data(), text->size());
    }
  }
  w.Put32(0);   // no extra data
  return kErrorSuccess;
}

// When the file cannot be read, `out` stays as it was; once the bytes are there, ParseShortcut
// resets it, even if it then rejects them. An empty file gives kErrorBadFormat.
uint32_t ReadShortcutFile(const char* path, Shortcut& out) {
  std::vector<uint8_t> bytes;
  uint32_t result = linkfile::ReadWholeFile(path, kMaxShortcutFileSize, bytes);
  if (result != kErrorSuccess) return result;
  return ParseShortcut(bytes.data(), bytes.size(), out);
}

// The bytes are made in full before the file is opened, so a shortcut that cannot be formatted
// leaves an existing file alone.
uint32_t WriteShortcutFile(const char* path, const Shortcut& shortcut) {
  std::vector<uint8_t> bytes;
  uint32_t result = FormatShortcut(shortcut, bytes);
  if (result != kErrorSuccess) return result;
  return linkfile::WriteWholeFile(path, bytes);
}

}  // namespace platform
