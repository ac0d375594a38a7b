// The batch executor: reads a batch file back, checks that the disks still look as the
// snapshot says, runs the operations in order and puts the tag line in front of the file,
// with the first error's text or with an empty message.
//
//   KVBatchMgrExec exec;
//   KVRET ret = exec.ReadBatchList(path);      // nothing runs when the file does not read
//   if (ret == 0) ret = exec.ExecuteList();
//
// The whole file is parsed before anything runs, so a file that breaks off in the middle
// of a line never executes half of its operations.  The snapshot is compared before the
// first operation line of every file read.  The tag is written to a temporary file that
// then replaces the batch file when the operating system reaches it, and in place through
// the engine's FAT code when only the engine reaches its partition.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/batch/kvbatch_ops.h"

class KVBatchMgrExec : public KVBatchRecords {
 public:
  KVBatchMgrExec() = default;
  virtual ~KVBatchMgrExec() = default;

  // Reads and parses the file; 0, 602, 603, 610-623, 625 (or the disk chain's code), 634.
  // Any result but 0, 602 and 634 tags the file "Error %d reading the batch file.".
  KVRET ReadBatchList(const char* path);
  // Parses a file's bytes (no tag written); the code ReadBatchList would read.
  KVRET ParseBuffer(const uint8_t* data, size_t size);
  // Runs every parsed operation; 0 or the first failing operation's code.  Tags the file;
  // always empties the lists.
  KVRET ExecuteList();
  // Puts the tag line in front of the file last read (the batch file's own path when none
  // was read).  0 or the file access code.
  KVRET TagBatchFileProcessed(const char* message);
  // 1 when the batch file's first line is a tag; its message into `text`.
  int IsBatchFileTagged(std::string& text);

  KVRET ParseLine(std::string_view line);
  KVRET CheckDiskConfig();

  // Turns the snapshot comparison off (a parser under test has no disks).
  void SetSnapshotCheck(bool on) { snapshotCheck_ = on; }
  int Tagged() const { return tagged_; }
  const KVBatchOperation* FirstOperation() const { return opHead_; }
  const DiskConfigCheck* FirstDiskConfig() const { return dcHead_; }
  const KVBatchTesselor* FirstTesselor() const { return tsHead_; }
  const KVBatchTSCheck* TSCheck() const { return tsCheck_; }

 private:
  KVRET ParseOperation(int code, std::string_view line);
  template <typename T>
  static void Append(T*& head, T*& tail, T* record);

  int32_t tagged_ = 0;
  uint16_t winDisk_ = 0;
  uint32_t winStart_ = 0;
  uint32_t winCount_ = 0;
  bool snapshotDue_ = true;
  bool snapshotCheck_ = true;
  std::string path_;
};

// Reads a whole batch file: through the system when it reaches the file, else through the
// engine's file access of the partition that holds its drive letter.  0, 602 when it cannot
// be opened, or the read's code.
KVRET ReadBatchFileBytes(const char* path, std::string& bytes);
