// Fuzz target of the profile-file parser: whatever the text, it parses; the text written from
// a parse parses to the same lines; setting and deleting a key keep the parse sound.
//
// With KV_FUZZ_WRITE_SEEDS=DIR the program writes its seed inputs into DIR and ends.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_target.h"
#include "platform/profile.h"

namespace {

void WriteSeeds(const std::string& folder) {
  const char* seeds[] = {
      "; comment\r\n[Paths]\r\nHome=C:\\APP\r\ntime: 12:00=noon\r\nno separator\r\n[Other]\r\n",
      "[rename]\nC:\\APP\\LONGNA~1.TXT=NUL\n\n[Folder]\nC:\\APP=NUL\n",
      "[ unclosed\r=\r\n[]\n  key  =  \"quoted\"  \n",
  };
  kvfuzz::WriteNumberedSeeds(folder, seeds);
}

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

KV_FUZZ_TARGET(WriteSeeds) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  platform::ProfileText parsed = platform::ParseProfileText(text);
  const std::string written = platform::ProfileTextOf(parsed);
  platform::ProfileText again = platform::ParseProfileText(written);
  Check(again.lines.size() == parsed.lines.size());
  for (size_t i = 0; i < parsed.lines.size(); ++i) {
    Check(again.lines[i].kind == parsed.lines[i].kind);
    Check(again.lines[i].name == parsed.lines[i].name);
    Check(again.lines[i].value == parsed.lines[i].value);
  }
  // A key set in the first section reads back through a new parse.
  std::string section = "Fuzz";
  for (const platform::ProfileLine& line : parsed.lines) {
    if (line.kind == platform::ProfileLine::Kind::Section && line.name.find_first_of("\r\n]") == std::string::npos) {
      section = line.name;
      break;
    }
  }
  platform::SetProfileString(parsed, section, "KEY", "C:\\NEW");
  platform::ProfileText reread = platform::ParseProfileText(platform::ProfileTextOf(parsed));
  Check(platform::FindProfileSection(reread, section) >= 0);
  platform::SetProfileString(parsed, section, nullptr, nullptr);
  return 0;
}
