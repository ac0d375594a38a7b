// Program group files (.GRP): reader, writer and checksum (the format is in shortcut.h).
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/shortcut.h"
#include "platform/shortcut_internal.h"

namespace platform {

namespace {

using linkfile::ByteWriter;
using linkfile::StringWithin;

constexpr uint8_t kGroupSignature[4] = {'P', 'M', 'C', 'C'};

// Header fields.
constexpr size_t kGroupSize = 0x06;
constexpr size_t kGroupShowCommand = 0x08;
constexpr size_t kGroupNormal = 0x0A;
constexpr size_t kGroupMinimized = 0x12;
constexpr size_t kGroupName = 0x16;
constexpr size_t kGroupIconWidth = 0x18;
constexpr size_t kGroupIconHeight = 0x1A;
constexpr size_t kGroupIconFormat = 0x1C;
constexpr size_t kGroupSlotCount = 0x20;
constexpr size_t kGroupSlots = 0x22;

// Item fields.
constexpr size_t kItemSize = 24;
constexpr size_t kItemX = 0x00;
constexpr size_t kItemY = 0x02;
constexpr size_t kItemIcon = 0x04;
constexpr size_t kItemResourceSize = 0x06;
constexpr size_t kItemAndPlaneSize = 0x08;
constexpr size_t kItemXorPlaneSize = 0x0A;
constexpr size_t kItemIconHeader = 0x0C;
constexpr size_t kItemAndPlane = 0x0E;
constexpr size_t kItemXorPlane = 0x10;
constexpr size_t kItemName = 0x12;
constexpr size_t kItemCommand = 0x14;
constexpr size_t kItemIconPath = 0x16;

// Tags.
constexpr size_t kTagHeaderSize = 6;
constexpr uint16_t kTagStart = 0x8000;
constexpr uint16_t kTagWorkingDir = 0x8101;
constexpr uint16_t kTagHotKey = 0x8102;
constexpr uint16_t kTagMinimized = 0x8103;
constexpr uint16_t kTagEnd = 0xFFFF;
constexpr uint16_t kTagNoItem = 0xFFFF;
constexpr size_t kMaxTagSize = 0xFFFF;   // its 16-bit size field

// A block of `size` bytes at `offset` lies inside the group part.
bool Within(size_t offset, size_t size, size_t groupSize) {
  return offset <= groupSize && size <= groupSize - offset;
}

uint32_t ParseItem(const uint8_t* data, size_t offset, size_t groupSize, ProgramGroupItem& item) {
  if (!Within(offset, kItemSize, groupSize)) return kErrorBadFormat;
  const uint8_t* p = data + offset;
  item.x = static_cast<int16_t>(GetLe16(p + kItemX));
  item.y = static_cast<int16_t>(GetLe16(p + kItemY));
  item.iconIndex = GetLe16(p + kItemIcon);
  const std::pair<size_t, size_t> icon[] = {
      {kItemIconHeader, kItemResourceSize},
      {kItemAndPlane, kItemAndPlaneSize},
      {kItemXorPlane, kItemXorPlaneSize}};
  for (const auto& [where, howMuch] : icon)
    if (!Within(GetLe16(p + where), GetLe16(p + howMuch), groupSize)) return kErrorBadFormat;
  if (!StringWithin(data, GetLe16(p + kItemName), groupSize, item.name) ||
      !StringWithin(data, GetLe16(p + kItemCommand), groupSize, item.command) ||
      !StringWithin(data, GetLe16(p + kItemIconPath), groupSize, item.iconPath))
    return kErrorBadFormat;
  return kErrorSuccess;
}

}  // namespace

uint16_t ProgramGroupChecksum(const uint8_t* data, size_t size) {
  uint16_t sum = 0;
  for (size_t i = 0; i < size; i += 2) {
    if (i == kGroupChecksumOffset) continue;
    const uint16_t word = i + 1 < size ? GetLe16(data + i) : data[i];
    sum = static_cast<uint16_t>(sum + word);
  }
  return static_cast<uint16_t>(0u - sum);
}

uint32_t ParseProgramGroup(const uint8_t* data, size_t size, ProgramGroup& out) {
  out = ProgramGroup{};
  if (data == nullptr || size < kGroupSlots || size > kMaxGroupFileSize ||
      memcmp(data, kGroupSignature, sizeof kGroupSignature) != 0 ||
      GetLe16(data + kGroupChecksumOffset) != ProgramGroupChecksum(data, size))
    return kErrorBadFormat;
  const size_t groupSize = GetLe16(data + kGroupSize);
  const size_t slotCount = GetLe16(data + kGroupSlotCount);
  if (groupSize > size || !Within(kGroupSlots, 2 * slotCount, groupSize)) return kErrorBadFormat;
  out.showCommand = GetLe16(data + kGroupShowCommand);
  for (size_t i = 0; i < 4; ++i) out.normal[i] = static_cast<int16_t>(GetLe16(data + kGroupNormal + 2 * i));
  for (size_t i = 0; i < 2; ++i)
    out.minimized[i] = static_cast<int16_t>(GetLe16(data + kGroupMinimized + 2 * i));
  out.iconWidth = GetLe16(data + kGroupIconWidth);
  out.iconHeight = GetLe16(data + kGroupIconHeight);
  out.iconFormat = GetLe16(data + kGroupIconFormat);
  if (!StringWithin(data, GetLe16(data + kGroupName), groupSize, out.name)) return kErrorBadFormat;

  std::map<size_t, size_t> itemOfSlot;
  for (size_t slot = 0; slot < slotCount; ++slot) {
    const size_t offset = GetLe16(data + kGroupSlots + 2 * slot);
    if (offset == 0) continue;
    ProgramGroupItem item;
    const uint32_t result = ParseItem(data, offset, groupSize, item);
    if (result != kErrorSuccess) return result;
    itemOfSlot[slot] = out.items.size();
    out.items.push_back(std::move(item));
  }

  // The tags after the group part; a file without them (or cut short after a whole tag) ends
  // there.
  size_t at = groupSize;
  while (size - at >= kTagHeaderSize) {
    const uint16_t id = GetLe16(data + at);
    const uint16_t slot = GetLe16(data + at + 2);
    const size_t tagSize = GetLe16(data + at + 4);
    if (id == kTagEnd) break;
    if (tagSize < kTagHeaderSize || tagSize > size - at) return kErrorBadFormat;
    const uint8_t* body = data + at + kTagHeaderSize;
    const size_t bodySize = tagSize - kTagHeaderSize;
    if (id == kTagStart) {
      if (slot != kTagNoItem) return kErrorBadFormat;
    } else if (id == kTagWorkingDir || id == kTagHotKey || id == kTagMinimized) {
      auto found = itemOfSlot.find(slot);
      if (found == itemOfSlot.end()) return kErrorBadFormat;
      ProgramGroupItem& item = out.items[found->second];
      if (id == kTagWorkingDir) {
        const void* zero = memchr(body, 0, bodySize);
        const size_t length = zero != nullptr ? static_cast<const uint8_t*>(zero) - body : bodySize;
        item.workingDir.assign(reinterpret_cast<const char*>(body), length);
      } else if (id == kTagHotKey) {
        if (bodySize < 2) return kErrorBadFormat;
        item.hotKey = GetLe16(body);
      } else {
        item.minimized = true;
      }
    }
    at += tagSize;
  }
  return kErrorSuccess;
}

uint32_t FormatProgramGroup(const ProgramGroup& group, std::vector<uint8_t>& out) {
  out.clear();
  ByteWriter w(out);
  const size_t count = group.items.size();
  if (kGroupSlots + 2 * count > kMaxGroupPartSize) return kErrorInvalidParameter;
  // Header, slots and items first; their string offsets are patched in as the strings go.
  w.PutBytes(kGroupSignature, sizeof kGroupSignature);
  w.Put16(0);   // checksum
  w.Put16(0);   // group size
  w.Put16(group.showCommand);
  for (int16_t v : group.normal) w.Put16(static_cast<uint16_t>(v));
  for (int16_t v : group.minimized) w.Put16(static_cast<uint16_t>(v));
  w.Put16(0);   // name
  w.Put16(group.iconWidth);
  w.Put16(group.iconHeight);
  w.Put16(group.iconFormat);
  w.Put16(0);   // reserved
  w.Put16(static_cast<uint16_t>(count));
  const size_t itemsAt = w.Size() + 2 * count;
  for (size_t i = 0; i < count; ++i) w.Put16(static_cast<uint16_t>(itemsAt + i * kItemSize));
  for (const ProgramGroupItem& item : group.items) {
    w.Put16(static_cast<uint16_t>(item.x));
    w.Put16(static_cast<uint16_t>(item.y));
    w.Put16(item.iconIndex);
    for (size_t i = kItemResourceSize; i < kItemSize; i += 2) w.Put16(0);
  }
  auto putString = [&](size_t fieldAt, const std::string& text) {
    if (w.Size() + text.size() + 1 > kMaxGroupPartSize) return false;
    w.Patch16(fieldAt, static_cast<uint16_t>(w.Size()));
    w.PutString(text);
    return true;
  };
  if (!putString(kGroupName, group.name)) return kErrorInvalidParameter;
  for (size_t i = 0; i < count; ++i) {
    const size_t item = itemsAt + i * kItemSize;
    const ProgramGroupItem& source = group.items[i];
    if (!putString(item + kItemName, source.name) ||
        !putString(item + kItemCommand, source.command) ||
        !putString(item + kItemIconPath, source.iconPath))
      return kErrorInvalidParameter;
  }
  w.Patch16(kGroupSize, static_cast<uint16_t>(w.Size()));

  auto putTag = [&](uint16_t id, uint16_t slot, const void* body, size_t bodySize) {
    if (kTagHeaderSize + bodySize > kMaxTagSize) return false;
    w.Put16(id);
    w.Put16(slot);
    w.Put16(static_cast<uint16_t>(kTagHeaderSize + bodySize));
    w.PutBytes(body, bodySize);
    return true;
  };
  putTag(kTagStart, kTagNoItem, kGroupSignature, sizeof kGroupSignature);
  for (size_t i = 0; i < count; ++i) {
    const ProgramGroupItem& item = group.items[i];
    const auto slot = static_cast<uint16_t>(i);
    if (!item.workingDir.empty() &&
        !putTag(kTagWorkingDir, slot, item.workingDir.c_str(), item.workingDir.size() + 1))
      return kErrorInvalidParameter;
    if (item.hotKey != 0) {
      const uint8_t key[2] = {static_cast<uint8_t>(item.hotKey), static_cast<uint8_t>(item.hotKey >> 8)};
      putTag(kTagHotKey, slot, key, sizeof key);
    }
    if (item.minimized) putTag(kTagMinimized, slot, nullptr, 0);
  }
  w.Put16(kTagEnd);
  w.Put16(kTagNoItem);
  w.Put16(0);
  w.Patch16(kGroupChecksumOffset, ProgramGroupChecksum(out.data(), out.size()));
  return kErrorSuccess;
}

uint32_t ReadProgramGroupFile(const char* path, ProgramGroup& out) {
  std::vector<uint8_t> bytes;
  uint32_t result = linkfile::ReadWholeFile(path, kMaxGroupFileSize, bytes);
  if (result != kErrorSuccess) return result;
  return ParseProgramGroup(bytes.data(), bytes.size(), out);
}

uint32_t WriteProgramGroupFile(const char* path, const ProgramGroup& group) {
  std::vector<uint8_t> bytes;
  uint32_t result = FormatProgramGroup(group, bytes);
  if (result != kErrorSuccess) return result;
  return linkfile::WriteWholeFile(path, bytes);
}

}  // namespace platform
