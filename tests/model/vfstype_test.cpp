// The model's file-system types: for every type, the class, type names, label rules and type
// byte the model and the windows use.
#include <gtest/gtest.h>

#include <string>

#include "ui/model/qj_gui.h"
#include "ui/model/vfilesystem.h"
#include "ui/model/vfstype.h"
#include "ui/model/vlimits.h"
#include "ui/model/vpartition.h"

namespace vfstype_test {

namespace {

using namespace model;

TEST(FsTypes, EveryTypeHasItsClassNamesAndLabelRules) {
  const struct {
    uint8_t type;
    int partitionClass;
    const char* typeName;  // null: the type byte's name
    const char* hiddenTypeName;
    uint32_t maxLabel;
    const char* unlabelledName;
    uint8_t mbrType;  // of a small primary partition below cylinder 1024
    bool keepsTypeByte;
  } cases[] = {
      {FST_OTHER, CLASS_OTHER, nullptr, nullptr, 0, "UNKNOWN", 0, true},
      {FST_FAT, CLASS_FAT, nullptr, nullptr, 11, "NO NAME", 0x01, false},
      {FST_UNFORMATTED, CLASS_OTHER, nullptr, nullptr, 0, "UNKNOWN", 0, true},
      {FST_FREE, CLASS_FREE, nullptr, nullptr, 0, "UNKNOWN", 0, true},
      {FST_NTFS, CLASS_NTFS, "NTFS", "Hidden NTFS", 32, "NO NAME", 0x07, false},
      {FST_EXTENDED, CLASS_EXTENDED, nullptr, nullptr, 0, "UNKNOWN", 0x05, false},
      {6, CLASS_OTHER, nullptr, nullptr, 0, "UNKNOWN", 0, false},
      {FST_HPFS, CLASS_HPFS, "HPFS", "Hidden HPFS", 11, "NO NAME", 0x07, false},
      {FST_BAD_TABLE, CLASS_BAD_TABLE, nullptr, nullptr, 0, "UNKNOWN", 0, true},
      {FST_EXT2, CLASS_EXT2, "Linux Ext2", "Hidden Linux Ext2", 16, "NO NAME", 0x83, false},
      {FST_BOOT_MANAGER, CLASS_BOOT_MANAGER, nullptr, nullptr, 0, "UNKNOWN", 0x0A, false},
      {FST_LINUX_OTHER, CLASS_EXT2, nullptr, nullptr, 0, "UNKNOWN", 0x81, true},
      {FST_SWAP, CLASS_OTHER, nullptr, nullptr, 0, "LINUX SWAP", 0x82, false},
      {FST_FAT32, CLASS_FAT, nullptr, nullptr, 11, "NO NAME", 0x0B, false},
      {FST_RECOVERY, CLASS_OTHER, nullptr, nullptr, 0, "UNKNOWN", 0x3C, false},
      {FST_NETWARE, CLASS_NETWARE, nullptr, nullptr, 0, "UNKNOWN", 0x65, false},
      {FST_NEW, CLASS_UNFORMATTED, nullptr, nullptr, 0, "UNKNOWN", 0x01, false},
      {17, CLASS_OTHER, nullptr, nullptr, 0, "UNKNOWN", 0, false},
      {255, CLASS_OTHER, nullptr, nullptr, 0, "UNKNOWN", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    EXPECT_EQ(FsTypeClass(c.type), c.partitionClass);
    EXPECT_EQ(QJ_GUI::GetMaxLabelLength(c.type), c.maxLabel);
    const FsTypeRow* row = FindFsType(c.type);
    const auto text = [](const char* s) { return std::string(s != nullptr ? s : "(null)"); };
    EXPECT_EQ(text(row != nullptr ? row->typeName : nullptr), text(c.typeName));
    EXPECT_EQ(text(row != nullptr ? row->hiddenTypeName : nullptr), text(c.hiddenTypeName));
    EXPECT_EQ(MbrTypeFor(c.type, 1000, 1000, 2000, KIND_PRIMARY, false), c.mbrType);
    EXPECT_EQ(row != nullptr && row->keepsTypeByte, c.keepsTypeByte);
    EXPECT_EQ(row != nullptr && row->unlabelledName != nullptr ? row->unlabelledName : "UNKNOWN",
              std::string(c.unlabelledName));
  }
}

}  // namespace

}  // namespace vfstype_test
