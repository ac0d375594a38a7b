// The rules the disk wizards share, as plain functions over the disk model: the default
// wizard limits of a partition, the drive list's rows, the Advanced options page's rows and
// size range, and the new partition's label and size.  The pages only feed them and show
// what they return.
#pragma once
#include <cstdint>
#include <string>

#include "engine/kvcodes.h"

namespace model {
class VDrive;
class VEngine;
class VPartition;
}  // namespace model

namespace ui {

// The catalogue ids the drive page and the Advanced options page of one wizard use.
struct DrivePageTexts {
  int mbSuffix;            // " MB" after a drive's size
  int readOnly;            // the chosen drive is read-only
  int advancedHeader;      // "Advanced options for disk " (the number follows, or fills %d)
  bool headerIsFormat;
  int kindNone, kindPrimary, kindExtended, kindLogical, kindUnknown;  // Pri/Log column
  int emptyCaption, emptyText;  // the drive has no partitions to show
  int advancedSlot;        // the Advanced page's slot in the wizard's page array
};
inline constexpr DrivePageTexts kCreateDriveTexts{1219, 1220, 1239, false, 1248, 1252, 1251, 1247, 1254,
                                                  1249, 1253, 3};
inline constexpr DrivePageTexts kNewOSDriveTexts{1219, 1285, 1300, false, 1307, 1310, 1309, 1306, 1312,
                                                 1308, 1311, 4};
inline constexpr DrivePageTexts kRedistributeDriveTexts{1438, 1439, 1347, false, 1355, 1358, 1357, 1354, 1360,
                                                        1356, 1359, 2};
inline constexpr DrivePageTexts kReclaimDriveTexts{1442, 1443, 1368, true, 1375, 1378, 1377, 1374, 1380,
                                                   1376, 1379, 8};

// ---- wizard limits ----

// The Redistribute wizard (and Reset on the Advanced page) never marks a partition
// do-not-resize.
enum class LimitsVariant : uint8_t { kStandard, kRedistribute };

struct WizardLimits {
  int32_t flags;
  uint32_t minimum;
  bool operator==(const WizardLimits&) const = default;
};
// The limits a partition of `size` sectors with `used` sectors starts with: a minimum of the
// larger of used x 1.2 and used + 100 MB (in 64 bits), capped at the size; flags 8 (minimum
// set), or 2 (do not resize) when the cap applies in the standard variant.
WizardLimits DefaultWizardLimits(uint32_t used, uint32_t size, LimitsVariant variant);
// Gives every partition of the drive that has a file system its default limits.
void SetDefaultWizardLimits(model::VDrive& drive, LimitsVariant variant);

// ---- the drive list ----

// "disk number|size MB|letters": the drive's size with one decimal and the text of catalogue
// `mbSuffix`, the letters of its partitions between "A" and "z" as "C:, D:".
std::string DriveListRow(const model::VDrive& drive, int mbSuffix);

// ---- the Advanced options page ----

// The page's header for disk `diskNumber` (1-based).
std::string AdvancedHeader(const DrivePageTexts& texts, int diskNumber);
// Whether a partition has a row: not free space, not the extended partition, a file system.
bool HasAdvancedRow(const model::VPartition& partition);
// "C:|type|size|used|free|pri/log", sizes in MB with one decimal.
std::string AdvancedRow(const model::VPartition& partition, const DrivePageTexts& texts);

// The valid range of a partition's minimum and the minimum shown.
struct AdvancedRange {
  uint32_t low;    // used space, at least a cylinder (FAT32 at least its smallest size)
  uint32_t shown;  // the stored minimum raised to low, then lowered to the size
  bool operator==(const AdvancedRange&) const = default;
};
AdvancedRange AdvancedRangeFor(uint32_t used, uint32_t cylinder, uint8_t type, uint32_t minimum, uint32_t size);
// "low-size (MB)" with one decimal each.
std::string AdvancedRangeText(uint32_t low, uint32_t size);

// ---- the new partition ----

// The file-system type code of the file-system page's choice, tested in the order HPFS, Ext2,
// NTFS, FAT32, FAT; 0 when nothing is chosen.
uint8_t ChosenFsType(bool hpfs, bool ext2, bool ntfs, bool fat32, bool fat);
// The longest label a type takes: 32 for NTFS, 16 for Ext2, 11 for the others.
int LabelMaxLength(uint8_t type);
// Checks a label for a type: 973 for a leading blank, 972 at a character the FAT family does
// not take (NTFS and Ext2 take any); 0 after the trailing blanks are removed from `text`.
KVRET CheckLabelText(std::string* text, uint8_t type);
// The sectors a new partition asks for: the whole megabytes typed (`wholeMBSectors`), raised
// to the page's minimum and held at its maximum, so that a size typed as shown is never
// outside the range the page offered.
uint32_t NewPartitionSectors(uint32_t wholeMBSectors, uint32_t minimum, uint32_t maximum);
// The reserve the planning calls pass: 5 % of the drive, truncated.
uint32_t PlanningReserve(const model::VDrive& drive);

}  // namespace ui
