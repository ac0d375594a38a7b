// The bridges' texts: engine messages filled from their typed parameters, the operation lines
// of the progress dialog, the names, the check rows and the line at the end of a batch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "engine/batch/kvbatch_format.h"
#include "engine/batch/kvbatch_ops.h"
#include "engine/kvpart.h"
#include "ui/model/bridge_text.h"
#include "ui/model/bridge_ui.h"
#include "ui/model/engine_errors.h"

// This file's names stay its own when test files are compiled together.
namespace bridge_text_test {

namespace {

using namespace model;

// One call of FormatEngineError. count says how many of p1 and p2 are given, yet both are passed
// every time, so a row can carry a p2 that must not show up, such as the 6 in "two given, one
// asked for".
struct FormatCase {
  const char* name;
  KVRET code;
  uint32_t count, p1, p2;
  const char* expected;
};

TEST(BridgeText, EngineMessagesFillOnlyWhatTheirTextAsksFor) {
  // The count and the text's placeholders decide the result together. With count 0 the text comes
  // back raw, placeholders included; with count 1 a second placeholder still prints p2, here 0. A
  // %s turns into nothing, since a number must not be read as a string's address. Codes without a
  // text, past the table or negative give an empty string.
  const FormatCase cases[] = {
      {"two parameters in order", 1609, 2, 100, 120, "Lost cluster(s), Clusters 100 - 120"},
      {"file number first", 1644, 2, 3, 9, "Bad system file sequence number, File 3 seq. 9"},
      {"the failed code", 990, 1, 1609, 0, "Unable to fix error #1609.\xA0"},
      {"two given, one asked for", 901, 2, 5, 6, "Test error 1 ULONG = 5"},
      {"the largest 32-bit values", 902, 2, 0xFFFFFFFFu, 0x80000000u,
       "Test error ULONG1 = 4294967295 And ULONG2 = 2147483648"},
      {"one given, two asked for", 1609, 1, 7, 0, "Lost cluster(s), Clusters 7 - 0"},
      {"%d shows the value signed", 745, 1, 0xFFFFFFFFu, 0, "Error: -1\n"},
      {"%s is never filled from a number", 900, 2, 0x41414141u, 7, "Test error String = "},
      {"no parameters: the text as it is", 900, 0, 0, 0, "Test error String = %s"},
      {"no parameters, two placeholders", 1609, 0, 0, 0, "Lost cluster(s), Clusters %lu - %lu"},
      {"no placeholders", 3, 2, 1, 2, "Not enough memory\n"},
      {"code without a text", 2099, 2, 1, 2, ""},
      {"code above the table", 2100, 0, 0, 0, ""},
      {"operating-system error", 10005, 1, 5, 0, ""},
      {"negative code", static_cast<KVRET>(-1), 0, 0, 0, ""},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatEngineError(c.code, c.count, c.p1, c.p2), c.expected);
  }
}

// Walks the whole code table instead of samples: each text with a placeholder is formatted with
// two recognisable numbers, and the test checks where they land. A new message with a placeholder
// the formatter does not know fails here, because its '%' stays in the result.
TEST(BridgeText, EveryNumberPlaceholderOfTheTableTakesItsParameter) {
  int withPlaceholders = 0;
  for (KVRET code = 0; code < static_cast<KVRET>(kEngineCodeCount); ++code) {
    const std::string text = GetErrorText(ToEngineCode(code));
    const size_t first = text.find('%');
    // Code 900 holds %s, which takes no number, so 111111 would be missing from its message and
    // the position check below would fail.
    if (first == std::string::npos || code == 900) continue;
    ++withPlaceholders;
    SCOPED_TRACE(code);
    const std::string message = FormatEngineError(code, 2, 111111, 222222);
    EXPECT_EQ(message.find('%'), std::string::npos) << message;
    const size_t one = message.find("111111");
    // The text before the first placeholder is copied unchanged, so the first number must begin
    // exactly where the '%' stood.
    EXPECT_EQ(one, first);
    // A second '%' in the raw text asks for the second number, which must come after the first;
    // without one, 222222 has to stay out although two parameters were given.
    if (text.find('%', first + 1) != std::string::npos)
      EXPECT_NE(message.find("222222", one), std::string::npos) << message;
    else
      EXPECT_EQ(message.find("222222"), std::string::npos) << message;
  }
  // Pins how many texts were really tested, so the loop cannot pass by finding none. Adding or
  // removing a message with a placeholder means changing this number.
  EXPECT_EQ(withPlaceholders, 54);  // 900 aside
}

TEST(BridgeText, BoxAndQuestionTexts) {
  // ErrorBoxText puts the number line before a message that is already formatted. An empty
  // message, as for 10005, still leaves the number and its line break, so the user has something
  // to quote.
  EXPECT_EQ(ErrorBoxText(3, FormatEngineError(3, 0, 0, 0)), "Error #3\nNot enough memory\n");
  EXPECT_EQ(ErrorBoxText(10005, ""), "Error #10005\n");
  EXPECT_EQ(FixQuestionText(2005, "One or more lost clusters are present"),
            "Error #2005:   One or more lost clusters are present\n"
            "   Would you like to fix this error?\n\n");
  // The edges of the message table: 1443 is the last number here that has a text, while 1444 and
  // -1 fall outside and give an empty string.
  EXPECT_NE(QJCPPB_UIBRIDGE::GetMessageString(1443), "");
  EXPECT_EQ(QJCPPB_UIBRIDGE::GetMessageString(1444), "");
  EXPECT_EQ(QJCPPB_UIBRIDGE::GetMessageString(-1), "");
  EXPECT_EQ(QJCPPB_UIBRIDGE::GetMessageString(1094), "Error");
  EXPECT_EQ(QJCPPB_UIBRIDGE::GetErrorText(501), "Cross-linked files were found");
  EXPECT_EQ(CrossLinkRowText(42, "REPORT.DOC"), "File: REPORT.DOC, FRS #42");
  // A null name drops the "File:" part and leaves the record number alone, which is what a record
  // without a readable name shows.
  EXPECT_EQ(CrossLinkRowText(42, nullptr), "FRS #42");
}

TEST(BridgeText, FileSystemAndClassNames) {
  // The position in this array is the class number, so the order is part of the contract: a name
  // moved or inserted would mislabel the classes after it. Outside 0 to 16 the name is empty.
  const char* const fs[] = {"Unknown", "FAT",   "Xenix", "Free space",   "NTFS",   "Extended",
                            "EPBR",    "HPFS",  "BADMBR", "Ext2",        "Boot manager", "Linux",
                            "LSWAP",   "FAT32", "KVFlex", "NetWare",     "Not formatted"};
  for (int i = 0; i < 17; ++i) EXPECT_EQ(QJCPPB_UIBRIDGE::FileSystemName(i), fs[i]) << i;
  EXPECT_EQ(FileSystemName(17), "");
  EXPECT_EQ(FileSystemName(255), "");
  EXPECT_EQ(FileSystemName(-1), "");
  // Unlike file system names, partition classes have a fallback: numbers without a volume kind,
  // negative ones included, read "None" rather than an empty string.
  const char* const classes[] = {"None", "Primary volume", "Extended volume", "None",
                                 "Logical volume", "None"};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(QJCPPB_UIBRIDGE::PartitionClassName(i), classes[i]) << i;
  EXPECT_EQ(PartitionClassName(-3), "None");
}

// Fills the fields that the different operation lines draw on, so one descriptor serves every type
// and a line that picks the wrong field shows a wrong value. The new size is 8388608 sectors of
// 512 bytes, printed as 4096.0 MB; the distance of 2047 sectors rounds up to 1.0 MB.
BATCH_OP_DESC Operation(uint16_t uiType, uint32_t sectors) {
  BATCH_OP_DESC op{};
  op.number = 2;
  op.count = 5;
  op.uiType = uiType;
  op.letter = 'D';
  // The descriptor is zeroed first and the label sizes stay 0, so the expected texts rely on the
  // labels being terminated strings.
  std::strcpy(op.label, "DATA");
  op.fsClass = FS_FAT;
  op.partitionClass = BATCH_CLASS_LOGICAL;
  op.sectors = sectors;
  op.bytesPerSector = 512;
  op.disk = 1;
  op.newLetter = 'E';
  std::strcpy(op.newLabel, "NEW");
  op.newFsClass = FS_FAT32;
  op.newSize = 8388608;     // 4 GiB
  op.moveDistance = 2047;   // just under 1 MiB
  op.targetDisk = 2;
  return op;
}

struct OperationCase {
  uint16_t uiType;
  const char* expected;
};

TEST(BridgeText, EveryOperationHasItsLine) {
  // 2047 sectors: 1.0 MB.
  const OperationCase cases[] = {
      {BATCH_COPY, "Copying partition: D:DATA (FAT, Logical volume, 1.0 MB on Disk:1) to free space on Disk:2"},
      {BATCH_CREATE, "Creating partition: D:DATA (FAT, Logical volume, 1.0 MB) on Disk:1"},
      {BATCH_DELETE, "Deleting partition: D:DATA (FAT, Logical volume, 1.0 MB on Disk:1)"},
      {BATCH_FORMAT, "Formatting partition: D:DATA (FAT, Logical volume, 1.0 MB on Disk:1); new label and type: NEW (FAT32)"},
      {BATCH_LABEL, "Setting label on partition: D:DATA (FAT, Logical volume, 1.0 MB on Disk:1) to NEW"},
      {BATCH_RESIZE, "Resizing partition: D:DATA (FAT, Logical volume, 1.0 MB on Disk:1), new size: 4096.0 MB"},
      {BATCH_MOVE_UP, "Moving partition: D:DATA (FAT, Logical volume, 1.0 MB on Disk:1) up by: 1.0 MB"},
      {BATCH_MOVE_DOWN, "Moving partition: D:DATA (FAT, Logical volume, 1.0 MB on Disk:1) down by: 1.0 MB"},
      {BATCH_RESIZE_MOVE_UP, "Moving partition: D:DATA (FAT, Logical volume, 1.0 MB on Disk:1), up by: 1.0 MB, and resizing to: 4096.0 MB"},
      {BATCH_RESIZE_MOVE_DOWN, "Moving partition: D:DATA (FAT, Logical volume, 1.0 MB on Disk:1), down by: 1.0 MB, and resizing to: 4096.0 MB"},
      {BATCH_BADSECTOR_RETEST, "Retesting for bad sectors on partition: D:DATA (FAT, Logical volume, 1.0 MB on Disk:1)"},
      {BATCH_HIDE, "Hiding partition: D:DATA (FAT, Logical volume, 1.0 MB on Disk:1)"},
      {BATCH_UNHIDE, "Unhiding partition: D:DATA (FAT, Logical volume, 1.0 MB on Disk:1)"},
      {BATCH_CHANGE_DRIVELETTER, "Changing drive letter on partition: D:DATA (FAT, Logical volume, 1.0 MB on Disk:1) to:E"},
      {BATCH_RESIZE_ROOT, "Resizing root directory on partition: D:DATA (FAT, Logical volume, 1.0 MB on Disk:1)"},
      {BATCH_SET_ACTIVE, "Setting partition active: D:DATA (FAT, Logical volume, 1.0 MB on Disk:1)"},
      {BATCH_CONVERT, "Converting partition: D:DATA (FAT, Logical volume, 1.0 MB on Disk:1) to type: FAT32"},
      {BATCH_TESSELOR, "Changing drive letter references from D: to E:"},
      {BATCH_DISK_CONFIG_CHECK, "Unknown operation"},
      {BATCH_ADJUST, "Unknown operation"},
      {BATCH_ADJUST_FAT, "Unknown operation"},
      {BATCH_TSCHECK, "Unknown operation"},
      {999, "Unknown operation"},
  };
  // The descriptor differs from row to row in uiType alone, so a changed line comes from the type.
  // Types without a line of their own, and the number 999, share "Unknown operation" but keep the
  // ordinary header.
  for (const OperationCase& c : cases) {
    SCOPED_TRACE(c.uiType);
    const BATCH_OP_DESC op = Operation(c.uiType, 2047);
    EXPECT_EQ(OperationDescription(op), c.expected);
    EXPECT_EQ(OperationHeader(op), "Current operation (2 of 5)");
  }
  // A zeroed descriptor is the end-of-batch signal: its header announces completion instead of "0
  // of 0".
  EXPECT_EQ(OperationHeader(BATCH_OP_DESC{}), "All operations completed.");
}

TEST(BridgeText, SizesAreNeitherTruncatedNorOverflowed) {
  struct SizeCase {
    uint32_t sectors, bytesPerSector;
    const char* mb;
  };
  // Megabytes are sectors times bytes per sector over 1048576. Ten million sectors are
  // 5,120,000,000 bytes, or 4882.8 MB; a 32-bit product would wrap and show 786.8. The last row
  // proves that the sector size counts: with 512 instead of 4096 it would read 488.3.
  const SizeCase cases[] = {
      {2047, 512, "1.0"},              // not 0.0: no integer division before the print
      {1, 512, "0.0"},
      {10000000, 512, "4882.8"},       // above 4 GB: no 32-bit byte count
      {0xFFFFFFFFu, 512, "2097152.0"},
      {1000000, 4096, "3906.2"},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.sectors);
    BATCH_OP_DESC op = Operation(BATCH_HIDE, c.sectors);
    op.bytesPerSector = c.bytesPerSector;
    EXPECT_EQ(OperationDescription(op),
              std::string("Hiding partition: D:DATA (FAT, Logical volume, ") + c.mb + " MB on Disk:1)");
  }
}

TEST(BridgeText, TheLineAtTheEndOfABatch) {
  struct LineCase {
    uint64_t freed;
    const char* sep;
    const char* expected;
  };
  // The freed amount is given in sectors of 512 bytes: 2047 gives 1,048,064 bytes, and the largest
  // 32-bit count needs a 64-bit product. Zero takes the plain success line. The separator is an
  // argument, so the result does not hang on the machine's regional settings.
  const LineCase cases[] = {
      {0, ",", "       The operation completed successfully."},
      {1, ",", "           512 bytes of disk space recovered."},
      {2, ",", "           1,024 bytes of disk space recovered."},
      {2047, ".", "           1.048.064 bytes of disk space recovered."},
      {0xFFFFFFFFu, ",", "           2,199,023,255,040 bytes of disk space recovered."},
  };
  for (const LineCase& c : cases) EXPECT_EQ(BatchResultLine(c.freed, c.sep), c.expected) << c.freed;
}

TEST(BridgeText, CheckRowsKeepTheirFourColumns) {
  struct RowCase {
    uint32_t severity;
    bool fixOffer;
    const char* expected;
  };
  // Severity is matched by exact value, so 97 is "Unknown" and not "Error". Offering a fix does
  // not change the text: the second column starts empty either way, and the dialog puts "Yes" or
  // "No" there later.
  const RowCase cases[] = {
      {32, false, "Info||2005|m"},     {32, true, "Info||2005|m"},
      {64, false, "Warning||2005|m"},  {64, true, "Warning||2005|m"},
      {96, false, "Error||2005|m"},    {96, true, "Error||2005|m"},
      {128, false, "Critical||2005|m"}, {128, true, "Critical||2005|m"},
      {0, false, "Unknown||2005|m"},   {0, true, "Unknown||2005|m"},
      {97, true, "Unknown||2005|m"},
  };
  for (const RowCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.severity) + (c.fixOffer ? " offered" : " reported"));
    const std::string row = CheckRowText(c.severity, c.fixOffer, 2005, "m");
    EXPECT_EQ(row, c.expected);
    // Three bars make four columns. An unknown severity must not drop one, or the later insertion
    // after the first bar would land in the wrong column.
    EXPECT_EQ(std::count(row.begin(), row.end(), '|'), 3);
  }
}

}  // namespace

}  // namespace bridge_text_test
