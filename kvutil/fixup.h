// Path substitution, and the fix-ups that rewrite references to a moved folder in text files,
// shortcuts, INI files, PIF files and the registry.  None of the fix-ups reports failure: what
// cannot be opened, read or saved stays as it was.
#pragma once
#include <cstdint>
#include <string>

#include "kvutil/file_database.h"
#include "platform/registry.h"

namespace kvutil {

// The PIF header the fix-up reads and writes, and its two path fields.
constexpr size_t kPifHeaderSize = 164;
constexpr size_t kPifProgramOffset = 0x24;
constexpr size_t kPifDirectoryOffset = 0x65;
constexpr size_t kPifFieldSize = 63;   // 62 characters and a zero

// The outcome of fixing a PIF header.
enum class PifFix { Unchanged, Changed, NotFixed };

// Progress of the registry rewrite: this key's share of the counter.
struct RegistryProgress {
  LONG begin = 0;
  LONG end = 0;
  LONG total = 0;
  void (*callback)(LONG position, LONG total, void* user) = nullptr;
  void* user = nullptr;
};

struct KVFixUp {
  // Replaces the old folders of the array in `text` by the new ones; 1 when anything was
  // replaced.  An old path matches without regard to case and only where a path component
  // ends after it.  `output` is left as it was when the array is empty.
  static int Substitute(const std::string& text, PathSubstitutionArray& array,
                        std::string& output);

  static int FixTextFile(const char* path, PathSubstitutionArray& array);
  static int FixShortcut(const char* path, PathSubstitutionArray& array);
  static int FixIniFile(const char* path, const char* section, const char* key,
                        const char* value, PathSubstitutionArray& array);
  static int FixPifFile(const char* path, PathSubstitutionArray& array);
  static int FixRegistry(platform::HKEY root, const char* subkey, PathSubstitutionArray& array,
                         RegistryProgress* progress);
  static void FixWindowsIniFiles(KVFileDataBase& database, Cookie cookie,
                                 IKVFileDataBaseSite* site, PathSubstitutionArray& array,
                                 LONG& counter, LONG total);
  static LONG CountWindowsIniFiles(KVFileDataBase& database);
  static void FixWindowsPifFiles(KVFileDataBase& database, PathSubstitutionArray& array);

  // The PIF header in memory (kPifHeaderSize bytes).  A field whose new text does not fit
  // takes the new path's short form when that fits, else stays as it was (NotFixed).
  static PifFix FixPifHeader(uint8_t* header, PathSubstitutionArray& array);
};

// Fills a substitution record from an old and a new folder (short forms when the system gives
// them).
void BuildSubstitution(const char* from, const char* to, PathSubstitution& record);

}  // namespace kvutil
