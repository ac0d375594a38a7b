// ext2CheckFs: the driver, the problem reports, the pass progress and the five passes.
#include "engine/ext2/ext2check.h"

#include <ext2fs/ext2fs.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <vector>

#include "engine/ext2/ext2ops.h"
#include "engine/ext2/ext2vol.h"
#include "engine/ext2/ext2_services.h"
#include "engine/kverror.h"
#include "engine/kvmem.h"
#include "engine/kvlib2.h"
#include "engine/progress.h"

namespace {

// Problem codes the passes raise (the table gives their engine codes).
enum : uint32_t {
  PR_1_PASS_HEADER = 0x010000, PR_1_ROOT_NO_DIR = 0x010001, PR_1_ROOT_DTIME = 0x010002,
  PR_1_RESERVED_BAD_MODE = 0x010003, PR_1_ZERO_DTIME = 0x010004, PR_1_SET_DTIME = 0x010005,
  PR_1_ZERO_LENGTH_DIR = 0x010006, PR_1_BB_CONFLICT = 0x010007, PR_1_IB_CONFLICT = 0x010008,
  PR_1_ITABLE_CONFLICT = 0x010009, PR_1_BB_BAD_BLOCK = 0x01000A, PR_1_IB_BAD_BLOCK = 0x01000B,
  PR_1_BAD_I_SIZE = 0x01000C, PR_1_BAD_I_BLOCKS = 0x01000D, PR_1_ILLEGAL_BLOCK_NUM = 0x01000E,
  PR_1_BB_ILLEGAL_BLOCK_NUM = 0x010012, PR_1_BBINODE_BAD_METABLOCK = 0x010015,
  PR_1_BAD_PRIMARY_SUPERBLOCK = 0x100019, PR_1_BAD_PRIMARY_GROUP_DESCRIPTOR = 0x10001A,
  PR_1_BAD_SUPERBLOCK = 0x10001B, PR_1_BAD_GROUP_DESCRIPTORS = 0x10001C,
  PR_1_ALLOCATE_IBITMAP_ERROR = 0x100024, PR_1_ALLOCATE_BBITMAP_ERROR = 0x100025,
  PR_1_ALLOCATE_ICOUNT = 0x100026, PR_1_ALLOCATE_DBCOUNT = 0x100027, PR_1_ISCAN_ERROR = 0x100028,
  PR_1_BLOCK_ITERATE = 0x100029, PR_1_ICOUNT_STORE = 0x10002A, PR_1_ADD_DBLOCK = 0x10002B,
  PR_1_FEATURE_LARGE_FILES = 0x01002E,
  PR_2_PASS_HEADER = 0x020000, PR_2_BAD_INODE_DOT = 0x020001, PR_2_BAD_INO = 0x020002,
  PR_2_UNUSED_INODE = 0x020003, PR_2_LINK_DOT = 0x020004, PR_2_BB_INODE = 0x020005,
  PR_2_LINK_DIR = 0x020006, PR_2_LINK_ROOT = 0x020007, PR_2_BAD_NAME = 0x020008,
  PR_2_MISSING_DOT = 0x020009, PR_2_MISSING_DOT_DOT = 0x02000A, PR_2_1ST_NOT_DOT = 0x02000B,
  PR_2_2ND_NOT_DOT_DOT = 0x02000C, PR_2_FADDR_ZERO = 0x02000D, PR_2_FILE_ACL_ZERO = 0x02000E,
  PR_2_DIR_ACL_ZERO = 0x02000F, PR_2_BAD_MODE = 0x020012, PR_2_DIR_CORRUPTED = 0x020013,
  PR_2_HOLE = 0x020015, PR_2_DOT_NULL_TERM = 0x020016, PR_2_DOT_DOT_NULL_TERM = 0x020017,
  PR_2_BAD_CHAR_DEV = 0x020018, PR_2_BAD_BLOCK_DEV = 0x020019, PR_2_DUP_DOT = 0x02001A,
  PR_2_DUP_DOT_DOT = 0x02001B, PR_2_NO_DIRINFO = 0x02001C, PR_2_FINAL_RECLEN = 0x02001D,
  PR_2_ALLOCATE_ICOUNT = 0x02001E, PR_2_DBLIST_ITERATE = 0x02001F, PR_2_READ_DIRBLOCK = 0x020020,
  PR_2_SPLIT_DOT = 0x200024,
  PR_3_PASS_HEADER = 0x030000, PR_3_NO_ROOT_INODE = 0x030001, PR_3_UNCONNECTED_DIR = 0x030003,
  PR_3_BAD_DOT_DOT = 0x030005, PR_3_ALLOCATE_IBITMAP_ERROR = 0x030011,
  PR_3_ROOT_NOT_DIR_ABORT = 0x030014, PR_3_NO_ROOT_INODE_ABORT = 0x030015,
  PR_4_PASS_HEADER = 0x040000, PR_4_ZERO_LEN_INODE = 0x040001, PR_4_UNATTACHED_INODE = 0x040002,
  PR_4_BAD_REF_COUNT = 0x040003,
  PR_5_PASS_HEADER = 0x050000, PR_5_INODE_BMAP_PADDING = 0x050001,
  PR_5_BLOCK_BMAP_PADDING = 0x050002, PR_5_BLOCK_UNUSED = 0x050004, PR_5_BLOCK_USED = 0x050005,
  PR_5_INODE_UNUSED = 0x050008, PR_5_INODE_USED = 0x050009,
  PR_5_FREE_INODE_COUNT_GROUP = 0x05000B, PR_5_FREE_DIR_COUNT_GROUP = 0x05000C,
  PR_5_FREE_INODE_COUNT = 0x05000D, PR_5_FREE_BLOCK_COUNT_GROUP = 0x05000E,
  PR_5_FREE_BLOCK_COUNT = 0x05000F,
};

// The group summary problems the check repairs when the user agrees: the bitmaps (with their
// padding) and the free and directory counts are rewritten from what passes 1 to 4 found,
// as the library writes them.  Each kind is offered once; the user's yes covers every other
// finding of that kind.
constexpr uint32_t kSummaryProblems[] = {
    PR_5_BLOCK_BMAP_PADDING,   PR_5_BLOCK_UNUSED,     PR_5_BLOCK_USED,
    PR_5_INODE_UNUSED,         PR_5_INODE_USED,       PR_5_FREE_INODE_COUNT_GROUP,
    PR_5_FREE_DIR_COUNT_GROUP, PR_5_FREE_INODE_COUNT, PR_5_FREE_BLOCK_COUNT_GROUP,
    PR_5_FREE_BLOCK_COUNT,
};

// Fix classes of the error manager: only reported, or fixed with the user's consent.
constexpr uint32_t kReportOnly = 0;
constexpr uint32_t kFixWithConsent = 1;

// Run flags.
constexpr uint32_t kAbort = 0x01;
// Set by ext2CheckProgress; ext2CheckFs turns it into ERR_CANCELLED.
constexpr uint32_t kCancel = 0x02;
constexpr uint32_t kRestart = 0x04;
// Any of these bits makes Ended() true. The passes test it after a report or a progress step
// before they go on.
constexpr uint32_t kRunEnd = kAbort | kCancel | kRestart;

// Percent of the outer bar at the pass limits: pass n runs from entry n - 1 to entry n, so pass 1
// covers 0 to 70 and pass 5 covers 95 to 100.
constexpr uint32_t kCheckTable[6] = {0, 70, 90, 92, 95, 100};
constexpr uint32_t kStashCapacity = 256;
constexpr int kScanBufferBlocks = 64;   // inode-table blocks pass 1 reads at a time
constexpr uint32_t kDirInfoSpare = 10;
constexpr uint32_t kDotRecLenSplit = 25;
// The fixed head of a directory entry: inode number (4 bytes), record length (2), name length and
// file type (2). The name follows it.
constexpr uint32_t kMinRecLen = 8;
constexpr uint32_t kDeviceFlag = 0x10;
constexpr uint32_t kDeviceFirstUnusedBlock = 4;
// 2 GiB, the first size a signed 32-bit file offset cannot hold.
constexpr uint64_t kLargeFileSize = 0x80000000ull;
constexpr uint32_t kDone = 100;

// What a finding is about. The flags in the problem's row decide which of the fields are reported,
// so a pass fills in just those that matter.
struct ProblemContext {
  errcode_t errcode = 0;
  ext2_ino_t ino = 0;
  blk64_t block = 0;
};

// Pass 1 adds one per directory with two zeros. Pass 2 sets `dotdot` from the directory's own
// second entry and `parent` from the first entry elsewhere that names it; pass 3 compares the two.
// A `parent` of 0 means that no entry names the directory.
struct DirInfo {
  ext2_ino_t ino;
  ext2_ino_t dotdot;
  ext2_ino_t parent;
};

// Holds a copy, because the scan in pass 1 reuses its inode variable before the stash is worked
// through.
struct StashedInode {
  ext2_ino_t ino;
  ext2_inode inode;
};

// The table ends at a row with code 0. Null means the code has no row, which ext2FixProblem
// reports as a problem of its own.
const EXT2_PROBLEM* FindProblem(uint32_t code) {
  for (const EXT2_PROBLEM* row = EXT2_PROBLEM_TABLE; row->code != 0; ++row)
    if (row->code == code) return row;
  return nullptr;
}

class Checker;
// The problem is looked up and, unless silent, reported (offered as a fix of `fixClass` when
// its row has the fix bit); 1 when it is to be fixed.
int ext2FixProblem(Checker* ctx, uint32_t code, const ProblemContext& pctx,
                   uint32_t fixClass = kReportOnly);
// The checker's progress callback: passes 0-5 go to ext2PassProgress; a cancel sets the cancel
// flag and gives 1.
int ext2CheckProgress(Checker* ctx, int pass, uint64_t done, uint64_t total);

// Pass 1 scans the inodes and builds the maps of used inodes, directories and blocks, the stored
// link counts and the list of directory blocks. Pass 2 reads those blocks and gathers parents and
// found links, pass 3 climbs the parents to the root, pass 4 compares the link counts, and pass 5
// compares the volume's bitmaps and free counts with the maps. Each pass relies on what earlier
// ones left, so they run in this order and once per object. Findings go through ext2FixProblem,
// which may end the run through `flags_`.
class Checker {
 public:
  // With `mayRepair` the group summary problems are offered as fixes.
  Checker(ext2_filsys fs, bool mayRepair) : fs_(fs), mayRepair_(mayRepair) {}
  // Frees whatever was allocated, also when a run ended in the middle of a pass.
  ~Checker() { Reset(); }
  // Copying is barred: two checkers holding the same library handles would both free them.
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  // Runs the passes; the run flags at the end.
  uint32_t Run(EXT2_PASS_PROGRESS* progress);
  // The error manager's answer to the latest report; ext2CheckFs makes it the result of an aborted
  // run.
  KVRET LastReport() const { return lastReport_; }
  void Reset();

 private:
  friend int ext2FixProblem(Checker* ctx, uint32_t code, const ProblemContext& pctx,
                            uint32_t fixClass);
  friend int ext2CheckProgress(Checker* ctx, int pass, uint64_t done, uint64_t total);
  bool Ended() const { return (flags_ & kRunEnd) != 0; }
  void Fatal() { flags_ |= kAbort; }
  // A library failure inside a pass: reported with its code, then the run ends.
  void LibraryFailure(uint32_t problem, errcode_t err);
  // false when the user cancelled.
  bool Progress(int pass, uint64_t done, uint64_t total) {
    return ext2CheckProgress(this, pass, done, total) == 0;
  }

  void Pass1();
  void Pass2();
  void Pass3();
  void Pass4();
  void Pass5();
  // Pass 5 parts.
  void FixSummary(uint32_t code, const ProblemContext& pctx);
  void RepairSummary();
  // Whether bits first..first + count - 1 of `found` and `marked` are the same, with the bits
  // set in `found` counted in `*set`; false as well when a range cannot be read.
  bool SameRange(ext2fs_generic_bitmap found, ext2fs_generic_bitmap marked, uint64_t first,
                 uint64_t count, uint32_t* set);
  // The bits set among first..first + count - 1 of `map` in `*set`; false when the range
  // cannot be read.
  bool CountRange(ext2fs_generic_bitmap map, uint64_t first, uint64_t count, uint32_t* set);

  // Pass 1 parts.
  bool AllocateMaps();
  void MarkMetadata();
  void CheckInode(ext2_ino_t ino, ext2_inode& inode);
  void CheckBadBlockInode(ext2_inode& inode);
  void CheckBlocks(ext2_ino_t ino, ext2_inode& inode);
  void StashOrCheck(ext2_ino_t ino, ext2_inode& inode);
  void FlushStash();
  void MarkBlock(blk64_t block);
  static int BlockVisit(ext2_filsys fs, blk64_t* blocknr, e2_blkcnt_t blockcnt, blk64_t refBlock,
                        int refOffset, void* priv);
  static int BadBlockVisit(ext2_filsys fs, blk64_t* blocknr, e2_blkcnt_t blockcnt,
                           blk64_t refBlock, int refOffset, void* priv);
  static errcode_t GroupDone(ext2_filsys fs, ext2_inode_scan scan, dgrp_t group, void* priv);

  // Pass 2 parts.
  static int DirBlockVisit(ext2_filsys fs, ext2_db_entry2* entry, void* priv);
  void CheckDirBlock(const ext2_db_entry2& entry, std::vector<uint8_t>& buffer);
  bool CheckEntry(ext2_ino_t dir, const ext2_dir_entry* dirent, int index, e2_blkcnt_t blockcnt);
  bool CheckBadFields(ext2_ino_t ino);
  DirInfo* FindDir(ext2_ino_t ino);

  bool IsReserved(ext2_ino_t ino) const {
    // With a first ordinary inode of 11 this covers 1 and 3 to 10; the root (2) is exempt because
    // directory entries may lead to it.
    return ino != EXT2_ROOT_INO && ino < EXT2_FIRST_INODE(fs_->super);
  }
  // True when either mask hits. Callers pass 0 for the set they do not ask about.
  bool Feature(uint32_t compat, uint32_t roCompat) const {
    return (fs_->super->s_feature_compat & compat) != 0 ||
           (fs_->super->s_feature_ro_compat & roCompat) != 0;
  }

  ext2_filsys fs_;
  bool mayRepair_;
  // Holds a code at most once. If it is empty at the end of pass 5, the bitmaps and counts are not
  // touched.
  std::vector<uint32_t> summaryFixes_;   // the summary problems the user agreed to fix
  uint32_t flags_ = 0;
  KVRET lastReport_ = KV_OK;
  EXT2_PASS_PROGRESS* progress_ = nullptr;

  // Inodes in use as pass 1 sees them, reserved ones included. Pass 5 holds the volume's inode
  // bitmap against it, and a repair copies it there.
  ext2fs_inode_bitmap inodeUsed_ = nullptr;
  // Set in pass 1 for inodes with doubtful fields; the finding is reported in pass 2, when a
  // directory entry names the inode.
  ext2fs_inode_bitmap inodeBadFields_ = nullptr;
  ext2fs_inode_bitmap inodeDir_ = nullptr;
  // Inodes lying in a block of the inode table that could not be read.
  ext2fs_inode_bitmap inodeBadTable_ = nullptr;
  // Blocks claimed by metadata, by files or by the bad-block list.
  ext2fs_block_bitmap blockUsed_ = nullptr;
  // Allocated at the first block claimed twice, so a non-null handle itself means that there is
  // one.
  ext2fs_block_bitmap blockDup_ = nullptr;
  ext2fs_block_bitmap blockEa_ = nullptr;   // extended-attribute blocks (may be shared)
  // The link count each inode states, to be compared in pass 4 with the entries pass 2 counts in
  // `linksFound_`.
  ext2_icount_t linksInInode_ = nullptr;
  ext2_icount_t linksFound_ = nullptr;
  // The data blocks of the directories, added while pass 1 walks them and read in pass 2.
  ext2_dblist dblist_ = nullptr;
  std::vector<StashedInode> stash_;
  std::vector<DirInfo> dirs_;
  std::vector<uint8_t> rangeFound_;    // one group's bits of two bitmaps (SameRange)
  // Also the working space of CountRange.
  std::vector<uint8_t> rangeMarked_;
  uint64_t maxFileSize_ = 0;
  uint64_t dirBlocksDone_ = 0;
  uint64_t dirBlocksTotal_ = 0;
  uint32_t largeFiles_ = 0;

  // The inode whose blocks are being checked.
  struct BlockWalk {
    Checker* self;
    ext2_ino_t ino;
    bool directory;
    // Counts map blocks as well as data blocks, since the inode's block count includes both.
    uint64_t blocks = 0;
    // The highest logical data block seen; -1 while there is none, so `lastBlock + 1` is the
    // number of blocks the size has to cover.
    e2_blkcnt_t lastBlock = -1;
  };
};

// ---- Reports -------------------------------------------------------------------------------

// An ext2 check error with 0, 1 or 2 parameters, through the error manager.
KVRET ext2ReportProblem(uint32_t fixClass, KVRET code, uint32_t severity) {
  KVERRHANDLE handle = KVERRHANDLE_NONE;
  // Without an error manager nobody can answer, so the report counts as cancelled and
  // ext2FixProblem ends the run.
  if (kvErrorMgr == nullptr) return ERR_CANCELLED;
  return kvErrorMgr->ReportFixable(fixClass, KVERR_SELECT_ENGINE_FIX, code, severity, &handle);
}
KVRET ext2ReportProblem1(uint32_t fixClass, KVRET code, uint32_t severity, uint32_t p1) {
  KVERRHANDLE handle = KVERRHANDLE_NONE;
  if (kvErrorMgr == nullptr) return ERR_CANCELLED;
  return kvErrorMgr->ReportFixable1(fixClass, KVERR_SELECT_ENGINE_FIX, code, severity, p1,
                                    &handle);
}
KVRET ext2ReportProblem2(uint32_t fixClass, KVRET code, uint32_t severity, uint32_t p1,
                         uint32_t p2) {
  KVERRHANDLE handle = KVERRHANDLE_NONE;
  if (kvErrorMgr == nullptr) return ERR_CANCELLED;
  return kvErrorMgr->ReportFixable2(fixClass, KVERR_SELECT_ENGINE_FIX, code, severity, p1, p2,
                                    &handle);
}

// Nothing is repaired here. The row gives the engine code, the severity and the parameters, the
// error manager gives the answer, and any answer but KV_OK aborts the run. A caller must therefore
// test Ended() after a report before it goes on.
int ext2FixProblem(Checker* ctx, uint32_t code, const ProblemContext& pctx, uint32_t fixClass) {
  const EXT2_PROBLEM* row = FindProblem(code);
  if (row == nullptr) {
    // The unknown code itself becomes the parameter of the report, so that it can be traced.
    ctx->lastReport_ =
        ext2ReportProblem1(kReportOnly, ERR_EXT2_CHECK_UNKNOWN_PROBLEM, SEVERITY_CRITICAL, code);
    if (ctx->lastReport_ != KV_OK) ctx->Fatal();
    return 0;
  }
  if (row->flags & EXT2_PROBLEM_SILENT) return 0;
  // For a library failure the message comes from the library's error code, so `pctx.errcode` must
  // be set.
  const KVRET engine =
      (row->flags & EXT2_PROBLEM_LIBRARY_ERROR) ? MapExt2Error(pctx.errcode) : row->engine;
  uint32_t params[2] = {};
  uint32_t count = 0;
  // The inode comes before the block when a row asks for both; with one flag the value lands in
  // the first place whichever it is.
  if (row->flags & EXT2_PROBLEM_INODE) params[count++] = pctx.ino;
  if (row->flags & EXT2_PROBLEM_BLOCK) params[count++] = static_cast<uint32_t>(pctx.block);
  // A row without the fix bit is only reported, even if the caller asked for consent.
  if (!(row->flags & EXT2_PROBLEM_FIX)) fixClass = kReportOnly;
  switch (count) {
    case 0: ctx->lastReport_ = ext2ReportProblem(fixClass, engine, row->severity); break;
    case 1:
      ctx->lastReport_ = ext2ReportProblem1(fixClass, engine, row->severity, params[0]);
      break;
    default:
      ctx->lastReport_ =
          ext2ReportProblem2(fixClass, engine, row->severity, params[0], params[1]);
  }
  if (ctx->lastReport_ != KV_OK) {
    ctx->Fatal();
    return 0;
  }
  // 1 means that the row allows a fix and the report was answered with KV_OK. FixSummary acts on
  // it.
  return (row->flags & EXT2_PROBLEM_FIX) ? 1 : 0;
}

// Pass 0 is let through as well, since it tells ext2PassProgress to close the stage of the pass
// that has just run.
int ext2CheckProgress(Checker* ctx, int pass, uint64_t done, uint64_t total) {
  if (pass < 0 || pass > 5) return 0;
  if (ctx->progress_ != nullptr && ext2PassProgress(ctx->progress_, pass, done, total)) {
    ctx->flags_ |= kCancel;
    return 1;
  }
  return 0;
}

// The run ends even when the report is answered with KV_OK: without the library's result the pass
// has nothing to go on with.
void Checker::LibraryFailure(uint32_t problem, errcode_t err) {
  ProblemContext pctx;
  pctx.errcode = err;
  ext2FixProblem(this, problem, pctx);
  Fatal();
}

void Checker::Reset() {
  // The library frees inode and block bitmaps through the same generic call. Each handle is nulled
  // afterwards, so a second Reset frees nothing twice.
  for (ext2fs_generic_bitmap* map : {&inodeUsed_, &inodeBadFields_, &inodeDir_, &inodeBadTable_})
    if (*map != nullptr) ext2fs_free_generic_bmap(*map), *map = nullptr;
  for (ext2fs_generic_bitmap* map : {&blockUsed_, &blockDup_, &blockEa_})
    if (*map != nullptr) ext2fs_free_generic_bmap(*map), *map = nullptr;
  if (linksInInode_ != nullptr) ext2fs_free_icount(linksInInode_);
  if (linksFound_ != nullptr) ext2fs_free_icount(linksFound_);
  linksInInode_ = linksFound_ = nullptr;
  if (dblist_ != nullptr) ext2fs_free_dblist(dblist_);
  dblist_ = nullptr;
  stash_.clear();
  dirs_.clear();
  flags_ = 0;
  largeFiles_ = 0;
}

uint32_t Checker::Run(EXT2_PASS_PROGRESS* progress) {
  progress_ = progress;
  using PassFn = void (Checker::*)();
  // The order is fixed by the data: each pass reads maps or lists that the ones before it filled.
  constexpr PassFn kPasses[] = {&Checker::Pass1, &Checker::Pass2, &Checker::Pass3,
                                &Checker::Pass4, &Checker::Pass5};
  for (PassFn pass : kPasses) {
    if (Ended()) break;
    (this->*pass)();
    // Closes the progress stage of the pass, including a pass that returned before its last step.
    Progress(0, 0, 0);
  }
  return flags_ & kRunEnd;
}

// ---- Pass 1: inodes, blocks and sizes ------------------------------------------------------

bool Checker::AllocateMaps() {
  ProblemContext pctx;
  // On a failure the maps made so far stay in their members, and the destructor frees them.
  for (ext2fs_inode_bitmap* map : {&inodeUsed_, &inodeBadFields_, &inodeDir_, &inodeBadTable_}) {
    if (ext2fs_allocate_inode_bitmap(fs_, nullptr, map) != 0) {
      ext2FixProblem(this, PR_1_ALLOCATE_IBITMAP_ERROR, pctx);
      Fatal();
      return false;
    }
  }
  // `blockDup_` is left out on purpose: MarkBlock makes it when it is first needed, and pass 1
  // reads its presence as a finding.
  for (ext2fs_block_bitmap* map : {&blockUsed_, &blockEa_}) {
    if (ext2fs_allocate_block_bitmap(fs_, nullptr, map) != 0) {
      ext2FixProblem(this, PR_1_ALLOCATE_BBITMAP_ERROR, pctx);
      Fatal();
      return false;
    }
  }
  if (ext2fs_create_icount2(fs_, 0, 0, nullptr, &linksInInode_) != 0) {
    ext2FixProblem(this, PR_1_ALLOCATE_ICOUNT, pctx);
    Fatal();
    return false;
  }
  if (ext2fs_init_dblist(fs_, &dblist_) != 0) {
    ext2FixProblem(this, PR_1_ALLOCATE_DBCOUNT, pctx);
    Fatal();
    return false;
  }
  uint32_t dirCount = 0;
  // Only a reservation: the directory count of the group descriptors plus 10, or 1034 when the
  // count cannot be had. The vector still grows if the descriptors state too few.
  dirs_.reserve(ext2fs_get_num_dirs(fs_, &dirCount) == 0 ? dirCount + kDirInfoSpare
                                                          : 1024 + kDirInfoSpare);
  stash_.reserve(kStashCapacity);
  return true;
}

// Runs before the inode scan, so that a file claiming a block of the metadata shows up as the
// second claimant in MarkBlock.
void Checker::MarkMetadata() {
  ProblemContext pctx;
  for (dgrp_t g = 0; g < fs_->group_desc_count && !Ended(); ++g) {
    ext2fs_reserve_super_and_bgd(fs_, g, blockUsed_);
    const blk64_t table = ext2fs_inode_table_loc(fs_, g);
    // A table location of 0 is skipped, and a table running past the end of the volume is cut
    // there, because the block bitmap has no bits beyond it.
    for (blk64_t b = table; table != 0 && b < table + fs_->inode_blocks_per_group; ++b) {
      if (b >= ext2fs_blocks_count(fs_->super)) break;
      if (ext2fs_test_block_bitmap2(blockUsed_, b)) {
        pctx.block = b;
        // The conflict is reported, but the block does not enter `blockDup_`, so it does not by
        // itself end the run at the close of pass 1.
        ext2FixProblem(this, PR_1_ITABLE_CONFLICT, pctx);
        if (Ended()) return;
      } else {
        ext2fs_mark_block_bitmap2(blockUsed_, b);
      }
    }
    const struct {
      blk64_t block;
      uint32_t conflict;
    } maps[] = {{ext2fs_block_bitmap_loc(fs_, g), PR_1_BB_CONFLICT},
                {ext2fs_inode_bitmap_loc(fs_, g), PR_1_IB_CONFLICT}};
    for (const auto& m : maps) {
      // A bitmap placed at 0 or past the end has no bit to test or mark.
      if (m.block == 0 || m.block >= ext2fs_blocks_count(fs_->super)) continue;
      if (ext2fs_test_block_bitmap2(blockUsed_, m.block)) {
        pctx.block = m.block;
        ext2FixProblem(this, m.conflict, pctx);
        if (Ended()) return;
      } else {
        ext2fs_mark_block_bitmap2(blockUsed_, m.block);
      }
    }
  }
}

// The first claim marks the block as used; any later claim goes into `blockDup_`. Callers check
// the range first, as the bitmaps cover just the volume's blocks.
void Checker::MarkBlock(blk64_t block) {
  if (!ext2fs_test_block_bitmap2(blockUsed_, block)) {
    ext2fs_mark_block_bitmap2(blockUsed_, block);
    return;
  }
  if (blockDup_ == nullptr && ext2fs_allocate_block_bitmap(fs_, nullptr, &blockDup_) != 0) {
    ext2FixProblem(this, PR_1_ALLOCATE_BBITMAP_ERROR, ProblemContext{});
    Fatal();
    return;
  }
  ext2fs_mark_block_bitmap2(blockDup_, block);
}

// Called by the library for each block of the bad-block inode. A block that hits the metadata of
// some group is reported under the code for that structure; the rest is marked as used so that
// pass 5 expects it to be taken.
int Checker::BadBlockVisit(ext2_filsys fs, blk64_t* blocknr, e2_blkcnt_t blockcnt, blk64_t,
                           int, void* priv) {
  Checker* self = static_cast<Checker*>(priv);
  const blk64_t block = *blocknr;
  ProblemContext pctx;
  pctx.ino = EXT2_BAD_INO;
  pctx.block = block;
  if (block < fs->super->s_first_data_block || block >= ext2fs_blocks_count(fs->super)) {
    ext2FixProblem(self, PR_1_BB_ILLEGAL_BLOCK_NUM, pctx);
    return self->Ended() ? BLOCK_ABORT : 0;
  }
  // The library gives negative counts for the blocks that map a file rather than hold its data.
  if (blockcnt < 0) {
    // A map block of the bad-block list itself.
    if (ext2fs_test_block_bitmap2(self->blockUsed_, block)) {
      ext2FixProblem(self, PR_1_BBINODE_BAD_METABLOCK, pctx);
      return self->Ended() ? BLOCK_ABORT : 0;
    }
    ext2fs_mark_block_bitmap2(self->blockUsed_, block);
    return 0;
  }
  for (dgrp_t g = 0; g < fs->group_desc_count; ++g) {
    blk64_t super = 0, oldDesc = 0, newDesc = 0;
    blk_t used = 0;
    ext2fs_super_and_bgd_loc2(fs, g, &super, &oldDesc, &newDesc, &used);
    // With sparse superblocks many groups hold no copy, and the locations matter only for those
    // that do.
    if (ext2fs_bg_has_super(fs, g)) {
      if (block == super) {
        // Group 0 holds the primary copy, which has its own, separate codes.
        ext2FixProblem(self, g == 0 ? PR_1_BAD_PRIMARY_SUPERBLOCK : PR_1_BAD_SUPERBLOCK, pctx);
        return self->Ended() ? BLOCK_ABORT : 0;
      }
      if (oldDesc != 0 && block >= oldDesc && block < oldDesc + fs->desc_blocks) {
        ext2FixProblem(self, g == 0 ? PR_1_BAD_PRIMARY_GROUP_DESCRIPTOR : PR_1_BAD_GROUP_DESCRIPTORS, pctx);
        return self->Ended() ? BLOCK_ABORT : 0;
      }
    }
    if (block == ext2fs_block_bitmap_loc(fs, g)) {
      ext2FixProblem(self, PR_1_BB_BAD_BLOCK, pctx);
      return self->Ended() ? BLOCK_ABORT : 0;
    }
    if (block == ext2fs_inode_bitmap_loc(fs, g)) {
      ext2FixProblem(self, PR_1_IB_BAD_BLOCK, pctx);
      return self->Ended() ? BLOCK_ABORT : 0;
    }
  }
  // Marked directly and not through MarkBlock, so a bad block inside an inode table, which
  // MarkMetadata has marked already, is not taken for a block claimed twice.
  ext2fs_mark_block_bitmap2(self->blockUsed_, block);
  return 0;
}

void Checker::CheckBadBlockInode(ext2_inode& inode) {
  // Its mode is 0, so the library's test for valid blocks does not apply.
  bool any = false;
  for (int i = 0; i < EXT2_N_BLOCKS; ++i) any = any || inode.i_block[i] != 0;
  // With all pointers at zero the list is empty and there is nothing to walk.
  if (!any) return;
  errcode_t err = ext2fs_block_iterate3(fs_, EXT2_BAD_INO, BLOCK_FLAG_READ_ONLY, nullptr,
                                        &Checker::BadBlockVisit, this);
  // When the run has ended, the visitor has already reported why, so no second report is made.
  if (err != 0 && !Ended()) LibraryFailure(PR_1_BLOCK_ITERATE, err);
}

// Called for each block of one inode, map blocks included. It claims the block, counts it for the
// later size tests and queues the blocks of directories for pass 2.
int Checker::BlockVisit(ext2_filsys fs, blk64_t* blocknr, e2_blkcnt_t blockcnt, blk64_t, int,
                        void* priv) {
  BlockWalk* walk = static_cast<BlockWalk*>(priv);
  Checker* self = walk->self;
  const blk64_t block = *blocknr;
  // An illegal number is neither marked nor counted, so the inode's stated block count may be
  // reported as wrong as well.
  if (block < fs->super->s_first_data_block || block >= ext2fs_blocks_count(fs->super)) {
    ProblemContext pctx;
    pctx.ino = walk->ino;
    pctx.block = block;
    ext2FixProblem(self, PR_1_ILLEGAL_BLOCK_NUM, pctx);
    return self->Ended() ? BLOCK_ABORT : 0;
  }
  self->MarkBlock(block);
  ++walk->blocks;
  // Map blocks have negative counts. They are part of the inode's block count but say nothing
  // about the length of the file.
  if (blockcnt >= 0) {
    walk->lastBlock = std::max(walk->lastBlock, blockcnt);
    if (walk->directory) {
      errcode_t err = ext2fs_add_dir_block2(self->dblist_, walk->ino, block, blockcnt);
      if (err != 0) {
        self->LibraryFailure(PR_1_ADD_DBLOCK, err);
        return BLOCK_ABORT;
      }
    }
  }
  return self->Ended() ? BLOCK_ABORT : 0;
}

void Checker::CheckBlocks(ext2_ino_t ino, ext2_inode& inode) {
  const bool directory = LINUX_S_ISDIR(inode.i_mode);
  BlockWalk walk{this, ino, directory};
  ProblemContext pctx;
  pctx.ino = ino;
  // Device inodes and short symbolic links keep other data where the block pointers would be, and
  // walking those would report nonsense.
  if (ext2fs_inode_has_valid_blocks2(fs_, &inode)) {
    errcode_t err = ext2fs_block_iterate3(fs_, ino, BLOCK_FLAG_READ_ONLY, nullptr,
                                          &Checker::BlockVisit, &walk);
    if (Ended()) return;
    if (err != 0) {
      pctx.errcode = err;
      LibraryFailure(PR_1_BLOCK_ITERATE, err);
      return;
    }
  }
  // The extended-attribute block, which several inodes may share.
  const blk64_t ea = ext2fs_file_acl_block(fs_, &inode);
  if (ea != 0 && Feature(EXT2_FEATURE_COMPAT_EXT_ATTR, 0)) {
    if (ea < fs_->super->s_first_data_block || ea >= ext2fs_blocks_count(fs_->super)) {
      pctx.block = ea;
      ext2FixProblem(this, PR_1_ILLEGAL_BLOCK_NUM, pctx);
      return;
    }
    // The block is claimed for the first inode only, so sharing it is not a double claim. It is
    // counted for each inode, because each one's block count includes it.
    if (!ext2fs_test_block_bitmap2(blockEa_, ea)) {
      ext2fs_mark_block_bitmap2(blockEa_, ea);
      MarkBlock(ea);
    }
    ++walk.blocks;
  }
  if (directory && walk.lastBlock < 0) {
    ext2FixProblem(this, PR_1_ZERO_LENGTH_DIR, pctx);
    if (Ended()) return;
  }
  const uint64_t size = EXT2_I_SIZE(&inode);
  const uint64_t blockSize = fs_->blocksize;
  bool badSize = false;
  if (ino == EXT2_JOURNAL_INO) {
    // The journal's size is its own business.
  } else if (directory) {
    // A directory's size must be whole blocks. With 1024-byte blocks and 3 blocks in use, 3072 is
    // right and 4096 is too much; 2048 is accepted only if the superblock allows at least one
    // preallocated directory block.
    const uint64_t nblock = size / blockSize;
    const uint64_t used = static_cast<uint64_t>(walk.lastBlock + 1);
    badSize = (size & (blockSize - 1)) != 0 || nblock > used ||
              (nblock < used && used - nblock > fs_->super->s_prealloc_dir_blocks);
  } else if (LINUX_S_ISREG(inode.i_mode)) {
    // A size beyond the last block is fine, since a file may end in a hole. With 1024-byte blocks
    // and last block 4, a size under 4096 is too small.
    badSize = (walk.lastBlock >= 0 && size < static_cast<uint64_t>(walk.lastBlock) * blockSize) ||
              size > maxFileSize_;
    if (size >= kLargeFileSize) ++largeFiles_;
  }
  if (badSize) {
    ext2FixProblem(this, PR_1_BAD_I_SIZE, pctx);
    if (Ended()) return;
  }
  // The inode counts in 512-byte sectors: 3 blocks of 4096 bytes must be stated as 3 * 8 = 24.
  if (ext2fs_get_stat_i_blocks(fs_, &inode) != walk.blocks * (blockSize / KV_SECTOR_SIZE))
    ext2FixProblem(this, PR_1_BAD_I_BLOCKS, pctx);
}

void Checker::FlushStash() {
  // Sorted by the first indirect block, so the map blocks are read in rising disk order and not in
  // inode order.
  std::sort(stash_.begin(), stash_.end(), [](const StashedInode& a, const StashedInode& b) {
    return a.inode.i_block[EXT2_IND_BLOCK] < b.inode.i_block[EXT2_IND_BLOCK];
  });
  for (StashedInode& s : stash_) {
    // Once the run has ended, the remaining inodes are dropped without being checked.
    if (Ended()) break;
    CheckBlocks(s.ino, s.inode);
  }
  stash_.clear();
}

void Checker::StashOrCheck(ext2_ino_t ino, ext2_inode& inode) {
  // Only inodes with map blocks cost further reads, so only they wait in the stash. The others are
  // checked straight from the inode at hand.
  const bool indirect = ext2fs_inode_has_valid_blocks2(fs_, &inode) &&
                        (inode.i_block[EXT2_IND_BLOCK] != 0 ||
                         inode.i_block[EXT2_DIND_BLOCK] != 0 ||
                         inode.i_block[EXT2_TIND_BLOCK] != 0);
  if (!indirect) {
    CheckBlocks(ino, inode);
    return;
  }
  stash_.push_back({ino, inode});
  // Flushing at 256 keeps the stash within its reservation; pass 1 flushes the rest after the
  // scan.
  if (stash_.size() >= kStashCapacity) FlushStash();
}

// Sorts one scanned inode by its kind: bad-block list, root, other reserved inodes, deleted
// inodes, and those in use. Each kind decides whether its blocks are walked and which maps it
// enters.
void Checker::CheckInode(ext2_ino_t ino, ext2_inode& inode) {
  ProblemContext pctx;
  pctx.ino = ino;
  // Stored before the special cases, so reserved inodes get a count as well.
  if (inode.i_links_count != 0) {
    errcode_t err = ext2fs_icount_store(linksInInode_, ino, inode.i_links_count);
    if (err != 0) return LibraryFailure(PR_1_ICOUNT_STORE, err);
  }
  if (ino == EXT2_BAD_INO) {
    ext2fs_mark_inode_bitmap2(inodeUsed_, ino);
    return CheckBadBlockInode(inode);
  }
  // The root is checked here and then falls through to the ordinary tests, which enter it in the
  // maps as a directory.
  if (ino == EXT2_ROOT_INO) {
    if (!LINUX_S_ISDIR(inode.i_mode)) {
      ext2FixProblem(this, PR_1_ROOT_NO_DIR, pctx);
      if (Ended()) return;
    }
    if (inode.i_dtime != 0 && inode.i_links_count != 0) {
      ext2FixProblem(this, PR_1_ROOT_DTIME, pctx);
      if (Ended()) return;
    }
  } else if (ino < EXT2_FIRST_INODE(fs_->super)) {
    ext2fs_mark_inode_bitmap2(inodeUsed_, ino);
    if (ino == EXT2_RESIZE_INO && Feature(EXT2_FEATURE_COMPAT_RESIZE_INODE, 0)) {
      // Its indirect blocks are the reserved descriptor blocks, already counted as metadata;
      // only the double-indirect block is its own.
      const blk64_t dind = inode.i_block[EXT2_DIND_BLOCK];
      if (dind != 0) {
        if (dind >= ext2fs_blocks_count(fs_->super)) {
          pctx.block = dind;
          ext2FixProblem(this, PR_1_ILLEGAL_BLOCK_NUM, pctx);
          return;
        }
        MarkBlock(dind);
      }
      return;
    }
    // The journal is a regular file with a mode of its own, so it has to leave before the test
    // below, which wants a mode of 0.
    if (ino == EXT2_JOURNAL_INO && Feature(EXT3_FEATURE_COMPAT_HAS_JOURNAL, 0) &&
        fs_->super->s_journal_inum == EXT2_JOURNAL_INO) {
      return CheckBlocks(ino, inode);
    }
    // The boot loader's inode may hold a file but not a directory; the remaining reserved inodes
    // must have no mode at all.
    const bool badMode = ino == EXT2_BOOT_LOADER_INO ? LINUX_S_ISDIR(inode.i_mode)
                                                     : inode.i_mode != 0;
    if (badMode) {
      ext2FixProblem(this, PR_1_RESERVED_BAD_MODE, pctx);
      if (Ended()) return;
    }
    return CheckBlocks(ino, inode);
  }
  // No links means deleted or never used: the inode stays out of the maps, and its old block
  // pointers are not claimed.
  if (inode.i_links_count == 0) {
    if (inode.i_mode != 0 && inode.i_dtime == 0) ext2FixProblem(this, PR_1_ZERO_DTIME, pctx);
    return;
  }
  // The inode still has links, so it is treated as in use even though it carries a deletion time.
  if (inode.i_dtime != 0) {
    ext2FixProblem(this, PR_1_SET_DTIME, pctx);
    if (Ended()) return;
  }
  ext2fs_mark_inode_bitmap2(inodeUsed_, ino);
  const bool directory = LINUX_S_ISDIR(inode.i_mode);
  // Only noted here; CheckBadFields works out the finding when an entry names the inode. For
  // directories the high size word served as an ACL field, so it has to be 0.
  if (inode.i_faddr != 0 ||
      (ext2fs_file_acl_block(fs_, &inode) != 0 && !Feature(EXT2_FEATURE_COMPAT_EXT_ATTR, 0)) ||
      (directory && inode.i_size_high != 0))
    ext2fs_mark_inode_bitmap2(inodeBadFields_, ino);
  if (directory) {
    ext2fs_mark_inode_bitmap2(inodeDir_, ino);
    // The scan gives rising inode numbers, which keeps `dirs_` sorted. The binary search in
    // FindDir depends on that.
    dirs_.push_back({ino, 0, 0});
  } else if (LINUX_S_ISCHR(inode.i_mode) || LINUX_S_ISBLK(inode.i_mode)) {
    bool pointers = false;
    for (int i = kDeviceFirstUnusedBlock; i < EXT2_N_BLOCKS; ++i)
      if (inode.i_block[i] != 0) pointers = true;
    if ((inode.i_flags & kDeviceFlag) && pointers) ext2fs_mark_inode_bitmap2(inodeBadFields_, ino);
    // The pointers of a device inode hold its device number and not blocks, so they are not
    // walked.
    return;
  } else if (LINUX_S_ISFIFO(inode.i_mode) || LINUX_S_ISSOCK(inode.i_mode)) {
    // Pipes and sockets own no data blocks.
    return;
  } else if (!LINUX_S_ISREG(inode.i_mode) && !LINUX_S_ISLNK(inode.i_mode)) {
    // With an unknown mode the pointers cannot be trusted to be blocks, so none is claimed.
    ext2fs_mark_inode_bitmap2(inodeBadFields_, ino);
    return;
  }
  StashOrCheck(ino, inode);
}

// The scan calls this after each group. An error code is the only way to stop the scan from here,
// and Pass1 knows this code as a cancel and not as a failure.
errcode_t Checker::GroupDone(ext2_filsys fs, ext2_inode_scan, dgrp_t group, void* priv) {
  Checker* self = static_cast<Checker*>(priv);
  if (!self->Progress(1, group + 1, fs->group_desc_count)) return EXT2_ET_CANCEL_REQUESTED;
  return 0;
}

void Checker::Pass1() {
  ext2FixProblem(this, PR_1_PASS_HEADER, ProblemContext{});
  const uint64_t addresses = fs_->blocksize / sizeof(uint32_t);
  // The last byte that direct, single, double and triple mapping can reach. With 1024-byte blocks
  // there are 256 addresses per block: 12 + 256 + 65536 + 16777216 = 16843020 blocks, so
  // 17247252479 bytes.
  maxFileSize_ = (EXT2_NDIR_BLOCKS + addresses + addresses * addresses +
                  addresses * addresses * addresses) * fs_->blocksize - 1;
  if (!AllocateMaps()) return;
  MarkMetadata();
  if (Ended()) return;
  Progress(1, 0, fs_->group_desc_count);
  ext2_inode_scan scan = nullptr;
  errcode_t err = ext2fs_open_inode_scan(fs_, kScanBufferBlocks, &scan);
  if (err != 0) return LibraryFailure(PR_1_ISCAN_ERROR, err);
  ext2fs_set_inode_callback(scan, &Checker::GroupDone, this);
  while (!Ended()) {
    ext2_ino_t ino = 0;
    ext2_inode inode{};
    err = ext2fs_get_next_inode(scan, &ino, &inode);
    // The inode cannot be read, so it is taken as in use: pass 2 then names the bad table block
    // instead of calling the inode unused, and pass 4 skips it.
    if (err == EXT2_ET_BAD_BLOCK_IN_INODE_TABLE) {
      ext2fs_mark_inode_bitmap2(inodeBadTable_, ino);
      ext2fs_mark_inode_bitmap2(inodeUsed_, ino);
      continue;
    }
    // The cancel flag is set already, so nothing is reported.
    if (err == EXT2_ET_CANCEL_REQUESTED) break;
    if (err != 0) {
      LibraryFailure(PR_1_ISCAN_ERROR, err);
      break;
    }
    // Inode number 0 is the library's sign that the scan is over.
    if (ino == 0) break;
    CheckInode(ino, inode);
  }
  ext2fs_close_inode_scan(scan);
  if (Ended()) return;
  // Up to 255 inodes are still waiting. Their blocks must be claimed, and their directory blocks
  // listed, before pass 2 starts.
  FlushStash();
  if (Ended()) return;
  if (blockDup_ != nullptr) {
    // This checker has no passes that sort out blocks claimed twice.
    Fatal();
    return;
  }
  if (largeFiles_ != 0 && !Feature(0, EXT2_FEATURE_RO_COMPAT_LARGE_FILE))
    ext2FixProblem(this, PR_1_FEATURE_LARGE_FILES, ProblemContext{});
  // The large-file feature is left as it is found: the check writes nothing.
}

// ---- Pass 2: directory structure -----------------------------------------------------------

DirInfo* Checker::FindDir(ext2_ino_t ino) {
  // The pointer stays good after pass 1, because `dirs_` no longer grows then. Null means the
  // inode was not recorded as a directory.
  auto it = std::lower_bound(dirs_.begin(), dirs_.end(), ino,
                             [](const DirInfo& d, ext2_ino_t i) { return d.ino < i; });
  return it != dirs_.end() && it->ino == ino ? &*it : nullptr;
}

// Reports only the first field that matches, in the order of the tests. False, for an unreadable
// inode or an ended run, makes CheckEntry give up the rest of the directory block.
bool Checker::CheckBadFields(ext2_ino_t ino) {
  ext2_inode inode{};
  ProblemContext pctx;
  pctx.ino = ino;
  if (ext2fs_read_inode(fs_, ino, &inode) != 0) return false;
  uint32_t problem = 0;
  if (!LINUX_S_ISDIR(inode.i_mode) && !LINUX_S_ISREG(inode.i_mode) &&
      !LINUX_S_ISLNK(inode.i_mode) && !LINUX_S_ISCHR(inode.i_mode) &&
      !LINUX_S_ISBLK(inode.i_mode) && !LINUX_S_ISFIFO(inode.i_mode) &&
      !LINUX_S_ISSOCK(inode.i_mode))
    problem = PR_2_BAD_MODE;
  else if (LINUX_S_ISCHR(inode.i_mode))
    problem = PR_2_BAD_CHAR_DEV;
  else if (LINUX_S_ISBLK(inode.i_mode))
    problem = PR_2_BAD_BLOCK_DEV;
  else if (inode.i_faddr != 0)
    problem = PR_2_FADDR_ZERO;
  else if (ext2fs_file_acl_block(fs_, &inode) != 0)
    problem = PR_2_FILE_ACL_ZERO;
  else if (LINUX_S_ISDIR(inode.i_mode) && inode.i_size_high != 0)
    problem = PR_2_DIR_ACL_ZERO;
  if (problem != 0) ext2FixProblem(this, problem, pctx);
  return !Ended();
}

// False stops the walk through the block. An entry reported by one of the early tests gives
// KV_OK's way on but adds no link, so pass 4 sees only links that lead somewhere valid.
bool Checker::CheckEntry(ext2_ino_t dir, const ext2_dir_entry* dirent, int index,
                         e2_blkcnt_t blockcnt) {
  ProblemContext pctx;
  pctx.ino = dir;
  const ext2_ino_t ino = dirent->inode;
  const int nameLen = ext2fs_dirent_name_len(dirent);
  const char* name = dirent->name;
  const bool isDot = nameLen == 1 && name[0] == '.';
  const bool isDotDot = nameLen == 2 && name[0] == '.' && name[1] == '.';
  // Only logical block 0 of a directory begins with '.' and '..', so the position decides what an
  // entry has to be, not its name.
  if (blockcnt == 0 && index == 0) {
    if (ino == 0) return ext2FixProblem(this, PR_2_MISSING_DOT, pctx), !Ended();
    if (!isDot) return ext2FixProblem(this, PR_2_1ST_NOT_DOT, pctx), !Ended();
    if (ino != dir) return ext2FixProblem(this, PR_2_BAD_INODE_DOT, pctx), !Ended();
    unsigned int recLen = 0;
    ext2fs_get_rec_len(fs_, const_cast<ext2_dir_entry*>(dirent), &recLen);
    // Record lengths are multiples of 4 by now, so 28 is the first one reported; '.' itself needs
    // 12 bytes.
    if (recLen >= kDotRecLenSplit) {
      ext2FixProblem(this, PR_2_SPLIT_DOT, pctx);
      if (Ended()) return false;
    }
    // '.' is a link to the directory itself. A directory with one subfolder has three links: its
    // name in the parent, its own '.', and the subfolder's '..'.
    ext2fs_icount_increment(linksFound_, dir, nullptr);
    return true;
  }
  if (blockcnt == 0 && index == 1) {
    if (ino == 0) return ext2FixProblem(this, PR_2_MISSING_DOT_DOT, pctx), !Ended();
    if (!isDotDot) return ext2FixProblem(this, PR_2_2ND_NOT_DOT_DOT, pctx), !Ended();
    // Kept for pass 3, which compares it with the directory that really names this one.
    if (DirInfo* info = FindDir(dir)) info->dotdot = ino;
    ext2fs_icount_increment(linksFound_, ino, nullptr);
    return true;
  }
  // An entry with inode 0 is unused space in the block.
  if (ino == 0) return true;
  pctx.ino = ino;
  uint32_t problem = 0;
  // The order matters: a number above the inode count has no bit in the maps, so the range is
  // tested before the bitmaps are asked.
  if (ino == dir) problem = PR_2_LINK_DOT;
  else if (IsReserved(ino) || ino > fs_->super->s_inodes_count) problem = PR_2_BAD_INO;
  else if (!ext2fs_test_inode_bitmap2(inodeUsed_, ino)) problem = PR_2_UNUSED_INODE;
  else if (ext2fs_test_inode_bitmap2(inodeBadTable_, ino)) problem = PR_2_BB_INODE;
  else if (isDot) problem = PR_2_DUP_DOT;
  else if (isDotDot) problem = PR_2_DUP_DOT_DOT;
  else if (ino == EXT2_ROOT_INO) problem = PR_2_LINK_ROOT;
  if (problem != 0) {
    ext2FixProblem(this, problem, pctx);
    return !Ended();
  }
  if (ext2fs_test_inode_bitmap2(inodeBadFields_, ino) && !CheckBadFields(ino)) return false;
  if (std::memchr(name, '/', nameLen) != nullptr || std::memchr(name, '\0', nameLen) != nullptr) {
    ext2FixProblem(this, PR_2_BAD_NAME, pctx);
    if (Ended()) return false;
  }
  if (ext2fs_test_inode_bitmap2(inodeDir_, ino)) {
    DirInfo* child = FindDir(ino);
    if (child == nullptr) {
      ext2FixProblem(this, PR_2_NO_DIRINFO, pctx);
      return !Ended();
    }
    // The first entry that names a directory makes its parent; a second one is a hard link to a
    // directory. It is reported, and if the run goes on its link is counted like any other.
    if (child->parent != 0) {
      ext2FixProblem(this, PR_2_LINK_DIR, pctx);
      if (Ended()) return false;
    } else {
      child->parent = dir;
    }
  }
  ext2fs_icount_increment(linksFound_, ino, nullptr);
  return true;
}

// Walks the entries of one block by their record lengths, testing the shape of each entry before
// CheckEntry looks at its meaning.
void Checker::CheckDirBlock(const ext2_db_entry2& entry, std::vector<uint8_t>& buffer) {
  ProblemContext pctx;
  pctx.ino = entry.ino;
  pctx.block = entry.blk;
  if (entry.blk == 0) {
    ext2FixProblem(this, PR_2_HOLE, pctx);
    return;
  }
  errcode_t err = ext2fs_read_dir_block4(fs_, entry.blk, buffer.data(), 0, entry.ino);
  // With a wrong checksum the block has still been read, so its entries are checked all the same.
  if (err != 0 && err != EXT2_ET_DIR_CSUM_INVALID) {
    pctx.errcode = err;
    ext2FixProblem(this, PR_2_READ_DIRBLOCK, pctx);
    return;
  }
  const unsigned int blockSize = fs_->blocksize;
  unsigned int offset = 0;
  for (int index = 0; offset < blockSize && !Ended(); ++index) {
    ext2_dir_entry* dirent = reinterpret_cast<ext2_dir_entry*>(buffer.data() + offset);
    unsigned int recLen = 0;
    ext2fs_get_rec_len(fs_, dirent, &recLen);
    const unsigned int nameLen = ext2fs_dirent_name_len(dirent);
    // The length must stay within the block, be a multiple of 4 and hold the name: "abc" needs 8 +
    // 3 = 11, so at least 12. The minimum of 8 also makes sure that the walk moves on.
    if (offset + kMinRecLen > blockSize || recLen > blockSize - offset || recLen < kMinRecLen ||
        recLen % 4 != 0 || recLen < nameLen + kMinRecLen) {
      ext2FixProblem(this, PR_2_DIR_CORRUPTED, pctx);
      return;
    }
    if (entry.blockcnt == 0 && index < 2) {
      // The names of '.' and '..' end inside their entries.
      const unsigned int wanted = index + 1;
      // For '.' the byte after the name is `name[1]`; it is looked at only when the record is
      // longer than 8 + 1 bytes and so contains it.
      if (nameLen == wanted && recLen > kMinRecLen + wanted && dirent->name[wanted] != '\0') {
        ext2FixProblem(this, index == 0 ? PR_2_DOT_NULL_TERM : PR_2_DOT_DOT_NULL_TERM, pctx);
        return;
      }
    }
    if (!CheckEntry(entry.ino, dirent, index, entry.blockcnt)) return;
    offset += recLen;
  }
  if (offset != blockSize) ext2FixProblem(this, PR_2_FINAL_RECLEN, pctx);
}

int Checker::DirBlockVisit(ext2_filsys, ext2_db_entry2* entry, void* priv) {
  // The pair carries one block buffer through the whole iteration, so it is not allocated again
  // for each block.
  auto* walk = static_cast<std::pair<Checker*, std::vector<uint8_t>*>*>(priv);
  Checker* self = walk->first;
  ++self->dirBlocksDone_;
  if (!self->Progress(2, self->dirBlocksDone_, self->dirBlocksTotal_)) return DBLIST_ABORT;
  // Blocks of a directory whose inode was not accepted as in use are passed over, but they count
  // for the progress.
  if (ext2fs_test_inode_bitmap2(self->inodeUsed_, entry->ino))
    self->CheckDirBlock(*entry, *walk->second);
  return self->Ended() ? DBLIST_ABORT : 0;
}

void Checker::Pass2() {
  ext2FixProblem(this, PR_2_PASS_HEADER, ProblemContext{});
  if (ext2fs_create_icount2(fs_, 0, 0, nullptr, &linksFound_) != 0) {
    ext2FixProblem(this, PR_2_ALLOCATE_ICOUNT, ProblemContext{});
    Fatal();
    return;
  }
  // The root is its own parent. That gives pass 3 the value its '..' must have, and makes an entry
  // elsewhere that names the root a finding.
  if (DirInfo* root = FindDir(EXT2_ROOT_INO)) root->parent = EXT2_ROOT_INO;
  // Sorted by disk position to read in one direction. A directory's blocks may thus come out of
  // order, which is why CheckEntry goes by the logical block number.
  ext2fs_dblist_sort2(dblist_, nullptr);
  dirBlocksTotal_ = ext2fs_dblist_count2(dblist_);
  dirBlocksDone_ = 0;
  Progress(2, 0, dirBlocksTotal_);
  std::vector<uint8_t> buffer(fs_->blocksize);
  std::pair<Checker*, std::vector<uint8_t>*> walk{this, &buffer};
  errcode_t err = ext2fs_dblist_iterate2(dblist_, &Checker::DirBlockVisit, &walk);
  // An abort by the visitor leaves the run ended, and its cause has been dealt with there.
  if (err != 0 && !Ended()) LibraryFailure(PR_2_DBLIST_ITERATE, err);
}

// ---- Pass 3: directory connectivity --------------------------------------------------------

void Checker::Pass3() {
  ext2FixProblem(this, PR_3_PASS_HEADER, ProblemContext{});
  ProblemContext pctx;
  pctx.ino = EXT2_ROOT_INO;
  // Every climb ends at the root, so without a root directory there is nothing to measure the
  // other directories against.
  if (!ext2fs_test_inode_bitmap2(inodeUsed_, EXT2_ROOT_INO)) {
    ext2FixProblem(this, PR_3_NO_ROOT_INODE, pctx);
    if (!Ended()) ext2FixProblem(this, PR_3_NO_ROOT_INODE_ABORT, pctx);
    return;
  }
  if (!ext2fs_test_inode_bitmap2(inodeDir_, EXT2_ROOT_INO)) {
    ext2FixProblem(this, PR_3_ROOT_NOT_DIR_ABORT, pctx);
    return;
  }
  ext2fs_inode_bitmap loop = nullptr;
  ext2fs_inode_bitmap done = nullptr;
  if (ext2fs_allocate_inode_bitmap(fs_, nullptr, &loop) != 0 ||
      ext2fs_allocate_inode_bitmap(fs_, nullptr, &done) != 0) {
    if (loop != nullptr) ext2fs_free_inode_bitmap(loop);
    ext2FixProblem(this, PR_3_ALLOCATE_IBITMAP_ERROR, pctx);
    Fatal();
    return;
  }
  // `done` holds directories known to reach the root, `loop` those on the present climb. With the
  // root in `done`, each successful climb ends on a marked directory.
  ext2fs_mark_inode_bitmap2(done, EXT2_ROOT_INO);
  std::vector<ext2_ino_t> walked;
  for (size_t i = 0; i < dirs_.size() && !Ended(); ++i) {
    if (!Progress(3, i + 1, dirs_.size())) break;
    const DirInfo& dir = dirs_[i];
    walked.clear();
    ext2_ino_t p = dir.ino;
    bool connected = true;
    // Example: from 13 with parent 12, whose parent is the root 2, the climb passes 13 and 12 and
    // stops at 2. Both are then marked as done, so a directory below 13 needs one step only.
    while (!ext2fs_test_inode_bitmap2(done, p)) {
      // Meeting an inode of the same climb again means the parents form a ring that never reaches
      // the root.
      if (ext2fs_test_inode_bitmap2(loop, p)) {
        connected = false;
        break;
      }
      ext2fs_mark_inode_bitmap2(loop, p);
      walked.push_back(p);
      const DirInfo* info = FindDir(p);
      if (info == nullptr) {
        pctx.ino = p;
        ext2FixProblem(this, PR_2_DOT_NULL_TERM, pctx);
        connected = false;
        break;
      }
      // No entry in pass 2 named this directory, so the climb ends without reaching the root.
      if (info->parent == 0) {
        connected = false;
        break;
      }
      p = info->parent;
    }
    // Only the bits of this climb are cleared, which costs the length of the path and not the size
    // of the whole map.
    for (ext2_ino_t w : walked) ext2fs_unmark_inode_bitmap2(loop, w);
    if (Ended()) break;
    if (!connected) {
      pctx.ino = dir.ino;
      ext2FixProblem(this, PR_3_UNCONNECTED_DIR, pctx);
      continue;
    }
    for (ext2_ino_t w : walked) ext2fs_mark_inode_bitmap2(done, w);
    // The directory is connected, but its '..' entry names another directory than the one that
    // lists it.
    if (dir.dotdot != dir.parent) {
      pctx.ino = dir.ino;
      ext2FixProblem(this, PR_3_BAD_DOT_DOT, pctx);
    }
  }
  ext2fs_free_inode_bitmap(loop);
  ext2fs_free_inode_bitmap(done);
}

// ---- Pass 4: reference counts --------------------------------------------------------------

void Checker::Pass4() {
  ext2FixProblem(this, PR_4_PASS_HEADER, ProblemContext{});
  const ext2_ino_t count = fs_->super->s_inodes_count;
  const uint32_t perGroup = fs_->super->s_inodes_per_group;
  for (ext2_ino_t ino = 1; ino <= count && !Ended(); ++ino) {
    // A step at the last inode of each group; inode 2 * `perGroup` reports 2 groups done.
    if (perGroup != 0 && ino % perGroup == 0 &&
        !Progress(4, ino / perGroup, fs_->group_desc_count))
      break;
    // Reserved inodes need no directory entry, and for those in unreadable table blocks no stated
    // count is known.
    if (ino == EXT2_BAD_INO || IsReserved(ino) || !ext2fs_test_inode_bitmap2(inodeUsed_, ino) ||
        ext2fs_test_inode_bitmap2(inodeBadTable_, ino))
      continue;
    __u16 found = 0;
    __u16 recorded = 0;
    ext2fs_icount_fetch(linksFound_, ino, &found);
    ext2fs_icount_fetch(linksInInode_, ino, &recorded);
    ProblemContext pctx;
    pctx.ino = ino;
    // No entry leads to the inode. It is read again, because pass 1 did not keep it, to tell an
    // empty file or folder from one that still holds blocks.
    if (found == 0) {
      ext2_inode inode{};
      ext2fs_read_inode(fs_, ino, &inode);
      const bool empty = (LINUX_S_ISREG(inode.i_mode) || LINUX_S_ISDIR(inode.i_mode)) &&
                         ext2fs_get_stat_i_blocks(fs_, &inode) == 0;
      ext2FixProblem(this, empty ? PR_4_ZERO_LEN_INODE : PR_4_UNATTACHED_INODE, pctx);
    } else if (found != recorded) {
      ext2FixProblem(this, PR_4_BAD_REF_COUNT, pctx);
    }
  }
}

// ---- Pass 5: group summary information -----------------------------------------------------

// Bits first..first + count - 1 of the bitmap into `out`, bit i at bit i % 8 of byte i / 8,
// the bits past the range in the last byte cleared; false unless the range starts on a byte of
// the bitmap (the library copies whole bytes) and can be read.
bool ReadRange(ext2fs_generic_bitmap map, uint64_t first, uint64_t count,
               std::vector<uint8_t>* out) {
  const size_t bytes = static_cast<size_t>((count + 7) / 8);
  out->resize(bytes);
  // An empty range is read without asking the library.
  if (count == 0) return true;
  const uint64_t start = ext2fs_get_generic_bmap_start(map);
  // With 1024-byte blocks the bitmap starts at block 1, and group 1 starts at 8193: 8193 - 1 =
  // 8192 is a multiple of 8, so it can be read.
  if (first < start || (first - start) % 8 != 0 || count > 0xFFFFFFFFu) return false;
  if (ext2fs_get_generic_bmap_range(map, first, static_cast<unsigned int>(count), out->data()) != 0)
    return false;
  // For 13 bits there are 2 bytes, and the last is masked with 0x1F. Stray bits past the range
  // would otherwise spoil the comparison and the count.
  if (count % 8 != 0) (*out)[bytes - 1] &= static_cast<uint8_t>((1u << (count % 8)) - 1);
  return true;
}

uint32_t CountSet(const std::vector<uint8_t>& bits) {
  uint32_t set = 0;
  for (uint8_t byte : bits) set += static_cast<uint32_t>(std::popcount(byte));
  return set;
}

bool Checker::SameRange(ext2fs_generic_bitmap found, ext2fs_generic_bitmap marked, uint64_t first,
                        uint64_t count, uint32_t* set) {
  // On false `*set` is not written, and the caller has to count bit by bit.
  if (!ReadRange(found, first, count, &rangeFound_) ||
      !ReadRange(marked, first, count, &rangeMarked_) || rangeFound_ != rangeMarked_)
    return false;
  *set = CountSet(rangeFound_);
  return true;
}

bool Checker::CountRange(ext2fs_generic_bitmap map, uint64_t first, uint64_t count, uint32_t* set) {
  if (!ReadRange(map, first, count, &rangeMarked_)) return false;
  *set = CountSet(rangeMarked_);
  return true;
}

// Sweeps the groups twice, first for blocks and then for inodes, comparing what passes 1 to 4
// found with the bitmaps, the group counts and the superblock totals. Agreed repairs are only
// collected on the way and carried out at the end.
void Checker::Pass5() {
  ext2FixProblem(this, PR_5_PASS_HEADER, ProblemContext{});
  const uint64_t steps = uint64_t{fs_->group_desc_count} * 2;
  const blk64_t firstData = fs_->super->s_first_data_block;
  const blk64_t blocks = ext2fs_blocks_count(fs_->super);
  const uint32_t perGroup = fs_->super->s_blocks_per_group;
  ProblemContext pctx;
  blk64_t freeTotal = 0;
  for (dgrp_t g = 0; g < fs_->group_desc_count && !Ended(); ++g) {
    const blk64_t first = firstData + blk64_t{g} * perGroup;
    // The last group may be shorter than the others, so its end is the end of the volume.
    const blk64_t end = std::min<blk64_t>(first + perGroup, blocks);
    uint32_t groupFree = 0;
    // A group whose bitmap agrees with the blocks found is counted a word at a time; one that
    // differs is walked block by block for its findings.
    uint32_t inUse = 0;
    if (SameRange(blockUsed_, fs_->block_map, first, end - first, &inUse)) {
      groupFree = static_cast<uint32_t>(end - first) - inUse;
    } else {
      for (blk64_t b = first; b < end; ++b) {
        const bool used = ext2fs_test_block_bitmap2(blockUsed_, b);
        const bool marked = ext2fs_test_block_bitmap2(fs_->block_map, b);
        if (used != marked) {
          pctx.block = b;
          // Marked but not found means the bitmap holds a block nobody uses; the other way round,
          // a block in use is offered as free.
          FixSummary(marked ? PR_5_BLOCK_UNUSED : PR_5_BLOCK_USED, pctx);
          if (Ended()) return;
        }
        if (!used) ++groupFree;
      }
    }
    // Compared with the count from the blocks found, not with the volume's bitmap, so a wrong
    // bitmap does not hide a wrong count.
    if (ext2fs_bg_free_blocks_count(fs_, g) != groupFree) {
      pctx.block = g;
      FixSummary(PR_5_FREE_BLOCK_COUNT_GROUP, pctx);
      if (Ended()) return;
    }
    freeTotal += groupFree;
    if (!Progress(5, g + 1, steps)) return;
  }
  if (ext2fs_free_blocks_count(fs_->super) != freeTotal) {
    FixSummary(PR_5_FREE_BLOCK_COUNT, pctx);
    if (Ended()) return;
  }
  const uint32_t inodesPerGroup = fs_->super->s_inodes_per_group;
  uint64_t freeInodes = 0;
  for (dgrp_t g = 0; g < fs_->group_desc_count && !Ended(); ++g) {
    uint32_t groupFree = 0;
    uint32_t groupDirs = 0;
    // Inode numbers start at 1: with 2048 per group, group 1 begins at 2049.
    const ext2_ino_t firstInode = g * inodesPerGroup + 1;
    uint32_t inUse = 0;
    if (SameRange(inodeUsed_, fs_->inode_map, firstInode, inodesPerGroup, &inUse) &&
        CountRange(inodeDir_, firstInode, inodesPerGroup, &groupDirs)) {
      groupFree = inodesPerGroup - inUse;
    } else {
      groupDirs = 0;
      for (uint32_t i = 0; i < inodesPerGroup; ++i) {
        const ext2_ino_t ino = firstInode + i;
        const bool used = ext2fs_test_inode_bitmap2(inodeUsed_, ino);
        const bool marked = ext2fs_test_inode_bitmap2(fs_->inode_map, ino);
        if (used != marked) {
          pctx.ino = ino;
          FixSummary(marked ? PR_5_INODE_UNUSED : PR_5_INODE_USED, pctx);
          if (Ended()) return;
        }
        if (!used) ++groupFree;
        if (ext2fs_test_inode_bitmap2(inodeDir_, ino)) ++groupDirs;
      }
    }
    if (ext2fs_bg_free_inodes_count(fs_, g) != groupFree) {
      FixSummary(PR_5_FREE_INODE_COUNT_GROUP, pctx);
      if (Ended()) return;
    }
    if (ext2fs_bg_used_dirs_count(fs_, g) != groupDirs) {
      FixSummary(PR_5_FREE_DIR_COUNT_GROUP, pctx);
      if (Ended()) return;
    }
    freeInodes += groupFree;
    // The inode sweep is the second half of the steps: with 10 groups its first step is 11 of 20.
    if (!Progress(5, fs_->group_desc_count + g + 1, steps)) return;
  }
  if (fs_->super->s_free_inodes_count != freeInodes) {
    FixSummary(PR_5_FREE_INODE_COUNT, pctx);
    if (Ended()) return;
  }
  // The padding past the last block of the last group must be marked in use.
  const blk64_t realEnd = firstData + blk64_t{fs_->group_desc_count} * perGroup - 1;
  blk64_t saved = 0;
  // With 1024-byte blocks, 2 groups of 8192 and 15001 blocks counted from 0, `realEnd` is 16384
  // and blocks 15001 to 16384 are padding. The library refuses bits past the bitmap's end, so the
  // end is moved out for the test.
  if (realEnd > blocks - 1 &&
      ext2fs_fudge_block_bitmap_end2(fs_->block_map, realEnd, &saved) == 0) {
    bool padded = true;
    for (blk64_t b = blocks; b <= realEnd && padded; ++b)
      padded = ext2fs_test_block_bitmap2(fs_->block_map, b) != 0;
    // The end is put back before anything else uses the bitmap.
    ext2fs_fudge_block_bitmap_end2(fs_->block_map, saved, nullptr);
    if (!padded) FixSummary(PR_5_BLOCK_BMAP_PADDING, ProblemContext{});
  }
  // Repairs wait until all comparisons are done, so the findings describe the volume as it was.
  if (!Ended() && !summaryFixes_.empty()) RepairSummary();
}

void Checker::FixSummary(uint32_t code, const ProblemContext& pctx) {
  // An agreed kind is not asked about again: the repair rewrites everything of that kind anyway. A
  // kind that was only reported is reported for each finding.
  if (std::find(summaryFixes_.begin(), summaryFixes_.end(), code) != summaryFixes_.end()) return;
  const bool offered = mayRepair_ && std::find(std::begin(kSummaryProblems),
                                                std::end(kSummaryProblems),
                                                code) != std::end(kSummaryProblems);
  // The code is kept only if it was offered, the report was answered with KV_OK and the run goes
  // on.
  if (ext2FixProblem(this, code, pctx, offered ? kFixWithConsent : kReportOnly) != 0 && offered &&
      !Ended())
    summaryFixes_.push_back(code);
}

// The bitmaps as passes 1 to 4 found them, and the counts from them; the close writes them
// (the library sets the padding of the last group's block bitmap as it writes it).
void Checker::RepairSummary() {
  // One agreed kind is enough to rewrite both bitmaps and all counts, since the counts would not
  // match bitmaps left half repaired.
  const blk64_t blocks = ext2fs_blocks_count(fs_->super);
  for (blk64_t b = fs_->super->s_first_data_block; b < blocks; ++b) {
    if (ext2fs_test_block_bitmap2(blockUsed_, b)) ext2fs_mark_block_bitmap2(fs_->block_map, b);
    else ext2fs_unmark_block_bitmap2(fs_->block_map, b);
  }
  for (ext2_ino_t ino = 1; ino <= fs_->super->s_inodes_count; ++ino) {
    if (ext2fs_test_inode_bitmap2(inodeUsed_, ino)) ext2fs_mark_inode_bitmap2(fs_->inode_map, ino);
    else ext2fs_unmark_inode_bitmap2(fs_->inode_map, ino);
  }
  // Comes after both bitmaps are set, as the free counts are taken from them.
  Ext2Recount(fs_);
  const uint32_t perGroup = fs_->super->s_inodes_per_group;
  for (dgrp_t g = 0; g < fs_->group_desc_count; ++g) {
    uint32_t dirs = 0;
    for (uint32_t i = 0; i < perGroup; ++i)
      if (ext2fs_test_inode_bitmap2(inodeDir_, g * perGroup + i + 1)) ++dirs;
    ext2fs_bg_used_dirs_count_set(fs_, g, dirs);
    // The checksum covers the directory count, so it is set after that count.
    ext2fs_group_desc_csum_set(fs_, g);
  }
  // The library writes back only what is flagged as changed; without these flags the close would
  // leave the disk as it was.
  ext2fs_mark_bb_dirty(fs_);
  ext2fs_mark_ib_dirty(fs_);
  ext2fs_mark_super_dirty(fs_);
  DPRINTF("ext2CheckFs: bitmaps and group counts rewritten\n");
}

}  // namespace

// ---- Progress ------------------------------------------------------------------------------

void ext2EndPassProgress(EXT2_PASS_PROGRESS* state) {
  // The pointer is cleared, so calling this again with no stage open does nothing.
  if (state != nullptr && state->inner != nullptr) {
    state->inner->Finish();
    delete state->inner;
    state->inner = nullptr;
  }
}

// A small state machine around `inner`: a call with `done` 0 opens the stage of a pass, later
// calls move it, reaching `total` closes it, and pass 0 closes it early. The result is 1 only when
// the inner bar reports a cancel.
int ext2PassProgress(EXT2_PASS_PROGRESS* state, int pass, uint64_t done, uint64_t total) {
  if (state == nullptr || state->outer == nullptr || pass < 0 || pass > 5) return 0;
  if (pass == 0) {
    ext2EndPassProgress(state);
    return 0;
  }
  // A finished step without an open stage is ignored; an unfinished one falls through and opens
  // the stage late.
  if (done != 0 && (state->inner != nullptr || done >= total)) {
    if (state->inner == nullptr) return 0;
    done = std::min(done, total);
    // 3 of 8 gives 300 / 8 = 37 percent. A total of 0 counts as complete, which also avoids
    // dividing by it.
    const KVRET ret =
        state->inner->Update(static_cast<uint32_t>(total == 0 ? kDone : done * kDone / total), 0);
    // The answer to the update is already in `ret`, so a cancel at the last step is still passed
    // on after the stage is gone.
    if (done == total) {
      ext2EndPassProgress(state);
      state->outer->Update(state->table[pass], 0);
    }
    return ret == ERR_CANCELLED ? 1 : 0;
  }
  if (state->inner != nullptr) return 0;   // the stage is open already
  // The outer bar is put at the start of the pass and given the pass's range, 70 to 90 for pass 2,
  // before the inner bar is made.
  state->outer->Update(state->table[pass - 1], 0);
  state->outer->SetRange(state->table[pass - 1], state->table[pass]);
  // If the memory is missing, the check goes on without an inner bar.
  state->inner = new (std::nothrow) PROGRESS(PROGRESS_CAN_CANCEL);
  if (state->inner != nullptr && state->captionBase != 0)
    state->inner->SetSubBar(state->captionBase + pass - 1);
  return 0;
}

// ---- The check -----------------------------------------------------------------------------

KVRET ext2CheckFs(KVPARTITION* partition, FS_CHECK_INFO*) {
  // Opens the volume, runs one Checker over it and turns its flags into a result. Cancel is tested
  // before abort, and the volume is closed on each way out of the loop.
  if (partition == nullptr) return ERR_BAD_ARGUMENT;
  PROGRESS outer(PROGRESS_CAN_CANCEL);
  EXT2_PASS_PROGRESS progress;
  progress.outer = &outer;
  progress.captionBase = EXT2_CAPTION_CHECK;
  std::copy(std::begin(kCheckTable), std::end(kCheckTable), progress.table);
  EXT2_VOLUME* volume = new (std::nothrow) EXT2_VOLUME(partition);
  if (volume == nullptr) return ERR_NO_MEMORY;
  KVRET ret = KV_OK;
  for (;;) {
    ret = volume->Open();
    if (ret != KV_OK) break;
    ext2_filsys fs = static_cast<ext2_filsys>(volume->FileSystem());
    // Fixes are offered only when the open volume can be written.
    Checker* checker = new (std::nothrow) Checker(fs, volume->CanWriteInside());
    if (checker == nullptr) {
      ret = ERR_NO_MEMORY;
      break;
    }
    const uint32_t flags = checker->Run(&progress);
    ext2EndPassProgress(&progress);
    // Taken now, because the checker is deleted next.
    const KVRET report = checker->LastReport();
    // The checker's bitmaps belong to the open file system, so they are freed before the volume is
    // closed.
    delete checker;
    if (flags & kCancel) {
      ret = ERR_CANCELLED;
      break;
    }
    if (flags & kAbort) {
      // A run can abort although its last report was answered with KV_OK, for example after a
      // block claimed twice. It must still not pass as a success.
      ret = report != KV_OK ? report : ERR_EXT2_CHECK_UNKNOWN_PROBLEM;
      break;
    }
    if (flags & kRestart) {
      ret = volume->Close();
      if (ret != KV_OK) break;
      continue;
    }
    // A cancel on this last update becomes the result, and the bar is then not finished here.
    ret = outer.Update(kDone, 0);
    if (ret == KV_OK) ret = outer.Finish();
    break;
  }
  // Changes made by RepairSummary are written by this close, so its error has to be the result
  // when the check itself went well.
  const KVRET closed = volume->Close();
  if (ret == KV_OK) ret = closed;
  delete volume;
  return ret;
}
