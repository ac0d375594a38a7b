// Fuzz target of the program group reader and of the drive-letter rewrite of program groups:
// whatever the bytes, the reader ends with 0 or kErrorBadFormat; what it reads, written again,
// reads back; a rewrite that changed something leaves the words adding up to zero.  Each
// input is tried as it is and with its checksum made right, so that the fuzzer gets past it.
//
// With KV_FUZZ_WRITE_SEEDS=DIR the program writes its seed inputs into DIR and ends.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/batch/drvlet_rules.h"
#include "fuzz_target.h"
#include "platform/shortcut.h"

namespace {

void WriteSeeds(const std::string& folder) {
  platform::ProgramGroup group;
  group.name = "Games";
  platform::ProgramGroupItem doom;
  doom.name = "Doom";
  doom.command = "D:\\GAMES\\DOOM.EXE";
  doom.workingDir = "D:\\GAMES";
  doom.hotKey = 0x0344;
  doom.minimized = true;
  group.items = {doom, doom};
  platform::ProgramGroup empty;
  empty.name = "Empty";
  std::vector<std::vector<uint8_t>> seeds;
  for (const platform::ProgramGroup& g : {group, empty})
    platform::FormatProgramGroup(g, seeds.emplace_back());
  kvfuzz::WriteNumberedSeeds(folder, seeds);
}

uint16_t WordSum(const std::vector<uint8_t>& b) {
  uint16_t sum = 0;
  for (size_t i = 0; i < b.size(); i += 2)
    sum = static_cast<uint16_t>(sum + (b[i] | (i + 1 < b.size() ? b[i + 1] << 8 : 0)));
  return sum;
}

void Try(std::vector<uint8_t> bytes) {
  platform::ProgramGroup group;
  const uint32_t result = platform::ParseProgramGroup(bytes.data(), bytes.size(), group);
  if (result != 0 && result != platform::kErrorBadFormat) std::abort();
  if (result == 0) {
    std::vector<uint8_t> again;
    platform::ProgramGroup back;
    if (platform::FormatProgramGroup(group, again) == 0 &&
        platform::ParseProgramGroup(again.data(), again.size(), back) != 0)
      std::abort();
  }
  const size_t size = bytes.size();
  drvlet::FileBytes file(bytes);
  const drvlet::RewriteResult rewrite = drvlet::Rewrite(file, "FUZZ.GRP", "D:\\", 'E');
  if (bytes.size() != size || (rewrite.replaced > 0 && WordSum(bytes) != 0)) std::abort();
}

}  // namespace

KV_FUZZ_TARGET(WriteSeeds) {
  std::vector<uint8_t> bytes(data, data + size);
  Try(bytes);
  if (size >= platform::kGroupChecksumOffset + 2) {
    const uint16_t checksum = platform::ProgramGroupChecksum(bytes.data(), bytes.size());
    bytes[platform::kGroupChecksumOffset] = static_cast<uint8_t>(checksum);
    bytes[platform::kGroupChecksumOffset + 1] = static_cast<uint8_t>(checksum >> 8);
    Try(bytes);
  }
  return 0;
}
