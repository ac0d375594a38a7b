// What the engine start does about moves a power loss interrupted (engine/kvmove_journal.h
// says how), and what it tells the program about them.  Implemented in kvmove_resume.cpp.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/kvcodes.h"

struct KVDISK;

// Called by the disk library for every disk: before its tables are read (the tables are put
// back, or written to their final state, from the journal), and after (a move past its point
// of no return is finished).
void kvMoveJournalBeforeTables(KVDISK* disk);
void kvMoveJournalAfterTables(KVDISK* disk);
// Called by the engine's start once every interrupted operation it knows has been finished or
// undone: a partition still of the marker type (0x3C) that no report names is told, with why
// nothing finished it (the journal damaged, missing or unreadable).
void kvMoveJournalReportMarked();

// What the engine start found and did, once per journal: 0 a move finished, MOVE_RESUME_UNDONE
// a move undone, else the code of what kept it from being finished (ERR_MOVE_JOURNAL_DAMAGED,
// ERR_MOVE_JOURNAL_MISMATCH, ERR_MOVE_JOURNAL_UNREADABLE, a disk error).  A volume's step (a
// resize or a conversion) is told the same way.  The text is the sentence to show the person.
constexpr KVRET MOVE_RESUME_UNDONE = 1;
constexpr size_t MOVE_RESUME_TEXT_SIZE = 320;
struct MOVE_RESUME_REPORT {
  uint16_t disk;
  uint32_t first, count;   // where the partition lies now (or the marked entry)
  KVRET result;
  char text[MOVE_RESUME_TEXT_SIZE];
};
int32_t kvMoveResumeReportCount();
const MOVE_RESUME_REPORT* kvMoveResumeReport(int32_t index);
// Forgets the reports (each engine start makes its own).
void kvForgetMoveResumeReports();
