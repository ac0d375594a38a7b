// The bridges' texts.
#include "ui/model/bridge_text.h"

#include <cstring>
#include <vector>

#include "engine/kvcodes.h"
#include "engine/batch/kvbatch_ops.h"
#include "engine/kverror.h"
#include "engine/kvpart.h"
#include "ui/controls/message_catalogue.h"
#include "ui/controls/message_format.h"
#include "ui/model/engine_errors.h"
#include "ui/model/vfilesystem.h"
#include "ui/model/vfstype.h"

namespace model {

namespace {

// Message catalogue numbers.
constexpr int32_t kClassNone = 1116;
constexpr int32_t kClassPrimary = 1118;
constexpr int32_t kClassExtended = 1102;
constexpr int32_t kClassLogical = 1110;
constexpr int32_t kClassOther = 1115;
constexpr int32_t kHeaderCurrent = 1089;
constexpr int32_t kHeaderAllDone = 1078;
constexpr int32_t kOpCopy = 1084;
constexpr int32_t kOpCreate = 1085;
constexpr int32_t kOpDelete = 1090;
constexpr int32_t kOpFormat = 1104;
constexpr int32_t kOpLabel = 1122;
constexpr int32_t kOpResize = 1119;
constexpr int32_t kOpMoveUp = 1111;
constexpr int32_t kOpMoveDown = 1112;
constexpr int32_t kOpResizeMoveUp = 1113;
constexpr int32_t kOpResizeMoveDown = 1114;
constexpr int32_t kOpRetest = 1121;
constexpr int32_t kOpHide = 1106;
constexpr int32_t kOpUnhide = 1125;
constexpr int32_t kOpChangeLetter = 1081;
constexpr int32_t kOpResizeRoot = 1120;
constexpr int32_t kOpSetActive = 1123;
constexpr int32_t kOpConvert = 1083;
constexpr int32_t kOpLetterReferences = 1082;
constexpr int32_t kOpUnknown = 1127;
constexpr int32_t kBytesRecovered = 1080;
constexpr int32_t kCompleted = 1124;
constexpr int32_t kErrorBoxNumber = 1100;
constexpr int32_t kErrorCaption = 1094;
constexpr int32_t kWarningCaption = 901;
constexpr int32_t kFixQuestionNumber = 1099;
constexpr int32_t kFixQuestion = 1135;
constexpr int32_t kCrossLinkFile = 1103;

// Severity prefixes of a reported finding and of a fix offer.
struct SeverityPrefix {
  // The severity is the search key; the other two fields are catalogue numbers, one for a plain
  // report and one for a row that offers a fix. CheckRowPrefix picks between them.
  uint32_t severity;
  int32_t reported;
  int32_t offered;
};
constexpr SeverityPrefix kPrefixes[] = {
    {SEVERITY_INFO, 1109, 1108},
    {SEVERITY_WARNING, 1131, 1130},
    {SEVERITY_ERROR, 1093, 1092},
    {SEVERITY_CRITICAL, 1088, 1087},
};
// Used for a severity that has no row in kPrefixes.
constexpr int32_t kPrefixUnknown = 1126;

constexpr const char* kFreedIndent = "           ";  // 11 spaces
constexpr uint64_t kSectorBytes = 512;

// The conversion letters of the placeholders of a printf text, in order ('%%' left out).
std::vector<char> Conversions(const char* text) {
  std::vector<char> out;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p != '%') continue;
    // Steps past the percent sign. A second one right after it is a literal percent and takes no
    // argument.
    ++p;
    if (*p == '%') continue;
    while (*p != '\0' && std::strchr("-+ #0123456789.hlLIjzt", *p) != nullptr) ++p;
    // A text that ends inside a placeholder yields no conversion for it; stopping here also keeps
    // the loop from stepping past the terminator.
    if (*p == '\0') break;
    // Flags, width, precision and length were skipped, so "%-5lu" is recorded as 'u'.
    out.push_back(*p);
  }
  return out;
}

// The common part of an operation's arguments: letter, label, file system, class, size in
// MB, disk.
void AddCommon(const BATCH_OP_DESC& op, std::vector<ui::FormatArg>& args, std::string& label,
               std::string& fs, std::string& cls) {
  // strnlen bounds the copy by the field, so a label that fills its field completely needs no
  // terminator. The strings belong to the caller and are still alive when it formats the message.
  label.assign(op.label, strnlen(op.label, sizeof op.label));
  fs = FileSystemName(op.fsClass);
  cls = PartitionClassName(op.partitionClass);
  // The order is fixed: the catalogue texts take these six arguments by position, and
  // OperationDescription appends what is special to an operation after them.
  args.emplace_back(op.letter);
  args.emplace_back(label);
  args.emplace_back(fs);
  args.emplace_back(cls);
  args.emplace_back(SectorsToMegabytes(op.sectors, op.bytesPerSector));
  args.emplace_back(static_cast<int>(op.disk));
}

// The engine's classes the model has no type for: their names.  Every other class is named by
// the model's type of its number (FsTypeRow::opName).
struct ClassOnlyName {
  uint8_t fsClass;
  const char* name;
};
// FileSystemName searches this table before the model's own, so a row here wins over a model type
// with the same number.
constexpr ClassOnlyName kClassOnlyNames[] = {{FS_XENIX, "Xenix"}, {FS_EPBR, "EPBR"}};

}  // namespace

std::string BridgeMessage(int32_t id) { return ui::MessageText(id); }

// Walks the placeholders of the engine text and builds one argument for each, so the formatter
// gets as many arguments as the text has conversions, however few parameters came with the error.
std::string FormatEngineError(KVRET code, uint32_t count, uint32_t param1, uint32_t param2) {
  const char* text = GetErrorText(ToEngineCode(code));
  if (count == 0) return text;
  const uint32_t params[2] = {param1, param2};
  // Only two parameters are passed in, so a larger count is cut to 2 to stay inside the array.
  const uint32_t given = count < 2 ? count : 2;
  std::vector<ui::FormatArg> args;
  uint32_t used = 0;
  for (char conversion : Conversions(text)) {
    // A string placeholder does not advance `used`, so the numbers after it keep their parameters.
    // For "%s at %u of %u" with count 1 and param1 7, the arguments are the empty text, 7 and 0.
    if (conversion == 's') {
      args.emplace_back("");
      continue;
    }
    const uint32_t value = used < given ? params[used] : 0;
    ++used;
    // The conversion letter decides the sign: 0xFFFFFFFF shows as -1 for %d but as 4294967295 for
    // %u.
    if (conversion == 'd' || conversion == 'i')
      args.emplace_back(static_cast<int>(static_cast<int32_t>(value)));
    else
      args.emplace_back(static_cast<unsigned>(value));
  }
  return ui::FormatMessage(text, args.data(), args.size());
}

std::string ErrorBoxText(KVRET code, const std::string& message) {
  return BridgeMessage(kErrorBoxNumber) + std::to_string(code) + "\n" + message;
}

bool IsWarningSeverity(uint32_t severity) {
  return severity == SEVERITY_INFO || severity == SEVERITY_WARNING;
}

std::string FindingCaption(uint32_t severity) {
  return BridgeMessage(IsWarningSeverity(severity) ? kWarningCaption : kErrorCaption);
}

std::string FindingBoxText(uint32_t severity, KVRET code, const std::string& message) {
  // A severity that is neither information nor warning, unknown values included, falls through to
  // the error form.
  if (!IsWarningSeverity(severity)) return ErrorBoxText(code, message);
  return BridgeMessage(kWarningCaption) + " #" + std::to_string(code) + "\n" + message;
}

std::string WithCause(const std::string& text, const std::string& cause) {
  return cause.empty() ? text : text + "\n" + cause;
}

std::string LostDataLines(const std::vector<KVERROR_TEXT>& lost) {
  std::string lines;
  for (const KVERROR_TEXT& t : lost) {
    // The separator goes in front of each line but the first, so the result has no trailing line
    // break and can be passed straight to WithCause.
    if (!lines.empty()) lines += "\n";
    lines += t.value == LOST_DATA_FOLDER ? "Lost data: the folder " + t.text +
                                               " (its entries, and with them everything in it)"
                                         : "Lost data: the file " + t.text;
  }
  return lines;
}

std::string FixQuestionText(KVRET code, const std::string& message) {
  return BridgeMessage(kFixQuestionNumber) + std::to_string(code) + ":   " + message +
         BridgeMessage(kFixQuestion);
}

std::string FileSystemName(int fsClass) {
  // The range is checked before the cast to eight bits below; otherwise 0x107 would be looked up
  // as class 7.
  if (fsClass < 0 || fsClass > 0xFF) return "";
  for (const ClassOnlyName& row : kClassOnlyNames)
    if (row.fsClass == fsClass) return row.name;
  const FsTypeRow* row = FindFsType(static_cast<uint8_t>(fsClass));
  if (row == nullptr) return "";
  // A fixed name takes precedence over a catalogue number; a row with neither gives the empty
  // text, the same as an unknown class.
  if (row->opName != nullptr) return row->opName;
  return row->opNameMessage != 0 ? BridgeMessage(row->opNameMessage) : "";
}

std::string PartitionClassName(int partitionClass) {
  switch (partitionClass) {
    case 0: return BridgeMessage(kClassNone);
    case BATCH_CLASS_PRIMARY: return BridgeMessage(kClassPrimary);
    case BATCH_CLASS_EXTENDED: return BridgeMessage(kClassExtended);
    case BATCH_CLASS_LOGICAL: return BridgeMessage(kClassLogical);
    default: return BridgeMessage(kClassOther);
  }
}

double SectorsToMegabytes(uint32_t sectors, uint32_t bytesPerSector) {
  // Works in double from the first step, so a large sector count cannot overflow 32 bits. 614400
  // sectors of 512 bytes give 600, then 307200, then 300.0 MB.
  return static_cast<double>(sectors) / 1024.0 * static_cast<double>(bytesPerSector) / 1024.0;
}

std::string OperationHeader(const BATCH_OP_DESC& op) {
  if (op.uiType == 0) return BridgeMessage(kHeaderAllDone);
  return ui::FormatMessage(BridgeMessage(kHeaderCurrent),
                           {static_cast<int>(op.number), static_cast<int>(op.count)});
}

// Works in two passes over the operation type: the first selects the catalogue text, the second
// appends the arguments that text needs beyond the common ones. A new operation type needs a case
// in the first, and one in the second if its text has extra placeholders.
std::string OperationDescription(const BATCH_OP_DESC& op) {
  std::vector<ui::FormatArg> args;
  // Declared outside the switches so that the strings live until the message is formatted at the
  // end.
  std::string label, fs, cls, newLabel, newFs;
  const double newSize = SectorsToMegabytes(op.newSize, op.bytesPerSector);
  const double distance = SectorsToMegabytes(op.moveDistance, op.bytesPerSector);
  int32_t id = kOpUnknown;
  bool common = true;
  switch (op.uiType) {
    case BATCH_COPY: id = kOpCopy; break;
    case BATCH_CREATE: id = kOpCreate; break;
    case BATCH_DELETE: id = kOpDelete; break;
    case BATCH_FORMAT: id = kOpFormat; break;
    case BATCH_LABEL: id = kOpLabel; break;
    case BATCH_RESIZE: id = kOpResize; break;
    case BATCH_MOVE_UP: id = kOpMoveUp; break;
    case BATCH_MOVE_DOWN: id = kOpMoveDown; break;
    case BATCH_RESIZE_MOVE_UP: id = kOpResizeMoveUp; break;
    case BATCH_RESIZE_MOVE_DOWN: id = kOpResizeMoveDown; break;
    case BATCH_BADSECTOR_RETEST: id = kOpRetest; break;
    case BATCH_HIDE: id = kOpHide; break;
    case BATCH_UNHIDE: id = kOpUnhide; break;
    case BATCH_CHANGE_DRIVELETTER: id = kOpChangeLetter; break;
    case BATCH_RESIZE_ROOT: id = kOpResizeRoot; break;
    case BATCH_SET_ACTIVE: id = kOpSetActive; break;
    case BATCH_CONVERT: id = kOpConvert; break;
    case BATCH_TESSELOR: id = kOpLetterReferences; common = false; break;
    // An unknown type returns its text unformatted, before any argument is collected.
    default: return BridgeMessage(kOpUnknown);
  }
  // The letter-references text takes only the old and the new letter, so the common arguments are
  // left out for it; adding them would shift its placeholders.
  if (common) AddCommon(op, args, label, fs, cls);
  switch (op.uiType) {
    case BATCH_COPY: args.emplace_back(static_cast<int>(op.targetDisk)); break;
    case BATCH_FORMAT:
      newLabel.assign(op.newLabel, strnlen(op.newLabel, sizeof op.newLabel));
      newFs = FileSystemName(op.newFsClass);
      args.emplace_back(newLabel);
      args.emplace_back(newFs);
      break;
    case BATCH_LABEL:
      newLabel.assign(op.newLabel, strnlen(op.newLabel, sizeof op.newLabel));
      args.emplace_back(newLabel);
      break;
    case BATCH_RESIZE: args.emplace_back(newSize); break;
    case BATCH_MOVE_UP: case BATCH_MOVE_DOWN: args.emplace_back(distance); break;
    case BATCH_RESIZE_MOVE_UP: case BATCH_RESIZE_MOVE_DOWN:
      // The distance comes before the new size; swapping the two would show each figure in the
      // other's place.
      args.emplace_back(distance);
      args.emplace_back(newSize);
      break;
    case BATCH_CHANGE_DRIVELETTER: args.emplace_back(op.newLetter); break;
    case BATCH_CONVERT:
      newFs = FileSystemName(op.newFsClass);
      args.emplace_back(newFs);
      break;
    case BATCH_TESSELOR:
      args.emplace_back(op.letter);
      args.emplace_back(op.newLetter);
      break;
    default: break;
  }
  return ui::FormatMessage(BridgeMessage(id), args.data(), args.size());
}

std::string BatchResultLine(uint64_t freedSectors, const std::string& thousands) {
  if (freedSectors == 0) return BridgeMessage(kCompleted);
  // Counts 512 bytes to a sector, in 64 bits. 2048 freed sectors become 1048576, shown as
  // "1,048,576" when the separator is a comma.
  const std::string digits = std::to_string(freedSectors * kSectorBytes);
  std::string grouped;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A separator goes where the digits still to come form whole groups of three. The test for i
    // != 0 keeps a six-digit number such as 131072 from starting with one.
    if (i != 0 && (digits.size() - i) % 3 == 0) grouped += thousands;
    grouped += digits[i];
  }
  return kFreedIndent + grouped + BridgeMessage(kBytesRecovered);
}

std::string CheckRowPrefix(uint32_t severity, bool fixOffer) {
  for (const SeverityPrefix& p : kPrefixes)
    if (p.severity == severity) return BridgeMessage(fixOffer ? p.offered : p.reported);
  return BridgeMessage(kPrefixUnknown);
}

std::string CheckRowText(uint32_t severity, bool fixOffer, KVRET code, const std::string& message) {
  // The prefix ends in two bars, which leaves the Fixed column empty, so the code lands in the
  // third column and the message in the fourth.
  return CheckRowPrefix(severity, fixOffer) + std::to_string(code) + "|" + message;
}

std::string CrossLinkRowText(uint32_t record, const char* name) {
  const std::string number = "FRS #" + std::to_string(record);
  // Without a name the record number is all that identifies the file.
  if (name == nullptr) return number;
  return BridgeMessage(kCrossLinkFile) + name + ", " + number;
}

}  // namespace model
