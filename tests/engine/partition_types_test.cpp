// Partition records: type names, file-system classes, hidden and strict types, drive letters.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>

#include "engine/kvpart.h"

// This file's names stay its own when test files are compiled together.
namespace partition_types_test {

namespace {

// Builds an in-memory partition record for the tests. Fields not passed in start
// value-initialized, and the table position is set to the "none" values, so the record claims no
// slot in a partition table. FindByLetter::SetUp adds the next and disk links itself.
KVPARTITION Record(uint8_t type, uint8_t fsClass, uint32_t flags = PART_VALID,
                   char letter = NO_LETTER) {
  KVPARTITION record{};
  record.type = type;
  record.fsClass = fsClass;
  record.flags = flags;
  record.letter = letter;
  record.tableSector = NO_TABLE_SECTOR;
  record.entryIndex = NO_ENTRY;
  return record;
}

// Failure messages use this because streaming a uint8_t would print a character, not a number. A
// byte gives four characters plus the terminator, so 0x07 becomes "0x07" and fits the 8-byte
// buffer.
std::string Hex(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof(text), "0x%02X", value);
  return text;
}

// ---------------------------------------------------------------------------------------------
// Type names.

struct NameCase {
  uint8_t type;
  uint8_t fsClass;  // a class that leaves the name to the type byte
  const char* name;
};

// Every named type byte.  The class is the one the table reader would give, except where
// that class names the partition itself (then a class that does not).
const NameCase kTypeNameCases[] = {
    {0x01, FS_FAT, "FAT12"},
    {0x02, FS_XENIX, "XENIX"},
    {0x03, FS_XENIX, "XENIX2"},
    {0x04, FS_FAT, "FAT16"},
    {0x05, FS_EXTENDED, "Extended"},
    {0x06, FS_FAT, "FAT16B"},
    {0x07, FS_UNFORMATTED, "QNX, UN*X"},
    {0x08, FS_UNKNOWN, "AIX, SplitDrive"},
    {0x09, FS_UNKNOWN, "AIX or Coherent"},
    {0x0A, FS_BOOT_MANAGER, "Boot Manager"},
    {0x0B, FS_FAT32, "FAT32"},
    {0x0C, FS_FAT32, "FAT32X"},
    {0x0E, FS_FAT, "FAT16X"},
    {0x0F, FS_EXTENDED, "ExtendedX"},
    {0x10, FS_UNKNOWN, "OPUS"},
    {0x11, FS_FAT, "Hidden FAT12"},
    {0x14, FS_FAT, "Hidden FAT16"},
    {0x16, FS_FAT, "Hidden FAT16B"},
    {0x17, FS_UNFORMATTED, "Hidden IFS"},
    {0x18, 0x18, "AST Swap"},
    {0x1B, FS_FAT32, "Hidden FAT32"},
    {0x1C, FS_FAT32, "Hidden FAT32X"},
    {0x1E, FS_FAT, "Hidden FAT16X"},
    {0x24, 0x24, "NEC DOS"},
    {0x3C, FS_RECOVERY, "KvRP"},
    {0x40, 0x40, "VENIX 80286"},
    {0x50, 0x50, "Disk Manager"},
    {0x51, FS_NETWARE, "Disk Manager"},
    {0x52, 0x52, "CP/M, Sys V"},
    {0x54, 0x54, "Disk Manager"},
    {0x55, 0x55, "EZ-Drive"},
    {0x56, 0x56, "VFeature"},
    {0x5C, 0x5C, "Priam EDISK"},
    {0x61, 0x61, "SpeedStor"},
    {0x63, 0x63, "Hurd or UN*X"},
    {0x64, FS_NETWARE, "NetWare 286"},
    {0x65, FS_NETWARE, "NetWare"},
    {0x70, 0x70, "DiskSecure"},
    {0x75, 0x75, "PC/IX"},
    {0x80, FS_LINUX_OTHER, "Old MINIX"},
    {0x81, FS_LINUX_OTHER, "MINIX/Linux"},
    {0x82, FS_UNKNOWN, "Linux Swap"},
    {0x83, FS_LINUX_OTHER, "Linux Ext2"},
    {0x86, 0x86, "NT FT Set"},
    {0x87, 0x87, "NT FT Set"},
    {0x93, 0x93, "Amoeba"},
    {0x94, 0x94, "Amoeba BBT"},
    {0xA0, 0xA0, "SaveToDisk"},
    {0xA5, 0xA5, "FreeBSD/386"},
    {0xA7, 0xA7, "NextStep"},
    {0xB7, 0xB7, "BSDI Swap2"},
    {0xB8, 0xB8, "BSDI Swap"},
    {0xC0, 0xC0, "CTOS"},
    {0xC1, 0xC1, "DR-DOS FAT12"},
    {0xC4, 0xC4, "DR-DOS FAT16"},
    {0xC6, 0xC6, "NT FT Set"},
    {0xC7, 0xC7, "NT FT Set"},
    {0xDB, 0xDB, "CP/M, Concurrent DOS, CTOS"},
    {0xE1, 0xE1, "SpeedStor FAT12"},
    {0xE3, 0xE3, "SpeedStor"},
    {0xE4, 0xE4, "SpeedStor FAT16"},
    {0xF1, 0xF1, "SpeedStor"},
    {0xF2, 0xF2, "DOS 3.3+"},
    {0xF4, 0xF4, "SpeedStor"},
    {0xFE, 0xFE, "LANstep"},
    {0xFF, FS_XENIX, "Xenix BBT"},
};

// Named types must read the same through both entry points, with the fallback asked for or not.
// EXPECT_STREQ compares the characters, so it doesn't matter whether the functions return the same
// pointer.
TEST(TypeNames, EveryNamedTypeByteHasItsName) {
  for (const NameCase& c : kTypeNameCases) {
    const KVPARTITION record = Record(c.type, c.fsClass);
    EXPECT_STREQ(enGetTypeName(&record), c.name) << Hex(c.type);
    EXPECT_STREQ(GetTypeName(&record, TYPENAME_FALLBACK), c.name) << Hex(c.type);
  }
}

// Every other type byte is unnamed: "Type XX" with the fallback, "" without.
TEST(TypeNames, TypeBytesWithoutANameFallBackOnlyWhenAsked) {
  // Lookup from type byte to expected name, filled from kTypeNameCases. A byte listed twice there
  // would collapse to one key here, and the count at the end of the test would then no longer
  // match.
  std::map<uint8_t, std::string> named;
  for (const NameCase& c : kTypeNameCases) named[c.type] = c.name;

  int unnamed = 0;
  for (unsigned type = 0; type <= 0xFF; ++type) {
    // The class is FS_UNKNOWN for every byte, so the name can come only from the type. This also
    // re-checks the named bytes under another class: 0x07 is listed with FS_UNFORMATTED but must
    // still give "QNX, UN*X" here.
    const KVPARTITION record = Record(static_cast<uint8_t>(type), FS_UNKNOWN);
    if (named.contains(static_cast<uint8_t>(type))) {
      EXPECT_STREQ(GetTypeName(&record, 0), named[type].c_str()) << Hex(type);
      continue;
    }
    ++unnamed;
    char expected[16];
    std::snprintf(expected, sizeof(expected), "Type %02X", type);
    EXPECT_STREQ(enGetTypeName(&record), "") << Hex(type);
    EXPECT_STREQ(GetTypeName(&record, 0), "") << Hex(type);
    EXPECT_STREQ(GetTypeName(&record, TYPENAME_FALLBACK), expected) << Hex(type);
  }
  // Ties the loop to the table size: 66 rows with distinct bytes leave 190 unnamed types. A
  // duplicate row makes the right side smaller than the real count and fails here.
  EXPECT_EQ(unnamed, 256 - static_cast<int>(std::size(kTypeNameCases)));
}

TEST(TypeNames, FallbackSpellsTheTypeInTwoUpperCaseHexDigits) {
  const struct {
    uint8_t type;
    const char* name;
  } cases[] = {{0x00, "Type 00"}, {0x0D, "Type 0D"}, {0x12, "Type 12"},
               {0x84, "Type 84"}, {0xAB, "Type AB"}, {0xEF, "Type EF"}};
  for (const auto& c : cases) {
    // The type byte doubles as the class, which is also what FsClassOfType gives unrecognised
    // types above 0x10, such as 0x12. The fallback text must still come out, so such a class must
    // not supply a name of its own.
    const KVPARTITION record = Record(c.type, c.type);
    EXPECT_STREQ(GetTypeName(&record, TYPENAME_FALLBACK), c.name);
  }
}

// These classes name the partition whatever its type byte; the hidden bit (0x10) of the type
// gives the hidden name of NTFS, HPFS and ext2.
TEST(TypeNames, ClassNamesTakePrecedenceOverTheTypeByte) {
  // Several rows pair a class with a byte that has another name in kTypeNameCases: 0x06 alone is
  // "FAT16B", but with FS_NTFS it is "NTFS". Free space ignores the hidden bit, so 0x16 with
  // FS_FREE stays "Free Space", while 0x93 with FS_EXT2 has bit 0x10 set and reads "Hidden Linux
  // Ext2".
  const NameCase cases[] = {
      {0x00, FS_FREE, "Free Space"},
      {0x16, FS_FREE, "Free Space"},
      {0x07, FS_NTFS, "NTFS"},
      {0x06, FS_NTFS, "NTFS"},
      {0x17, FS_NTFS, "Hidden NTFS"},
      {0x16, FS_NTFS, "Hidden NTFS"},
      {0x05, FS_EPBR, "EPBR"},
      {0x0F, FS_EPBR, "EPBR"},
      {0x00, FS_EPBR, "EPBR"},
      {0x07, FS_HPFS, "HPFS"},
      {0x17, FS_HPFS, "Hidden HPFS"},
      {0x83, FS_EXT2, "Linux Ext2"},
      {0x80, FS_EXT2, "Linux Ext2"},
      {0x93, FS_EXT2, "Hidden Linux Ext2"},
      {0x82, FS_LINUX_SWAP, "Linux Swap"},
      {0x45, FS_LINUX_SWAP, "Linux Swap"},
  };
  for (const NameCase& c : cases) {
    const KVPARTITION record = Record(c.type, c.fsClass);
    // The unary plus promotes the uint8_t class to int so that the message shows a number rather
    // than a raw character.
    EXPECT_STREQ(enGetTypeName(&record), c.name) << Hex(c.type) << " class " << +c.fsClass;
    EXPECT_STREQ(GetTypeName(&record, TYPENAME_FALLBACK), c.name)
        << Hex(c.type) << " class " << +c.fsClass;
  }
}

// A null record yields an empty string, not a null pointer, since EXPECT_STREQ treats a null
// pointer and "" as different. Asking for the fallback changes nothing, as there is no type byte
// to print.
TEST(TypeNames, NullRecordHasAnEmptyName) {
  EXPECT_STREQ(enGetTypeName(nullptr), "");
  EXPECT_STREQ(GetTypeName(nullptr, TYPENAME_FALLBACK), "");
}

// ---------------------------------------------------------------------------------------------
// File-system classes.

// What the table reader found, as bits.
enum : unsigned {
  // Each probe bit is a separate power of two, so counting from 0 to kAllProbeBits visits all 32
  // combinations. A new bit has to be added to the mask as well (1 + 2 + 4 + 8 + 16 = 31), or the
  // exhaustive test will miss it.
  kInEpbrBit = 1,
  kSignatureBit = 2,
  kNtfsNameBit = 4,
  kExt2Bit = 8,
  kSwapBit = 16,
  kAllProbeBits = 31,
};

// The boot sector named NTFS is the NTFS row's claim; an ext2 superblock and a swap signature
// are the signatures of their classes (a partition carries one of them at most; with both bits
// the swap signature is the one found).
constexpr FS_PROBE Probe(unsigned bits) {
  // Turns a bit set into the input of FsClassOfType. For all bits (31) the result is inEpbr and
  // bootSignature true, namedClass FS_NTFS and signatureClass FS_LINUX_SWAP. Being constexpr, it
  // lets the named probes below be compile-time constants.
  FS_PROBE probe{};
  probe.inEpbr = (bits & kInEpbrBit) != 0;
  probe.bootSignature = (bits & kSignatureBit) != 0;
  // The name is set independently of the boot signature, so a probe can carry the NTFS name
  // without it. The rows that expect FS_UNFORMATTED for such a sector depend on this.
  probe.namedClass = (bits & kNtfsNameBit) != 0 ? FS_NTFS : FS_UNKNOWN;
  probe.signatureClass = (bits & kSwapBit) != 0   ? FS_LINUX_SWAP
                         : (bits & kExt2Bit) != 0 ? FS_EXT2
                                                  : FS_UNKNOWN;
  return probe;
}

constexpr FS_PROBE kFormatted = Probe(kSignatureBit);
constexpr FS_PROBE kNoSignature = Probe(0);
constexpr FS_PROBE kNtfsBootSector = Probe(kSignatureBit | kNtfsNameBit);
constexpr FS_PROBE kNtfsNameWithoutSignature = Probe(kNtfsNameBit);
constexpr FS_PROBE kInEpbr = Probe(kInEpbrBit);
// Unlike kSwap, this probe also has the boot signature. The swap row for 0x82 therefore shows that
// a swap partition is recognised with no boot signature at all.
constexpr FS_PROBE kExt2 = Probe(kSignatureBit | kExt2Bit);
constexpr FS_PROBE kSwap = Probe(kSwapBit);
constexpr FS_PROBE kEverything = Probe(kAllProbeBits);

// One input pair for FsClassOfType and the class it must return. The label only appears in the
// failure message, to tell apart rows that share a type byte.
struct ClassCase {
  const char* what;
  uint8_t type;
  FS_PROBE probe;
  uint8_t fsClass;
};

// What the probe found counts only under matching types. Only the extended types react to inEpbr:
// 0x06 in an EPBR is still FS_FAT. Ext2 counts under 0x80, 0x81 and 0x83, and swap under 0x82, so
// 0x83 with a swap signature falls to FS_LINUX_OTHER, and 0x93 with ext2 keeps its own byte as
// class.
const ClassCase kClassCases[] = {
    // Extended types: the extended partition in the MBR, a link in an EPBR.
    {"extended in MBR", 0x05, kFormatted, FS_EXTENDED},
    {"extendedX in MBR", 0x0F, kNoSignature, FS_EXTENDED},
    {"extended in EPBR", 0x05, kInEpbr, FS_EPBR},
    {"extendedX in EPBR", 0x0F, kInEpbr, FS_EPBR},
    {"Linux extended in MBR", 0x85, kNoSignature, FS_EXTENDED},
    {"Linux extended in EPBR", 0x85, kInEpbr, FS_EPBR},
    // FAT12/16, visible and hidden.
    {"FAT12", 0x01, kFormatted, FS_FAT},
    {"FAT16", 0x04, kFormatted, FS_FAT},
    {"FAT16B", 0x06, kFormatted, FS_FAT},
    {"FAT16X", 0x0E, kFormatted, FS_FAT},
    {"hidden FAT12", 0x11, kFormatted, FS_FAT},
    {"hidden FAT16", 0x14, kFormatted, FS_FAT},
    {"hidden FAT16B", 0x16, kFormatted, FS_FAT},
    {"hidden FAT16X", 0x1E, kFormatted, FS_FAT},
    {"FAT in an EPBR", 0x06, Probe(kInEpbrBit | kSignatureBit), FS_FAT},
    // FAT32.
    {"FAT32", 0x0B, kFormatted, FS_FAT32},
    {"FAT32X", 0x0C, kFormatted, FS_FAT32},
    {"hidden FAT32", 0x1B, kFormatted, FS_FAT32},
    {"hidden FAT32X", 0x1C, kFormatted, FS_FAT32},
    // IFS: HPFS unless the boot sector is named NTFS.
    {"IFS", 0x07, kFormatted, FS_HPFS},
    {"hidden IFS", 0x17, kFormatted, FS_HPFS},
    {"IFS named NTFS", 0x07, kNtfsBootSector, FS_NTFS},
    {"hidden IFS named NTFS", 0x17, kNtfsBootSector, FS_NTFS},
    // NTFS under a FAT type (the FAT sector counts of such a boot sector are zero).
    {"FAT16B named NTFS", 0x06, kNtfsBootSector, FS_NTFS},
    {"FAT12 named NTFS", 0x01, kNtfsBootSector, FS_NTFS},
    {"hidden FAT16X named NTFS", 0x1E, kNtfsBootSector, FS_NTFS},
    // Only FAT (12/16) and IFS types are taken for NTFS by their OEM name.
    {"FAT32 named NTFS", 0x0B, kNtfsBootSector, FS_FAT32},
    {"hidden FAT32X named NTFS", 0x1C, kNtfsBootSector, FS_FAT32},
    // No 0xAA55: unformatted, and the signature is tested before the OEM name.
    {"FAT12 without signature", 0x01, kNoSignature, FS_UNFORMATTED},
    {"hidden FAT16 without signature", 0x14, kNoSignature, FS_UNFORMATTED},
    {"FAT32X without signature", 0x0C, kNoSignature, FS_UNFORMATTED},
    {"hidden FAT32 without signature", 0x1B, kNoSignature, FS_UNFORMATTED},
    {"IFS without signature", 0x07, kNoSignature, FS_UNFORMATTED},
    {"hidden IFS without signature", 0x17, kNoSignature, FS_UNFORMATTED},
    {"FAT16B named NTFS without signature", 0x06, kNtfsNameWithoutSignature,
     FS_UNFORMATTED},
    {"IFS named NTFS without signature", 0x07, kNtfsNameWithoutSignature, FS_UNFORMATTED},
    // Linux and MINIX.
    {"old MINIX with ext2", 0x80, kExt2, FS_EXT2},
    {"MINIX/Linux with ext2", 0x81, kExt2, FS_EXT2},
    {"Linux with ext2", 0x83, kExt2, FS_EXT2},
    {"old MINIX", 0x80, kFormatted, FS_LINUX_OTHER},
    {"MINIX/Linux", 0x81, kNoSignature, FS_LINUX_OTHER},
    {"Linux without ext2", 0x83, kFormatted, FS_LINUX_OTHER},
    {"Linux with a swap signature", 0x83, kSwap, FS_LINUX_OTHER},
    {"swap", 0x82, kSwap, FS_LINUX_SWAP},
    {"swap type without signature", 0x82, kFormatted, FS_UNKNOWN},
    {"swap type with ext2", 0x82, kExt2, FS_UNKNOWN},
    // Fixed classes: the probe does not matter.
    {"Boot Manager", 0x0A, kFormatted, FS_BOOT_MANAGER},
    {"Boot Manager, everything", 0x0A, kEverything, FS_BOOT_MANAGER},
    {"XENIX", 0x02, kFormatted, FS_XENIX},
    {"XENIX2", 0x03, kNoSignature, FS_XENIX},
    {"Xenix BBT", 0xFF, kEverything, FS_XENIX},
    {"recovery", 0x3C, kFormatted, FS_RECOVERY},
    {"recovery, everything", 0x3C, kEverything, FS_RECOVERY},
    {"NetWare 0x51", 0x51, kFormatted, FS_NETWARE},
    {"NetWare 286", 0x64, kNoSignature, FS_NETWARE},
    {"NetWare", 0x65, kEverything, FS_NETWARE},
    // Unrecognised up to 0x10: class 0.
    {"empty", 0x00, kFormatted, FS_UNKNOWN},
    {"AIX", 0x08, kFormatted, FS_UNKNOWN},
    {"AIX or Coherent", 0x09, kEverything, FS_UNKNOWN},
    {"0x0D", 0x0D, kFormatted, FS_UNKNOWN},
    {"OPUS", 0x10, kEverything, FS_UNKNOWN},
    // Unrecognised above 0x10: the type byte itself.
    {"0x12", 0x12, kFormatted, 18},
    {"0x12, everything", 0x12, kEverything, 0x12},
    {"AST Swap", 0x18, kFormatted, 0x18},
    {"Disk Manager 0x50", 0x50, kFormatted, 0x50},
    {"Disk Manager 0x54", 0x54, kFormatted, 0x54},
    {"hidden drive C:", 0x84, kNtfsBootSector, 0x84},
    {"NT FT Set", 0x86, kFormatted, 0x86},
    {"Amoeba", 0x93, kExt2, 0x93},
    {"LANstep", 0xFE, kFormatted, 0xFE},
};

TEST(FsClasses, ClassOfEachTypeAndBootSector) {
  for (const ClassCase& c : kClassCases) {
    EXPECT_EQ(+FsClassOfType(c.type, c.probe), +c.fsClass) << c.what << " " << Hex(c.type);
  }
}

// Over every type byte and every probe: free space and bad tables are never derived from a
// type, and a class above 16 is always the type byte itself.
TEST(FsClasses, NoTypeGivesFreeOrBadTableAndHighClassesEqualTheType) {
  // Runs 256 types times 32 probes, 8192 calls, so the rules hold for combinations that
  // kClassCases does not list.
  for (unsigned type = 0; type <= 0xFF; ++type) {
    for (unsigned bits = 0; bits <= kAllProbeBits; ++bits) {
      const FS_PROBE probe = Probe(bits);
      const uint8_t fsClass = FsClassOfType(static_cast<uint8_t>(type), probe);
      EXPECT_NE(fsClass, FS_FREE) << Hex(type) << " probe " << bits;
      EXPECT_NE(fsClass, FS_BAD_TABLE) << Hex(type) << " probe " << bits;
      // Type 0x12 gives class 18, which equals the type and passes. A class shared by several
      // types, as FS_FAT is by 0x01 and 0x04, could not equal each of them, so such constants have
      // to stay at or below FS_UNFORMATTED.
      if (fsClass > FS_UNFORMATTED) {
        EXPECT_EQ(fsClass, type) << "probe " << bits;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Hidden and strict types.

const std::set<unsigned> kHidden = {0x11, 0x14, 0x16, 0x17, 0x1B, 0x1C, 0x1E, 0x84, 0x93};
// Each variant is the visible type with bit 0x10 added, as in 0x0C to 0x1C. The bit alone does not
// make a pair: 0x83 has no entry although 0x93 counts as hidden, and 0x84 is hidden without a
// visible partner here.
const std::map<unsigned, unsigned> kHiddenVariant = {
    {0x01, 0x11}, {0x04, 0x14}, {0x06, 0x16}, {0x07, 0x17},
    {0x0B, 0x1B}, {0x0C, 0x1C}, {0x0E, 0x1E},
};
// These are exactly the seven visible types of kHiddenVariant and their seven hidden forms. The
// other two hidden types, 0x84 and 0x93, are not strict.
const std::set<unsigned> kStrict = {0x01, 0x04, 0x06, 0x0E, 0x11, 0x14, 0x16,
                                    0x1E, 0x0B, 0x0C, 0x1B, 0x1C, 0x07, 0x17};

TEST(HiddenTypes, ExactlyTheHiddenSetIsHidden) {
  for (unsigned type = 0; type <= 0xFF; ++type) {
    // Comparing over all 256 bytes also catches types wrongly reported as hidden. A plain test of
    // bit 0x10 would fail, since 0x10 and 0x12 have the bit but are not in the set.
    EXPECT_EQ(IsHiddenType(static_cast<uint8_t>(type)), kHidden.contains(type)) << Hex(type);
  }
}

TEST(HiddenTypes, MakeHiddenTypeHidesOnlyTheSevenHideableTypes) {
  for (unsigned type = 0; type <= 0xFF; ++type) {
    const uint8_t byte = static_cast<uint8_t>(type);
    const auto variant = kHiddenVariant.find(type);
    // Types without a variant are expected back unchanged, and that includes those already hidden:
    // 0x16 stays 0x16.
    const unsigned expected = variant != kHiddenVariant.end() ? variant->second : type;
    EXPECT_EQ(MakeHiddenType(byte, true), expected) << Hex(type);
    // Passing false does not reveal a hidden type; it returns the byte as given, so 0x16 remains
    // 0x16 and is not turned into 0x06.
    EXPECT_EQ(MakeHiddenType(byte, false), type) << Hex(type);
  }
  // 0x0F lies next to the hideable FAT types, but setting its hidden bit would give 0x1F, which is
  // not a hidden type, so it must come back untouched.
  EXPECT_EQ(MakeHiddenType(0x0F, true), 0x0F);
  EXPECT_EQ(MakeHiddenType(0x0C, true), 0x1C);
}

TEST(HiddenTypes, EveryHiddenVariantCountsAsHidden) {
  for (const auto& [type, hidden] : kHiddenVariant) {
    EXPECT_FALSE(IsHiddenType(static_cast<uint8_t>(type))) << Hex(type);
    EXPECT_TRUE(IsHiddenType(static_cast<uint8_t>(hidden))) << Hex(hidden);
  }
}

TEST(HiddenTypes, NewTypeOfAHiddenPartitionStaysHidden) {
  // The current type decides whether to hide, and the requested type decides the result. From
  // 0x84, a request for 0x07 becomes 0x17. When the request has no hidden variant, as with 0x83,
  // it is kept as it is and the call still succeeds, so the partition ends up with a visible type.
  const struct {
    uint8_t current;
    uint8_t requested;
    uint8_t result;
  } cases[] = {
      {0x16, 0x0C, 0x1C},  // hidden FAT16B converted to FAT32X
      {0x84, 0x07, 0x17},  // hidden drive C: converted to IFS
      {0x93, 0x0B, 0x1B},
      {0x1C, 0x1B, 0x1B},  // already hidden
      {0x17, 0x83, 0x83},  // no hidden variant
      {0x17, 0x0F, 0x0F},
      {0x06, 0x0C, 0x0C},  // visible partition
      {0x07, 0x06, 0x06},
  };
  for (const auto& c : cases) {
    // The class is FS_FAT in every row, even for 0x84 and 0x93, so the outcomes differ only
    // through the type bytes.
    const KVPARTITION record = Record(c.current, FS_FAT);
    // In and out parameter: it holds the requested type before the call and the type to store
    // after it. A local copy is needed because the table is const.
    uint8_t type = c.requested;
    EXPECT_EQ(PreserveHiddenType(&record, &type), KV_OK);
    EXPECT_EQ(+type, +c.result) << Hex(c.current) << " -> " << Hex(c.requested);
  }
}

TEST(HiddenTypes, PreserveHiddenTypeRejectsNullArguments) {
  const KVPARTITION record = Record(0x16, FS_FAT);
  uint8_t type = 0x06;
  EXPECT_EQ(PreserveHiddenType(nullptr, &type), ERR_BAD_ARGUMENT);
  // The error path must leave the caller's type alone, so 0x06 is still there after the null
  // record is refused.
  EXPECT_EQ(type, 0x06);
  EXPECT_EQ(PreserveHiddenType(&record, nullptr), ERR_BAD_ARGUMENT);
}

TEST(StrictTypes, ExactlyTheFatFat32AndIfsTypesAreStrict) {
  for (unsigned type = 0; type <= 0xFF; ++type) {
    EXPECT_EQ(IsStrictType(static_cast<uint8_t>(type)), kStrict.contains(type)) << Hex(type);
  }
}

// ---------------------------------------------------------------------------------------------
// Logical partitions and drive letters.

TEST(LogicalPartitions, LogicalFlagCountsExceptForExtendedAndLinkRecords) {
  const struct {
    uint32_t flags;
    uint8_t fsClass;
    bool logical;
  } cases[] = {
      {PART_VALID | PART_LOGICAL, FS_FAT, true},
      {PART_LOGICAL, FS_FREE, true},  // free space inside the extended partition
      {PART_VALID | PART_LOGICAL, 0x93, true},
      {PART_VALID | PART_LOGICAL, FS_EPBR, false},
      {PART_VALID | PART_LOGICAL, FS_EXTENDED, false},
      {PART_VALID, FS_FAT, false},
      {PART_VALID | PART_ACTIVE, FS_NTFS, false},
  };
  for (const auto& c : cases) {
    // The type byte stays 0x06 throughout, so the extended and link rows are turned down because
    // of their class, not their type. The free space row lacks PART_VALID, which shows that the
    // logical flag is enough without it.
    const KVPARTITION record = Record(0x06, c.fsClass, c.flags);
    EXPECT_EQ(IsLogicalPartition(&record), c.logical)
        << "flags " << c.flags << " class " << +c.fsClass;
  }
  EXPECT_FALSE(IsLogicalPartition(nullptr));
}

TEST(DriveLetters, SetPartitionLetterStoresTheLetterAndMarksItKnown) {
  // Starts with three flags set so that the exact comparison below proves the letter flag is added
  // to them, with none cleared and no others set.
  KVPARTITION record = Record(0x06, FS_FAT, PART_VALID | PART_ACTIVE | AVAIL_INFO);
  EXPECT_EQ(SetPartitionLetter(&record, 'D'), KV_OK);
  EXPECT_EQ(record.letter, 'D');
  EXPECT_EQ(record.flags, PART_VALID | PART_ACTIVE | AVAIL_INFO | PART_LETTER_KNOWN);
  EXPECT_EQ(SetPartitionLetter(nullptr, 'D'), ERR_BAD_ARGUMENT);
}

// Two disks: C: and a letterless partition on the first, D: and E: on the second.
class FindByLetter : public ::testing::Test {
 protected:
  // The records are assigned first and linked afterwards, because assigning a fresh Record
  // overwrites the whole structure, including next and disk. Setting the links earlier would lose
  // them.
  void SetUp() override {
    first_ = Record(0x06, FS_FAT, PART_VALID, 'C');
    noLetter_ = Record(0x83, FS_EXT2, PART_VALID, NO_LETTER);
    second_ = Record(0x0C, FS_FAT32, PART_VALID, 'D');
    third_ = Record(0x0B, FS_FAT32, PART_VALID | PART_LOGICAL, 'E');
    first_.next = &noLetter_;
    second_.next = &third_;
    disk0_.firstPartition = &first_;
    disk0_.next = &disk1_;
    disk0_.index = 0;
    disk1_.firstPartition = &second_;
    disk1_.next = nullptr;
    disk1_.index = 1;
    first_.disk = noLetter_.disk = &disk0_;
    second_.disk = third_.disk = &disk1_;
  }

  // The lists point at these members directly, so they are valid only as long as the fixture
  // object. GoogleTest builds a new fixture for each test, and nothing has to be freed.
  KVPARTITION first_{}, noLetter_{}, second_{}, third_{};
  KVDISK disk0_{}, disk1_{};
};

TEST_F(FindByLetter, FindsTheLetterOnAnyDiskInEitherCase) {
  const struct {
    char letter;
    KVPARTITION* expected;
  } cases[] = {
      {'C', &first_}, {'c', &first_}, {'D', &second_},
      {'d', &second_}, {'E', &third_}, {'e', &third_},
  };
  for (const auto& c : cases) {
    // Every search starts at the first disk. Finding D: requires following the disk's next link,
    // and E: also the partition's next link, past second_, to a logical partition.
    EXPECT_EQ(FindPartitionByLetterIn(&disk0_, c.letter), c.expected) << c.letter;
  }
}

TEST_F(FindByLetter, NullWhenNoPartitionHasTheLetter) {
  EXPECT_EQ(FindPartitionByLetterIn(&disk0_, 'F'), nullptr);
  EXPECT_EQ(FindPartitionByLetterIn(&disk0_, 'z'), nullptr);
  // noLetter_ stores exactly this value, so a plain comparison of letters would return it. The
  // lookup has to refuse NO_LETTER as a search key.
  EXPECT_EQ(FindPartitionByLetterIn(&disk0_, NO_LETTER), nullptr);
  // A null disk list counts as empty and gives null, the same answer as for a letter that is not
  // in use.
  EXPECT_EQ(FindPartitionByLetterIn(nullptr, 'C'), nullptr);
}

}  // namespace

}  // namespace partition_types_test
