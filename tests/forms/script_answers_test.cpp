// Message boxes and modal forms answered from a script, as whole-process tests run them.
#include "platform/forms/script_answers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "platform/forms/all.h"
#include "support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace script_answers_test {

namespace {

using namespace platform::forms;

std::deque<TScriptLine> Parse(const std::string& text) {
  std::deque<TScriptLine> lines;
  std::string error;
  EXPECT_TRUE(ParseAnswerScript(text, lines, error)) << error;
  return lines;
}

// Installs the answers for one test, logging to a temporary file.
class Scripted {
 public:
  explicit Scripted(const std::string& script) : log_(std::tmpfile()) {
    answers = std::make_shared<TScriptAnswers>(Parse(script), log_);
    Application->SetMessageBoxService(answers);
    Application->SetModalFormService(answers);
  }
  ~Scripted() {
    Application->SetMessageBoxService(nullptr);
    Application->SetModalFormService(nullptr);
    std::fclose(log_);
  }
  std::string Log() const {
    std::string text;
    std::rewind(log_);
    for (int c; (c = std::fgetc(log_)) != EOF;) text += static_cast<char>(c);
    return text;
  }
  std::shared_ptr<TScriptAnswers> answers;

 private:
  std::FILE* log_;
};

// A dialog with an Apply button that asks a question, and OK; its close is refused while
// `refusals` lasts.
class TdlgScripted : public TForm {
  KV_FORMS_CLASS(TdlgScripted, TForm)
 public:
  explicit TdlgScripted(TComponent* owner) : TForm(owner) {
    SetName("dlgScripted");
    SetCaption("Scripted");
    btnApply = new TButton(this);
    btnApply->SetName("btnApply");
    btnApply->SetParent(this);
    btnApply->OnClick = [this](TObject*) {
      applied = Application->MessageBox("Apply now?", "Confirm", MB_YESNO | MB_ICONQUESTION);
    };
    btnOK = new TButton(this);
    btnOK->SetName("btnOK");
    btnOK->SetParent(this);
    btnOK->ModalResult = mrOk;
    OnCloseQuery = [this](TObject*, bool& canClose) { canClose = refusals-- <= 0; };
  }
  TButton* btnApply;
  TButton* btnOK;
  int applied = 0;
  int refusals = 0;
};

TEST(ScriptAnswers, ScriptLinesAndTheirErrors) {
  auto lines = Parse("# answers\n\nbox yes\nbox 7\nform ok btnApply\nform none\n  form Cancel\n");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].kind, TScriptLine::Kind::Box);
  EXPECT_EQ(lines[0].answer, IDYES);
  EXPECT_EQ(lines[1].answer, IDNO);
  EXPECT_EQ(lines[2].kind, TScriptLine::Kind::Form);
  EXPECT_EQ(lines[2].answer, mrOk);
  EXPECT_EQ(lines[2].control, "btnApply");
  EXPECT_EQ(lines[3].answer, mrNone);
  EXPECT_EQ(lines[4].answer, mrCancel);

  struct Case {
    const char* text;
    const char* line;
  } bad[] = {
      {"box\n", "line 1"},          {"box maybe\n", "line 1"},        {"box ok btnOK\n", "line 1"},
      {"box ok\nclick ok\n", "line 2"}, {"form ok btnOK extra\n", "line 1"}, {"form -1\n", "line 1"},
  };
  for (const Case& c : bad) {
    std::deque<TScriptLine> out;
    std::string error;
    EXPECT_FALSE(ParseAnswerScript(c.text, out, error)) << c.text;
    EXPECT_NE(error.find(c.line), std::string::npos) << c.text << ": " << error;
  }
}

TEST(ScriptAnswers, BoxesTakeTheirLinesInOrderAndAreLogged) {
  Scripted s("box no\nform ok\nbox retry\n");
  EXPECT_EQ(Application->MessageBox("Go on?", "Confirm", MB_YESNO), IDNO);
  // The next line is a form's: the box gets its default button, the line stays.
  EXPECT_EQ(Application->MessageBox("Line 1\nLine \"2\"", "Error", MB_OK | MB_ICONERROR), IDOK);
  EXPECT_EQ(s.answers->Remaining().size(), 2u);
  EXPECT_EQ(s.Log(),
            "box \"Confirm\" \"Go on?\" flags=0x4 -> 7\n"
            "box \"Error\" \"Line 1\\nLine \\\"2\\\"\" flags=0x10 -> 1 (default)\n");
}

TEST(ScriptAnswers, ModalFormsClickTheirControlsAndEndWithTheResult) {
  // Apply asks its question (the box line answers it) and leaves the form open: the next form
  // line presses OK, whose close is refused once, so the line after it answers again.
  Scripted s("form none btnApply\nbox yes\nform none btnOK\nform ok\n");
  auto* dlg = NewForm<TdlgScripted>(nullptr);
  dlg->refusals = 1;
  EXPECT_EQ(dlg->ShowModal(), mrOk);
  EXPECT_EQ(dlg->applied, IDYES);
  EXPECT_TRUE(s.answers->Remaining().empty());
  // With the script used up a form is cancelled; a control it does not have is logged.
  EXPECT_EQ(dlg->ShowModal(), mrCancel);
  dlg->Free();
  EXPECT_EQ(s.Log(),
            "form dlgScripted \"Scripted\" click=btnApply -> 0\n"
            "box \"Confirm\" \"Apply now?\" flags=0x24 -> 6\n"
            "form dlgScripted \"Scripted\" click=btnOK -> 0\n"
            "form dlgScripted \"Scripted\" -> 1\n"
            "form dlgScripted \"Scripted\" -> 2 (default)\n");
}

TEST(ScriptAnswers, AMissingControlIsLogged) {
  Scripted s("form cancel btnNone\n");
  auto* dlg = NewForm<TdlgScripted>(nullptr);
  EXPECT_EQ(dlg->ShowModal(), mrCancel);
  dlg->Free();
  EXPECT_EQ(s.Log(), "form dlgScripted \"Scripted\" click=btnNone (no such control) -> 2\n");
}

TEST(ScriptAnswers, TheEnvironmentNamesScriptAndLog) {
  kvtest::TempDir dir;
  std::ofstream(dir / "script") << "box cancel\n";
  setenv("KV_UI_SCRIPT", (dir / "script").c_str(), 1);
  setenv("KV_UI_LOG", (dir / "log").c_str(), 1);
  std::string error;
  ASSERT_TRUE(InstallScriptAnswersFromEnvironment(error)) << error;
  EXPECT_EQ(Application->MessageBox("Text", "Caption", MB_OKCANCEL), IDCANCEL);
  Application->SetMessageBoxService(nullptr);
  Application->SetModalFormService(nullptr);
  std::ifstream log(dir / "log");
  std::string line;
  std::getline(log, line);
  EXPECT_EQ(line, "box \"Caption\" \"Text\" flags=0x1 -> 2");

  std::ofstream(dir / "script") << "box sometimes\n";
  EXPECT_FALSE(InstallScriptAnswersFromEnvironment(error));
  EXPECT_NE(error.find("script line 1"), std::string::npos) << error;
  setenv("KV_UI_SCRIPT", (dir / "missing").c_str(), 1);
  EXPECT_FALSE(InstallScriptAnswersFromEnvironment(error));
  unsetenv("KV_UI_SCRIPT");
  unsetenv("KV_UI_LOG");
  EXPECT_TRUE(InstallScriptAnswersFromEnvironment(error)) << "no script named: nothing to do";
}

}  // namespace

}  // namespace script_answers_test
