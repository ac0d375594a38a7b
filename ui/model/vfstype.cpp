/*
 * Answers questions about a file-system type from one constant table: its class, size bounds,
 * traits, offered commands and place among the format choices. Lookups by type go through
 * FindFsType, a linear scan, and each function built on it picks its own answer for a type without
 * a row. Only the capability lookup borrows the row of FST_OTHER in that case; the others return a
 * neutral value, such as no trait or no upper bound. The table is never written, so no call
 * depends on an earlier one and the row pointers handed out stay valid for the whole run.
 */
#include "ui/model/vfstype.h"

#include <algorithm>

#include "ui/model/vfilesystem.h"
#include "ui/model/vpartition.h"

namespace model {

namespace {

// The names in the list of pending operations that are phrases of the catalogue.
constexpr int32_t kNameUnknown = 1128, kNameFree = 1105, kNameExtended = 1101,
                  kNameBootManager = 1079, kNameUnformatted = 1117;

// The commands of a file system the engine reads, and of a type it does not (move and copy
// with the MUP option only).
constexpr uint32_t kVolumeCaps =
    CAP_CHECK | CAP_CHECK_INFO | CAP_COPY | CAP_MOVE | CAP_FORMAT | CAP_RESIZE | CAP_SET_LABEL;
// CAP_RESIZE_ROOT is left out because FAT and FAT32 share this set; the FAT row adds the bit
// itself, so a FAT32 partition never gets it.
constexpr uint32_t kFatCaps = kVolumeCaps | CAP_DEFRAG | CAP_RESIZE_CLUSTER | CAP_RETEST;
constexpr uint32_t kForeignCaps = CAP_CHECK_INFO | CAP_MOVE | CAP_COPY;
// The two conditions add up: move and copy need the MUP option and also a writable partition with
// type byte 0x87. Rows that carry FTT_MOVE_WITH_MUP alone accept any type byte.
constexpr uint32_t kForeignTraits = FTT_MOVE_WITH_MUP | FTT_MOVE_SET_MEMBER;
constexpr uint32_t kWizardTraits = FTT_WIZARD_RESIZES | FTT_WIZARD_GIVES | FTT_WIZARD_SHARES;
constexpr uint32_t kDosTraits = FTT_TARGET | FTT_BOOTS_BELOW_1024 | FTT_BOOT_TRACKS_16 |
                                FTT_DOS_PRIMARY | FTT_MAPPER_LETTERS | FTT_ACTIVATES |
                                kWizardTraits;

// The FST_OTHER row must stay first, since RowOrOther falls back to index 0. Each type may have
// one row only, because the scan stops at the first match. Initializers must follow the field
// order of FsTypeRow, and a field left out takes its default, which mostly means "none" or "no
// bound".
constexpr FsTypeRow kFsTypes[] = {
    {.type = FST_OTHER,
     .partitionClass = CLASS_OTHER,
     .keepsTypeByte = true,
     .opNameMessage = kNameUnknown,
     .caps = kForeignCaps,
     .traits = kForeignTraits},
    {.type = FST_FAT,
     .partitionClass = CLASS_FAT,
     .maxLabel = 11,
     .unlabelledName = "NO NAME",
     .opName = "FAT",
     .choiceOrder = 1,
     .choiceName = "FAT",
     .look = {0x00FF00, 0, 934},
     .caps = kFatCaps | CAP_RESIZE_ROOT,
     .traits = kDosTraits | FTT_FAT_VOLUME,
     .maxSize = kFatMaxSize,
     .maxSize64K = kFatMaxSize64K,
     .planCap = FsPlanCap::kExact},
    {.type = FST_FAT32,
     .partitionClass = CLASS_FAT,
     .maxLabel = 11,
     .unlabelledName = "NO NAME",
     .opName = "FAT32",
     .choiceOrder = 2,
     .choiceName = "FAT32",
     .look = {0x808000, 0, 933},
     .caps = kFatCaps,
     .traits = kDosTraits | FTT_FAT_VOLUME,
     .minSize = kFat32MinSize,
     .maxSize = kFat32MaxSize},
    {.type = FST_NTFS,
     .partitionClass = CLASS_NTFS,
     .maxLabel = 32,
     .unlabelledName = "NO NAME",
     .opName = "NTFS",
     .choiceOrder = 4,
     .choiceName = "NTFS",
     .look = {0xFF00FF, 0, 936},
     .caps = kVolumeCaps,
     .traits = FTT_TARGET | FTT_BOOTS_BELOW_1024 | FTT_BOOT_TRACKS_16 | FTT_ACTIVATES |
               FTT_LABEL_ANY_TEXT | FTT_NT_NATIVE | kWizardTraits,
     .minSize = 8192},
    {.type = FST_HPFS,
     .partitionClass = CLASS_HPFS,
     .maxLabel = 11,
     .unlabelledName = "NO NAME",
     .opName = "HPFS",
     .choiceOrder = 3,
     .choiceName = "HPFS",
     .look = {0xFF0000, 0, 935},
     .caps = kVolumeCaps,
     .traits = FTT_TARGET | FTT_BOOTS_BELOW_1024 | FTT_DOS_PRIMARY | FTT_ACTIVATES | kWizardTraits,
     .checkArgument = 2},
    {.type = FST_EXT2,
     .partitionClass = CLASS_EXT2,
     .maxLabel = 16,
     .unlabelledName = "NO NAME",
     .opName = "Ext2",
     .choiceOrder = 5,
     .choiceMessage = 161,
     .look = {0x800080, 937, 0},
     .caps = kVolumeCaps,
     .traits =
         FTT_TARGET | FTT_ACTIVATES | FTT_LABEL_ANY_TEXT | FTT_WIZARD_RESIZES | FTT_WIZARD_GIVES},
    {.type = FST_LINUX_OTHER,
     .partitionClass = CLASS_EXT2,
     .keepsTypeByte = true,
     .opName = "Linux",
     .look = {0x800080, 937, 0},
     .caps = kForeignCaps,
     .traits = FTT_MOVE_WITH_MUP | FTT_ACTIVATES},
    {.type = FST_SWAP,
     .partitionClass = CLASS_OTHER,
     .unlabelledName = "LINUX SWAP",
     .opName = "LSWAP",
     .choiceOrder = 6,
     .choiceMessage = 162,
     .look = {0, 938, 0},
     .caps = kVolumeCaps & ~CAP_SET_LABEL,
     .traits = FTT_TARGET | FTT_WIZARD_RESIZES,
     .minSize = 80,
     .maxSize = 261504,
     .planCap = FsPlanCap::kCylinder},
    {.type = FST_NEW,
     .partitionClass = CLASS_UNFORMATTED,
     .opNameMessage = kNameUnformatted,
     .look = {0xFFFFFF, 940, 0},
     .caps = CAP_CHECK_INFO | CAP_FORMAT | CAP_RESIZE | CAP_MOVE | CAP_COPY,
     .traits = FTT_MOVE_WITH_MUP},
    {.type = FST_FREE,
     .partitionClass = CLASS_FREE,
     .keepsTypeByte = true,
     .opNameMessage = kNameFree,
     .look = {0x808080, 932, 0},
     .caps = CAP_CHECK_INFO,
     .traits = FTT_MAPPER_LETTERS},
    {.type = FST_BOOT_MANAGER,
     .partitionClass = CLASS_BOOT_MANAGER,
     .opNameMessage = kNameBootManager,
     .look = {0x000080, 930, 0},
     .caps = kForeignCaps,
     .traits = FTT_MOVE_WITH_MUP | FTT_MAPPER_LETTERS | FTT_ACTIVATES},
    {.type = FST_EXTENDED,
     .partitionClass = CLASS_EXTENDED,
     .opNameMessage = kNameExtended,
     .choiceOrder = 7,
     .choiceMessage = 151,
     .look = {0xFFFF00, 931, 0},
     .caps = CAP_CHECK_INFO | CAP_MOVE | CAP_RESIZE,
     .traits = FTT_WIZARD_RESIZES},
    {.type = FST_BAD_TABLE,
     .partitionClass = CLASS_BAD_TABLE,
     .keepsTypeByte = true,
     .opName = "BADMBR",
     .caps = kForeignCaps,
     .traits = kForeignTraits},
    {.type = FST_RECOVERY,
     .partitionClass = CLASS_OTHER,
     .opName = "KVFlex",
     .caps = CAP_CHECK_INFO,
     .traits = FTT_HELD},
    {.type = FST_NETWARE,
     .partitionClass = CLASS_NETWARE,
     .opName = "NetWare",
     .caps = kForeignCaps,
     .traits = kForeignTraits},
};

// A type without a row is offered as an other type.
const FsTypeRow& RowOrOther(uint8_t type) {
  const FsTypeRow* row = FindFsType(type);
  return row != nullptr ? *row : kFsTypes[0];
}

}   // namespace

const FsTypeRow* FindFsType(uint8_t type) {
  for (const FsTypeRow& row : kFsTypes)
    if (row.type == type) return &row;
  return nullptr;
}

int FsTypeClass(uint8_t type) {
  const FsTypeRow* row = FindFsType(type);
  return row != nullptr ? row->partitionClass : CLASS_OTHER;
}

// Lowest means the smallest type code, not the first row, so reordering the table does not change
// the result. Several types can share a class: FAT32 maps to CLASS_FAT, but CLASS_FAT maps back to
// FST_FAT, so a round trip can lose the exact type.
const FsTypeRow* FirstFsTypeOfClass(int partitionClass) {
  const FsTypeRow* first = nullptr;
  for (const FsTypeRow& row : kFsTypes)
    if (row.partitionClass == partitionClass && (first == nullptr || row.type < first->type))
      first = &row;
  return first;
}

// Starts from nothing and adds each bit of the row's caps once its condition holds, so a command
// missing from the row can never appear. Example: FST_OTHER with MUP, type byte 0x87, a writable
// drive, canMove and fitsCopy gives 0xA0020000 (information, move, copy); with type byte 0x86 only
// 0x80000000 is left.
uint32_t FsTypeCapabilities(uint8_t type, const FsCapabilityContext& c) {
  const FsTypeRow& row = RowOrOther(type);
  const bool writable = !c.readOnly;
  bool moves = true;
  if ((row.traits & FTT_MOVE_WITH_MUP) != 0) moves = c.mup;
  if ((row.traits & FTT_MOVE_SET_MEMBER) != 0) moves = moves && c.typeByte == 0x87 && writable;
  uint32_t caps = row.caps & CAP_CHECK_INFO;
  if (c.onDisk) caps |= row.caps & CAP_CHECK;
  if (moves && c.canMove) caps |= row.caps & CAP_MOVE;
  // Writability is not tested here, so an ordinary volume on a read-only drive can still be
  // copied; a set member has already been tested through `moves`.
  if (moves && c.fitsCopy) caps |= row.caps & CAP_COPY;
  if (writable && c.rootResizable) caps |= row.caps & CAP_RESIZE_ROOT;
  // Takes every bit not handled above, such as format, resize and label. A new CAP_ bit given to a
  // row lands here and is offered on any writable drive unless it gets its own condition and joins
  // this mask.
  if (writable)
    caps |= row.caps & ~(CAP_CHECK_INFO | CAP_CHECK | CAP_MOVE | CAP_COPY | CAP_RESIZE_ROOT);
  // A volume set's member is never formatted alone.
  if (c.typeByte == 0x86 || c.typeByte == 0x87) caps &= ~CAP_FORMAT;
  return caps;
}

// NTFS gives 8192 whatever the caller passes; FAT has no minimum in its row, so it gives
// firstCylinderRest.
uint32_t FsTypeMinSize(uint8_t type, uint32_t firstCylinderRest) {
  const FsTypeRow* row = FindFsType(type);
  return row != nullptr && row->minSize != 0 ? row->minSize : firstCylinderRest;
}

uint32_t FsTypeMaxSize(uint8_t type, bool allow64K) {
  const FsTypeRow* row = FindFsType(type);
  if (row == nullptr || row->maxSize == 0) return 0xFFFFFFFFu;
  // With allow64K, FAT rises from 4178367 to 8356159 sectors, while FAT32 stays at 134250528
  // because its row has no separate 64K figure.
  return allow64K && row->maxSize64K != 0 ? row->maxSize64K : row->maxSize;
}

bool FsTypeHas(uint8_t type, uint32_t trait) {
  const FsTypeRow* row = FindFsType(type);
  // With several traits combined in the mask, one match is enough.
  return row != nullptr && (row->traits & trait) != 0;
}

std::vector<const FsTypeRow*> FsTypeChoices() {
  std::vector<const FsTypeRow*> choices;
  for (const FsTypeRow& row : kFsTypes)
    if (row.choiceOrder != 0) choices.push_back(&row);
  // Table order differs from dialog order: NTFS (4) stands before HPFS (3). std::sort does not
  // keep equal elements in order, so each choiceOrder must be unique.
  std::sort(choices.begin(), choices.end(),
            [](const FsTypeRow* a, const FsTypeRow* b) { return a->choiceOrder < b->choiceOrder; });
  return choices;
}

}   // namespace model
