/*
 * Turns disk-model values into the numbers, text rows and verdicts that the wizards' pages show or
 * store. Sizes stay in sectors throughout and become megabytes only when a row's text is built.
 * The functions keep no state between calls; SetDefaultWizardLimits writes to the drive model and
 * CheckLabelText edits the caller's string, while the rest only return a result. For the Advanced
 * page, HasAdvancedRow has to accept a partition before AdvancedRow is called on it.
 */
#include "ui/wizards/wizard_rules.h"

#include <algorithm>
#include <string_view>

#include "ui/controls/message_catalogue.h"
#include "ui/controls/message_format.h"
#include "ui/model/cibase.h"
#include "ui/model/vdrive.h"
#include "ui/model/vfilesystem.h"
#include "ui/model/vfstype.h"
#include "ui/model/vpartition.h"
#include "ui/wizards/wizard_frame.h"

namespace ui {

namespace {

// A minimum of at least the used space and 100 MB more.
constexpr uint64_t kMinimumHeadroom = 204800;
constexpr int kFatLabelLength = 11;   // a type without a label of its own
// What a FAT label cannot hold (the hyphen it can).
constexpr std::string_view kBadLabelCharacters = "\"*+,./:;<=>?[\\]|";
// Letters shown in the drive list lie strictly between these.
constexpr char kFirstLetterShown = 'A', kLastLetterShown = 'z';
constexpr uint32_t kReservePercent = 5;

}  // namespace

WizardLimits DefaultWizardLimits(uint32_t used, uint32_t size, LimitsVariant variant) {
  // The used x 1.2 term takes over above 1024000 used sectors; below that the fixed headroom is
  // larger. With 1000000 used the candidates are 1200000 and 1204800, so the minimum is 1204800.
  // Widening first matters because used * 6 can exceed 32 bits.
  const uint64_t minimum = std::max(uint64_t{used} * 6 / 5, uint64_t{used} + kMinimumHeadroom);
  if (minimum <= size) return {model::WIZ_MIN_SIZE, static_cast<uint32_t>(minimum)};
  return {variant == LimitsVariant::kStandard ? model::WIZ_NO_RESIZE : model::WIZ_MIN_SIZE, size};
}

void SetDefaultWizardLimits(model::VDrive& drive, LimitsVariant variant) {
  // Limits already stored on a file system are overwritten, so calling this again discards earlier
  // choices.
  for (size_t i = 0; i < drive.GetPartitionCount(); ++i) {
    const model::VPartition& p = *drive.GetPartition(i);
    model::VFileSystem* fs = p.GetFileSystem();
    if (fs == nullptr) continue;
    const WizardLimits limits = DefaultWizardLimits(fs->GetUsedSectors(), p.GetSize(), variant);
    fs->SetWizardLimits(limits.flags, limits.minimum);
  }
}

std::string DriveListRow(const model::VDrive& drive, int mbSuffix) {
  std::string letters;
  for (size_t i = 0; i < drive.GetPartitionCount(); ++i) {
    const model::VFileSystem* fs = drive.GetPartition(i)->GetFileSystem();
    const char letter = fs != nullptr ? fs->GetDriveLetter() : NO_LETTER;
    if (letter > kFirstLetterShown && letter < kLastLetterShown) letters += std::string(1, letter) + ":, ";
  }
  // Each letter added ", " after itself, so the last pair is cut off. The length test keeps the
  // unsigned subtraction from wrapping when no letter was shown.
  if (letters.size() >= 2) letters.resize(letters.size() - 2);
  return std::to_string(drive.GetIndex() + 1) + "|" + MBText(drive.GetTotalSectors()) + MessageText(mbSuffix) + "|" +
         letters;
}

std::string AdvancedHeader(const DrivePageTexts& texts, int diskNumber) {
  if (texts.headerIsFormat) return FormatMessage(MessageText(texts.advancedHeader), {diskNumber});
  return MessageText(texts.advancedHeader) + std::to_string(diskNumber);
}

bool HasAdvancedRow(const model::VPartition& p) {
  const int fsClass = p.GetFsClass();
  return fsClass != model::CLASS_FREE && fsClass != model::CLASS_EXTENDED && p.GetFileSystem() != nullptr;
}

std::string AdvancedRow(const model::VPartition& p, const DrivePageTexts& texts) {
  // Dereferenced without a test: the caller must have had true from HasAdvancedRow for this
  // partition.
  const model::VFileSystem& fs = *p.GetFileSystem();
  const uint32_t used = fs.GetUsedSectors();
  const int kind = p.GetKind() == 0                       ? texts.kindNone
                   : p.GetKind() == model::KIND_PRIMARY   ? texts.kindPrimary
                   : p.GetKind() == model::KIND_EXTENDED  ? texts.kindExtended
                   : p.GetKind() == model::KIND_LOGICAL   ? texts.kindLogical
                                                          : texts.kindUnknown;
  // The free column shows 0 when used exceeds the size, since the unsigned difference would wrap
  // to a huge number.
  return std::string(1, fs.GetDriveLetter()) + ":|" + p.GetTypeName() + "|" + MBText(p.GetSize()) + "|" +
         MBText(used) + "|" + MBText(p.GetSize() > used ? p.GetSize() - used : 0) + "|" + MessageText(kind);
}

AdvancedRange AdvancedRangeFor(uint32_t used, uint32_t cylinder, uint8_t type, uint32_t minimum, uint32_t size) {
  uint32_t low = std::max(used, cylinder);
  if (type == model::FST_FAT32) low = std::max(low, model::kFat32MinSize);
  // The size is applied last and so wins even if low is larger, a case std::clamp does not allow.
  // With low 300000, a stored minimum of 250000 and size 400000, shown is 300000.
  return {low, std::min(std::max(minimum, low), size)};
}

std::string AdvancedRangeText(uint32_t low, uint32_t size) {
  constexpr int kMsgRangeSuffix = 1178;
  return MBText(low) + "-" + MBText(size) + MessageText(kMsgRangeSuffix);
}

uint8_t ChosenFsType(bool hpfs, bool ext2, bool ntfs, bool fat32, bool fat) {
  if (hpfs) return model::FST_HPFS;
  if (ext2) return model::FST_EXT2;
  if (ntfs) return model::FST_NTFS;
  if (fat32) return model::FST_FAT32;
  if (fat) return model::FST_FAT;
  return 0;
}

int LabelMaxLength(uint8_t type) {
  const model::FsTypeRow* row = model::FindFsType(type);
  return row != nullptr && row->maxLabel != 0 ? static_cast<int>(row->maxLabel) : kFatLabelLength;
}

KVRET CheckLabelText(std::string* text, uint8_t type) {
  if (!model::FsTypeHas(type, model::FTT_LABEL_ANY_TEXT)) {
    if (!text->empty() && (*text)[0] == ' ') return CI_ERR_LABEL_LEADING_SPACE;
    if (text->find_first_of(kBadLabelCharacters) != std::string::npos) return CI_ERR_LABEL_CHARACTERS;
  }
  // Reached only by an accepted label, so a rejected one keeps its text as typed. A label of
  // blanks alone becomes empty for types that take any text; for the others the leading blank has
  // already refused it.
  const size_t end = text->find_last_not_of(' ');
  text->resize(end == std::string::npos ? 0 : end + 1);
  return KV_OK;
}

uint32_t NewPartitionSectors(uint32_t wholeMBSectors, uint32_t minimum, uint32_t maximum) {
  // If maximum is below minimum, the minimum wins: limits of 5000 and 4000 always give 5000.
  return std::min(std::max(wholeMBSectors, minimum), std::max(minimum, maximum));
}

uint32_t PlanningReserve(const model::VDrive& drive) {
  // Multiplied in 64 bits because five times a drive of more than 858993459 sectors does not fit
  // in 32.
  return static_cast<uint32_t>(uint64_t{drive.GetTotalSectors()} * kReservePercent / 100);
}

}  // namespace ui
