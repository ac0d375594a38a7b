// The application's main loop (its own program: once terminated, an application stays so).
#include <gtest/gtest.h>

#include "platform/forms/all.h"

// This file's names stay its own when test files are compiled together.
namespace app_run_test {

namespace {

using namespace platform::forms;

class TfrmMain : public TForm {
  KV_FORMS_CLASS(TfrmMain, TForm)
 public:
  explicit TfrmMain(TComponent* owner) : TForm(owner) {
    SetCaption("Main");
    OnActivate = [this](TObject*) {
      Close();  // refused: the form stays
      WidgetSet()->PostCall([this] { Close(); });
    };
    OnCloseQuery = [this](TObject*, bool& canClose) { canClose = ++asked > 1; };
  }
  int asked = 0;
};

TEST(Application, RunShowsTheMainFormAndEndsWhenItCloses) {
  auto* main = Application->CreateForm<TfrmMain>();
  EXPECT_EQ(Application->MainForm(), main);
  EXPECT_EQ(main->Owner(), Application);
  Application->Run();
  EXPECT_TRUE(Application->Terminated());
  EXPECT_EQ(main->asked, 2) << "the first close was refused";
  // A modal form of a terminated application ends at once with Cancel.
  TForm* dlg = NewForm<TForm>(main);
  EXPECT_EQ(dlg->ShowModal(), mrCancel);
}

}  // namespace

}  // namespace app_run_test
