// Apply: the pending operations go into the batch file, which runs at once when every volume
// can be locked, or after a restart into MS-DOS mode; then the model is rebuilt from the
// disks.  When letters move, the drive-letter mapper is offered and registered to run once
// at the next start of Windows.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "engine/batch/kvbatch_exec.h"
#include "engine/batch/kvboot.h"
#include "engine/kvcodes.h"
#include "engine/kverror.h"
#include "engine/kvlib2.h"
#include "engine/kvmem.h"
#include "engine/kvos.h"
#include "engine/kvreboot.h"
#include "engine/uibridge.h"
#include "platform/logical_drives.h"
#include "platform/registry.h"
#include "platform/winfile.h"
#include "ui/model/vdrive.h"
#include "ui/model/vengine.h"

namespace model {

namespace {

// Message catalogue numbers.
constexpr int32_t kTitleInfo = 424;
constexpr int32_t kTitleWarning = 425;
constexpr int32_t kTitleWarningQuestion = 901;
constexpr int32_t kTitleRebooting = 905;
constexpr int32_t kTextGoingToDosMode = 878;
constexpr int32_t kTextRunMapper = 895;
constexpr int32_t kTextRebootForMapper = 888;
constexpr int32_t kTextRebooting = 1040;
constexpr int32_t kTextLettersInaccessible = 853;

constexpr char kFindsOwnLetter = '?';
constexpr const char* kMapperProgram = "TESSMAIN.EXE";
constexpr const char* kRunOnceValue = "KVTesselor";

// Whether a file can be written at `path` (made and removed again when it was not there);
// false with the cause of `code` when not.
bool CanWriteFile(const std::string& path, KVRET code) {
  const platform::FileHandle file = platform::CreateFileA(path.c_str(), platform::kGenericWrite, platform::kOpenAlways);
  if (file == platform::kInvalidHandleValue) {
    kvSetErrorCause(code, path + ": " + platform::SystemErrorMessage(platform::GetLastError()));
    return false;
  }
  const bool existed = platform::GetLastError() == platform::kErrorAlreadyExists;
  platform::CloseHandle(file);
  if (!existed) platform::DeleteFileA(path.c_str());
  return true;
}

bool FileExists(const std::string& path) {
  platform::Win32FindData data{};
  const platform::FileHandle find = platform::FindFirstFileA(path.c_str(), &data);
  if (find == platform::kInvalidHandleValue) return false;
  platform::FindClose(find);
  return true;
}

}  // namespace

int VDrive::CollectLetterChanges(int record) const {
  KVBatchMgrBuild* builder = engine_->GetBuilder();
  int changed = 0;
  for (const auto& p : partitions_) {
    const VFileSystem* fs = p->GetFileSystem();
    const char initial = fs->GetInitialLetter(), current = fs->GetDriveLetter();
    if (initial == current || !IsDriveLetter(initial) || !IsDriveLetter(current)) continue;
    if (!record) return 1;
    if (builder != nullptr) builder->AddTesselor(initial, current, platform::DRIVE_FIXED);
    changed = 1;
  }
  return changed;
}

int VEngine::CollectLetterChanges(int record) {
  int result = 0;
  for (const auto& d : drives_)
    if (d->CollectLetterChanges(record) != 0) result = 1;
  // The removable and CD-ROM drives as the system reported them: a partition that takes a
  // CD-ROM's letter moves the CD-ROM all the same.
  int removables = 0, cdroms = 0;
  char removable = 0, cdrom = 0;
  for (char letter = 'C'; letter <= 'Z'; ++letter) {
    const uint32_t type = static_cast<uint32_t>(GetReportedDriveType(letter));
    if (type == platform::DRIVE_REMOVABLE) {
      ++removables;
      removable = letter;
    } else if (type == platform::DRIVE_CDROM) {
      ++cdroms;
      cdrom = letter;
    }
  }
  if ((removables == 0 && cdroms == 0) || removables > 1 || cdroms > 1) return result;
  if (!LetterCountChanged()) return result;
  if (record && builder_ != nullptr) {
    if (cdrom != 0) builder_->AddTesselor(cdrom, kFindsOwnLetter, platform::DRIVE_CDROM);
    if (removable != 0) builder_->AddTesselor(removable, kFindsOwnLetter, platform::DRIVE_REMOVABLE);
  }
  return 1;
}

int VEngine::HasSetActive() const {
  if (builder_ == nullptr) return 0;
  for (const KVBatchOperation* op = builder_->FirstOperation(); op != nullptr; op = op->next)
    if (op->GetType() == BATCH_SET_ACTIVE) return 1;
  return 0;
}

int VEngine::HasOnlyFatPartitions() const {
  for (const auto& d : drives_)
    if (d->HasOnlyFatPartitions() == 0) return 0;
  return 1;
}

int VEngine::OfferTesselor() {
  if (HasSetActive() || CollectLetterChanges(0) == 0 || HasOnlyFatPartitions() == 0) return 0;
  if (kvUiBridge().ConfirmYesNo(kTitleInfo, kTextRunMapper, KV_OK, UI_MESSAGE_QUESTION) != UI_ANSWER_YES)
    return 0;
  CollectLetterChanges(1);
  return 1;
}

char VEngine::GetNewLetter(char letter) const {
  const char wanted = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  for (const VPartition* p = FirstPartition(); p != nullptr; p = NextPartition(p))
    if (p->GetFileSystem()->GetInitialLetter() == wanted) return p->GetFileSystem()->GetDriveLetter();
  return NO_LETTER;
}

std::string VEngine::GetTesselorPath(int translate) const {
  char folder[platform::kMaxPath] = {};
  kvGetLaunchPath(folder, sizeof folder);
  if (translate && folder[0] != '\0') {
    // A program on a drive no partition had keeps its own letter.
    const char letter = GetNewLetter(folder[0]);
    if (IsDriveLetter(letter)) folder[0] = letter;
  }
  return std::string(folder) + "..\\utility\\Win9x\\" + kMapperProgram;
}

KVRET VEngine::BatchManager() const {
  const std::string command = GetTesselorPath(1) + " /BATCHFILE";
  platform::HKEY key = 0;
  uint32_t error = platform::RegOpenKeyExA(platform::HKEY_LOCAL_MACHINE, KV_RUN_ONCE_KEY, 0,
                                           platform::kKeySetValue, &key);
  if (error != 0) {
    const KVRET ret = oserr2kverr(error);
    DPRINTF("\nBatchManager: RunOnce RegOpenKey error %lu: Unable to open "
            "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce.\n",
            static_cast<unsigned long>(ret));
    return ret;
  }
  error = platform::RegSetValueExA(key, kRunOnceValue, platform::REG_SZ,
                                   reinterpret_cast<const uint8_t*>(command.c_str()),
                                   static_cast<uint32_t>(command.size() + 1));
  if (error != 0) {
    const KVRET ret = oserr2kverr(error);
    DPRINTF("\nBatchManager: RunOnce RegSetValueEx error %lu: Unable to write to "
            "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce.\n",
            static_cast<unsigned long>(ret));
    platform::RegCloseKey(key);
    return ret;
  }
  platform::RegCloseKey(key);
  return KV_OK;
}

KVRET VEngine::CheckWritableDrives() const {
  for (const KVBatchOperation* op = builder_->FirstOperation(); op != nullptr; op = op->next) {
    // A copy only reads its source.
    const auto* copy = dynamic_cast<const KVBatchCopy*>(op);
    const uint16_t written = copy != nullptr ? copy->DstDrv : op->Identity().Drv;
    for (const auto& d : drives_) {
      if (d->GetIndex() != written || d->IsReadOnly() == 0) continue;
      kvSetErrorCause(ERR_DRIVE_READ_ONLY, "Disk " + std::to_string(written + 1) +
                                               (d->IsWriteProtected() ? " refuses writes." : " is set as read-only in the preferences."));
      return ERR_DRIVE_READ_ONLY;
    }
  }
  return KV_OK;
}

KVRET VEngine::CheckApplyFiles(const std::string& batchPath, bool dosMode) const {
  if (!CanWriteFile(batchPath, ERR_BATCH_CREATE)) return ERR_BATCH_CREATE;
  if (!dosMode) return KV_OK;
  char folder[platform::kMaxPath] = {};
  kvGetLaunchPath(folder, sizeof folder);
  if (!CanWriteFile(std::string(folder) + KV_PARAMETER_FILE, ERR_CANNOT_OPEN_SCRIPT)) return ERR_CANNOT_OPEN_SCRIPT;
  // Windows 98 restarts itself; the others leave Windows through the MS-DOS-mode shortcut.
  if (osGetVersionMask() == OS_WIN98) return KV_OK;
  const std::string shortcut = std::string(folder) + KV_DOS_SHORTCUT;
  if (platform::GetFileAttributesA(shortcut.c_str()) == platform::kInvalidFileAttributes) {
    kvSetErrorCause(ERR_CANNOT_CREATE_PROCESS, shortcut + ": " + platform::SystemErrorMessage(platform::GetLastError()));
    return ERR_CANNOT_CREATE_PROCESS;
  }
  return KV_OK;
}

KVRET VEngine::ApplyChanges() {
  if (GetPendingCount() == 0) return KV_OK;
  UIBRIDGE& ui = kvUiBridge();
  const bool dosMode = builder_->IsRebootNeeded() != 0;
  if (dosMode && ui.ConfirmOkCancel(kTitleWarningQuestion, kTextGoingToDosMode, UI_MESSAGE_WARNING) != KV_OK)
    return ERR_CANCELLED;
  kvClearErrorCause();
  const std::string path = GetBatchFileName();
  // A read-only disk is never written, and the files the apply writes before the disks must
  // be possible: when not, nothing was written and the edits stay pending, the cause told
  // with the code.
  if (const KVRET drives = CheckWritableDrives(); drives != KV_OK) return drives;
  if (const KVRET files = CheckApplyFiles(path, dosMode); files != KV_OK) return files;

  std::unique_ptr<KVBatchMgrExec> exec;
  KVRET ret = builder_->AddDiskConfigChecks();
  const int setActive = HasSetActive();
  int offered = 0;
  if (ret == KV_OK) {
    offered = FileExists(GetTesselorPath(0)) && OfferTesselor() != 0 ? 1 : 0;
    ret = builder_->WriteBatchFile(path.c_str());
  }
  if (ret == KV_OK && dosMode) {
    kvSetRebooting(true);
    if (offered) BatchManager();
    DPRINTF("Calling Reboot with path %s\n", path.c_str());
    ret = enBootAndProcessBatch(path.c_str(), "");
    // The machine restarts into MS-DOS mode: the model stays as it is.
    if (ret == KV_OK) return KV_OK;
  } else if (ret == KV_OK) {
    exec.reset(new (std::nothrow) KVBatchMgrExec());
    ret = exec == nullptr ? ERR_NO_MEMORY : exec->ReadBatchList(path.c_str());
    if (ret == KV_OK) ret = exec->ExecuteList();
    if (ret == KV_OK) {
      if (offered) {
        BatchManager();
        ui.MessageBox(kTitleInfo, kTextRebootForMapper, UI_MESSAGE_INFORMATION);
        enReboot("");
      } else if (setActive) {
        ui.MessageBox(kTitleRebooting, kTextRebooting, UI_MESSAGE_INFORMATION);
        enReboot("");
      } else if (kvIsRestartNeeded()) {
        if (!inaccessibleShown_) ui.MessageBox(kTitleWarning, kTextLettersInaccessible, UI_MESSAGE_WARNING);
        inaccessibleShown_ = 1;
        kvClearRestartNeeded();
      }
      exec.reset();
      // Every partition of the model is gone from here on: only the new scan is read.
      Clear();
      return ScanDisks(0);
    }
  }
  exec.reset();
  Clear();
  ScanDisks(0);
  kvSetRebooting(false);
  return ret;
}

}  // namespace model
