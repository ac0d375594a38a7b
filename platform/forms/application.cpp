/*
 * Runs the program's life above a replaceable widget set: start-up, the event loop, message boxes
 * and the calls to listeners and handlers. Initialize makes the widget set the application owns,
 * Run then pumps messages while the main form is visible, and Finalize destroys the components and
 * the owned set; the loop throws when no set is installed. Dispatch is the barrier for exceptions
 * out of callbacks, passing them to HandleException and on to OnException or a message box. The
 * number conversions stand apart from this state.
 */
#include "platform/forms/application.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "platform/forms/winhooks.h"

namespace platform::forms {

namespace {

TWidgetSet* g_widgetSet = nullptr;
std::unique_ptr<TWidgetSet> g_ownedWidgetSet;

// Shows boxes through the widget set; without one (no toolkit) gives the default answer.
class TWidgetSetMessageBoxes : public TMessageBoxService {
 public:
  int Show(const TMessageBoxRequest& request) override {
    if (WidgetSet()) return WidgetSet()->ShowMessageBox(request);
    return DefaultAnswer(request.flags);
  }
};

// Must stay below g_ownedWidgetSet: statics of one file are destroyed in reverse order, and this
// object's destructor still uses that pointer.
TApplication g_application;

}  // namespace

TApplication* const Application = &g_application;

TWidgetSet* WidgetSet() { return g_widgetSet; }
void SetWidgetSet(TWidgetSet* set) { g_widgetSet = set; }

// The low four bits pick the button row and bits 8 to 11 the default button in it: 0x103 gives row
// 3, second button, IDNO. Rows with fewer than three buttons repeat one, and values out of range
// count as 0.
int DefaultAnswer(unsigned flags) {
  static const int kButtons[][3] = {
      {IDOK, IDOK, IDOK},           {IDOK, IDCANCEL, IDCANCEL},  {IDABORT, IDRETRY, IDIGNORE},
      {IDYES, IDNO, IDCANCEL},      {IDYES, IDNO, IDNO},         {IDRETRY, IDCANCEL, IDCANCEL},
  };
  unsigned set = flags & 0xF;
  unsigned def = (flags >> 8) & 0xF;
  if (set > 5) set = 0;
  if (def > 2) def = 0;
  return kButtons[set][def];
}

int TScriptedMessageBoxes::Show(const TMessageBoxRequest& request) {
  Requests.push_back(request);
  if (Answers.empty()) return DefaultAnswer(request.flags);
  int a = Answers.front();
  Answers.pop_front();
  return a;
}

// "/usr/bin/app" gives "/usr/bin" and "/app" gives "/"; a path without a slash comes back
// unchanged.
std::string FolderOfPath(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return path;
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

TApplication::TApplication() : TComponent(nullptr), boxes_(std::make_shared<TWidgetSetMessageBoxes>()) {}

void TApplication::SetActive(bool active) {
  if (active == active_) return;
  active_ = active;
  if (!active) SendCancelMode();
  auto listeners = activeListeners_;  // a listener may remove itself
  // Each call has its own Dispatch, so a listener that throws does not keep the others from
  // hearing.
  for (auto& entry : listeners) Dispatch([&] { entry.second(active); });
}

int TApplication::AddActiveListener(std::function<void(bool)> listener) {
  activeListeners_.emplace_back(++nextListener_, std::move(listener));
  return nextListener_;
}

void TApplication::RemoveActiveListener(int id) {
  std::erase_if(activeListeners_, [id](const auto& e) { return e.first == id; });
}

void TApplication::NotifyFocusChanged(TWinControl* focused) {
  auto listeners = focusListeners_;
  for (auto& entry : listeners) Dispatch([&] { entry.second(focused); });
}

int TApplication::AddFocusListener(std::function<void(TWinControl*)> listener) {
  focusListeners_.emplace_back(++nextListener_, std::move(listener));
  return nextListener_;
}

void TApplication::RemoveFocusListener(int id) {
  std::erase_if(focusListeners_, [id](const auto& e) { return e.first == id; });
}

TApplication::~TApplication() {
  // After Finalize the owned set is gone and nothing is left to do here.
  if (!g_ownedWidgetSet) return;
  // Not finalised: the toolkit's own static objects may be gone already, so the windows and
  // the toolkit are left to the end of the process (still reachable, not leaked).
  static std::vector<TComponent*> abandoned;
  abandoned = Components();
  ForgetComponents();
  g_widgetSet = nullptr;
  static TWidgetSet* toolkit = g_ownedWidgetSet.release();
  (void)toolkit;
}

void TApplication::Finalize() {
  // The components go first, while the widget set still exists.
  DestroyComponents();
  mainForm_ = nullptr;
  // A set installed through SetWidgetSet is not owned and stays in place.
  if (g_widgetSet == g_ownedWidgetSet.get()) g_widgetSet = nullptr;
  g_ownedWidgetSet.reset();
}

void TApplication::Initialize(TWidgetSetMaker make, int argc, char** argv) {
  if (g_ownedWidgetSet) return;
  g_ownedWidgetSet = make(argc, argv);
  // A set installed earlier keeps precedence over the one made here.
  if (!g_widgetSet) g_widgetSet = g_ownedWidgetSet.get();
}

bool TApplication::Initialized() const { return g_widgetSet != nullptr; }

void TApplication::Run() {
  if (!g_widgetSet) throw EFormError("The application is not initialised");
  if (mainForm_) mainForm_->Show();
  while (!terminated_ && mainForm_ && mainForm_->Visible()) HandleMessage();
}

void TApplication::Terminate() { terminated_ = true; }

void TApplication::ProcessMessages() {
  if (g_widgetSet) g_widgetSet->ProcessMessages();
}

void TApplication::HandleMessage() {
  if (!g_widgetSet) throw EFormError("The application is not initialised");
  g_widgetSet->HandleMessage();
}

int TApplication::MessageBox(const std::string& text, const std::string& caption, unsigned flags) {
  TMessageBoxRequest r{text, caption, flags, nullptr};
  SendCancelMode();  // a press or drag under way ends before the box takes the mouse
  return boxes_->Show(r);
}

void TApplication::SetMessageBoxService(std::shared_ptr<TMessageBoxService> service) {
  // Null restores the default service, so `boxes_` keeps pointing to one and MessageBoxService can
  // dereference it.
  boxes_ = service ? std::move(service) : std::make_shared<TWidgetSetMessageBoxes>();
}

TMessageBoxService& TApplication::MessageBoxService() const { return *boxes_; }

bool TApplication::Dispatch(const std::function<void()>& call) {
  try {
    call();
    return true;
  } catch (const std::exception& e) {
    HandleException(e);
  } catch (...) {
    HandleException(std::runtime_error("Unknown exception"));
  }
  return false;
}

void TApplication::HandleException(const std::exception& e) {
  static int depth = 0;
  if (depth > 0) return;  // an exception while showing one is dropped, never rethrown
  ++depth;
  try {
    if (OnException) OnException(this, e);
    else MessageBox(e.what(), Title, MB_OK | MB_ICONERROR);
  } catch (...) {
  }
  --depth;
}

void TApplication::MessageBeep(unsigned type) {
  if (beep_) beep_(type);
  else if (g_widgetSet) g_widgetSet->Beep();
}

int StrToInt(const std::string& text) {
  const size_t first = text.find_first_not_of(' ');
  const size_t last = text.find_last_not_of(' ');
  const std::string number = first == std::string::npos ? "" : text.substr(first, last - first + 1);
  // On an empty string number[0] is the terminating zero, so `at` stays 0 and `valid` becomes
  // false; a lone sign fails the same way.
  size_t at = number[0] == '-' || number[0] == '+' ? 1 : 0;
  bool valid = at < number.size();
  for (; valid && at < number.size(); ++at) valid = number[at] >= '0' && number[at] <= '9';
  if (valid) {
    errno = 0;
    const long value = std::strtol(number.c_str(), nullptr, 10);
    // long can be wider than int: where it has 64 bits, 2147483648 passes strtol and is refused
    // here.
    if (errno == 0 && value >= INT_MIN && value <= INT_MAX) return static_cast<int>(value);
  }
  throw EConvertError("'" + text + "' is not a valid integer value");
}

std::string FloatToStrFixed(double value, int digits) {
  digits = std::clamp(digits, 0, 18);
  // The largest double has 309 digits before the point; with a sign, the point and 18 decimals
  // that makes 329 characters.
  char buffer[400];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, digits);
  std::string text = error == std::errc() ? std::string(buffer, end) : std::string("0");
  std::replace(text.begin(), text.end(), '.', DecimalSeparator);
  return text;
}

double StrToFloat(const std::string& text) {
  const size_t first = text.find_first_not_of(' ');
  const size_t last = text.find_last_not_of(' ');
  std::string number = first == std::string::npos ? "" : text.substr(first, last - first + 1);
  // Digits, the separator, signs and the exponent mark; nothing else ("inf" and "nan" are no
  // numbers here).  The reader takes '-' but no '+' in front.
  bool valid = true;
  for (char& c : number) {
    // With ',' as separator "1,5" is read as 1.5, while "1.5" is refused because '.' is then no
    // accepted character.
    if (c == DecimalSeparator) c = '.';
    else if (!std::isdigit(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != 'e' && c != 'E') valid = false;
  }
  if (!number.empty() && number[0] == '+') {
    number.erase(0, 1);
    // Without this, "+-5" would be read as -5 once its plus is gone.
    if (!number.empty() && (number[0] == '+' || number[0] == '-')) valid = false;
  }
  double value = 0;
  if (valid && !number.empty()) {
    const char* end = number.data() + number.size();
    const auto [stop, error] = std::from_chars(number.data(), end, value);
    // Requiring stop == end refuses text that only begins with a number, such as "1-2".
    if (error == std::errc() && stop == end && std::isfinite(value)) return value;
  }
  throw EConvertError("'" + text + "' is not a valid floating point value");
}

bool TApplication::HelpContext(int context) {
  lastHelpContext_ = context;
  MessageBox("Help is not available.", Title, MB_OK | MB_ICONINFORMATION);
  return false;
}

void TApplication::SetHint(const std::string& hint) {
  if (hint == hint_) return;
  // Stored before OnHint runs, so setting the same hint again from the handler does nothing
  // instead of recursing.
  hint_ = hint;
  if (OnHint) Dispatch([&] { OnHint(this); });
}

std::string TApplication::ExeName() const {
  char buf[PATH_MAX + 1];
  ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return {};
  // readlink writes no terminating zero, so the length comes from its result.
  return std::string(buf, static_cast<size_t>(n));
}

std::string TApplication::ProgramFolder() const { return FolderOfPath(ExeName()); }

void TApplication::SetScreenCursor(TCursor c) {
  screenCursor_ = c;
  if (g_widgetSet) g_widgetSet->SetScreenCursor(c);
}

}  // namespace platform::forms
