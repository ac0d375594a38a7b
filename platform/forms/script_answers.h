// Message boxes and modal forms answered from a script file, for whole-process tests.
//
// A program started with KV_UI_SCRIPT naming a file answers every message box and every modal
// form from that file, in order, instead of waiting for a user; each request is logged, with
// its answer, to the file named by KV_UI_LOG (appended) or else to the debug output.
//
// The script: one answer a line; blank lines and lines starting with '#' are skipped.
//
//   box ANSWER              the next message box: ok, cancel, abort, retry, ignore, yes, no,
//                           or the number of the answer (IDOK = 1 ...)
//   form RESULT [CONTROL]   the next modal form: clicks the control (or menu item) of that
//                           name first when one is given, then sets the modal result: ok,
//                           cancel, abort, retry, ignore, yes, no, none (leave it to the
//                           click), or a number
//
// A request takes the next line when that line is of its kind; otherwise (or with the script
// used up) a box gets its default button's answer and a form is cancelled, and the line
// stays for the next request.  A form whose close is refused is answered again from the next
// line; a form still open after kMaxUnscriptedTries answers of its own without script ends
// the program's event loop (Application->Terminate), so that a test never hangs.
//
// Log lines (texts in C-style quotes, "\n" for a line break):
//   box "CAPTION" "TEXT" flags=0x10 -> 1
//   form NAME "CAPTION" click=CONTROL -> 1    (logged before the click; 0: the result is left
//                                              to the click)
// with " (default)" after an answer the script did not give, and "unscripted: terminating"
// when the event loop is ended.
#pragma once
#include <cstdio>
#include <deque>
#include <string>

#include "platform/forms/application.h"

namespace platform::forms {

struct TScriptLine {
  enum class Kind { Box, Form } kind = Kind::Box;
  int answer = 0;         // the box's answer or the form's modal result
  std::string control;    // form: the control to click first (empty: none)
};

// Parses a script; false with a message naming the line on an error.
bool ParseAnswerScript(const std::string& text, std::deque<TScriptLine>& out, std::string& error);

class TScriptAnswers : public TMessageBoxService, public TModalFormService {
 public:
  static constexpr int kMaxUnscriptedTries = 3;

  // Logs to `log` (not owned, kept open by the caller; null: the debug output).
  explicit TScriptAnswers(std::deque<TScriptLine> lines, std::FILE* log = nullptr);

  int Show(const TMessageBoxRequest& request) override;
  void Answer(TForm& form) override;

  // The lines not used yet.
  const std::deque<TScriptLine>& Remaining() const { return lines_; }

 private:
  void Log(const std::string& line);
  std::deque<TScriptLine> lines_;
  std::FILE* log_;
  const TForm* lastForm_ = nullptr;
  int unscripted_ = 0;
};

// Reads KV_UI_SCRIPT and KV_UI_LOG and installs a TScriptAnswers as the application's
// message-box and modal-form service.  True when no script is named or it was installed;
// false with a message when the script or the log cannot be opened or the script is wrong.
bool InstallScriptAnswersFromEnvironment(std::string& error);

}  // namespace platform::forms
