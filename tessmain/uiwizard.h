// The mapper's UI bridge: the drive-letter changer reports its progress through it, and a
// click on Cancel of the window showing the work comes back as the engine's "cancelled" (7).
// Every other request is answered at once without a window: reports and questions with 0, so
// a question is answered OK or Yes.
//
// Progress, by the changer's phase (1 registry, 2 files, 3 apply):
//   batch run  the batch progress window: its status line says the phase (1140, 1139, 1142),
//              its drive line the mapping ("From drive D: to E:"), its bar the percentage;
//   wizard     the bar of the search page (1, 2) or of the apply page (3);
// then the application processes its pending messages, and when the window's Cancel button
// has Tag 1 the Tag goes back to 0 and the answer is 7 (so one click cancels once).
#pragma once
#include <cstdint>

#include "engine/kvpref.h"
#include "engine/uibridge.h"

namespace tessmain {

// Catalogue ids of the batch progress window's texts.
constexpr int kMsgFromDrive = 1138;        // "From drive "
constexpr int kMsgSearchingFiles = 1139;   // "Searching file system (no changes being made)..."
constexpr int kMsgSearchingRegistry = 1140;
constexpr int kMsgUpdating = 1142;         // "Updating drive letters..."
constexpr int kMsgTo = 1143;               // ": to "

class TUIWizard : public UIBRIDGE {
 public:
  explicit TUIWizard(PREFERENCES& preferences) : UIBRIDGE(&preferences) {}

  KVRET Progress(const PROGRESS_INFO* info, uint32_t phase) override;
  KVRET DescribeOperation(const BATCH_OP_DESC*) override { return KV_OK; }
  KVRET MessageBox(int32_t, int32_t, uint32_t) override { return KV_OK; }
  KVRET ConfirmOkCancel(int32_t, int32_t, uint32_t) override { return KV_OK; }
  KVRET ConfirmYesNo(int32_t, int32_t, KVRET, uint32_t) override { return KV_OK; }
  KVRET RunCommand(CIBASE*) override { return KV_OK; }
};

}  // namespace tessmain
