// The partition records of the test driver's output, shared by every command that shows a
// disk's records ("list" and the table-editing commands).
#pragma once
#include "engine/kvapi.h"
#include "engine/kvpart.h"
#include "tools/kvctl_json.h"

// Writes the array "partitions": the records of `disk` in the engine's list order, free
// space included, or those of every disk when `disk` is null.  Each record:
//   disk, start, count, end (its last sector; its start when it holds no sectors), type,
//   class, kind ("primary", "extended", "epbr", "logical", "free", "bad"), letter, label,
//   flags, tableSector (of the bad-table record: its table error), entryIndex, serial, room.
void WriteRecords(JsonWriter& json, const KVDISK* disk);

// The figures a check answers (CHECK_ANSWER) as the object "answer".
void WriteCheckAnswer(JsonWriter& json, const CHECK_ANSWER& answer);
