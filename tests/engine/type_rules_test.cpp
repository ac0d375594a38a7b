// The partition-type facts in their one table (engine/kvpart_types.cpp) and the conversions in
// theirs (engine/kvapi_convert.cpp), held against what each place chose before: the type byte
// of a created, formatted and unformatted partition by class, size and place, and which
// conversions the engine, the batch and its lock rule knew.  Every old choice is written out
// here case by case, as it stood in its place.
#include <gtest/gtest.h>

#include <string>

#include "engine/enapi.h"
#include "engine/fat/fat_class.h"
#include "engine/kvcreate.h"
#include "engine/kvpart.h"
#include "tests/support/classes_since.h"

// This file's names stay its own when test files are compiled together.
namespace type_rules_test {

namespace {

uint8_t OldHidden(uint8_t type, bool hidden) {
  switch (type) {
    case 0x01: case 0x04: case 0x06: case 0x07: case 0x0B: case 0x0C: case 0x0E:
      return hidden ? static_cast<uint8_t>(type | 0x10) : type;
    default: return type;
  }
}

// enCreate's type byte.
uint8_t OldCreateTypeByte(uint8_t fsClass, uint32_t sectors, bool beyondBios, bool logical,
                          bool hidden, bool allow64K) {
  if (fsClass == FS_UNFORMATTED) {
    const uint32_t cap = allow64K ? 8356159 : 4178367;
    fsClass = sectors > cap ? FS_FAT32 : FS_FAT;
  }
  uint8_t type;
  if (beyondBios && sectors >= 65536 && !logical) {
    type = fsClass == FS_FAT ? 0x0E : fsClass == FS_FAT32 ? 0x0C : 0x07;
  } else if (fsClass == FS_FAT) {
    type = sectors < 32768 ? 0x01 : sectors < 65536 ? 0x04 : 0x06;
  } else if (fsClass == FS_NTFS) {
    type = 0x07;
  } else {
    type = 0x0B;
  }
  return OldHidden(type, hidden);
}

// The FAT format's type byte, with the old type's hidden form and LBA type kept.
uint8_t OldFormatFatTypeByte(uint8_t fatType, uint32_t fsSectors, bool beyondBios, bool logical,
                             uint8_t oldType) {
  const bool lba = beyondBios && !logical;
  uint8_t type;
  if (fatType == FAT_TYPE_32) type = lba ? 0x0C : 0x0B;
  else if (fatType == FAT_TYPE_12) type = 0x01;
  else if (fsSectors < 65536) type = 0x04;
  else type = lba ? 0x0E : 0x06;
  const bool oldHidden = oldType == 0x11 || oldType == 0x14 || oldType == 0x16 || oldType == 0x17 ||
                         oldType == 0x1B || oldType == 0x1C || oldType == 0x1E || oldType == 0x84 ||
                         oldType == 0x93;
  type = OldHidden(type, oldHidden);
  if ((oldType == 0x0E && type == 0x06) || (oldType == 0x1E && type == 0x16) ||
      (oldType == 0x0C && type == 0x0B) || (oldType == 0x1C && type == 0x1B))
    return oldType;
  return type;
}

// UpdateUnformatted's type byte (before its hidden form).
uint8_t OldUnformattedTypeByte(uint32_t count, bool beyond) {
  uint8_t type = 0x01;
  if (count >= 32768) type = 0x04;
  if (count >= 65536) type = beyond ? 0x0E : 0x06;
  if (count >= 4194304) type = beyond ? 0x07 : 0x0B;
  return type;
}

// Sizes at and around every threshold the rules had.
const uint32_t kSizes[] = {0,       1,       32767,   32768,   32769,   65535,   65536,
                           65537,   100000,  4178366, 4178367, 4178368, 4194303, 4194304,
                           4194305, 8356158, 8356159, 8356160, 8388608, 50000000, 0xFFFFFFFFu};

TEST(TypeBytes, ACreatedPartitionTakesTheTypeByteEnCreateGaveItByClassSizeAndPlace) {
  for (int c = 0; c < 256; ++c) {
    if (kvtest::IsClassSince(static_cast<uint8_t>(c))) continue;
    for (uint32_t sectors : kSizes) {
      for (unsigned bits = 0; bits < 16; ++bits) {
        const bool beyond = bits & 1, logical = bits & 2, hidden = bits & 4, allow64K = bits & 8;
        const uint8_t fsClass = static_cast<uint8_t>(c);
        ASSERT_EQ(CreateTypeByte(fsClass, sectors, beyond, logical, hidden, allow64K),
                  OldCreateTypeByte(fsClass, sectors, beyond, logical, hidden, allow64K))
            << "class " << c << " sectors " << sectors << " conditions " << bits;
      }
    }
  }
}

TEST(TypeBytes, AFormattedFatVolumeTakesTheTypeByteItsFormatGaveIt) {
  for (uint8_t fatType : {FAT_TYPE_12, FAT_TYPE_16, FAT_TYPE_32}) {
    for (uint32_t sectors : kSizes) {
      for (int oldType = 0; oldType < 256; ++oldType) {
        for (unsigned bits = 0; bits < 4; ++bits) {
          const bool beyond = bits & 1, logical = bits & 2;
          const uint8_t old = static_cast<uint8_t>(oldType);
          ASSERT_EQ(FormatFatTypeByte(fatType, sectors, beyond, logical, old),
                    OldFormatFatTypeByte(fatType, sectors, beyond, logical, old))
              << "FAT type " << int(fatType) << " sectors " << sectors << " old type " << oldType
              << " conditions " << bits;
        }
      }
    }
  }
}

TEST(TypeBytes, AnUnformattedPartitionIsTypedByItsSizeAsItWas) {
  for (uint32_t sectors : kSizes) {
    for (bool beyond : {false, true}) {
      EXPECT_EQ(TypeByteFor(FS_UNFORMATTED, sectors, TYPE_PLACE{beyond, true}),
                OldUnformattedTypeByte(sectors, beyond))
          << sectors << (beyond ? " beyond" : "");
      // A logical one is never beyond the limit for its type.
      EXPECT_EQ(TypeByteFor(FS_UNFORMATTED, sectors, TYPE_PLACE{beyond, false}),
                OldUnformattedTypeByte(sectors, false))
          << sectors;
    }
  }
}

// ---- Conversions ---------------------------------------------------------------------------

// enConvert carried out FAT to FAT32 and back and FAT to HPFS; the model recorded those and FAT
// to NTFS, which the batch handed to the system's converter.
bool OldConversion(uint8_t from, uint8_t to) {
  return (from == FS_FAT && (to == FS_FAT32 || to == FS_HPFS || to == FS_NTFS)) ||
         (from == FS_FAT32 && to == FS_FAT);
}
bool OldEnConvertWorks(uint8_t from, uint8_t to) {
  return OldConversion(from, to) && !(from == FS_FAT && to == FS_NTFS);
}
// The model and the batch: a change between the FAT types went as a FAT adjust.
bool OldFatAdjust(uint8_t from, uint8_t to) {
  return (from == FS_FAT && to == FS_FAT32) || (from == FS_FAT32 && to == FS_FAT);
}
// The batch's convert record: FAT or FAT32 to HPFS through enConvert, FAT to NTFS through the
// system's converter; every other pair refused.
enum class OldBatch { kRefused, kEnConvert, kSystemConverter };
OldBatch OldBatchConvert(uint8_t from, uint8_t to) {
  const bool fat = from == FS_FAT || from == FS_FAT32;
  if (fat && to == FS_HPFS) return OldBatch::kEnConvert;
  if (from == FS_FAT && to == FS_NTFS) return OldBatch::kSystemConverter;
  return OldBatch::kRefused;
}
// The batch builder and the model tested the volume's lock for every conversion but FAT to
// NTFS.
bool OldLocks(uint8_t from, uint8_t to) { return !(from == FS_FAT && to == FS_NTFS); }
// The FAT adjust's description: a conversion when the FAT type left its class.
uint8_t OldFatAdjustTarget(uint8_t from, uint8_t fatType) {
  if (from == FS_FAT && fatType == 3) return FS_FAT32;
  if (from == FS_FAT32 && fatType == 2) return FS_FAT;
  return 0;
}

TEST(Conversions, EveryPairOfClassesConvertsAsEachPlaceChoseBefore) {
  for (int f = 0; f < 256; ++f) {
    for (int t = 0; t < 256; ++t) {
      const uint8_t from = static_cast<uint8_t>(f), to = static_cast<uint8_t>(t);
      SCOPED_TRACE("from " + std::to_string(f) + " to " + std::to_string(t));
      const FS_CONVERSION* c = enFindConversion(from, to);
      ASSERT_EQ(c != nullptr, OldConversion(from, to));
      EXPECT_EQ(enConversionLocksVolume(c), c == nullptr || OldLocks(from, to));
      if (c == nullptr) {
        // The batch refused a pair without a row, and enConvert too; (FAT32 to HPFS reached
        // enConvert, which refused it the same way.)
        EXPECT_NE(OldBatchConvert(from, to) == OldBatch::kSystemConverter, true);
        continue;
      }
      EXPECT_EQ(c->from, from);
      EXPECT_EQ(c->to, to);
      EXPECT_EQ(c->convert != nullptr, OldEnConvertWorks(from, to));
      EXPECT_EQ(c->kind == CONVERSION_KIND::kFatType, OldFatAdjust(from, to));
      const OldBatch batch = OldBatchConvert(from, to);
      EXPECT_EQ(c->kind == CONVERSION_KIND::kInPlace, batch == OldBatch::kEnConvert);
      EXPECT_EQ(c->kind == CONVERSION_KIND::kAfterExit, batch == OldBatch::kSystemConverter);
      EXPECT_EQ(c->fatType, to == FS_FAT32 && OldFatAdjust(from, to)  ? FAT_TYPE_32
                            : to == FS_FAT && OldFatAdjust(from, to) ? FAT_TYPE_16
                                                                     : 0);
    }
  }
  for (int f = 0; f < 256; ++f) {
    for (uint8_t fatType = 0; fatType < 5; ++fatType) {
      const FS_CONVERSION* c = enFindFatTypeConversion(static_cast<uint8_t>(f), fatType);
      EXPECT_EQ(c != nullptr ? c->to : 0, OldFatAdjustTarget(static_cast<uint8_t>(f), fatType))
          << "from " << f << " FAT type " << int(fatType);
    }
  }
}

}  // namespace

}  // namespace type_rules_test
