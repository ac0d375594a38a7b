// Nested progress.
//
// A long operation makes a PROGRESS level; every sub-operation it calls makes its own, which
// sits on a program-wide stack while it runs.  Each level maps its 0-100 progress into a window
// [start, end] of its own bar and passes that bar value on to its parent as the parent's
// progress, so an inner step moves every bar above it.  The outermost level drives the
// overall bar; inner levels given a caption own one of the sub-bars.  All levels write into
// one shared PROGRESS_INFO record, which goes to the installed UI bridge only when something
// changed; nothing is sent while no bridge is installed.
//
// Cancelling: a level of kind PROGRESS_NO_CANCEL anywhere on the stack makes every update go
// out without PROGRESS_FLAG_CAN_CANCEL, so the bridge cannot cancel.  Otherwise a cancel
// comes back from Update, Finish, EnableCancel or DisableCancel as 7, and the operation
// returns it.  A stop signal the program received (platform/stop_signals.h) is a cancel too:
// Update returns 7 while it is pending, cancelling is allowed and the value stays below 100.
//
// Levels are meant to be destroyed in reverse order of construction (they live in the scope of
// the code that made them).  A level destroyed while others sit above it is taken out of the
// chain (the level above it gets its parent) and the mistake is logged.
#pragma once
#include <cstdint>

#include "engine/kvcodes.h"
#include "engine/uibridge.h"

constexpr uint32_t PROGRESS_NO_CANCEL = 2;
constexpr uint32_t PROGRESS_CAN_CANCEL = 3;

class PROGRESS {
 public:
  explicit PROGRESS(uint32_t kind);
  ~PROGRESS();
  PROGRESS(const PROGRESS&) = delete;
  PROGRESS& operator=(const PROGRESS&) = delete;

  // Gives an inner level a sub-bar with that caption (message-catalogue id).  The first nonzero
  // caption takes the next sub-bar (at most 3; deeper captioned levels share sub-bar 3); later
  // calls only change the caption, 0 clears it.  The outermost level never gets one.
  void SetSubBar(int32_t caption);
  // The window of this level's bar that the following updates fill.
  void SetRange(uint32_t start, uint32_t end);
  // done/total (or done as a percent when total is 0) mapped into the window; bars never go
  // back.  0, or the bridge's 7 when the user cancelled.
  KVRET Update(uint32_t done, uint32_t total);
  // Window [0, 100], update to 100 and release the sub-bar.
  KVRET Finish();
  // Change this level's kind, recompute the cancel mode and send the record.
  KVRET EnableCancel();
  KVRET DisableCancel();
  // Cancel mode := 2 when this level or any level below it is of kind 2, else 3.
  void UpdateCancelMode();
  // Writes a bar value (bar 0: the overall bar, on the outermost level only) into the record.
  void StoreSubBar(int32_t bar, uint32_t percent);
  // Sends the record when it changed and a bridge is installed.
  static KVRET Flush();

  PROGRESS* Parent() const { return parent_; }
  uint32_t Percent() const { return percent_; }   // above 100 until the first update
  uint32_t Kind() const { return kind_; }
  int32_t SubBar() const { return subBar_; }
  int32_t Caption() const { return caption_; }

  // The shared state.
  static PROGRESS* Top();
  static const PROGRESS_INFO& Record();
  static uint32_t CancelMode();
  static int32_t SubBarsInUse();

 private:
  void ReleaseSubBar();

  PROGRESS* parent_;
  uint32_t percent_ = 101;
  uint32_t start_ = 0;
  uint32_t end_ = 100;
  int32_t caption_ = 0;
  int32_t subBar_ = 0;
  uint32_t kind_;
};

// Sub-bar captions the formats of every engine show (message-catalogue ids).
constexpr int32_t CAPTION_CHECKING_BAD_SECTORS = 1005;   // "Checking for bad sectors"
constexpr int32_t CAPTION_CREATING_STRUCTURES = 1014;    // "Creating structures"
