// The UI bridge: the one callback object through which the engine asks questions, shows
// messages and errors, reports progress and describes batch operations.
//
// The base class is a bridge without a user: nothing is shown, questions get their default
// answer, progress never cancels and a fix offer is answered with 1 (apply).  User interfaces
// and the test bridge override the operations they need; the four report operations are the
// base's own and are not overridden.
//
// The global bridge: whoever owns the user interface installs its bridge with kvSetUiBridge
// (and puts the previous one back when its own goes).  Engine code reaches it through
// kvUiBridge(), which with none installed answers with a built-in base-class bridge, so the
// engine runs as if no user were there.  The progress code alone looks at
// kvInstalledUiBridge() and sends nothing while no bridge is installed.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/kvcodes.h"

class PREFERENCES;
class CIBASE;
class KVERROR;
struct BATCH_OP_DESC;

// The progress record the bridge's Progress receives; written by the nested progress levels.
// Fields in this order, naturally aligned: only this program's own bridges read it, and a
// packed record would leave every caption misaligned for the code that reads it.
constexpr int PROGRESS_SUB_BARS = 4;
struct PROGRESS_INFO {
  /*00*/ uint8_t percent;                            // the overall bar, 0-100
  /*01*/ uint8_t subPercent[PROGRESS_SUB_BARS];      // sub-bars 1-4
  /*08*/ int32_t subCaption[PROGRESS_SUB_BARS];      // message-catalogue ids, 0 for none
};
static_assert(sizeof(PROGRESS_INFO) == 24);
static_assert(offsetof(PROGRESS_INFO, percent) == 0x00);
static_assert(offsetof(PROGRESS_INFO, subPercent) == 0x01);
static_assert(offsetof(PROGRESS_INFO, subCaption) == 0x08);

// Progress flags.
constexpr uint32_t PROGRESS_FLAG_CAN_CANCEL = 0x01;   // the user may cancel now
constexpr uint32_t PROGRESS_FLAG_GAUGES = 0x02;       // the record carries gauge values

// Message types of MessageBox, ConfirmOkCancel and ConfirmYesNo.
constexpr uint32_t UI_MESSAGE_PLAIN = 0;
constexpr uint32_t UI_MESSAGE_INFORMATION = 1;
constexpr uint32_t UI_MESSAGE_WARNING = 2;
constexpr uint32_t UI_MESSAGE_QUESTION = 3;

// Answers of the questions: 0 OK / Yes, 7 Cancel / No.
constexpr KVRET UI_ANSWER_YES = KV_OK;
constexpr KVRET UI_ANSWER_NO = ERR_CANCELLED;

class UIBRIDGE {
 public:
  explicit UIBRIDGE(PREFERENCES* preferences = nullptr) : preferences_(preferences) {}
  virtual ~UIBRIDGE() = default;
  UIBRIDGE(const UIBRIDGE&) = delete;
  UIBRIDGE& operator=(const UIBRIDGE&) = delete;

  // The four report operations.  ReportError* show a code with 0-2 u32 printf parameters
  // through ShowError and return its result.
  KVRET ReportError(KVRET code, uint32_t severity);
  KVRET ReportError1(KVRET code, uint32_t severity, uint32_t param1);
  KVRET ReportError2(KVRET code, uint32_t severity, uint32_t param1, uint32_t param2);
  // Shows the error of `handle`; a fixable one is offered through AskFix and, when the user
  // chooses a fix, the fix runs before this returns, so the error's fixed flag is final.
  // Text parameters that follow its number parameters are no printf parameters: a bridge
  // reads them through ReportedError.  0, or 4 for a handle that names no live error.
  KVRET ReportErrorId(KVERRHANDLE handle);

  // Called after every change of the progress record; 7 only for a cancel the user made
  // while `flags` had PROGRESS_FLAG_CAN_CANCEL.
  virtual KVRET Progress(const PROGRESS_INFO* info, uint32_t flags);
  // The batch operation about to run; the result is ignored.
  virtual KVRET DescribeOperation(const BATCH_OP_DESC* operation);
  // Title and text are message-catalogue ids.  The result is ignored.
  virtual KVRET MessageBox(int32_t titleId, int32_t textId, uint32_t type);
  // 0 OK, 7 Cancel.
  virtual KVRET ConfirmOkCancel(int32_t titleId, int32_t textId, uint32_t type);
  // 0 Yes, 7 No; the base gives `defaultAnswer`.
  virtual KVRET ConfirmYesNo(int32_t titleId, int32_t textId, KVRET defaultAnswer,
                             uint32_t type);
  // Runs a whole command; its engine code.
  virtual KVRET RunCommand(CIBASE* command);
  // Shows an engine code's text filled with `paramCount` (0-2) u32 parameters; result ignored.
  virtual KVRET ShowError(KVRET code, uint32_t severity, uint32_t paramCount, uint32_t param1,
                          uint32_t param2);
  // Offers a fix; the chosen fix code, 0 for none.  `items` (may be null) are the values the
  // user may pick from; `*value` is written only for a fix that needs it (501 with fix 4).
  virtual int32_t AskFix(KVRET code, uint32_t severity, uint32_t paramCount, uint32_t param1,
                         uint32_t param2, const uint32_t* items, uint32_t itemCount,
                         uint32_t* value);
  // Tells the user whether the offered fix succeeded (1) or not (0).
  virtual void FixResult(KVRET code, uint32_t fixed);

  PREFERENCES* Preferences() const { return preferences_; }

 protected:
  // The error ReportErrorId is showing while it calls ShowError, AskFix and FixResult, for a
  // bridge that shows what the printf parameters cannot carry (kvErrorTexts, engine/kverror.h);
  // null otherwise.
  const KVERROR* ReportedError() const { return reported_; }

 private:
  PREFERENCES* preferences_;
  const KVERROR* reported_ = nullptr;
};

// Installs `bridge` (null removes the installed one); returns the one installed before.
UIBRIDGE* kvSetUiBridge(UIBRIDGE* bridge);
// The installed bridge, or null.
UIBRIDGE* kvInstalledUiBridge();
// The installed bridge, or the built-in base-class bridge when none is installed.
UIBRIDGE& kvUiBridge();

// Installs a bridge for the life of the object and puts the previous one back.
class ScopedUiBridge {
 public:
  explicit ScopedUiBridge(UIBRIDGE* bridge) : previous_(kvSetUiBridge(bridge)) {}
  ~ScopedUiBridge() { kvSetUiBridge(previous_); }
  ScopedUiBridge(const ScopedUiBridge&) = delete;
  ScopedUiBridge& operator=(const ScopedUiBridge&) = delete;

 private:
  UIBRIDGE* previous_;
};
