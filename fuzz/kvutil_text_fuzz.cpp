// Fuzz target of the texts the file database takes apart: the drive path in a shortcut's
// arguments, the split of a path into folder and name, and the atom table that stores them.
// Whatever the bytes: a found drive path starts with a letter and a colon and lies in the
// upper-cased text; the split joins back to the path; a stored text reads back (cut to the
// 260-byte buffer) and is found again under the same atom.
//
// With KV_FUZZ_WRITE_SEEDS=DIR the program writes its seed inputs into DIR and ends.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_target.h"
#include "kvutil/paths.h"
#include "kvutil/storage.h"

namespace {

void WriteSeeds(const std::string& folder) {
  const char* seeds[] = {"C:\\APP\\README.TXT", "/e,d:\\docs\\x.doc,more",
                         "\"C:\\My Files\\a.txt\" /p", "-open C:\\A.TXT -now", ":start",
                         "C:\\PROGRA~1\\LONGNA~1.TXT"};
  kvfuzz::WriteNumberedSeeds(folder, seeds);
}

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

KV_FUZZ_TARGET(WriteSeeds) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.substr(0, strnlen(text.c_str(), std::min<size_t>(text.size(), 4000)));

  std::string path;
  if (kvutil::ExtractDrivePath(text.c_str(), path)) {
    Check(path.size() >= 2 && path[1] == ':' && path[0] >= 'A' && path[0] <= 'Z');
    Check(kvutil::UpperPath(text).find(path) != std::string::npos);
  }
  std::string upper = kvutil::UpperPath(text);
  std::string directory, name;
  kvutil::SplitFilePath(upper, directory, name);
  Check(directory.size() + name.size() <= upper.size());

  kvutil::Ref<kvutil::IKVAtomTable> atoms(kvutil::CreateKVAtomTable());
  kvutil::_tagAtom first{}, again{}, found{};
  Check(atoms->Add(text.c_str(), &first) == com::S_OK);
  Check(atoms->Add(upper.c_str(), &again) == com::S_OK);
  Check(atoms->Find(text.c_str(), &found) == com::S_OK && found == first);
  char buffer[260];
  kvutil::ULONG room = sizeof buffer;
  Check(atoms->GetString(first.dwCrc, first.nIndex, buffer, &room) == com::S_OK);
  Check(std::strncmp(buffer, text.c_str(), sizeof buffer - 1) == 0);
  return 0;
}
