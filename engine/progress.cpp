// Nested progress levels and the shared progress record.
#include "engine/progress.h"

#include <cstring>

#include "engine/kvmem.h"
#include "platform/stop_signals.h"

namespace {

constexpr uint32_t kFull = 100;
constexpr int32_t kLastSharedSubBar = 3;   // the fourth sub-bar of the record is never handed out
// Percents above this already put any window of width 1 or more past 100; capping there keeps
// the mapping inside 64 bits for any u32 done and total.
constexpr uint64_t kPercentCap = 100 * kFull;

PROGRESS* gTop = nullptr;
int32_t gSubBars = 0;
uint32_t gCancelMode = PROGRESS_CAN_CANCEL;
bool gChanged = false;
PROGRESS_INFO gRecord{};

// Sends the whole record now (it is then no longer pending).
KVRET SendRecord() {
  UIBRIDGE* bridge = kvInstalledUiBridge();
  if (bridge == nullptr) return KV_OK;
  gChanged = false;
  return bridge->Progress(&gRecord, gCancelMode);
}

}  // namespace

PROGRESS::PROGRESS(uint32_t kind) : parent_(gTop), kind_(kind) {
  gTop = this;
  UpdateCancelMode();
  if (parent_ == nullptr) {
    std::memset(&gRecord, 0, sizeof gRecord);
    gSubBars = 0;
    Update(0, 0);   // the display opens at 0
  }
}

PROGRESS::~PROGRESS() {
  if (gTop == this) {
    if (parent_ != nullptr) parent_->UpdateCancelMode();
    gTop = parent_;
  } else {
    DPRINTF("PROGRESS::~PROGRESS: level destroyed out of order\n");
    for (PROGRESS* above = gTop; above != nullptr; above = above->parent_) {
      if (above->parent_ == this) {
        above->parent_ = parent_;
        break;
      }
    }
    if (gTop != nullptr) gTop->UpdateCancelMode();
  }
  ReleaseSubBar();
}

void PROGRESS::SetSubBar(int32_t caption) {
  if (parent_ == nullptr) return;
  caption_ = caption;
  if (caption != 0 && subBar_ == 0) {
    ++gSubBars;
    subBar_ = gSubBars < kLastSharedSubBar ? gSubBars : kLastSharedSubBar;
  }
}

void PROGRESS::SetRange(uint32_t start, uint32_t end) {
  start_ = start;
  end_ = end;
}

KVRET PROGRESS::Update(uint32_t done, uint32_t total) {
  uint64_t percent = total != 0 ? uint64_t{done} * 100 / total : done;
  if (percent > kPercentCap) percent = kPercentCap;
  // A window given backwards (end below start) is taken as given; the value stays in 0..100.
  int64_t mapped = static_cast<int64_t>(percent) *
                       (static_cast<int64_t>(end_) - static_cast<int64_t>(start_)) / 100 +
                   static_cast<int64_t>(start_);
  if (mapped < 0) mapped = 0;
  const uint32_t value = mapped > kFull ? kFull : static_cast<uint32_t>(mapped);
  // A stop signal the program received is a cancel, where cancelling is allowed and work is
  // left to do (an operation that reaches its end is never told it was cancelled).
  if (value < kFull && gCancelMode == PROGRESS_CAN_CANCEL && platform::StopRequested() != 0)
    return ERR_CANCELLED;

  if (value > percent_ || percent_ > kFull) {
    if (parent_ == nullptr && value == kFull) {
      for (int i = 0; i < PROGRESS_SUB_BARS; ++i) {
        gRecord.subPercent[i] = 0;
        gRecord.subCaption[i] = 0;
      }
    }
    percent_ = value;
    StoreSubBar(subBar_, value);
    if (parent_ != nullptr) {
      KVRET ret = parent_->Update(value, 0);
      if (ret != KV_OK) return ret;
    }
    return Flush();
  }
  // Bars never go back; only the end of the whole operation is told again.
  if (parent_ == nullptr && value == kFull) return SendRecord();
  return KV_OK;
}

KVRET PROGRESS::Finish() {
  start_ = 0;
  end_ = kFull;
  KVRET ret = Update(kFull, 0);
  if (ret != KV_OK) return ret;
  ReleaseSubBar();
  return KV_OK;
}

KVRET PROGRESS::EnableCancel() {
  kind_ = PROGRESS_CAN_CANCEL;
  // Cancelling is allowed only when every level on the stack allows it.
  (gTop != nullptr ? gTop : this)->UpdateCancelMode();
  return SendRecord();
}

KVRET PROGRESS::DisableCancel() {
  kind_ = PROGRESS_NO_CANCEL;
  (gTop != nullptr ? gTop : this)->UpdateCancelMode();
  return SendRecord();
}

void PROGRESS::UpdateCancelMode() {
  gCancelMode = PROGRESS_CAN_CANCEL;
  for (const PROGRESS* level = this; level != nullptr; level = level->parent_) {
    if (level->kind_ == PROGRESS_NO_CANCEL) gCancelMode = PROGRESS_NO_CANCEL;
  }
}

void PROGRESS::StoreSubBar(int32_t bar, uint32_t percent) {
  const auto value = static_cast<uint8_t>(percent > kFull ? kFull : percent);
  if (bar == 0) {
    if (parent_ == nullptr) gRecord.percent = value;
  } else if (bar >= 1 && bar <= PROGRESS_SUB_BARS) {
    gRecord.subPercent[bar - 1] = value;
    gRecord.subCaption[bar - 1] = caption_;
  }
  gChanged = true;
}

KVRET PROGRESS::Flush() {
  if (!gChanged || kvInstalledUiBridge() == nullptr) return KV_OK;
  return SendRecord();
}

void PROGRESS::ReleaseSubBar() {
  if (subBar_ == 0) return;
  gRecord.subPercent[subBar_ - 1] = 0;
  gRecord.subCaption[subBar_ - 1] = 0;
  gChanged = true;
  --gSubBars;
  subBar_ = 0;
}

PROGRESS* PROGRESS::Top() { return gTop; }
const PROGRESS_INFO& PROGRESS::Record() { return gRecord; }
uint32_t PROGRESS::CancelMode() { return gCancelMode; }
int32_t PROGRESS::SubBarsInUse() { return gSubBars; }
