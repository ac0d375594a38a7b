// The application object: the event loop, the message-box and help services, exception
// display, hints, the program's folder, and the screen's cursor.
//
// Message boxes go through one replaceable service (TMessageBoxService): the Qt widget set
// shows real dialogs, tests install a TScriptedMessageBoxes that answers from a script and
// records what was asked.  No exception from an event handler crosses the toolkit's event
// loop: every call from the toolkit into the forms runs through Dispatch, which shows an
// escaping exception through HandleException and goes on.
#pragma once
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/forms/component.h"
#include "platform/forms/controls.h"
#include "platform/forms/widgetset.h"

namespace platform::forms {

class TForm;

struct TMessageBoxRequest {
  std::string text;
  std::string caption;
  unsigned flags = MB_OK;
  TForm* owner = nullptr;
};

class TMessageBoxService {
 public:
  virtual ~TMessageBoxService() = default;
  // Returns the answer: IDOK, IDCANCEL, IDYES, IDNO ...
  virtual int Show(const TMessageBoxRequest& request) = 0;
};

// Answers message boxes from a script, first to last, and records every request.  With the
// script used up it gives the default button's answer.
class TScriptedMessageBoxes : public TMessageBoxService {
 public:
  std::deque<int> Answers;
  std::vector<TMessageBoxRequest> Requests;
  int Show(const TMessageBoxRequest& request) override;
};

// Answers modal forms in place of a user (whole-process tests).  ShowModal calls Answer from
// the event loop once the form is up, and again after each refused close.
class TModalFormService {
 public:
  virtual ~TModalFormService() = default;
  virtual void Answer(TForm& form) = 0;
};

// The answer of a box's default button (MB_DEFBUTTONn of its button set).
int DefaultAnswer(unsigned flags);

class TApplication : public TComponent {
  KV_FORMS_CLASS(TApplication, TComponent)
 public:
  TApplication();
  ~TApplication() override;

  // Starts the toolkit once: the widget set `make` builds from the program's arguments (argv
  // may be empty) becomes the application's.  A program calls it through its start
  // (platform/forms/program_start.h), which picks the toolkit.
  void Initialize(TWidgetSetMaker make, int argc = 0, char** argv = nullptr);
  bool Initialized() const;
  // Deletes the forms the application still owns and stops the toolkit.  Call it before main
  // returns: the toolkit cannot be stopped once the program's static objects are going.
  void Finalize();

  std::string Title = "";
  std::string HelpFile;
  // Hint timing in milliseconds: before a hint shows, between hints, and how long one shows.
  unsigned HintPause = 500;
  unsigned HintShortPause = 50;
  unsigned HintHidePause = 2500;
  TForm* MainForm() const { return mainForm_; }

  // Builds a form owned by the application; the first becomes the main form.
  template <class F>
  F* CreateForm();
  // Shows the main form and handles events until it closes or Terminate is called.
  void Run();
  void Terminate();
  bool Terminated() const { return terminated_; }
  // Handles every pending event, then returns.
  void ProcessMessages();
  // Waits for an event and handles what is pending.
  void HandleMessage();

  // ---- message boxes ----
  int MessageBox(const std::string& text, const std::string& caption, unsigned flags = MB_OK);
  void SetMessageBoxService(std::shared_ptr<TMessageBoxService> service);
  TMessageBoxService& MessageBoxService() const;
  // ---- modal forms answered without a user (none by default) ----
  void SetModalFormService(std::shared_ptr<TModalFormService> service) { modalForms_ = std::move(service); }
  TModalFormService* ModalFormService() const { return modalForms_.get(); }

  // ---- exceptions ----
  // Runs `call`; an exception it lets escape is shown (or given to OnException) and
  // swallowed.  Returns false when one escaped.
  bool Dispatch(const std::function<void()>& call);
  void HandleException(const std::exception& e);
  std::function<void(TObject* sender, const std::exception& e)> OnException;

  // ---- the system beep ----
  // The default beep (MessageBeep(type)): the widget set sounds it, or the service a test
  // installed, which can count them.  An empty service puts the widget set's back.
  void MessageBeep(unsigned type = 0);
  void SetBeepService(std::function<void(unsigned type)> service) { beep_ = std::move(service); }

  // ---- help ----
  // There are no help files here: the request is recorded and the user told that help is
  // not available.  Returns false.
  bool HelpContext(int context);
  int LastHelpContext() const { return lastHelpContext_; }

  // ---- hints ----
  const std::string& Hint() const { return hint_; }
  void SetHint(const std::string& hint);
  TNotifyEvent OnHint;

  // ---- activation ----
  // Whether one of the application's windows is active.  The widget set reports changes
  // through SetActive (tests may call it), which tells every listener.
  bool Active() const { return active_; }
  void SetActive(bool active);
  int AddActiveListener(std::function<void(bool active)> listener);  // returns an id
  void RemoveActiveListener(int id);
  // The focus moved to `focused` (a windowed control of some form); the widget set reports
  // it through NotifyFocusChanged (tests may call it), which tells every listener.
  void NotifyFocusChanged(TWinControl* focused);
  int AddFocusListener(std::function<void(TWinControl* focused)> listener);  // returns an id
  void RemoveFocusListener(int id);

  // ---- the program ----
  // The full path of the running program and its folder (no trailing '/').
  std::string ExeName() const;
  std::string ProgramFolder() const;

  // The screen's cursor (crDefault, crHourGlass ...): overrides every control's.
  TCursor ScreenCursor() const { return screenCursor_; }
  void SetScreenCursor(TCursor c);

 private:
  friend class TForm;
  TForm* mainForm_ = nullptr;
  bool terminated_ = false;
  std::shared_ptr<TMessageBoxService> boxes_;
  std::shared_ptr<TModalFormService> modalForms_;
  std::function<void(unsigned)> beep_;
  int lastHelpContext_ = 0;
  std::string hint_;
  TCursor screenCursor_ = crDefault;
  bool active_ = true;
  int nextListener_ = 0;
  std::vector<std::pair<int, std::function<void(bool)>>> activeListeners_;
  std::vector<std::pair<int, std::function<void(TWinControl*)>>> focusListeners_;
};

// The form library's conversion error: a text that should be a number and is not.  The
// application shows it like any other escaping exception.
class EConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// `text` as a whole decimal number (blanks around it allowed); EConvertError
// ("'x' is not a valid integer value") when it is none or out of range.
int StrToInt(const std::string& text);

// The number settings of the form layer: the character between the whole part and the
// decimals of every number written with FloatToStrFixed and read with StrToFloat.
inline constexpr char DecimalSeparator = '.';
// `value` in fixed notation with `digits` decimals (0 to 18), rounded to nearest.
std::string FloatToStrFixed(double value, int digits);
// `text` as a decimal number with DecimalSeparator (blanks around it, a sign and an exponent
// allowed); EConvertError ("'x' is not a valid floating point value") when it is none or
// not finite.
double StrToFloat(const std::string& text);

// The one application object of the program.
extern TApplication* const Application;

// The folder of a program path (everything before the last '/'); the path itself when it has
// no '/'.
std::string FolderOfPath(const std::string& path);

template <class F>
F* TApplication::CreateForm() {
  F* form = NewForm<F>(this);
  if (!mainForm_) mainForm_ = form;
  return form;
}

}  // namespace platform::forms

#include "platform/forms/forms.h"
