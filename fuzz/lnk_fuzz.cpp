// Fuzz target of the shortcut reader and of the drive-letter rewrite of shortcuts: whatever
// the bytes, the reader ends with 0 or kErrorBadFormat and reads nothing outside them; what it
// reads, written again, reads back; the rewrite never changes the file's length.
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
  platform::Shortcut full;
  full.idListPath = "D:\\GAMES\\DOOM.EXE";
  full.localBasePath = "D:\\GAMES\\DOOM.EXE";
  full.volumeLabel = "GAMES";
  full.workingDir = "D:\\GAMES";
  full.description = "Doom";
  full.arguments = "-warp 1";
  full.iconLocation = "d:\\games\\doom.ico";
  full.relativePath = "..\\GAMES\\DOOM.EXE";
  platform::Shortcut ansi = full;
  ansi.unicode = false;
  platform::Shortcut folderOnly;
  folderOnly.idListPath = "C:\\WINDOWS\\";
  std::vector<std::vector<uint8_t>> seeds;
  for (const platform::Shortcut& s : {full, ansi, folderOnly})
    platform::FormatShortcut(s, seeds.emplace_back());
  kvfuzz::WriteNumberedSeeds(folder, seeds);
}

}  // namespace

KV_FUZZ_TARGET(WriteSeeds) {
  // A copy of exactly the input, so that a read past it is seen.
  std::vector<uint8_t> bytes(data, data + size);
  platform::Shortcut shortcut;
  const uint32_t result = platform::ParseShortcut(bytes.data(), bytes.size(), shortcut);
  if (result != 0 && result != platform::kErrorBadFormat) std::abort();
  if (result == 0) {
    std::vector<uint8_t> again;
    platform::Shortcut back;
    if (platform::FormatShortcut(shortcut, again) == 0 &&
        platform::ParseShortcut(again.data(), again.size(), back) != 0)
      std::abort();
  }
  drvlet::FileBytes file(bytes);
  drvlet::HoldsReference(file, "FUZZ.LNK", "D:\\");
  drvlet::Rewrite(file, "FUZZ.LNK", "D:\\", 'E');
  if (bytes.size() != size) std::abort();
  return 0;
}
