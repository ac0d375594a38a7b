// The boot program's console: the batch of the MS-DOS stage as lines of text.
#include "ui/model/boot_console.h"

#include "engine/batch/kvbatch_ops.h"
#include "engine/batch/kvboot.h"
#include "engine/kverror.h"
#include "engine/kvcodes.h"
#include "ui/model/bridge_text.h"

namespace model {

namespace {

// Integer division by this gives the tenth reached: 47 percent is tenth 4, written as 40%.
constexpr int kTenths = 10;
constexpr const char* kAnswerYes = "Answered: Yes";
constexpr const char* kAnswerNo = "Answered: No";

}  // namespace

// Ends any open row of percentages first, so the text starts on a row of its own, and flushes so
// that it does not wait in the stream's buffer.
void ConsoleBridge::Line(const std::string& text) {
  EndPercentages();
  std::fprintf(screen_, "%s\n", text.c_str());
  std::fflush(screen_);
}

void ConsoleBridge::EndPercentages() {
  if (!lineOpen_) return;
  std::fputc('\n', screen_);
  lineOpen_ = false;
}

KVRET ConsoleBridge::Progress(const PROGRESS_INFO* info, uint32_t flags) {
  // Until DescribeOperation has set described_, which is not cleared again, progress reports draw
  // nothing.
  if (!described_ || info == nullptr || (flags & PROGRESS_FLAG_GAUGES) == 0) return KV_OK;
  const int tenth = info->percent / kTenths;
  // A repeated or falling value writes nothing. With shownTenth_ at 1, a report of 47 percent
  // writes 20%, 30% and 40% and stores 4. The start value of -1 lets a first report of 0 percent
  // write 0%.
  if (tenth <= shownTenth_) return KV_OK;
  // Every tenth of the whole batch passed since the last one shown, each once.
  if (!lineOpen_) std::fputs(" ", screen_);
  for (int t = shownTenth_ + 1; t <= tenth; ++t) std::fprintf(screen_, " %3d%%", t * kTenths);
  std::fflush(screen_);
  lineOpen_ = true;
  shownTenth_ = tenth;
  return KV_OK;
}

KVRET ConsoleBridge::DescribeOperation(const BATCH_OP_DESC* operation) {
  if (operation == nullptr) return KV_OK;
  described_ = true;
  Line(OperationHeader(*operation));
  // An operation with uiType 0 marks the end of the batch, so it has a header but nothing to
  // describe.
  if (operation->uiType != 0) Line(OperationDescription(*operation));
  return KV_OK;
}

KVRET ConsoleBridge::MessageBox(int32_t titleId, int32_t textId, uint32_t) {
  Line(BridgeMessage(titleId) + ": " + BridgeMessage(textId));
  return KV_OK;
}

KVRET ConsoleBridge::ConfirmOkCancel(int32_t titleId, int32_t textId, uint32_t type) {
  // The base class picks the answer; the lines written afterwards only record it, so the engine
  // gets the same result as without a console.
  const KVRET answer = UIBRIDGE::ConfirmOkCancel(titleId, textId, type);
  Line(BridgeMessage(titleId) + ": " + BridgeMessage(textId));
  Line(answer == UI_ANSWER_YES ? "Answered: OK" : "Answered: Cancel");
  return answer;
}

KVRET ConsoleBridge::ConfirmYesNo(int32_t titleId, int32_t textId, KVRET defaultAnswer, uint32_t type) {
  const KVRET answer = UIBRIDGE::ConfirmYesNo(titleId, textId, defaultAnswer, type);
  Line(BridgeMessage(titleId) + ": " + BridgeMessage(textId));
  Line(answer == UI_ANSWER_YES ? kAnswerYes : kAnswerNo);
  return answer;
}

KVRET ConsoleBridge::ShowError(KVRET code, uint32_t severity, uint32_t paramCount, uint32_t param1,
                                uint32_t param2) {
  // The text grows downwards: the finding itself, then the lost files for ERR_SECTORS_LOST, then
  // the cause. WithCause leaves the text unchanged where a part is empty.
  std::string text = FindingBoxText(severity, code, FormatEngineError(code, paramCount, param1, param2));
  if (code == ERR_SECTORS_LOST)
    text = WithCause(text, LostDataLines(kvErrorTexts(ReportedError())));
  Line(WithCause(text, kvTakeErrorCause(code)));
  return KV_OK;
}

int32_t ConsoleBridge::AskFix(KVRET code, uint32_t severity, uint32_t paramCount, uint32_t param1,
                              uint32_t param2, const uint32_t* items, uint32_t itemCount, uint32_t* value) {
  // The base class chooses the fix with the caller's own items and value. A code other than
  // KVFIX_NONE counts as Yes on the screen.
  const int32_t fix =
      UIBRIDGE::AskFix(code, severity, paramCount, param1, param2, items, itemCount, value);
  Line(FixQuestionText(code, FormatEngineError(code, paramCount, param1, param2)));
  Line(fix != KVFIX_NONE ? kAnswerYes : kAnswerNo);
  return fix;
}

int BootProgramMain(int argc, char** argv, std::FILE* screen) {
  BootOptions options;
  std::string error;
  if (!ParseBootOptions(argc, argv, options, error)) {
    // argv[0] may be absent when argc is 0, so the program's fixed name stands in.
    std::fprintf(stderr, "%s: %s\n", argc > 0 ? argv[0] : kKvBootProgram, error.c_str());
    return 2;
  }
  ConsoleBridge console(screen);
  BootReport report;
  std::string outcome;
  const int status = RunBoot(options, &console, report, outcome, error);
  // An error text replaces the outcome line and goes to stderr, not to the screen; the exit status
  // is RunBoot's in both cases.
  if (!error.empty()) {
    std::fprintf(stderr, "%s: %s\n", argc > 0 ? argv[0] : kKvBootProgram, error.c_str());
    return status;
  }
  console.Line(outcome);
  return status;
}

}  // namespace model
