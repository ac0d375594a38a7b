// The application's main loop (its own program: once terminated, an application stays so).
#include <gtest/gtest.h>

#include <QThreadPool>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/forms/all.h"
#include "platform/forms/program_start.h"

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

// How many of the toolkit's pool threads are in the process.
int PoolThreads() {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "Thread (pooled)") ++count;
  }
  return count;
}

// Holds a thread back at its exit, after the pool has seen it finish.
struct SlowExit {
  ~SlowExit() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }
};

// The toolkit draws large pictures on its pool's threads; when the application ends they have
// left the process, so that a leak check at exit finds their data freed.
TEST(ApplicationEnd, NoToolkitPoolThreadOutlivesTheApplication) {
  for (int i = 0; i < 4; ++i) {
    QThreadPool::globalInstance()->start([] {
      thread_local SlowExit slow;
      (void)slow;
    });
  }
  QThreadPool::globalInstance()->waitForDone(-1);
  ASSERT_GT(PoolThreads(), 0);
  Application->Finalize();
  const int left = PoolThreads();
  InitializeApplication();
  EXPECT_EQ(left, 0);
}

}  // namespace

}  // namespace app_run_test
