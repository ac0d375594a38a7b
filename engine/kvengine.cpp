// Engine start and stop.
#include "engine/boot_services.h"
#include "engine/kvengine.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "engine/fs_class.h"
#include "engine/kvavail.h"
#include "engine/kvlib2.h"
#include "engine/kvmem.h"
#include "engine/kvname.h"
#include "engine/kvpref.h"
#include "engine/move_resume.h"
#include "engine/volume.h"

namespace {

void FreeArgumentTable() {
  if (!kvArgs.owned) return;
  for (int32_t i = 0; i < kvArgs.count; ++i) kvFreeMemory(&kvArgs.table[i]);
  kvFreeMemory(&kvArgs.table);
  kvArgs.owned = false;
  kvArgs.count = 0;
  kvArgs.mode &= ~ARGS_SPLIT_DONE;
}

KVRET SplitCommandLine(const char* commandLine) {
  int32_t count = kvCountArgs(commandLine);
  char** table = nullptr;
  if (count > 0) {
    KVRET ret = kvGetMemory(static_cast<int32_t>(count * sizeof(char*)), &table);
    if (ret != KV_OK) return ret;
    kvSplitArgs(commandLine, table);
  }
  kvArgs.count = count;
  kvArgs.table = table;
  kvArgs.owned = true;
  kvArgs.mode = (kvArgs.mode & ~ARGS_SPLIT_REQUESTED) | ARGS_SPLIT_DONE;
  return KV_OK;
}

bool HasFileSystemUsage(uint8_t fsClass) { return FsClassHas(fsClass, FSC_FILE_SYSTEM); }

// Used and free sectors from the file system, then its label.  A file system whose engine
// is not built here yet keeps what the table reader gave; any other failure marks the
// partition unreadable.
void RefreshUsageAndLabel(KVPARTITION* p) {
  KVRET ret = kvGetPartitionUsage(p);
  if (ret == ERR_FS_NOT_SUPPORTED) return;
  if (ret != KV_OK) {
    p->flags |= PART_UNREADABLE;
    return;
  }
  const FS_CLASS* row = FindFsClass(p->fsClass);
  if (row == nullptr || row->readLabel == nullptr) return;
  char label[KV_LABEL_SIZE] = {};
  if (row->readLabel(p, label) != KV_OK) return;
  std::memcpy(p->label, label, sizeof p->label);
  p->label[KV_LABEL_SIZE - 1] = '\0';
}

void LogPartitionRow(const KVPARTITION* p) {
  char letterMark = ((p->flags & PART_LETTER_KNOWN) || p->letter == NO_LETTER) ? ':' : '?';
  const char* typeName = GetTypeName(p, TYPENAME_FALLBACK);
  DPRINTF("%c%c%-12s%-16s%08X %-8s %02X", p->letter, letterMark, p->label, typeName,
          p->serial, p->bootMenuName, p->bootMenuFlag);
  DPRINTF("%8lu%8lu\n", static_cast<unsigned long>(p->usedSectors),
          static_cast<unsigned long>(p->freeSectors));
}

}  // namespace

KVRET enStartEngine(uint32_t mode, const char* commandLine, int32_t argc, char** argv,
                    uint32_t* status) {
  RegisterBootAfterRestart();   // a restart boots the machine again
  kvArgs.mode = mode;
  kvArgs.commandLine = commandLine;
  kvArgs.count = argc;
  kvArgs.table = argv;
  kvArgs.owned = false;
  if ((mode & ARGS_SPLIT_REQUESTED) && commandLine != nullptr) {
    KVRET ret = SplitCommandLine(commandLine);
    if (ret != KV_OK) return ret;
  } else if (argv != nullptr) {
    kvArgs.mode |= ARGS_SPLIT_DONE;
  }

  char* found = nullptr;
  kvFindSwitch("DBG", &found, false);
  if (found != nullptr) kvEnableDebugMessages(found);
  kvFindSwitch("UVM", &found, false);
  if (found != nullptr) kvMemFlags |= MEM_USE_PAGE_FILE;

  DPRINTF("\nenStartEngine (command line: %s) ...", commandLine != nullptr ? commandLine : "");
  if (status != nullptr) *status = 0;

  kvFindSwitch("NBS", &found, false);
  if (found != nullptr) kvPreferenceOverrides |= PREF_OVERRIDE_NO_BAD_SECTOR_TEST;
  kvFindSwitch("CBS", &found, false);
  if (found != nullptr) {
    kvPreferenceOverrides &= ~PREF_OVERRIDE_NO_BAD_SECTOR_TEST;
    kvPreferenceOverrides |= PREF_OVERRIDE_BAD_SECTOR_TEST;
  }

  // Reading the tables, the usage and the availability all ask for the FAT figures: each FAT
  // is counted once for the whole start.
  FsClassesKeepFigures(true);
  KVRET ret = kvLibOpen();
  // An operation that an interruption left half done (an HPFS grow or conversion) is
  // finished first.
  if (ret == KV_OK) FsClassesFinishInterrupted();
  // A partition still marked as being changed is told.
  if (ret == KV_OK) kvMoveJournalReportMarked();
  if (ret == KV_OK) ret = enInitializeEngine();
  FsClassesKeepFigures(false);
  // Without memory for the preferences object the start still succeeds; its users then
  // go by the built-in defaults.
  if (ret == KV_OK) {
    delete kvPreferences;   // a start without a stop before it replaces the old object
    kvPreferences = new (std::nothrow) PREFERENCES;
  }
  DPRINTF("\nenStartEngine complete (kvRet == %lu)", static_cast<unsigned long>(ret));
  return ret;
}

KVRET enInitializeEngine() {
  DPRINTF("\nenInitializeEngine ...");
  KVRET menu = BootManagerReadMenu();
  if (menu != KV_OK) {
    DPRINTF("\nenInitializeEngine complete (kvRet == %lu)", static_cast<unsigned long>(menu));
    return menu;
  }

  DPRINTF("\n==================================================================\n");
  DPRINTF("Volume        Partition       Serial   BootManager Used    Free\n"
          "Letter:Label  Type            Number   Name   Flag Sectors Sectors\n"
          "------------- --------------- -------- -------- -- ------- -------\n");
  KVDISK* disk = nullptr;
  kvGetFirstDisk(&disk);
  for (; disk != nullptr; disk = disk->next) {
    for (KVPARTITION* p = disk->firstPartition; p != nullptr; p = p->next) {
      if (HasFileSystemUsage(p->fsClass)) RefreshUsageAndLabel(p);
      UpdatePartitionFlags(p);
      LogPartitionRow(p);
    }
  }
  DPRINTF("\nenInitializeEngine complete (kvRet == %lu)", static_cast<unsigned long>(KV_OK));
  return KV_OK;
}

KVRET enStopEngine() {
  DPRINTF("\nenStopEngine ...");
  KVRET ret = kvLibClose();
  FreeArgumentTable();
  kvArgs = KVARGS{};
  delete kvPreferences;
  kvPreferences = nullptr;
  kvForgetPreferencePlace();
  kvPreferenceOverrides = 0;
  kvMemFlags &= ~MEM_USE_PAGE_FILE;
  DPRINTF("\nenStopEngine complete (kvRet == %lu)", static_cast<unsigned long>(ret));
  kvDisableDebugMessages();
  return ret;
}
