// Fuzz target of the drive-letter rules on arbitrary files, registry texts and pattern
// files: the first byte picks the kind of file, the next three the old text ("X:" or
// "X:\"); whatever the rest, finding and rewriting end, never change the length, and a
// second rewrite of a rewritten plain file finds nothing left of a drive's old text.
// The whole input is also read as KVMAP.DAT and as a registry text.
//
// With KV_FUZZ_WRITE_SEEDS=DIR the program writes its seed inputs into DIR and ends.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/batch/drvlet_rules.h"
#include "fuzz_target.h"

namespace {

const char* const kNames[] = {"A.BAT", "WIN.INI", "APPS.REG", "DOOM.LNK", "GAMES.GRP",
                              "DOOM.PIF", "SETUP.INF", "CONFIG.SYS"};
constexpr size_t kNameCount = sizeof kNames / sizeof kNames[0];

void WriteSeeds(const std::string& folder) {
  const std::string seeds[] = {
      std::string("\x00" "D:\\", 4) + "PATH D:\\DOS;d:\\bin\r\n",
      std::string("\x01" "D: ", 4) + "[x]\r\nCD=D: \r\nload=d:\\x\r\n",
      std::string("\x02" "D:\\", 4) + "\"P\"=\"d:\\\\apps\"\r\n",
      std::string("\x06" "D:\\", 4) + "HSP D:\\",
      "// patterns\r\n*.lnk\r\n  readme  x\r\nabcdefghijklmnopq\r\n",
  };
  kvfuzz::WriteNumberedSeeds(folder, seeds);
}

}  // namespace

KV_FUZZ_TARGET(WriteSeeds) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> patterns = drvlet::ParsePatterns(text);
  if (patterns.size() > drvlet::kMaxPatterns) std::abort();
  for (const std::string& p : patterns)
    if (p.empty() || p.size() > drvlet::kMaxPatternLength) std::abort();

  std::string registryText = text;
  drvlet::TextHoldsReference(registryText.data(), registryText.size(), 'D');
  drvlet::RewriteText(registryText.data(), registryText.size(), 'D', 'E');
  if (registryText.size() != size) std::abort();

  if (size < 4) return 0;
  const char* name = kNames[data[0] % kNameCount];
  std::string old(reinterpret_cast<const char*>(data + 1), data[3] == '\\' ? 3 : 2);
  if (old.find('\0') != std::string::npos) return 0;
  old = drvlet::OldTextForRules(old);
  const char newLetter = old[0] == 'Z' ? 'Y' : 'Z';
  std::vector<uint8_t> bytes(data + 4, data + size);
  const size_t length = bytes.size();
  drvlet::FileBytes file(bytes);
  drvlet::HoldsReference(file, name, old);
  const drvlet::RewriteResult first = drvlet::Rewrite(file, name, old, newLetter);
  if (bytes.size() != length || first.error != 0) std::abort();
  // A plain text file keeps no occurrence of a drive's old text once rewritten.
  const bool driveText = old[0] >= 'A' && old[0] <= 'Z' && old[1] == ':';
  if (std::string(name) == "A.BAT" && first.ofItsKind && driveText) {
    drvlet::FileBytes again(bytes);
    if (drvlet::Rewrite(again, name, old, newLetter).replaced != 0) std::abort();
  }
  return 0;
}
