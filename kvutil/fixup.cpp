/*
 * Rewrites references to moved folders in text files, shortcuts, INI files, PIF headers and
 * registry values. Each fix-up reads a text, hands it to KVFixUp::Substitute with the array of old
 * and new folders, and stores the result when something was replaced. BuildSubstitution prepares
 * one record of that array; the short forms can be had only for a folder that exists at that
 * moment. The passes over the Windows folder take their file names from the database and then call
 * the INI and PIF fix-ups file by file.
 */
#include "kvutil/fixup.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "platform/com/shell_link.h"
#include "platform/profile.h"
#include "platform/text.h"
#include "platform/winfile.h"

namespace kvutil {

using com::S_OK;

namespace {

// Converts in place, zero bytes included, so an offset in the result names the same byte of the
// original; ReplaceAll depends on that.
std::string Upper(std::string text) {
  platform::CharUpperBuffA(text.data(), static_cast<uint32_t>(text.size()));
  return text;
}

// The bound keeps the read inside a field that is filled to its last byte and has no terminating
// zero.
std::string Field(const char* text) { return std::string(text, strnlen(text, kActionPathSize)); }

// Where a matched folder may end: the end of the text or a character that ends a path
// component in the places these texts come from.
bool EndsComponent(const std::string& text, size_t at) {
  if (at >= text.size()) return true;
  // With C:\OLD as the old folder, C:\OLD\A.TXT matches because a backslash follows, while
  // C:\OLDER does not because E follows.
  switch (text[at]) {
    case '\\': case '/': case '"': case ',': case ';':
    case ' ': case '\t': case '\r': case '\n': case '\0':
      return true;
    default:
      return false;
  }
}

// Replaces every occurrence of `oldUpper` (compared with the upper-cased text) by
// `replacement`; 1 when anything was replaced.
int ReplaceAll(const std::string& text, const std::string& oldUpper,
               const std::string& replacement, std::string& output) {
  // An empty old path would match without moving `at` forward, and the loop would not end. Records
  // without a usable short form arrive here as empty and are passed over.
  if (oldUpper.empty()) return 0;
  const std::string upper = Upper(text);
  std::string result;
  result.reserve(text.size());
  int replaced = 0;
  size_t at = 0;
  while (at < text.size()) {
    // Near the end of the text, compare sees fewer characters than the old path has and reports a
    // difference. The scan goes on behind the replaced text and does not look at the replacement,
    // so a new folder that contains the old one is inserted once.
    if (upper.compare(at, oldUpper.size(), oldUpper) == 0 &&
        EndsComponent(text, at + oldUpper.size())) {
      result += replacement;
      at += oldUpper.size();
      replaced = 1;
    } else {
      result += text[at++];
    }
  }
  // The result is built apart and moved only at the end, because Substitute passes the same string
  // as `text` and `output`.
  if (replaced) output = std::move(result);
  return replaced;
}

// Gives the INI and registry passes a cheap length test before Substitute. A record without a
// short form counts as 0, which makes that test pass for every text; an empty array gives 0 too.
size_t ShortestOldShortPath(PathSubstitutionArray& array) {
  size_t shortest = SIZE_MAX;
  for (size_t i = 0; i < array.GetSize(); ++i) {
    shortest = std::min(shortest, strnlen(array[i].oldShort, kActionPathSize));
  }
  return shortest == SIZE_MAX ? 0 : shortest;
}

std::string JoinPath(const std::string& directory, const std::string& name) {
  if (!directory.empty() && directory.back() == '\\') return directory + name;
  return directory + "\\" + name;
}

// The full path of a file record; false when a text cannot be read back.
bool RecordPath(KVFileDataBase& database, const _tagFileRecord& record, std::string& path) {
  std::string directory, name;
  if (!database.AtomText(record.directory, directory) || !database.AtomText(record.name, name)) {
    return false;
  }
  path = JoinPath(directory, name);
  return true;
}

// The directory record of a directory node; false when it has none.
bool DirectoryOf(KVFileDataBase& database, KVHANDLE node, _tagDirRecord& record) {
  // The null test comes first, so callers may pass the result of Find unchecked.
  return node && database.CopyDirRecord(database.DirectoryTree()->Data(node), record);
}

// The Windows folder's files that the INI pass fixes.
std::vector<std::string> WindowsIniFiles(KVFileDataBase& database) {
  std::vector<std::string> paths;
  if (!database.Initialised()) return paths;
  _tagDirRecord folder{};
  if (!DirectoryOf(database, database.DirectoryTree()->Find(database.windowsFolder), folder)) {
    return paths;
  }
  _tagAtom win{}, system{};
  // The loop below compares names as atoms, not as text, so both atoms are needed before it
  // starts. When either is not in the table the list is empty.
  if (database.Atoms()->Find("WIN.INI", &win) != S_OK ||
      database.Atoms()->Find("SYSTEM.INI", &system) != S_OK) {
    return paths;
  }
  std::unique_ptr<KVList> files = database.DirectoryFiles(folder);
  for (KVHANDLE node = files->Head(); node; node = files->Next(node)) {
    _tagFileRecord record{};
    std::string path;
    if (!database.CopyFileRecord(files->Item(node), record)) continue;
    // The low byte of the flags holds the file's kind; the higher bits must be masked off before
    // comparing.
    if ((record.dwFlags & 0xFF) != kFileIni || record.name == win || record.name == system) {
      continue;
    }
    if (RecordPath(database, record, path)) paths.push_back(path);
  }
  return paths;
}

// Substitutes one fixed-size PIF field; false when the new text fits in no form.
PifFix FixPifField(uint8_t* field, PathSubstitutionArray& array) {
  // A field may use all 63 bytes without a terminating zero, so the length is bounded by the
  // field.
  std::string text(reinterpret_cast<const char*>(field), strnlen(reinterpret_cast<const char*>(field), kPifFieldSize));
  std::string output;
  if (!KVFixUp::Substitute(text, array, output)) return PifFix::Unchanged;
  // At most 62 characters fit beside the zero. A new path of 70 characters is tried in its short
  // form: one of 40 is stored, one of 63 gives NotFixed and leaves the field alone.
  if (output.size() > kPifFieldSize - 1) {
    char shortForm[platform::kMaxPath] = {};
    uint32_t n = platform::GetShortPathNameA(output.c_str(), shortForm, sizeof shortForm);
    // GetShortPathNameA returns 0 on failure and the needed size when the buffer is too small, so
    // both ends of the range are errors.
    if (n == 0 || n >= sizeof shortForm || n > kPifFieldSize - 1) return PifFix::NotFixed;
    output.assign(shortForm, n);
  }
  // Clearing the whole field first removes the tail of a longer old path and supplies the
  // terminating zero, which the copy does not write.
  std::memset(field, 0, kPifFieldSize);
  std::memcpy(field, output.data(), output.size());
  return PifFix::Changed;
}

}  // namespace

void BuildSubstitution(const char* from, const char* to, PathSubstitution& record) {
  // strncpy adds no zero when the text reaches the limit of 259 characters; the zero behind it
  // comes from this fill.
  std::memset(&record, 0, sizeof record);
  std::strncpy(record.newLong, to, kMaxPathText);
  std::strncpy(record.oldLong, from, kMaxPathText);
  std::strncpy(record.oldLongUpper, Upper(Field(from)).c_str(), kMaxPathText);
  uint32_t n = platform::GetShortPathNameA(from, record.oldShort, sizeof record.oldShort);
  // Without an old short form oldShortUpper stays empty, and Substitute works with the long form
  // alone.
  if (n == 0 || n >= sizeof record.oldShort) {
    record.oldShort[0] = 0;
    return;
  }
  n = platform::GetShortPathNameA(to, record.newShort, sizeof record.newShort);
  // Returning before oldShortUpper is filled switches the short pass off; otherwise a short old
  // path would be replaced by an empty text.
  if (n == 0 || n >= sizeof record.newShort) {
    record.newShort[0] = 0;
    return;
  }
  std::strncpy(record.oldShortUpper, Upper(Field(record.oldShort)).c_str(), kMaxPathText);
}

int KVFixUp::Substitute(const std::string& text, PathSubstitutionArray& array,
                        std::string& output) {
  if (array.GetSize() == 0) return 0;
  std::string work = text;
  int any = 0;
  // Records are applied in order, each to the result of the one before, so a later record can
  // match text that an earlier one put in. The order of the array therefore matters.
  for (size_t i = 0; i < array.GetSize(); ++i) {
    const PathSubstitution& record = array[i];
    int replaced = ReplaceAll(work, Field(record.oldShortUpper), Field(record.newShort), work);
    // The long form is tried only when the short one replaced nothing. If D:\A moves to D:\A\B and
    // both forms are alike, a second pass would match the new text and give D:\A\B\B.
    if (!replaced) {
      replaced = ReplaceAll(work, Field(record.oldLongUpper), Field(record.newLong), work);
    }
    any |= replaced;
  }
  output = work;
  return any;
}

int KVFixUp::FixTextFile(const char* path, PathSubstitutionArray& array) {
  platform::Win32FindData data{};
  platform::FileHandle find = platform::FindFirstFileA(path, &data);
  if (find == platform::kInvalidHandleValue) return 0;
  platform::FindClose(find);
  // The whole file, zero bytes included.
  const uint32_t size = data.sizeLow;
  // An empty file cannot be mapped, and a nonzero high half means 4 GB or more, which the 32-bit
  // size cannot express.
  if (size == 0 || data.sizeHigh != 0 || (data.attributes & platform::kFileAttributeDirectory)) {
    return 0;
  }
  std::string text;
  {
    KVMappedFile mapped;
    if (!mapped.OpenExisting(path, size, true) || !mapped.View()) return 0;
    text.assign(static_cast<const char*>(mapped.View()), size);
  }
  std::string output;
  if (!Substitute(text, array, output) || output.empty()) return 0;
  KVMappedFile rewritten;
  if (rewritten.Create(path, static_cast<uint32_t>(output.size())) && rewritten.View()) {
    std::memcpy(rewritten.View(), output.data(), output.size());
  }
  return 0;
}

int KVFixUp::FixShortcut(const char* path, PathSubstitutionArray& array) {
  Ref<com::IShellLinkA> link;
  if (com::CoCreateInstance(com::CLSID_ShellLink, nullptr, com::CLSCTX_INPROC_SERVER,
                            com::IID_IShellLinkA, reinterpret_cast<void**>(link.put())) != S_OK) {
    return 0;
  }
  // This is a second interface of the same object: Load fills what `link` reads, and Save writes
  // what `link` has changed.
  Ref<com::IPersistFile> file;
  if (link->QueryInterface(com::IID_IPersistFile, reinterpret_cast<void**>(file.put())) != S_OK) {
    return 0;
  }
  std::string given = Field(path);
  // An ANSI byte yields at most one UTF-16 unit, so the byte count plus one for the zero is
  // enough; the length of -1 converts that zero as well.
  std::u16string wide(given.size() + 1, u'\0');
  platform::MultiByteToWideChar(platform::CP_ACP, 0, given.c_str(), -1, wide.data(),
                                static_cast<int>(wide.size()));
  if (file->Load(wide.c_str(), com::STGM_READ) != S_OK) return 0;

  char text[kActionPathSize] = {};
  std::string output;
  com::WIN32_FIND_DATAA data{};
  // The flag carries through the steps below: once a read does not return S_OK, the later fields
  // are neither read nor changed. The setters alter the object in memory, not the file.
  bool readFailed = link->GetPath(text, sizeof text, &data, com::SLGP_UNCPRIORITY) != S_OK;
  if (!readFailed && Substitute(Field(text), array, output)) link->SetPath(output.c_str());
  // The working directory follows the folder too, also when the path changed: else the
  // program would start in a folder that the move removes.
  if (!readFailed) {
    readFailed = link->GetWorkingDirectory(text, sizeof text) != S_OK;
    if (!readFailed && Substitute(Field(text), array, output)) {
      link->SetWorkingDirectory(output.c_str());
    }
  }
  if (!readFailed) {
    readFailed = link->GetArguments(text, sizeof text) != S_OK;
    if (!readFailed && Substitute(Field(text), array, output)) link->SetArguments(output.c_str());
  }
  if (!readFailed) {
    int index = 0;
    if (link->GetIconLocation(text, sizeof text, &index) == S_OK &&
        Substitute(Field(text), array, output)) {
      // The icon's index is handed back as it was read, since setting the location sets both.
      link->SetIconLocation(output.c_str(), index);
    }
  }
  // The changes reach the file only if Resolve finds the target, so the target should already be
  // at its new place; otherwise they are dropped with the object. SLR_NO_UI keeps a search from
  // opening a dialog.
  if (link->Resolve(nullptr, com::SLR_NO_UI | com::SLR_UPDATE) == S_OK) {
    file->Save(wide.c_str(), 1);
  }
  return 0;
}

// Works on three levels by calling itself: without a section it visits each section, with a
// section alone it visits each entry, and with a key it fixes that one value. Null and empty mean
// the same for key and value, but not for the section.
int KVFixUp::FixIniFile(const char* path, const char* section, const char* key,
                        const char* value, PathSubstitutionArray& array) {
  if (!path || array.GetSize() == 0) return 0;
  const size_t shortest = ShortestOldShortPath(array);
  constexpr uint32_t kListSize = 0x7FFF;
  if (!section) {
    // The names come as zero-terminated strings ended by an empty one. The zeroed buffer, one byte
    // longer than the size passed on, ends the loop at once when nothing is returned.
    std::vector<char> names(kListSize + 1, 0);
    platform::GetPrivateProfileSectionNamesA(names.data(), kListSize, path);
    for (const char* name = names.data(); *name; name += std::strlen(name) + 1) {
      FixIniFile(path, name, nullptr, nullptr, array);
    }
    return 0;
  }
  std::string keyText = key ? key : "";
  std::string valueText = value ? value : "";
  if (keyText.empty() && valueText.empty()) {
    std::vector<char> lines(kListSize + 1, 0);
    platform::GetPrivateProfileSectionA(section, lines.data(), kListSize, path);
    // The entries are copied out of the section before the first one is rewritten.
    std::vector<std::pair<std::string, std::string>> entries;
    for (const char* line = lines.data(); *line; line += std::strlen(line) + 1) {
      std::string entry = line;
      size_t equals = entry.find('=');
      if (equals == std::string::npos) continue;   // a key without a value holds no path
      // The split is at the first equals sign, so Run=C:\OLD\A.EXE /X=1 gives the key Run and the
      // value C:\OLD\A.EXE /X=1.
      entries.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
    }
    for (const auto& [entryKey, entryValue] : entries) {
      // An entry with both parts empty would be taken for a request to list the section again, and
      // the calls would not end.
      if (!entryKey.empty() && !entryValue.empty()) {
        FixIniFile(path, section, entryKey.c_str(), entryValue.c_str(), array);
      }
    }
    return 0;
  }
  // Reached with a key alone; the value is then read from the file, and a missing key reads as
  // empty.
  if (valueText.empty()) {
    std::vector<char> read(kListSize + 1, 0);
    platform::GetPrivateProfileStringA(section, keyText.c_str(), "", read.data(), kListSize,
                                       path);
    valueText = read.data();
  }
  std::string output;
  if (valueText.size() >= shortest && Substitute(valueText, array, output)) {
    platform::WritePrivateProfileStringA(section, keyText.c_str(), output.c_str(), path);
  }
  return 0;
}

PifFix KVFixUp::FixPifHeader(uint8_t* header, PathSubstitutionArray& array) {
  if (array.GetSize() == 0) return PifFix::Unchanged;
  uint8_t program[kPifFieldSize], directory[kPifFieldSize];
  std::memcpy(program, header + kPifProgramOffset, kPifFieldSize);
  // The field runs from 101 to 101 + 63 = 164, the end of the header, so the caller's buffer must
  // hold all kPifHeaderSize bytes.
  std::memcpy(directory, header + kPifDirectoryOffset, kPifFieldSize);
  PifFix first = FixPifField(program, array);
  PifFix second = FixPifField(directory, array);
  if (first == PifFix::Changed) std::memcpy(header + kPifProgramOffset, program, kPifFieldSize);
  if (second == PifFix::Changed) {
    std::memcpy(header + kPifDirectoryOffset, directory, kPifFieldSize);
  }
  // NotFixed outranks Changed: the other field may have been rewritten already, so this result
  // does not mean an untouched header.
  if (first == PifFix::NotFixed || second == PifFix::NotFixed) return PifFix::NotFixed;
  return first == PifFix::Changed || second == PifFix::Changed ? PifFix::Changed
                                                              : PifFix::Unchanged;
}

int KVFixUp::FixPifFile(const char* path, PathSubstitutionArray& array) {
  if (array.GetSize() == 0) return 0;
  platform::FileHandle file = platform::CreateFileA(
      path, platform::kGenericRead | platform::kGenericWrite, platform::kOpenExisting);
  if (file == platform::kInvalidHandleValue) return 0;
  uint8_t header[kPifHeaderSize] = {};
  uint32_t done = 0;
  uint32_t length = 0;
  // A read may deliver less than asked, so it is repeated until the header is full or the file
  // ends; bytes not read stay zero.
  while (length < kPifHeaderSize &&
         platform::ReadFile(file, header + length, kPifHeaderSize - length, &done) && done > 0) {
    length += done;
  }
  uint8_t before[kPifHeaderSize];
  std::memcpy(before, header, sizeof header);
  FixPifHeader(header, array);
  // The bytes are compared instead of using the result, because NotFixed can come with one changed
  // field. Reading moved the file position, so it goes back to the start before the write.
  if (std::memcmp(before, header, sizeof header) != 0 &&
      platform::SetFilePointer(file, 0, nullptr, platform::kFileBegin) == 0) {
    platform::WriteFile(file, header, kPifHeaderSize, &done);
  }
  platform::CloseHandle(file);
  return 0;
}

int KVFixUp::FixRegistry(platform::HKEY root, const char* subkey, PathSubstitutionArray& array,
                         RegistryProgress* progress) {
  using namespace platform;
  if (array.GetSize() == 0) return 0;
  const size_t shortest = ShortestOldShortPath(array);
  HKEY key = 0;
  // A key that cannot be opened with full access is passed over together with everything below it.
  if (RegOpenKeyExA(root, subkey, 0, kKeyAllAccess, &key) != 0) return 0;
  // The values first, all read before any is changed, so renaming cannot upset the
  // enumeration.
  struct Value {
    std::string name;
    uint32_t type;
    std::vector<uint8_t> data;
  };
  std::vector<Value> values;
  for (uint32_t index = 0;; ++index) {
    char name[kMaxValueNameLength + 1];
    uint32_t nameSize = sizeof name;
    uint32_t type = 0, dataSize = 0;
    // The first call asks for the data size alone, and the second reads into a buffer of that
    // size.
    if (RegEnumValueA(key, index, name, &nameSize, &type, nullptr, &dataSize) != 0) break;
    Value value{std::string(name, nameSize), type, std::vector<uint8_t>(dataSize + 1, 0)};
    uint32_t size = dataSize;
    // The first call left the name's length without its zero here; the full buffer size must be
    // restored or the second call would lack room for the zero.
    nameSize = sizeof name;
    if (RegEnumValueA(key, index, name, &nameSize, &type, value.data.data(), &size) != 0) break;
    value.data.resize(size);
    values.push_back(std::move(value));
  }
  for (Value& value : values) {
    // Values of other types, expandable and multiple strings among them, keep both their data and
    // their name.
    if (value.type != REG_SZ) continue;
    std::string text(reinterpret_cast<const char*>(value.data.data()),
                     strnlen(reinterpret_cast<const char*>(value.data.data()), value.data.size()));
    std::string output;
    if (text.size() + 1 >= shortest && Substitute(text, array, output)) {
      // The new text is kept in value.data with its zero, so a rename below carries the corrected
      // data along.
      value.data.assign(output.begin(), output.end());
      value.data.push_back(0);
      RegSetValueExA(key, value.name.c_str(), REG_SZ, value.data.data(),
                     static_cast<uint32_t>(value.data.size()));
    }
    std::string newName;
    if (value.name.size() >= shortest && Substitute(value.name, array, newName) &&
        newName.size() <= kMaxValueNameLength) {
      // A value is renamed by writing it under the new name and then deleting the old one; the
      // deletion waits for the write to succeed, so a failed write leaves the old value.
      if (RegSetValueExA(key, newName.c_str(), value.type, value.data.data(),
                         static_cast<uint32_t>(value.data.size())) == 0) {
        RegDeleteValueA(key, value.name.c_str());
      }
    }
  }
  std::vector<std::string> subkeys;
  for (uint32_t index = 0;; ++index) {
    char name[kMaxKeyNameLength + 1];
    uint32_t nameSize = sizeof name;
    if (RegEnumKeyExA(key, index, name, &nameSize) != 0) break;
    subkeys.emplace_back(name, nameSize);
  }
  const LONG count = static_cast<LONG>(subkeys.size());
  for (LONG i = 0; i < count; ++i) {
    RegistryProgress share;
    if (progress) {
      share = *progress;
      // Splits this key's range evenly among its subkeys: 0 to 100 over three gives 0-33, 33-66
      // and 66-100. Multiplying before dividing makes the shares adjoin and the last one end
      // exactly at progress->end. Without subkeys the loop does not run, so there is no division
      // by zero.
      share.begin = progress->begin + (progress->end - progress->begin) * i / count;
      share.end = progress->begin + (progress->end - progress->begin) * (i + 1) / count;
    }
    FixRegistry(key, subkeys[i].c_str(), array, progress ? &share : nullptr);
    // A key without subkeys reports nothing itself, so its parent reports the end of its share
    // here.
    if (progress && progress->callback) progress->callback(share.end, share.total, share.user);
  }
  RegCloseKey(key);
  return 0;
}

LONG KVFixUp::CountWindowsIniFiles(KVFileDataBase& database) {
  // Uses the same list as FixWindowsIniFiles, so the count equals the steps that pass adds to its
  // counter while the database stays unchanged.
  return static_cast<LONG>(WindowsIniFiles(database).size());
}

void KVFixUp::FixWindowsIniFiles(KVFileDataBase& database, Cookie cookie,
                                 IKVFileDataBaseSite* site, PathSubstitutionArray& array,
                                 LONG& counter, LONG total) {
  for (const std::string& path : WindowsIniFiles(database)) {
    FixIniFile(path.c_str(), nullptr, nullptr, nullptr, array);
    // The counter belongs to the caller and runs on from its present value: starting at 5, three
    // files report 5, 6 and 7 and leave 8.
    if (site) site->Progress(cookie, counter, total);
    ++counter;
  }
}

void KVFixUp::FixWindowsPifFiles(KVFileDataBase& database, PathSubstitutionArray& array) {
  if (!database.Initialised()) return;
  // Walks the whole tree below the Windows folder with a stack of its own, unlike the INI pass,
  // which stays in the folder itself. A folder that is not found enters as null and is dropped by
  // DirectoryOf.
  std::vector<KVHANDLE> pending{database.DirectoryTree()->Find(database.windowsFolder)};
  std::set<KVHANDLE> seen;
  while (!pending.empty()) {
    KVHANDLE node = pending.back();
    pending.pop_back();
    _tagDirRecord directory{};
    // A node already visited is skipped, so the walk ends even if a directory is reached twice.
    if (!seen.insert(node).second || !DirectoryOf(database, node, directory)) continue;
    std::unique_ptr<KVList> files = database.DirectoryFiles(directory);
    for (KVHANDLE n = files->Head(); n; n = files->Next(n)) {
      _tagFileRecord record{};
      std::string path;
      if (database.CopyFileRecord(files->Item(n), record) &&
          (record.dwFlags & 0xFF) == kFilePif && RecordPath(database, record, path)) {
        FixPifFile(path.c_str(), array);
      }
    }
    // Children in the order of the child list: pushed last to first.
    std::unique_ptr<KVList> children = database.ChildDirectories(directory);
    std::vector<KVHANDLE> order;
    for (KVHANDLE n = children->Head(); n; n = children->Next(n)) order.push_back(children->Item(n));
    // For children A, B and C the stack receives C, B, A, so A and everything below it is handled
    // before B.
    pending.insert(pending.end(), order.rbegin(), order.rend());
  }
}

}  // namespace kvutil
