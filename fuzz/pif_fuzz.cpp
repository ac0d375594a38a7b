// Fuzz target of the PIF fix-up: whatever the header's bytes, fixing it never reads or writes
// outside the header, a changed field ends with a zero inside its 63 bytes, and bytes outside
// the two fields never change.
//
// With KV_FUZZ_WRITE_SEEDS=DIR the program writes its seed inputs into DIR and ends.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_target.h"
#include "kvutil/fixup.h"

namespace {

void WriteSeeds(const std::string& folder) {
  std::string pif(kvutil::kPifHeaderSize, '\0');
  pif.replace(kvutil::kPifProgramOffset, 20, "C:\\APPS\\TOOL\\TOOL.EXE");
  pif.replace(kvutil::kPifDirectoryOffset, 12, "C:\\APPS\\TOOL");
  std::string full(kvutil::kPifHeaderSize, 'C');
  const std::string seeds[] = {pif, full};
  kvfuzz::WriteNumberedSeeds(folder, seeds);
}

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

KV_FUZZ_TARGET(WriteSeeds) {
  uint8_t header[kvutil::kPifHeaderSize] = {};
  std::memcpy(header, data, size < sizeof header ? size : sizeof header);
  uint8_t before[sizeof header];
  std::memcpy(before, header, sizeof header);
  kvutil::PathSubstitutionArray array;
  if (!array.SetSize(1)) return 0;
  kvutil::PathSubstitution& record = array[0];
  std::memset(&record, 0, sizeof record);
  std::strcpy(record.oldLong, "C:\\APPS\\TOOL");
  std::strcpy(record.oldLongUpper, "C:\\APPS\\TOOL");
  std::strcpy(record.newLong, "D:\\A MUCH LONGER DESTINATION FOLDER\\FOR THE TOOL");
  const kvutil::PifFix fix = kvutil::KVFixUp::FixPifHeader(header, array);
  for (size_t i = 0; i < sizeof header; ++i) {
    const bool inField = (i >= kvutil::kPifProgramOffset &&
                          i < kvutil::kPifProgramOffset + kvutil::kPifFieldSize) ||
                         (i >= kvutil::kPifDirectoryOffset &&
                          i < kvutil::kPifDirectoryOffset + kvutil::kPifFieldSize);
    if (!inField) Check(header[i] == before[i]);
  }
  if (fix == kvutil::PifFix::Unchanged) Check(std::memcmp(header, before, sizeof header) == 0);
  for (size_t offset : {kvutil::kPifProgramOffset, kvutil::kPifDirectoryOffset}) {
    if (std::memcmp(header + offset, before + offset, kvutil::kPifFieldSize) != 0) {
      Check(header[offset + kvutil::kPifFieldSize - 1] == 0);
    }
  }
  return 0;
}
