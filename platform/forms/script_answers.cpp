/*
 * Answers message boxes and modal forms from a queue of script lines, so that a program can run
 * without a user. InstallScriptAnswersFromEnvironment reads the script, has ParseAnswerScript turn
 * it into the queue and registers one TScriptAnswers for both services. Show and Answer then take
 * from the front of that shared queue, so the order of requests decides which line each one gets.
 * A front line of the other kind stays in place and the request gets a default answer.
 */
#include "platform/forms/script_answers.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/debug_output.h"
#include "platform/forms/menus.h"

namespace platform::forms {

namespace {

struct NamedAnswer {
  const char* name;
  int value;
};
constexpr NamedAnswer kAnswers[] = {
    {"none", mrNone}, {"ok", IDOK},       {"cancel", IDCANCEL}, {"abort", IDABORT},
    {"retry", IDRETRY}, {"ignore", IDIGNORE}, {"yes", IDYES},   {"no", IDNO},
};

// Tries the names first, ignoring case, then a plain number. Six digits at most keep atoi within
// int range; a sign is refused because it is not a digit. The output is written only on success.
bool ParseAnswer(const std::string& word, int& out) {
  std::string lower;
  for (char c : word) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const NamedAnswer& a : kAnswers)
    if (lower == a.name) {
      out = a.value;
      return true;
    }
  if (lower.empty() || lower.size() > 6) return false;
  for (char c : lower)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  out = std::atoi(lower.c_str());
  return true;
}

// Escapes line breaks, quotes and backslashes, so that a text of several lines still takes one
// line in the log.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// Clicks a control or menu item of a form.
void ClickComponent(TComponent* c) {
  if (auto* control = dynamic_cast<TControl*>(c)) control->Click();
  else if (auto* item = dynamic_cast<TMenuItem*>(c)) item->Click();
}

bool Clickable(TComponent* c) { return dynamic_cast<TControl*>(c) || dynamic_cast<TMenuItem*>(c); }

}  // namespace

bool ParseAnswerScript(const std::string& text, std::deque<TScriptLine>& out, std::string& error) {
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    // Counts blank and comment lines too, so the number in an error message matches the line in
    // the file.
    ++number;
    std::istringstream words(line);
    std::string kind, answer, control, extra;
    words >> kind;
    if (kind.empty() || kind[0] == '#') continue;
    // The fourth word is read only to detect surplus text: "form ok Button1 x" fails because extra
    // is not empty.
    words >> answer >> control >> extra;
    TScriptLine entry;
    bool ok = !answer.empty() && extra.empty() && ParseAnswer(answer, entry.answer);
    if (kind == "box") {
      entry.kind = TScriptLine::Kind::Box;
      ok = ok && control.empty();
    } else if (kind == "form") {
      entry.kind = TScriptLine::Kind::Form;
      entry.control = control;
    } else {
      ok = false;
    }
    if (!ok) {
      error = "script line " + std::to_string(number) + ": expected 'box ANSWER' or 'form RESULT [CONTROL]'";
      return false;
    }
    // Lines before a faulty one have already been appended to out when the function returns false.
    out.push_back(entry);
  }
  return true;
}

TScriptAnswers::TScriptAnswers(std::deque<TScriptLine> lines, std::FILE* log)
    : lines_(std::move(lines)), log_(log) {}

void TScriptAnswers::Log(const std::string& line) {
  if (log_ != nullptr) {
    std::fprintf(log_, "%s\n", line.c_str());
    // Flushed line by line, so that the log is complete up to the last request even if the process
    // ends abruptly.
    std::fflush(log_);
  } else {
    OutputDebugStringA(("ui: " + line + "\n").c_str());
  }
}

int TScriptAnswers::Show(const TMessageBoxRequest& request) {
  char flags[16];
  std::snprintf(flags, sizeof flags, "0x%x", request.flags);
  std::string line = "box " + Quoted(request.caption) + " " + Quoted(request.text) + " flags=" + flags + " -> ";
  if (!lines_.empty() && lines_.front().kind == TScriptLine::Kind::Box) {
    int answer = lines_.front().answer;
    lines_.pop_front();
    Log(line + std::to_string(answer));
    return answer;
  }
  int answer = DefaultAnswer(request.flags);
  Log(line + std::to_string(answer) + " (default)");
  return answer;
}

void TScriptAnswers::Answer(TForm& form) {
  if (Application->Terminated()) return;  // the modal loop ends with Cancel by itself
  std::string line = "form " + form.Name() + " " + Quoted(form.Caption());
  // The count of unscripted answers belongs to one form and starts again when a different form
  // asks.
  if (&form != lastForm_) unscripted_ = 0;
  lastForm_ = &form;
  if (!lines_.empty() && lines_.front().kind == TScriptLine::Kind::Form) {
    TScriptLine entry = lines_.front();
    lines_.pop_front();
    // Logged before the click: whatever the click asks comes after it in the log.
    TComponent* target = entry.control.empty() ? nullptr : form.FindComponent(entry.control);
    if (!entry.control.empty()) line += " click=" + entry.control;
    if (!entry.control.empty() && !Clickable(target)) line += " (no such control)";
    Log(line + " -> " + std::to_string(entry.answer));
    if (Clickable(target)) ClickComponent(target);
    // Set after the click, so a scripted result replaces the one the clicked button gave; mrNone
    // keeps the button's.
    if (entry.answer != mrNone) form.SetModalResult(entry.answer);
    return;
  }
  // With a limit of 3, the first three unscripted requests are cancelled and the fourth ends the
  // event loop.
  if (++unscripted_ > kMaxUnscriptedTries) {
    Log(line + " unscripted: terminating");
    Application->Terminate();
    return;
  }
  form.SetModalResult(mrCancel);
  Log(line + " -> " + std::to_string(mrCancel) + " (default)");
}

bool InstallScriptAnswersFromEnvironment(std::string& error) {
  const char* script = std::getenv("KV_UI_SCRIPT");
  // Without a script this counts as success, and the application's services stay as they are.
  if (script == nullptr || *script == '\0') return true;
  std::ifstream in(script, std::ios::binary);
  if (!in) {
    error = std::string("cannot read the answer script ") + script;
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  std::deque<TScriptLine> lines;
  if (!ParseAnswerScript(text.str(), lines, error)) {
    error = std::string(script) + ": " + error;
    return false;
  }
  std::FILE* log = nullptr;
  if (const char* logPath = std::getenv("KV_UI_LOG"); logPath != nullptr && *logPath != '\0') {
    // Kept open for the life of the process: boxes may come until its very end.
    log = std::fopen(logPath, "ae");
    if (log == nullptr) {
      error = std::string("cannot open the answer log ") + logPath;
      return false;
    }
  }
  // One object serves both interfaces, so boxes and forms use up the same queue in script order.
  auto answers = std::make_shared<TScriptAnswers>(std::move(lines), log);
  Application->SetMessageBoxService(answers);
  Application->SetModalFormService(answers);
  return true;
}

}  // namespace platform::forms
