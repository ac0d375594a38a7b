// The drive-letter reference changer.  When a drive's letter changes, shortcuts, program
// groups, INI, batch and configuration files and registry values still name the old letter.
// The changer finds every such reference in the files of the fixed drives and in the
// registry, lists them so that the user can deselect some, and rewrites the selected ones to
// the new letter.  There is no backup and no undo: a rewrite is final.
//
//   Tesselor changer(folder, "D:", "E:");   // folder: where KVMAP.DAT lies
//   changer.Scan();                          // the list is filled
//   for (ChangeItem* i = changer.App().List().First(); i; i = i->GetNext()) ...  // select
//   changer.Apply();
//
// Files.  The patterns of KVMAP.DAT in the given folder (else the built-in ones) say which
// files are looked at: a file whose name, in upper case, holds a pattern in upper case (a
// leading '*' dropped).  Each such file is read by the rules of its kind (drvlet_rules.h).
// Only drives of type fixed that are in the search-drive string are searched; each is walked
// twice, first only counting entries, so that the second walk can report a percentage.
//
// Registry.  The four roots are walked in the order HKEY_LOCAL_MACHINE, HKEY_USERS,
// HKEY_CURRENT_USER, HKEY_CLASSES_ROOT; every REG_SZ and REG_EXPAND_SZ value, and every
// string of a REG_MULTI_SZ value up to its first empty one, whose text holds a reference to
// the old letter gives an item (one per such string).
//
// Progress goes to the UI bridge in force with the percentage in the record's first byte
// and, in place of the flags, the phase: kChangePhaseRegistry, kChangePhaseFiles or
// kChangePhaseApply.  A nonzero answer sets the process-wide cancel flag, which stops the
// scan or the apply where it is; what was found or changed until then stays.  The flag is
// cleared when a ChangeApp is made and when a scan (Tesselor::Scan, which the cancel stops
// as a whole) or an apply starts.
//
// Failures.  Scanning passes over what cannot be read.  Applying goes on past an item that
// cannot be changed (a read-only file, a file the system refuses, a file no longer of its
// kind, a key or value that cannot be written), keeps the item's code (ChangeItem::Result)
// and reports the first such code to the caller.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/kvcodes.h"
#include "platform/registry.h"

// The first byte of a description.
constexpr char kChangeKindFile = 1;
constexpr char kChangeKindRegistry = 2;
constexpr char kChangeKindReadOnlyFile = 3;

// Phase codes of the progress reports.
constexpr uint32_t kChangePhaseRegistry = 1;
constexpr uint32_t kChangePhaseFiles = 2;
constexpr uint32_t kChangePhaseApply = 3;

// The system's drive type codes.
constexpr uint32_t kDriveTypeUnknown = 0;
constexpr uint32_t kDriveTypeNoRootDir = 1;
constexpr uint32_t kDriveTypeRemovable = 2;
constexpr uint32_t kDriveTypeFixed = 3;
constexpr uint32_t kDriveTypeRemote = 4;
constexpr uint32_t kDriveTypeCdRom = 5;

constexpr const char* kChangePatternFile = "KVMAP.DAT";
constexpr size_t kChangeLetters = 26;
// The longest registry names the scan reads; a longer value name is passed over.
constexpr uint32_t kChangeMaxKeyName = 260;
constexpr uint32_t kChangeMaxValueName = 128;

// The drive type of a letter's root, as the system tells it (kDriveTypeNoRootDir for a
// letter that names no drive).
uint32_t ChangeDriveTypeOf(char letter);

// The cancel flag.
bool ChangeCancelled();
void SetChangeCancelled(bool cancelled);

class ChangeItem {
 public:
  ChangeItem() = default;
  virtual ~ChangeItem() = default;
  ChangeItem(const ChangeItem&) = delete;
  ChangeItem& operator=(const ChangeItem&) = delete;

  // Rewrites the reference: 0, or the code of what stopped it.  The base does nothing.
  virtual KVRET Change(const std::string& oldText, char newLetter);
  // The description, cut to `size` bytes with its zero: the kind code, then the text.  The
  // base writes an empty text.
  virtual void Describe(char* buffer, size_t size) const;
  // The whole description.
  std::string Description() const;

  ChangeItem* GetNext() const { return next_; }
  void SetSelected(bool selected) { selected_ = selected ? 1 : 0; }
  bool IsSelected() const { return selected_ != 0; }
  // The code of the last Change (0 before any).
  KVRET Result() const { return result_; }
  // Whether the last Apply came to the item (a cancel stops it before the rest).
  bool Tried() const { return tried_; }

 protected:
  // Copies a description into the caller's buffer with the kind code as its first byte.
  static void CopyDescription(const std::string& text, char kind, char* buffer, size_t size);

 private:
  friend class ChangeList;
  ChangeItem* next_ = nullptr;
  int32_t selected_ = 1;
  KVRET result_ = KV_OK;
  bool tried_ = false;
};

// A file that holds a reference.
class ChangeFileItem : public ChangeItem {
 public:
  // `folder` ends in a backslash; `name` is in upper case.
  ChangeFileItem(std::string folder, std::string name, bool readOnly);
  KVRET Change(const std::string& oldText, char newLetter) override;
  void Describe(char* buffer, size_t size) const override;

  const std::string& Folder() const { return folder_; }
  const std::string& Name() const { return name_; }
  bool ReadOnly() const { return readOnly_ != 0; }

 private:
  std::string folder_;
  std::string name_;
  int32_t readOnly_;
};

// A registry value whose text holds a reference.
class ChangeRegItem : public ChangeItem {
 public:
  // `path` is empty for a value of the root itself.
  ChangeRegItem(platform::HKEY root, std::string path, std::string valueName);
  KVRET Change(const std::string& oldText, char newLetter) override;
  void Describe(char* buffer, size_t size) const override;

  platform::HKEY Root() const { return root_; }
  const std::string& Path() const { return path_; }
  const std::string& ValueName() const { return valueName_; }

 private:
  platform::HKEY root_;
  std::string path_;
  std::string valueName_;
};

// The items found, in the order found: all files, then all registry values.
class ChangeList {
 public:
  ChangeList() = default;
  virtual ~ChangeList();
  ChangeList(const ChangeList&) = delete;
  ChangeList& operator=(const ChangeList&) = delete;

  void Append(std::unique_ptr<ChangeItem> item);
  void Clear();
  ChangeItem* First() const { return first_; }
  bool Empty() const { return first_ == nullptr; }
  uint32_t FileCount() const { return fileCount_; }
  uint32_t RegistryCount() const { return registryCount_; }
  uint32_t SelectedCount() const;
  // Items whose last Change failed.
  uint32_t FailedCount() const;
  // Changes every selected item in order while no cancel comes, reporting progress;
  // 7 when cancelled, else the first item's failure, else 0.
  KVRET Apply(const std::string& oldText, char newLetter);

 private:
  uint32_t fileCount_ = 0;
  uint32_t registryCount_ = 0;
  ChangeItem* first_ = nullptr;
  ChangeItem* last_ = nullptr;
};

class ChangeApp {
 public:
  // Reads the patterns of `folder` (a Windows folder), the drive types and the fixed drives.
  explicit ChangeApp(const std::string& folder);
  virtual ~ChangeApp() = default;
  ChangeApp(const ChangeApp&) = delete;
  ChangeApp& operator=(const ChangeApp&) = delete;

  void SetSearchDrives(const std::string& letters);
  // Empties the list; null (or empty) sets no old text.
  void SetOldText(const char* text);
  void SetNewText(const char* text);

  void ScanFiles();
  void ScanRegistry();
  // Rewrites the selected items (ChangeList::Apply); 0 when there is nothing to do.
  KVRET Apply();

  // Whether the file `folder` + `name` holds a reference (0 or 1).
  int FileHasReference(const std::string& folder, const std::string& name);

  ChangeList& List() { return list_; }
  const std::vector<std::string>& Patterns() const { return patterns_; }
  uint32_t DriveType(char letter) const;
  char CdRomLetter() const { return cdRomLetter_; }
  const std::string& SearchDrives() const { return searchDrives_; }
  const std::string& OldText() const { return oldText_; }
  const std::string& NewText() const { return newText_; }

 private:
  void ReadPatterns(const std::string& folder);
  void SetFixedDrives();
  bool MatchesPattern(const std::string& upperName) const;
  // The file walk: counting when `search` is false, else searching.
  void WalkFolder(const std::string& folder, bool search);
  void CountVisited();
  void ScanFilesOf(const std::string& folder);
  // The registry walk.
  void WalkKey(platform::HKEY root, platform::HKEY key, const std::string& path, int level);
  void ScanValues(platform::HKEY root, platform::HKEY key, const std::string& path);

  ChangeList list_;
  uint32_t driveTypes_[kChangeLetters] = {};
  char oldFirst_ = ' ';
  std::string oldText_;
  std::string newText_;
  char cdRomLetter_ = ' ';
  std::string searchDrives_;
  std::vector<std::string> patterns_;
  // Progress.
  uint32_t entriesCounted_ = 0;
  uint32_t entriesVisited_ = 0;
  uint32_t searchDriveCount_ = 0;
  uint32_t driveIndex_ = 0;
  int32_t lastFilePercent_ = -1;
  uint32_t keysTotal_ = 0;
  uint32_t keysVisited_ = 0;
};

// The changer for one remapping.
class Tesselor {
 public:
  Tesselor(const std::string& folder, const char* oldText, const char* newText);
  ~Tesselor() = default;
  Tesselor(const Tesselor&) = delete;
  Tesselor& operator=(const Tesselor&) = delete;

  // Clears the cancel flag, then scans the files and the registry; 7 when cancelled.
  KVRET Scan();
  KVRET Apply() { return app_->Apply(); }
  ChangeApp& App() { return *app_; }

 private:
  std::unique_ptr<ChangeApp> app_;
};
