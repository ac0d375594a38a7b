// The partition records of the test driver's output, shared by every command that shows a
// disk's records ("list" and the table-editing commands), and the pieces the commands that
// change one record share: finding it, the limits of a resize, the records afterwards.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "engine/kvapi.h"
#include "engine/kverror.h"
#include "engine/kvpart.h"
#include "engine/uibridge.h"
#include "tests/tools/kvctl_json.h"

class PARTITION_LIMITS;

// Writes the array "partitions": the records of `disk` in the engine's list order, free
// space included, or those of every disk when `disk` is null.  Each record:
//   disk, start, count, end (its last sector; its start when it holds no sectors), type,
//   class, kind ("primary", "extended", "epbr", "logical", "free", "bad"), letter, label,
//   flags, tableSector (of the bad-table record: its table error), entryIndex, serial, room;
//   the bad-table record also "tableErrors": every error found in the disk's tables, each
//   {code, entry, reason}.
void WriteRecords(JsonWriter& json, const KVDISK* disk);

// The array "resumed" when the engine start found interrupted moves: one object each (disk,
// start, count, result, text), as kvMoveResumeReport gives them; nothing when it found none.
void WriteResumeReports(JsonWriter& json);

// The figures a check answers (CHECK_ANSWER) as the object "answer".
void WriteCheckAnswer(JsonWriter& json, const CHECK_ANSWER& answer);

// The record of `disk` that starts at `start`: free space when asked for, else any other
// record but an EPBR link (the extended partition before its first link).  A miss (or no
// disk) is reported as the JSON's "error".
KVPARTITION* FindRecordAt(JsonWriter& json, KVDISK* disk, uint32_t start, bool freeSpace);

// "restartNeeded" and the records of `disk` (when there is one); returns `ret`.
KVRET FinishWithRecords(JsonWriter& json, const KVDISK* disk, KVRET ret);

// The object "limits": the range and the chosen values, and for FAT limits the chosen type,
// cluster size and root entries and which types are possible.
void WriteLimits(JsonWriter& json, const PARTITION_LIMITS& limits);

// The array "texts" of an error that carries text parameters (kvErrorTexts): each {"value",
// "text"}; nothing when there are none.
void WriteErrorTexts(JsonWriter& json, const std::vector<KVERROR_TEXT>& texts);

// A UI bridge that answers as the base bridge does and keeps every error the engine shows the
// user, for the array "errors": each {"code", "params"}, and "texts" when the error carries
// text parameters (the files a move lost, ERR_SECTORS_LOST): each {"value", "text"}.
class ErrorRecordingBridge : public UIBRIDGE {
 public:
  KVRET ShowError(KVRET code, uint32_t severity, uint32_t paramCount, uint32_t param1,
                  uint32_t param2) override;
  void WriteErrors(JsonWriter& json) const;

 private:
  struct Reported {
    KVRET code;
    std::vector<uint32_t> params;
    std::vector<KVERROR_TEXT> texts;
  };
  std::vector<Reported> errors_;
};
