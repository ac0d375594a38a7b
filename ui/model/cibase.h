// The base of the command objects: one object per operation the user starts from the main
// window or an operation dialog.  The dialog builds it, edits it through its setters, and
// commits it; the commit validates, asks the operation's questions and hands the object to
// the UI bridge, whose RunCommand calls Execute, which makes the one model edit.  Nothing here
// touches a disk; only the whole-batch, check and information commands reach the engine.
//
// The selection (which disk and which entry of its ordered list, free spaces included) is one
// object the main window owns and hands to every command; tests build their own.
#pragma once
#include <cstdint>
#include <string>

#include "engine/kvcodes.h"

namespace model {
class VEngine;
class VPartition;
}  // namespace model

// The main window's selection.  `partition` is the position in the disk's ordered list (free
// spaces included); the commits that change the layout rewrite it.
struct CI_SELECTION {
  model::VEngine* engine = nullptr;
  int32_t drive = 0;
  int32_t partition = 0;
};

// The operation an object carries (the value each creator passes; two commands may share one).
enum : uint8_t {
  CI_TYPE_SELECTION = 0,
  CI_TYPE_RESIZE = 1,
  CI_TYPE_CHECK = 3,
  CI_TYPE_INFO = 4,
  CI_TYPE_COPY = 5,
  CI_TYPE_CREATE = 6,
  CI_TYPE_FORMAT = 7,
  CI_TYPE_DELETE = 8,
  CI_TYPE_LABEL = 9,  // also the root-directory resize
  CI_TYPE_SET_ACTIVE = 11,
  CI_TYPE_HIDE = 12,
  CI_TYPE_UNHIDE = 13,
  CI_TYPE_CONVERT = 14,
  CI_TYPE_RETEST = 15,
  CI_TYPE_CLUSTER_SIZE = 18,
  CI_TYPE_CHGDRVLET = 19,
  CI_TYPE_BATCH = 26,
};

// The codes the commits return to their dialogs.
constexpr KVRET CI_ERR_NO_SELECTION = 1;
constexpr KVRET CI_ERR_INVALID_VALUE = 951;     // "An invalid value was entered"
constexpr KVRET CI_ERR_NO_CHANGE = 952;         // "Value entered is the same as the current value..."
constexpr KVRET CI_ERR_CONFIRM_LABEL = 968;     // "Incorrect Volume Label entered, ..."
constexpr KVRET CI_ERR_LABEL_TOO_LONG = 971;    // "The label entered was too long."
constexpr KVRET CI_ERR_LABEL_CHARACTERS = 972;  // "Invalid characters in the label."
constexpr KVRET CI_ERR_LABEL_LEADING_SPACE = 973;  // "Volume Label can not have leading spaces."

// Severity with which the dialogs report a commit's error through UIBRIDGE::ShowError.
constexpr uint32_t CI_ERROR_SEVERITY = 96;

class CIBASE {
 public:
  // Captures the selected partition; error code 1 when the selection names none.
  CIBASE(uint8_t typeCode, CI_SELECTION* selection);
  virtual ~CIBASE() = default;
  CIBASE(const CIBASE&) = delete;
  CIBASE& operator=(const CIBASE&) = delete;

  virtual KVRET Execute();

  // The partition at the selection now (null when there is none).
  model::VPartition* GetSelectedPartition() const;
  // The partition captured at construction (null with error code 1).
  model::VPartition* GetPartition() const { return partition_; }
  // Runs Execute without the bridge; when the entry before the selection is a free space, the
  // selection moves back onto it (a deleted partition merges with the free space before it).
  KVRET ExecuteNow();

  uint8_t GetTypeCode() const { return typeCode_; }
  KVRET GetErrorCode() const { return errorCode_; }
  CI_SELECTION* GetSelection() const { return selection_; }

 protected:
  // Selects the command's partition again: its position in its disk's ordered list.
  void SelectOwnPartition();

  uint8_t typeCode_;
  KVRET errorCode_ = KV_OK;
  model::VPartition* partition_ = nullptr;
  CI_SELECTION* selection_;
};

// The label the user must type before a Format or a Delete goes on: the volume's own label,
// or "NO NAME" (FAT, FAT32, NTFS, HPFS, Ext2), "LINUX SWAP" or "UNKNOWN" when it has none.
std::string CiConfirmLabel(const model::VPartition& partition);
// 968 when `typed` differs from `label` other than in case, else 0.
KVRET CiCheckConfirmText(const std::string& typed, const std::string& label);
