// The file systems added after the table tests' old choices were written down: a class above 16
// with a row (a new class takes the number of its own type byte).  The tables that hold every
// class against what the old code chose leave those out; each newer one has a test of its own.
#pragma once
#include <cstdint>

#include "engine/fs_class.h"
#include "engine/mbr_types.h"

namespace kvtest {

inline bool IsClassSince(uint8_t fsClass) {
  return fsClass > MBR_TYPE_LOW_RANGE_END && FindFsClass(fsClass) != nullptr;
}

}  // namespace kvtest
