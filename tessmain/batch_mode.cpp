/*
 * Carries out the drive letter changes listed in a batch file when the program is started with the
 * batch switch. RunBatchMode leads: it reads the file once, compares its digest with the one in
 * the registry, parses the lines into a linked list of mappings, puts them in a workable order,
 * asks the user and runs them. The list belongs to TessmaprBatchExec, which rebuilds it when
 * ordering and frees it after the run. Each mapping opens its own progress window and shares it
 * through the mapper state.
 */
#include "tessmain/batch_mode.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <vector>

#include "engine/batch/drvlet.h"
#include "engine/batch/kvbatch_build.h"
#include "engine/batch/kvbatch_format.h"
#include "engine/kvreboot.h"
#include "platform/debug_output.h"
#include "platform/logical_drives.h"
#include "platform/registry.h"
#include "platform/winfile.h"
#include "tessmain/batch_forms.h"
#include "tessmain/mapper_state.h"
#include "ui/controls/lngform.h"
#include "ui/controls/message_format.h"
#include "ui/model/engine_errors.h"

namespace tessmain {

namespace pf = platform::forms;
using ui::TlngForm;

namespace {

constexpr const char* kSwitch = "/BATCHFILE";
constexpr const char* kKeyword = "TESSELOR";
constexpr size_t kMaxBatchFileSize = 4 << 20;   // far beyond any file kelvmain writes
constexpr size_t kReadPiece = 4096;
constexpr size_t kDigestSize = 16;

void Debug(const std::string& text) { platform::OutputDebugStringA(("tessmain: " + text + "\n").c_str()); }

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The file's length and its FNV-1a hash, little-endian.
std::array<uint8_t, kDigestSize> Digest(std::string_view bytes) {
  uint64_t hash = 0xCBF29CE484222325ull;
  for (const char c : bytes) {
    hash ^= static_cast<uint8_t>(c);
    hash *= 0x100000001B3ull;
  }
  std::array<uint8_t, kDigestSize> digest{};
  const uint64_t size = bytes.size();
  // Length in bytes 0 to 7, hash in 8 to 15, lowest byte first whatever the host's byte order: a
  // length of 300 starts 2C 01. The stored value thus compares byte for byte.
  for (size_t i = 0; i < 8; ++i) {
    digest[i] = static_cast<uint8_t>(size >> (8 * i));
    digest[8 + i] = static_cast<uint8_t>(hash >> (8 * i));
  }
  return digest;
}

}  // namespace

// ---- Remembering the file carried out -------------------------------------------------------

bool IsLastBatchCarriedOut(std::string_view bytes) {
  platform::HKEY key = 0;
  if (platform::RegOpenKeyExA(platform::HKEY_LOCAL_MACHINE, kLastBatchKey, 0, platform::kKeyQueryValue, &key) != 0)
    return false;
  std::array<uint8_t, kDigestSize> stored{};
  uint32_t type = 0, size = kDigestSize;
  const bool read = platform::RegQueryValueExA(key, kLastBatchValue, &type, stored.data(), &size) == 0;
  platform::RegCloseKey(key);
  // A missing value, another type or another length all count as not carried out, so a damaged
  // record leads to the question being asked again, not to a skipped file.
  return read && type == platform::REG_BINARY && size == kDigestSize && stored == Digest(bytes);
}

// There is one value, overwritten each time, so only the latest file is remembered: after files A
// and B, A would be accepted again.
bool RememberBatchCarriedOut(std::string_view bytes) {
  platform::HKEY key = 0;
  if (platform::RegCreateKeyExA(platform::HKEY_LOCAL_MACHINE, kLastBatchKey, platform::kKeySetValue, &key,
                                nullptr) != 0)
    return false;
  const std::array<uint8_t, kDigestSize> digest = Digest(bytes);
  const bool written =
      platform::RegSetValueExA(key, kLastBatchValue, platform::REG_BINARY, digest.data(), kDigestSize) == 0;
  platform::RegCloseKey(key);
  return written;
}

// ---- One mapping ----------------------------------------------------------------------------

KVRET KVBatchTessmapr::Execute() {
  const std::string oldText = std::string(1, oldLetter) + ":";
  const std::string newText = std::string(1, newLetter) + ":";
  MapperState& state = Mapper();
  auto* window = pf::NewForm<TfrmCommandLineProgress>(pf::Application);
  // Shared before the Tesselor is created and cleared before the window is freed, so the state
  // never points to a window that is gone.
  state.commandLineProgress = window;
  window->Show();
  char folder[platform::kMaxPath] = {};
  kvGetLaunchPath(folder, sizeof folder);
  {
    // `changer` lives until the end of this block, past window->Free(), so its destructor must not
    // use the window.
    Tesselor changer(folder, oldText.c_str(), newText.c_str());
    // The batch flag and both letters are in the shared state before the scan starts.
    state.batchRun = true;
    state.oldLetter = oldLetter;
    state.newLetter = newLetter;
    changer.Scan();
    changer.Apply();
    state.commandLineProgress = nullptr;
    window->Free();
  }
  return KV_OK;
}

// ---- The reader -----------------------------------------------------------------------------

int TessmaprBatchExec::FindDeviceLetters() {
  // Notes the letter of the removable and of the CD-ROM drive for ParseTesselorLine. The search
  // starts at C, leaving out A and B. A second drive of the same kind ends it with 0; the first
  // letter found stays noted.
  for (char letter = 'C'; letter <= 'Z'; ++letter) {
    const char root[] = {letter, ':', '\\', '\0'};
    const uint32_t type = platform::GetDriveTypeA(root);
    char* kind = type == platform::DRIVE_REMOVABLE ? &removable_ : type == platform::DRIVE_CDROM ? &cdRom_ : nullptr;
    if (kind == nullptr) continue;
    if (*kind != 0) return 0;
    *kind = letter;
  }
  return 1;
}

KVRET ReadBatchBytes(const std::string& path, std::string& bytes) {
  bytes.clear();
  platform::FileHandle file = platform::CreateFileA(path.c_str(), platform::kGenericRead, platform::kOpenExisting);
  if (file == platform::kInvalidHandleValue) return ERR_BATCH_NOT_FOUND;
  KVRET ret = KV_OK;
  char piece[kReadPiece];
  for (;;) {
    uint32_t done = 0;
    if (!platform::ReadFile(file, piece, sizeof piece, &done)) {
      // A failed read gives the same error as a missing file; the bytes read so far stay in the
      // string.
      ret = ERR_BATCH_NOT_FOUND;
      break;
    }
    if (done == 0) break;
    bytes.append(piece, done);
    // The result is still KV_OK. The excess, at most one piece, is what lets ParseBatch see that
    // the file is over the limit and refuse it.
    if (bytes.size() > kMaxBatchFileSize) break;   // the lines stop the reading before this
  }
  platform::CloseHandle(file);
  return ret;
}

KVRET TessmaprBatchExec::ReadBatchFile(const std::string& path) {
  std::string bytes;
  const KVRET ret = ReadBatchBytes(path, bytes);
  return ret != KV_OK ? ret : ParseBatch(bytes);
}

KVRET TessmaprBatchExec::ParseBatch(std::string_view bytes) {
  // 0 means that no line is to blame, as when the whole file is too large; otherwise lines count
  // from 1.
  errorLine_ = 0;
  if (bytes.size() > kMaxBatchFileSize) return ERR_BATCH_UNKNOWN;
  BatchLineReader reader(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), ERR_BATCH_PARSE_TESSELOR);
  std::string_view line;
  KVRET ret = KV_OK;
  size_t number = 0;
  // Next ends the loop both at the end of the data and at a badly ended line; `ret` tells the two
  // apart afterwards.
  while (reader.Next(line, ret)) {
    ++number;
    ret = ParseLine(line);
    if (ret != KV_OK) {
      errorLine_ = number;
      // Mappings from earlier lines are still in the list, so the caller must not run it after an
      // error.
      return ret;
    }
  }
  // A line that does not end as a line should is the one after the last read.
  if (ret != KV_OK) errorLine_ = number + 1;
  return ret;
}

// Lines that start with another word are passed over unchecked. A line without a blank is its own
// first word.
KVRET TessmaprBatchExec::ParseLine(std::string_view line) {
  const std::string_view word = line.substr(0, line.find(' '));
  return word == kKeyword ? ParseTesselorLine(line) : KV_OK;
}

KVRET TessmaprBatchExec::ParseTesselorLine(std::string_view line) {
  BatchFields fields(line);
  char oldLetter = 0, newLetter = 0;
  uint16_t driveType = 0;
  if (!fields.GetLetter("ODrvLetter:", oldLetter) || !fields.GetLetter("NDrvLetter:", newLetter) ||
      !fields.GetNumber16("DrvType:", driveType) || !IsLetter(oldLetter))
    return ERR_BATCH_PARSE_TESSELOR;
  oldLetter = Upper(oldLetter);
  if (driveType == kMappingRemovable || driveType == kMappingCdRom) {
    // For these kinds the letter in the file gives way to the one this machine uses, so
    // FindDeviceLetters must have run before. That also is why the file's new letter is not
    // checked here.
    newLetter = driveType == kMappingRemovable ? removable_ : cdRom_;
    if (newLetter == 0) {
      Debug(std::string("no ") + (driveType == kMappingRemovable ? "removable" : "CD-ROM") +
            " drive: the mapping of " + oldLetter + ": is skipped");
      // Not an error: the remaining lines are still read and their mappings carried out.
      return KV_OK;
    }
  } else if (!IsLetter(newLetter)) {
    return ERR_BATCH_PARSE_TESSELOR;
  }
  newLetter = Upper(newLetter);
  // A letter that maps to itself, including "d" to "D", needs no work and gets no entry.
  if (newLetter == oldLetter) return KV_OK;
  // The list takes over the object; FreeList deletes it.
  auto* mapping = new (std::nothrow) KVBatchTessmapr(oldLetter, newLetter, driveType);
  if (mapping == nullptr) return ERR_BATCH_PARSE_TESSELOR;
  AddMapping(mapping);
  return KV_OK;
}

// Appends, so the list keeps the order of the calls. `head_` and `tail_` are null together, and
// the new mapping must arrive with a null `next`.
void TessmaprBatchExec::AddMapping(KVBatchTessmapr* mapping) {
  if (tail_ != nullptr) tail_->next = mapping;
  else head_ = mapping;
  tail_ = mapping;
}

bool TessmaprBatchExec::OrderMappings() {
  std::vector<LetterMapping> mappings;
  for (const KVBatchTessmapr* m = head_; m != nullptr; m = m->next)
    mappings.push_back({m->oldLetter, m->newLetter, m->driveType});
  // A step through a letter no drive has (kelvmain's way through a cycle) and the step on from
  // it are one mapping.
  for (size_t i = 0; i < mappings.size(); ++i) {
    const char through = mappings[i].newLetter;
    if (ChangeDriveTypeOf(through) != kDriveTypeNoRootDir) continue;
    const auto on = std::find_if(mappings.begin(), mappings.end(), [&](const LetterMapping& m) {
      return &m != &mappings[i] && m.oldLetter == through;
    });
    if (on == mappings.end()) continue;
    mappings[i].newLetter = on->newLetter;
    const bool same = mappings[i].newLetter == mappings[i].oldLetter;
    // The position is taken before the erase, which invalidates `on`.
    const size_t at = static_cast<size_t>(on - mappings.begin());
    mappings.erase(on);
    // Erasing an element in front moves the joined mapping down by one.
    if (at < i) --i;
    // A joined mapping that ends where it began, such as D to X and X to D, changes nothing and is
    // dropped.
    if (same) mappings.erase(mappings.begin() + static_cast<std::ptrdiff_t>(i));
    // The loop's ++i wraps this to 0. The restarts come to an end because each one follows the
    // removal of at least one mapping.
    i = static_cast<size_t>(-1);   // from the start again: the joined mapping may go on
  }
  std::vector<LetterMapping> ordered;
  // The list is freed only after an order has been found, so it is still intact when this fails.
  if (!OrderLetterMappings(mappings, &ordered)) return false;
  FreeList();
  for (const LetterMapping& m : ordered) {
    auto* mapping =
        new (std::nothrow) KVBatchTessmapr(m.oldLetter, m.newLetter, static_cast<uint16_t>(m.kind));
    if (mapping == nullptr) return false;
    AddMapping(mapping);
  }
  return true;
}

std::string MappingLine(int number, const KVBatchTessmapr& mapping) {
  // Kinds other than removable and CD-ROM share the text for local drives.
  const int id = mapping.driveType == kMappingRemovable ? kMsgRemovableMapping
                 : mapping.driveType == kMappingCdRom  ? kMsgCdRomMapping
                                                       : kMsgLocalMapping;
  return ui::FormatMessage(TlngForm::GetMessageText(id), {number, mapping.oldLetter, mapping.newLetter});
}

int TessmaprBatchExec::ConfirmMappings() {
  auto* form = pf::NewForm<TConfirmMappingsForm>(pf::Application);
  form->lbxMappings->Items.Clear();
  int number = 1;
  for (const KVBatchTessmapr* m = head_; m != nullptr; m = m->next) form->lbxMappings->Items.Add(MappingLine(number++, *m));
  // The result is held in a local so that the form can be freed before returning.
  const int result = form->ShowModal();
  form->Free();
  return result;
}

// Stops at the first mapping that does not return KV_OK. The list is freed either way, so a second
// call would find nothing to do.
KVRET TessmaprBatchExec::RunMappings() {
  KVRET ret = KV_OK;
  for (KVBatchTessmapr* m = head_; m != nullptr && ret == KV_OK; m = m->next) ret = m->Execute();
  FreeList();
  return ret;
}

void TessmaprBatchExec::FreeList() {
  while (head_ != nullptr) {
    KVBatchTessmapr* next = head_->next;
    delete head_;
    head_ = next;
  }
  // Without this reset the next AddMapping, as in OrderMappings, would write through a deleted
  // mapping.
  tail_ = nullptr;
}

// ---- The batch run --------------------------------------------------------------------------

int RunBatchMode(const std::string&, std::string commandLine) {
  // The copy is upper-cased to match kSwitch, so the switch works in any case. A result of 0 lets
  // the wizard start, as the debug texts say; 1 means the batch was dealt with here.
  for (char& c : commandLine) c = Upper(c);
  if (commandLine.find(kSwitch) == std::string::npos) return 0;
  const std::string path = GetBatchFileName();
  std::string bytes, message;
  // The order of the tests counts: the tag is looked at only once the bytes have been read, and a
  // file that carries a message is not run even if its tag is 1.
  if (ReadBatchBytes(path, bytes) != KV_OK || BatchTagOf(bytes, message) != 1 || !message.empty()) {
    Debug("the batch file " + path + " has not been executed without error: the wizard starts");
    return 0;
  }
  // Compares the content, not the name or date, so a rewritten file with the same bytes is still
  // recognised.
  if (IsLastBatchCarriedOut(bytes)) {
    Debug("the batch file " + path + " has been carried out before: the wizard starts");
    return 0;
  }
  TessmaprBatchExec exec;
  // Has to come before ParseBatch, which needs the device letters. The result is not needed: a
  // missing drive is handled line by line.
  exec.FindDeviceLetters();
  const KVRET ret = exec.ParseBatch(bytes);
  if (ret != KV_OK) {
    const std::string text = path + ", line " + std::to_string(exec.ErrorLine()) + ": " +
                             model::GetErrorText(model::ToEngineCode(ret));
    Debug("the batch file cannot be read: error " + std::to_string(ret) + ": " + text);
    pf::Application->MessageBox(text, TlngForm::GetMessageText(kMsgErrorCaption),
                                pf::MB_OK | pf::MB_ICONERROR);
    return 1;
  }
  if (!exec.OrderMappings()) {
    const std::string text =
        path +
        ": the drive letters change in a cycle, and no free drive letter is left to "
        "carry it out.";
    Debug(text);
    pf::Application->MessageBox(text, TlngForm::GetMessageText(kMsgErrorCaption), pf::MB_OK | pf::MB_ICONERROR);
    return 1;
  }
  // Declining leaves the registry alone, so the same file is offered again at the next start.
  if (exec.ConfirmMappings() != pf::mrOk) return 0;
  // Written before the mappings run, so a file whose run breaks off is not carried out a second
  // time. If the record cannot be written, the run goes ahead all the same.
  if (!RememberBatchCarriedOut(bytes)) Debug("the batch file carried out cannot be remembered");
  exec.RunMappings();
  return 1;
}

}  // namespace tessmain
