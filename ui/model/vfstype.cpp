#include "ui/model/vfstype.h"

#include "ui/model/vfilesystem.h"
#include "ui/model/vpartition.h"

namespace model {

namespace {

constexpr FsTypeRow kFsTypes[] = {
    {FST_OTHER, CLASS_OTHER, nullptr, nullptr, 0, nullptr, 0, true},
    {FST_UNFORMATTED, CLASS_OTHER, nullptr, nullptr, 0, nullptr, 0, true},
    {FST_FAT, CLASS_FAT, nullptr, nullptr, 11, "NO NAME", 0, false},
    {FST_FAT32, CLASS_FAT, nullptr, nullptr, 11, "NO NAME", 0, false},
    {FST_NTFS, CLASS_NTFS, "NTFS", "Hidden NTFS", 32, "NO NAME", 0x07, false},
    {FST_HPFS, CLASS_HPFS, "HPFS", "Hidden HPFS", 11, "NO NAME", 0x07, false},
    {FST_EXT2, CLASS_EXT2, "Linux Ext2", "Hidden Linux Ext2", 16, "NO NAME", 0x83, false},
    {FST_LINUX_OTHER, CLASS_EXT2, nullptr, nullptr, 0, nullptr, 0x81, true},
    {FST_SWAP, CLASS_OTHER, nullptr, nullptr, 0, "LINUX SWAP", 0x82, false},
    {FST_NEW, CLASS_UNFORMATTED, nullptr, nullptr, 0, nullptr, 0, false},
    {FST_FREE, CLASS_FREE, nullptr, nullptr, 0, nullptr, 0, true},
    {FST_BOOT_MANAGER, CLASS_BOOT_MANAGER, nullptr, nullptr, 0, nullptr, 0x0A, false},
    {FST_EXTENDED, CLASS_EXTENDED, nullptr, nullptr, 0, nullptr, 0, false},
    {FST_BAD_TABLE, CLASS_BAD_TABLE, nullptr, nullptr, 0, nullptr, 0, true},
    {FST_RECOVERY, CLASS_OTHER, nullptr, nullptr, 0, nullptr, 0x3C, false},
    {FST_NETWARE, CLASS_NETWARE, nullptr, nullptr, 0, nullptr, 0x65, false},
};
}  // namespace

const FsTypeRow* FindFsType(uint8_t type) {
  for (const FsTypeRow& row : kFsTypes)
    if (row.type == type) return &row;
  return nullptr;
}

int FsTypeClass(uint8_t type) {
  const FsTypeRow* row = FindFsType(type);
  return row != nullptr ? row->partitionClass : CLASS_OTHER;
}

}  // namespace model
