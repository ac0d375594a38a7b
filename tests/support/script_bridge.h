// A UI bridge for tests: records everything the engine tells the user, answers questions from
// a script and cancels progress on cue.
//
//   kvtest::ScriptBridge bridge;
//   ScopedUiBridge install(&bridge);
//   bridge.Answer(UI_ANSWER_NO);            // the next question is answered No
//   bridge.CancelAtCancellableCall(3);      // the 3rd Progress call that allows cancelling
//   ... run the engine ...
//   EXPECT_EQ(bridge.Lines(), (std::vector<std::string>{"error 983 sev 96 n=0", ...}));
//
// Questions (ConfirmOkCancel, ConfirmYesNo, AskFix) take their answers from one queue in the
// order they are asked; with the queue empty they get the default answer when one was set,
// else the base bridge's answer (OK, the question's own default, fix 1).
#pragma once
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "engine/uibridge.h"

namespace kvtest {

enum class BridgeCall {
  Progress,
  DescribeOperation,
  MessageBox,
  ConfirmOkCancel,
  ConfirmYesNo,
  RunCommand,
  ShowError,
  AskFix,
  FixResult,
};

// One call the engine made, with what it passed and what it got back.
struct BridgeEvent {
  explicit BridgeEvent(BridgeCall c) : call(c) {}

  BridgeCall call;
  // Progress.
  PROGRESS_INFO record{};
  uint32_t flags = 0;
  // MessageBox and the questions.
  int32_t titleId = 0;
  int32_t textId = 0;
  uint32_t type = 0;
  KVRET defaultAnswer = 0;
  // ShowError, AskFix, FixResult.
  KVRET code = 0;
  uint32_t severity = 0;
  uint32_t paramCount = 0;
  uint32_t param1 = 0;
  uint32_t param2 = 0;
  std::vector<uint32_t> items;   // AskFix's pick list
  uint32_t fixed = 0;            // FixResult
  // DescribeOperation and RunCommand: the record or command passed (not owned).
  const void* object = nullptr;
  // What the bridge returned (the chosen fix for AskFix); 0 for calls without a result.
  int64_t answer = 0;
  std::optional<uint32_t> picked;   // AskFix: the value written to the out parameter, if any
};

// One scripted answer: a question's code (0 / 7) or a fix choice with the value it picks.
struct ScriptAnswer {
  int32_t code = 0;
  std::optional<uint32_t> value;   // AskFix: written to the out value when set
};

class ScriptBridge : public UIBRIDGE {
 public:
  ScriptBridge() = default;

  // Queues the answer to the next unanswered question.
  void Answer(int32_t code) { answers_.push_back(ScriptAnswer{code, std::nullopt}); }
  void AnswerFix(int32_t choice, uint32_t value) {
    answers_.push_back(ScriptAnswer{choice, value});
  }
  // The answer for every question once the queue is empty.
  void SetDefaultAnswer(int32_t code) { defaultAnswer_ = code; }
  // The k-th (from 1) Progress call whose flags allow cancelling returns 7; 0 never cancels.
  void CancelAtCancellableCall(uint32_t k) {
    cancelAt_ = k;
    cancellableCalls_ = 0;
  }

  const std::vector<BridgeEvent>& Events() const { return events_; }
  std::vector<BridgeEvent> EventsOf(BridgeCall call) const;
  size_t Count(BridgeCall call) const;
  // Every event as one line, in order (see Describe).
  std::vector<std::string> Lines() const;
  // The lines of the error-related calls only (ShowError, AskFix, FixResult).
  std::vector<std::string> ErrorLines() const;
  // "progress 15 [10 0 0 0] captions [7 0 0 0] flags 3 -> 0", "error 983 sev 96 n=1 p1=5",
  // "askfix 501 sev 96 n=0 items [3 9] -> 4 pick 9", "fixresult 2001 fixed=1",
  // "yesno title 1 text 2 default 7 type 3 -> 0", ...
  static std::string Describe(const BridgeEvent& event);
  size_t QueuedAnswers() const { return answers_.size(); }
  void ClearEvents() { events_.clear(); }

  KVRET Progress(const PROGRESS_INFO* info, uint32_t flags) override;
  KVRET DescribeOperation(const BATCH_OP_DESC* operation) override;
  KVRET MessageBox(int32_t titleId, int32_t textId, uint32_t type) override;
  KVRET ConfirmOkCancel(int32_t titleId, int32_t textId, uint32_t type) override;
  KVRET ConfirmYesNo(int32_t titleId, int32_t textId, KVRET defaultAnswer,
                     uint32_t type) override;
  KVRET RunCommand(CIBASE* command) override;
  KVRET ShowError(KVRET code, uint32_t severity, uint32_t paramCount, uint32_t param1,
                  uint32_t param2) override;
  int32_t AskFix(KVRET code, uint32_t severity, uint32_t paramCount, uint32_t param1,
                 uint32_t param2, const uint32_t* items, uint32_t itemCount,
                 uint32_t* value) override;
  void FixResult(KVRET code, uint32_t fixed) override;

 private:
  // The next scripted answer, or none when the queue is empty and no default was set.
  std::optional<ScriptAnswer> NextAnswer();

  std::vector<BridgeEvent> events_;
  std::deque<ScriptAnswer> answers_;
  std::optional<int32_t> defaultAnswer_;
  uint32_t cancelAt_ = 0;
  uint32_t cancellableCalls_ = 0;
};

}  // namespace kvtest
