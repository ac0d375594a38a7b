// The ext2 checker: five passes over the file system (inodes, blocks and sizes; directory
// structure; directory connectivity; reference counts; group summary information) that report
// the first problem their table does not pass over.  The check writes only when the group
// summary (bitmaps, their padding, free and directory counts) disagrees with what the other
// passes found and the user agrees to its repair: the library then writes them anew.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/kvcodes.h"

class PROGRESS;
struct struct_ext2_filsys;

// One row of the problem table.
struct EXT2_PROBLEM {
  uint32_t code;       // the pass's problem code
  uint32_t engine;     // the engine code reported
  uint32_t severity;   // SEVERITY_*: 0x80 critical, 0x40 normal, 0x20 informational
  uint32_t flags;      // EXT2_PROBLEM_*
};
constexpr uint32_t EXT2_PROBLEM_FIX = 0x01;            // fixed when the report comes back 0
constexpr uint32_t EXT2_PROBLEM_SILENT = 0x02;         // passed over without a report
constexpr uint32_t EXT2_PROBLEM_LIBRARY_ERROR = 0x04;  // reports the context's library error
constexpr uint32_t EXT2_PROBLEM_INODE = 0x08;          // the context's inode as a parameter
constexpr uint32_t EXT2_PROBLEM_BLOCK = 0x10;          // the context's block as a parameter

// Ended by a zero row (engine/ext2/ext2_problems.cpp, generated).
extern const EXT2_PROBLEM EXT2_PROBLEM_TABLE[];
extern const size_t EXT2_PROBLEM_COUNT;

// A problem code the table lacks: reported with its code as the parameter.
// "The ext2 check found a problem it has no text for (problem %lu)"
constexpr KVRET ERR_EXT2_CHECK_UNKNOWN_PROBLEM = 1200;

// The progress of a run of passes, shared by the checker and the resizer: pass k (1-5) covers
// [table[k-1], table[k]] of the outer level, with an inner level captioned base + k - 1.
struct EXT2_PASS_PROGRESS {
  PROGRESS* outer = nullptr;
  PROGRESS* inner = nullptr;    // the open stage, owned
  int32_t captionBase = 0;
  uint32_t table[6] = {};
};

// Pass 0 ends the open stage; a first call of a pass opens its stage; later calls move it on.
// 1 when the user cancelled.
int ext2PassProgress(EXT2_PASS_PROGRESS* state, int pass, uint64_t done, uint64_t total);
// Ends an open stage (the state goes away).
void ext2EndPassProgress(EXT2_PASS_PROGRESS* state);
