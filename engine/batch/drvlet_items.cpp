// The changer's list and its items: descriptions, selection and the rewrite of each item.
#include <cstring>
#include <string>
#include <vector>

#include "engine/batch/drvlet.h"
#include "engine/batch/drvlet_rules.h"
#include "engine/kvmem.h"
#include "engine/uibridge.h"
#include "platform/shortcut.h"
#include "platform/winfile.h"

namespace {

constexpr int kPercent = 100;

// Moves a system error into the engine's range of codes: error 5 becomes ERR_OS_BASE + 5.
KVRET OsError(uint32_t error) { return ERR_OS_BASE + error; }

}  // namespace

// ---- Items ---------------------------------------------------------------------------------

KVRET ChangeItem::Change(const std::string& /*oldText*/, char /*newLetter*/) { return KV_OK; }

void ChangeItem::Describe(char* buffer, size_t size) const {
  if (buffer != nullptr && size > 0) buffer[0] = '\0';
}

std::string ChangeItem::Description() const {
  // A description is a path or a key path with a value name: well under this.
  std::vector<char> buffer(platform::kMaxKeyPathLength + platform::kMaxValueNameLength + 64);
  Describe(buffer.data(), buffer.size());
  // The first character of the result is the kind code, not text; callers that want only the text
  // start at the second one, as ChangeList::Apply does.
  return std::string(buffer.data());
}

// The text must begin with a placeholder character, which the kind code replaces; the Describe
// methods put a blank there. With " C:\A.INI" and a size of 5, four characters are copied, the
// zero goes to index 4, and the buffer holds the kind code and "C:\".
void ChangeItem::CopyDescription(const std::string& text, char kind, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return;
  const size_t length = text.size() < size - 1 ? text.size() : size - 1;
  memcpy(buffer, text.data(), length);
  buffer[length] = '\0';
  // With a size of 1 the zero lies at index 0, and writing the kind there would leave the buffer
  // without an end.
  if (length > 0) buffer[0] = kind;
}

ChangeFileItem::ChangeFileItem(std::string folder, std::string name, bool readOnly)
    : folder_(std::move(folder)), name_(std::move(name)), readOnly_(readOnly ? 1 : 0) {}

void ChangeFileItem::Describe(char* buffer, size_t size) const {
  CopyDescription(" " + folder_ + name_, readOnly_ != 0 ? kChangeKindReadOnlyFile : kChangeKindFile,
                  buffer, size);
}

KVRET ChangeFileItem::Change(const std::string& oldText, char newLetter) {
  if (oldText.empty()) return KV_OK;
  const std::string path = folder_ + name_;
  // The readOnly_ flag is not consulted here: a file the system will not open for writing fails at
  // this call, and its error becomes the item's result.
  platform::FileHandle file = platform::CreateFileA(
      path.c_str(), platform::kGenericRead | platform::kGenericWrite, platform::kOpenExisting);
  if (file == platform::kInvalidHandleValue) return OsError(platform::GetLastError());
  uint32_t high = 0;
  const uint32_t low = platform::GetFileSize(file, &high);
  KVRET result = KV_OK;
  if (low == platform::kInvalidFileSize && platform::GetLastError() != 0) {
    result = OsError(platform::GetLastError());
  } else {
    drvlet::FileBytes bytes(file, static_cast<uint64_t>(high) << 32 | low);
    const drvlet::RewriteResult done =
        drvlet::Rewrite(bytes, name_, drvlet::OldTextForRules(oldText), newLetter);
    // A system error takes precedence over the finding that the file is no longer of its kind,
    // which is reported as a bad format.
    if (done.error != 0)
      result = OsError(done.error);
    else if (!done.ofItsKind)
      result = OsError(platform::kErrorBadFormat);
  }
  // A failed close can mean that written data was lost, so it counts as a failure, but it does not
  // replace an earlier error.
  if (!platform::CloseHandle(file) && result == KV_OK) result = OsError(platform::GetLastError());
  return result;
}

namespace {

// The name a description gives a root ("" for HKEY_CURRENT_USER).
const char* RootPrefix(platform::HKEY root) {
  switch (root) {
    case platform::HKEY_USERS: return "HKEY_USERS\\";
    case platform::HKEY_LOCAL_MACHINE: return "HKEY_LOCAL_MACHINE\\";
    case platform::HKEY_CLASSES_ROOT: return "HKEY_CLASSES_ROOT\\";
    // HKEY_CURRENT_USER falls here, so a description without a root name means a value of that
    // root.
    default: return "";
  }
}

}  // namespace

ChangeRegItem::ChangeRegItem(platform::HKEY root, std::string path, std::string valueName)
    : root_(root), path_(std::move(path)), valueName_(std::move(valueName)) {}

void ChangeRegItem::Describe(char* buffer, size_t size) const {
  CopyDescription(std::string(" ") + RootPrefix(root_) + path_ + " - Value \"" + valueName_ + "\"",
                  kChangeKindRegistry, buffer, size);
}

KVRET ChangeRegItem::Change(const std::string& oldText, char newLetter) {
  if (oldText.empty()) return KV_OK;
  platform::HKEY key = 0;
  // A null subkey opens the root itself, which is what an empty path stands for. The handle is
  // closed below whether or not the later steps succeed.
  uint32_t error = platform::RegOpenKeyExA(root_, path_.empty() ? nullptr : path_.c_str(), 0,
                                           platform::kKeyAllAccess, &key);
  if (error != 0) return OsError(error);
  uint32_t largest = 0;
  error = platform::RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, &largest);
  // Has at least one byte even when the query failed and largest is still 0.
  std::vector<uint8_t> data(largest + 1);
  uint32_t type = 0;
  // Goes in as the buffer's capacity and comes back as the value's actual length, which then
  // bounds the loops and the write.
  uint32_t size = largest;
  if (error == 0)
    error = platform::RegQueryValueExA(key, valueName_.c_str(), &type, data.data(), &size);
  if (error == 0) {
    char* text = reinterpret_cast<char*>(data.data());
    const char oldLetter = oldText[0];
    size_t written = 0;
    if (type == platform::REG_SZ || type == platform::REG_EXPAND_SZ) {
      size_t length = 0;
      while (length < size && text[length] != '\0') ++length;
      written = drvlet::RewriteText(text, length, oldLetter, newLetter);
    } else if (type == platform::REG_MULTI_SZ) {
      // Splits the strings as ChangeApp::ScanValues does, but rewrites every string of the value,
      // while the scan lists one item per matching string. One item therefore covers its whole
      // value.
      for (size_t at = 0; at < size;) {
        size_t length = 0;
        while (at + length < size && text[at + length] != '\0') ++length;
        if (length == 0) break;
        written += drvlet::RewriteText(text + at, length, oldLetter, newLetter);
        at += length + 1;
      }
    }
    // The value is written back only if something was replaced, with its own type and the same
    // size, as one letter takes the place of another. A value that no longer holds the letter is
    // left untouched and still gives KV_OK.
    if (written > 0) error = platform::RegSetValueExA(key, valueName_.c_str(), type, data.data(), size);
  }
  platform::RegCloseKey(key);
  return error == 0 ? KV_OK : OsError(error);
}

// ---- The list ------------------------------------------------------------------------------

ChangeList::~ChangeList() { Clear(); }

// Takes ownership: the item is released into the raw chain and lives until Clear deletes it.
// Whatever is not a ChangeRegItem counts as a file, so a new kind of item needs a case here.
void ChangeList::Append(std::unique_ptr<ChangeItem> item) {
  ChangeItem* raw = item.release();
  if (dynamic_cast<ChangeRegItem*>(raw) != nullptr)
    ++registryCount_;
  else
    ++fileCount_;
  if (last_ == nullptr)
    first_ = raw;
  else
    last_->next_ = raw;
  last_ = raw;
}

void ChangeList::Clear() {
  for (ChangeItem* item = first_; item != nullptr;) {
    // The link has to be read before the item that holds it is deleted.
    ChangeItem* next = item->next_;
    delete item;
    item = next;
  }
  first_ = last_ = nullptr;
  fileCount_ = registryCount_ = 0;
}

uint32_t ChangeList::SelectedCount() const {
  uint32_t count = 0;
  for (ChangeItem* item = first_; item != nullptr; item = item->next_) count += item->IsSelected();
  return count;
}

// Goes by the stored results, so an item never tried counts as not failed.
uint32_t ChangeList::FailedCount() const {
  uint32_t count = 0;
  for (ChangeItem* item = first_; item != nullptr; item = item->next_)
    count += item->result_ != KV_OK;
  return count;
}

KVRET ChangeList::Apply(const std::string& oldText, char newLetter) {
  // Cleared on all items, selected or not, and before the early return, so Tried speaks of this
  // run alone.
  for (ChangeItem* item = first_; item != nullptr; item = item->next_) item->tried_ = false;
  const uint32_t selected = SelectedCount();
  if (selected == 0) return KV_OK;
  KVRET firstFailure = KV_OK;
  uint32_t changed = 0;
  int32_t lastPercent = -1;
  // The cancel flag must be clear on entry or no item is tried; ChangeApp::Apply sees to that.
  for (ChangeItem* item = first_; item != nullptr && !ChangeCancelled(); item = item->next_) {
    if (!item->IsSelected()) continue;
    item->tried_ = true;
    item->result_ = item->Change(oldText, newLetter);
    if (item->result_ != KV_OK) {
      DPRINTF("drive letters: %s not changed: %u\n", item->Description().c_str() + 1,
              item->result_);
      if (firstFailure == KV_OK) firstFailure = item->result_;
    }
    // Counts failed items too, so the percentage reaches 100 at the last selected one. With 3
    // selected the reports are 33, 66 and 100; with 400, the first two items both give 0 and only
    // one report is sent.
    ++changed;
    const auto percent = static_cast<int32_t>(static_cast<double>(changed) / selected * kPercent);
    if (percent != lastPercent) {
      lastPercent = percent;
      PROGRESS_INFO info{};
      info.percent = static_cast<uint8_t>(percent);
      if (kvUiBridge().Progress(&info, kChangePhaseApply) != KV_OK) SetChangeCancelled(true);
    }
  }
  // A cancel outranks an earlier failure in the return value; the failure can still be read from
  // the item's Result.
  if (ChangeCancelled()) return ERR_CANCELLED;
  return firstFailure;
}
