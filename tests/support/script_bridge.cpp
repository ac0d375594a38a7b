/*
 * Records every call the engine makes to its user interface as a BridgeEvent, so a test can run
 * the engine unattended and compare what it said. Each override fills an event from its arguments,
 * works out the result, then appends the event to events_, so the list keeps the order of the
 * calls. The question methods first ask NextAnswer and turn to the UIBRIDGE version only when it
 * gives none. Lines and ErrorLines read the list back through Describe, whose exact text is what
 * tests match.
 */
#include "tests/support/script_bridge.h"

#include <algorithm>

namespace kvtest {

namespace {

// The values 3 and 9 give "[3 9]"; an empty vector gives "[]".
std::string Join(const std::vector<uint32_t>& values) {
  std::string text = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += ' ';
    text += std::to_string(values[i]);
  }
  return text + "]";
}

// Both parameters are printed whatever paramCount says: code 983, severity 96 and one parameter 5
// give "983 sev 96 n=1 p1=5 p2=0".
std::string ErrorPart(const BridgeEvent& e) {
  return std::to_string(e.code) + " sev " + std::to_string(e.severity) +
         " n=" + std::to_string(e.paramCount) + " p1=" + std::to_string(e.param1) +
         " p2=" + std::to_string(e.param2);
}

std::string QuestionPart(const BridgeEvent& e) {
  return "title " + std::to_string(e.titleId) + " text " + std::to_string(e.textId);
}

}  // namespace

// A queued answer is used up by one question, while the default stays for all later ones. The
// default carries no value, so an AskFix answered by it leaves the caller's value alone.
std::optional<ScriptAnswer> ScriptBridge::NextAnswer() {
  if (!answers_.empty()) {
    ScriptAnswer answer = answers_.front();
    answers_.pop_front();
    return answer;
  }
  if (defaultAnswer_) return ScriptAnswer{*defaultAnswer_, std::nullopt};
  return std::nullopt;
}

KVRET ScriptBridge::Progress(const PROGRESS_INFO* info, uint32_t flags) {
  BridgeEvent e(BridgeCall::Progress);
  // The record is copied, so later changes by the engine don't reach the event; a null info leaves
  // it all zeros.
  if (info != nullptr) e.record = *info;
  e.flags = flags;
  KVRET result = KV_OK;
  if (flags & PROGRESS_FLAG_CAN_CANCEL) {
    ++cancellableCalls_;
    // Equality makes the cancel happen once: with cancelAt_ 2, the first cancellable call returns
    // KV_OK, the second ERR_CANCELLED, the third KV_OK again. Calls without the flag are recorded
    // but don't advance the count.
    if (cancelAt_ != 0 && cancellableCalls_ == cancelAt_) result = ERR_CANCELLED;
  }
  e.answer = result;
  events_.push_back(e);
  return result;
}

KVRET ScriptBridge::DescribeOperation(const BATCH_OP_DESC* operation) {
  BridgeEvent e(BridgeCall::DescribeOperation);
  // Only the address is kept, so a test may follow it only while the engine's record still exists.
  e.object = operation;
  events_.push_back(e);
  return KV_OK;
}

KVRET ScriptBridge::MessageBox(int32_t titleId, int32_t textId, uint32_t type) {
  BridgeEvent e(BridgeCall::MessageBox);
  e.titleId = titleId;
  e.textId = textId;
  e.type = type;
  events_.push_back(e);
  return KV_OK;
}

KVRET ScriptBridge::ConfirmOkCancel(int32_t titleId, int32_t textId, uint32_t type) {
  BridgeEvent e(BridgeCall::ConfirmOkCancel);
  e.titleId = titleId;
  e.textId = textId;
  e.type = type;
  std::optional<ScriptAnswer> answer = NextAnswer();
  // The base method runs only when the script has no answer, and its result is recorded just like
  // a scripted one.
  KVRET result = answer ? static_cast<KVRET>(answer->code)
                        : UIBRIDGE::ConfirmOkCancel(titleId, textId, type);
  e.answer = result;
  events_.push_back(e);
  return result;
}

KVRET ScriptBridge::ConfirmYesNo(int32_t titleId, int32_t textId, KVRET defaultAnswer,
                                 uint32_t type) {
  BridgeEvent e(BridgeCall::ConfirmYesNo);
  e.titleId = titleId;
  e.textId = textId;
  e.type = type;
  e.defaultAnswer = defaultAnswer;
  std::optional<ScriptAnswer> answer = NextAnswer();
  KVRET result = answer ? static_cast<KVRET>(answer->code)
                        : UIBRIDGE::ConfirmYesNo(titleId, textId, defaultAnswer, type);
  e.answer = result;
  events_.push_back(e);
  return result;
}

KVRET ScriptBridge::RunCommand(CIBASE* command) {
  BridgeEvent e(BridgeCall::RunCommand);
  e.object = command;
  events_.push_back(e);
  return KV_OK;
}

KVRET ScriptBridge::ShowError(KVRET code, uint32_t severity, uint32_t paramCount,
                              uint32_t param1, uint32_t param2) {
  BridgeEvent e(BridgeCall::ShowError);
  e.code = code;
  e.severity = severity;
  e.paramCount = paramCount;
  e.param1 = param1;
  e.param2 = param2;
  events_.push_back(e);
  return KV_OK;
}

int32_t ScriptBridge::AskFix(KVRET code, uint32_t severity, uint32_t paramCount,
                             uint32_t param1, uint32_t param2, const uint32_t* items,
                             uint32_t itemCount, uint32_t* value) {
  BridgeEvent e(BridgeCall::AskFix);
  e.code = code;
  e.severity = severity;
  e.paramCount = paramCount;
  e.param1 = param1;
  e.param2 = param2;
  // Copied because the event outlives the call; with a null items the list stays empty, whatever
  // itemCount says.
  if (items != nullptr) e.items.assign(items, items + itemCount);
  std::optional<ScriptAnswer> answer = NextAnswer();
  int32_t choice = answer ? answer->code
                          : UIBRIDGE::AskFix(code, severity, paramCount, param1, param2, items,
                                             itemCount, value);
  // AnswerFix(4, 9) returns 4, stores 9 through value and ends the event's line with "-> 4 pick
  // 9". With a null value nothing is stored and picked stays empty, as it does when the base
  // method chose.
  if (answer && answer->value && value != nullptr) {
    *value = *answer->value;
    e.picked = *answer->value;
  }
  e.answer = choice;
  events_.push_back(e);
  return choice;
}

void ScriptBridge::FixResult(KVRET code, uint32_t fixed) {
  BridgeEvent e(BridgeCall::FixResult);
  e.code = code;
  e.fixed = fixed;
  events_.push_back(e);
}

// Returns copies, which stay usable after ClearEvents.
std::vector<BridgeEvent> ScriptBridge::EventsOf(BridgeCall call) const {
  std::vector<BridgeEvent> found;
  for (const BridgeEvent& e : events_) {
    if (e.call == call) found.push_back(e);
  }
  return found;
}

size_t ScriptBridge::Count(BridgeCall call) const {
  auto isCall = [call](const BridgeEvent& e) { return e.call == call; };
  return static_cast<size_t>(std::count_if(events_.begin(), events_.end(), isCall));
}

std::string ScriptBridge::Describe(const BridgeEvent& e) {
  // Built for every event but appended only in some cases, so a message or an error shows no
  // result although its method returns KV_OK.
  const std::string result = " -> " + std::to_string(e.answer);
  switch (e.call) {
    case BridgeCall::Progress: {
      std::vector<uint32_t> bars(e.record.subPercent, e.record.subPercent + PROGRESS_SUB_BARS);
      std::vector<uint32_t> captions;
      for (int32_t caption : e.record.subCaption) {
        // Captions are signed but Join takes unsigned values, so a caption of -1 would print as
        // 4294967295.
        captions.push_back(static_cast<uint32_t>(caption));
      }
      return "progress " + std::to_string(e.record.percent) + " bars " + Join(bars) +
             " captions " + Join(captions) + " flags " + std::to_string(e.flags) + result;
    }
    case BridgeCall::DescribeOperation:
      return "describe";
    case BridgeCall::MessageBox:
      return "message " + QuestionPart(e) + " type " + std::to_string(e.type);
    case BridgeCall::ConfirmOkCancel:
      return "okcancel " + QuestionPart(e) + " type " + std::to_string(e.type) + result;
    case BridgeCall::ConfirmYesNo:
      return "yesno " + QuestionPart(e) + " default " + std::to_string(e.defaultAnswer) +
             " type " + std::to_string(e.type) + result;
    case BridgeCall::RunCommand:
      return "run" + result;
    case BridgeCall::ShowError:
      return "error " + ErrorPart(e);
    case BridgeCall::AskFix: {
      std::string line = "askfix " + ErrorPart(e);
      // A null pick list and an empty one look the same here: both leave the part out.
      if (!e.items.empty()) line += " items " + Join(e.items);
      line += result;
      if (e.picked) line += " pick " + std::to_string(*e.picked);
      return line;
    }
    case BridgeCall::FixResult:
      return "fixresult " + std::to_string(e.code) + " fixed=" + std::to_string(e.fixed);
  }
  // The switch has no default, so a BridgeCall added without its own case comes out as "?".
  return "?";
}

std::vector<std::string> ScriptBridge::Lines() const {
  std::vector<std::string> lines;
  for (const BridgeEvent& e : events_) lines.push_back(Describe(e));
  return lines;
}

std::vector<std::string> ScriptBridge::ErrorLines() const {
  std::vector<std::string> lines;
  for (const BridgeEvent& e : events_) {
    if (e.call == BridgeCall::ShowError || e.call == BridgeCall::AskFix ||
        e.call == BridgeCall::FixResult) {
      lines.push_back(Describe(e));
    }
  }
  return lines;
}

}  // namespace kvtest
