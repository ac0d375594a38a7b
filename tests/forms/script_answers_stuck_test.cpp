// A modal form that the script cannot close ends the event loop instead of hanging (its own
// program: once terminated, an application stays so).
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "platform/forms/all.h"
#include "platform/forms/script_answers.h"

// This file's names stay its own when test files are compiled together.
namespace script_answers_stuck_test {

namespace {

using namespace platform::forms;

TEST(ScriptAnswers, AFormThatNeverClosesEndsTheEventLoop) {
  auto answers = std::make_shared<TScriptAnswers>(std::deque<TScriptLine>{});
  Application->SetModalFormService(answers);
  auto* dlg = NewForm<TForm>(nullptr);
  int asked = 0;
  dlg->OnCloseQuery = [&](TObject*, bool& canClose) {
    ++asked;
    canClose = false;
  };
  EXPECT_EQ(dlg->ShowModal(), mrCancel);
  EXPECT_TRUE(Application->Terminated());
  EXPECT_EQ(asked, TScriptAnswers::kMaxUnscriptedTries);
  dlg->Free();
  Application->SetModalFormService(nullptr);
}

}  // namespace

}  // namespace script_answers_stuck_test
