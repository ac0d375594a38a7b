// The five pages of the mover's wizard:
//
//   1 YSelectApplication          the application: a program file, folder or shortcut
//   2 ScanApplicationPage         the database's scan for what belongs to it and refers to it
//   3 YPreOperationSummarizeMove  the destination, checked before the move
//   4 PerformMovePage             the database's move
//   5 YPostOperationSummarizeMove what was moved; Next moves another application
//
// Pages 2 and 4 hold one reference on the database while their operation runs, refuse Next,
// Back and the exit meanwhile, and go on (or back) when its Done arrives.
#pragma once
#include <string>

#include "mover/mover_wizard.h"
#include "mover/page_callback.h"
#include "mover/utility/ylist.h"
#include "mover/utility/ynamespace.h"

namespace mover {

namespace pf = platform::forms;

// The help topics of the pages and dialogs.
constexpr int kHelpSelectApplication = 2100;
constexpr int kHelpDriveDialog = 2110;
constexpr int kHelpDestination = 2200;
constexpr int kHelpActionList = 2210;
constexpr int kHelpResults = 2300;

// Sets a progress bar from a database's Progress call: a current of 0 starts a new range of
// `total`; totals beyond the bar's 16 bits are scaled down.
void ShowProgress(pf::TProgressBar* bar, long current, long total);

// The callback of the pages that run an operation (2 and 4): each call, on the GUI thread,
// goes to the page (its progress bar, OperationDone, Cancelled, OperationStatus and
// ActionStarts); the page's Query answers 0, so a drive the database asks about is used.
template <class Page>
class OperationCallback final : public MoverPageCallback {
 public:
  explicit OperationCallback(Page* page) : page_(page) {}
  void Progress(long current, long total) override {
    OnGuiThread();
    ShowProgress(page_->ProgressBar(), current, total);
  }
  void Done(long result) override {
    OnGuiThread();
    page_->OperationDone(result);
  }
  bool IsCancelled() override {
    OnGuiThread();
    return page_->Cancelled();
  }
  void Status(short code, const std::string& text) override {
    OnGuiThread();
    page_->OperationStatus(code, text);
  }
  long Query(short, const std::string&, long) override {
    OnGuiThread();
    return 0;
  }
  void BeforeAction(const kvutil::_tagAction& action) override {
    OnGuiThread();
    page_->ActionStarts(action);
  }

 private:
  Page* page_;
};

class YSelectApplication : public YMoverBasePropertyPage {
  KV_FORMS_CLASS(YSelectApplication, YMoverBasePropertyPage)
 public:
  explicit YSelectApplication(pf::TComponent* owner);

  void OnInitDialog() override;
  bool OnSetActive() override;
  bool CanDoNext() override;
  bool CanDoBack() override { return false; }
  int DoNext() override;
  void IncrementChalkBoard() override {}

  utility::YNameSpaceTreeCtrl* Tree() const { return tree_; }
  pf::TEdit* PathEdit() const { return edit_; }
  // The items of the tree's headings.
  utility::YTreeItem* TopItem() const { return top_; }
  utility::YTreeItem* DrivesItem() const { return drives_; }
  utility::YTreeItem* StartMenuItem() const { return startMenu_; }
  utility::YTreeItem* DesktopItem() const { return desktop_; }
  // The Drives button.
  void OnDrives();

 private:
  void BuildTree();
  void BuildDrivesItem();
  void OnSelectionChanged();
  utility::YNameSpaceTreeCtrl* tree_;
  pf::TEdit* edit_;
  utility::YTreeItem *top_ = nullptr, *drives_ = nullptr, *startMenu_ = nullptr, *desktop_ = nullptr,
                     *commonStartMenu_ = nullptr, *commonDesktop_ = nullptr;
};

// The base of pages 2 and 4: one database operation, its progress bar and status line.
// While it runs the page is busy: Next, Back and the exit are refused.
class MoverOperationPage : public YMoverBasePropertyPage {
  KV_FORMS_CLASS(MoverOperationPage, YMoverBasePropertyPage)
 public:
  bool CanDoNext() override { return !busy_; }
  bool CanDoBack() override { return !busy_; }
  bool Busy() const { return busy_; }
  bool Cancelled() const { return cancelled_; }
  pf::TLabel* StatusLine() const { return status_; }
  pf::TProgressBar* ProgressBar() const { return progress_; }

 protected:
  MoverOperationPage(pf::TComponent* owner, int templateId, int statusId);
  // The status line, fitted to its width.
  void ShowStatus(const std::string& text);
  // The operation runs: the page is busy, the exit disabled, `cursor` shown.
  void OperationStarted(pf::TCursor cursor);
  // The operation did not start: `message` (with its help topic, 0: none), the database's
  // reference goes, and Back is pressed.
  void OperationNotStarted(int message, int helpTopic);
  // The operation's Done: idle again, its reference released, the buttons and the exit back.
  void OperationEnded();
  bool busy_ = false, cancelled_ = false;

 private:
  pf::TProgressBar* progress_;
  pf::TLabel* status_;
};

class ScanApplicationPage : public MoverOperationPage {
  KV_FORMS_CLASS(ScanApplicationPage, MoverOperationPage)
 public:
  explicit ScanApplicationPage(pf::TComponent* owner);
  ~ScanApplicationPage() override;

  void OnInitDialog() override;
  bool OnSetActive() override;
  int DoNext() override;
  void DecrementChalkBoard() override {}

  utility::YNameSpaceTreeCtrl* Tree() const { return tree_; }
  pf::TButton* CancelButton() const { return cancel_; }

 private:
  friend class OperationCallback<ScanApplicationPage>;
  void FillTree();
  void StartScan();
  void OperationDone(long result);
  void OperationStatus(short code, const std::string& text);
  void ActionStarts(const kvutil::_tagAction&) {}
  utility::YNameSpaceTreeCtrl* tree_;
  pf::TButton* cancel_;
  std::unique_ptr<OperationCallback<ScanApplicationPage>> callback_;
};

class YPreOperationSummarizeMove : public YMoverBasePropertyPage {
  KV_FORMS_CLASS(YPreOperationSummarizeMove, YMoverBasePropertyPage)
 public:
  explicit YPreOperationSummarizeMove(pf::TComponent* owner);

  bool OnSetActive() override;
  bool OnKillActive() override;
  bool CanDoNext() override;
  int DoNext() override;
  int DoBack() override;
  void IncrementChalkBoard() override {}

  pf::TEdit* DestinationEdit() const { return edit_; }
  pf::TLabel* FolderText() const { return folder_; }
  pf::TLabel* SpaceText() const { return space_; }
  void OnBrowse();
  void OnDetails();

 private:
  // The checks of DoNext in their order; false refuses (the page stays).
  bool CheckDestination(const std::string& destination);
  pf::TEdit* edit_;
  pf::TLabel* folder_;
  pf::TLabel* space_;
};

// The page has no Cancel: its cancel flag stays 0 and a move runs to its end.
class PerformMovePage : public MoverOperationPage {
  KV_FORMS_CLASS(PerformMovePage, MoverOperationPage)
 public:
  explicit PerformMovePage(pf::TComponent* owner);
  ~PerformMovePage() override;

  bool OnSetActive() override;
  void DecrementChalkBoard() override {}

  // The status line's text before an action.
  static std::string ActionText(const kvutil::_tagAction& action);
  // The text that lists what a failed move left at the destination (empty when nothing).
  static std::string LeftOver(kvutil::IKVActionList* results);

 private:
  friend class OperationCallback<PerformMovePage>;
  bool StartMove();
  void OperationDone(long result);
  void OperationStatus(short code, const std::string& text);
  void ActionStarts(const kvutil::_tagAction& action) { ShowStatus(ActionText(action)); }
  std::unique_ptr<OperationCallback<PerformMovePage>> callback_;
};

class YPostOperationSummarizeMove : public YMoverBasePropertyPage {
  KV_FORMS_CLASS(YPostOperationSummarizeMove, YMoverBasePropertyPage)
 public:
  explicit YPostOperationSummarizeMove(pf::TComponent* owner);

  void OnInitDialog() override;
  bool OnSetActive() override;
  bool OnKillActive() override;
  int DoNext() override;
  int DoBack() override;

  utility::YNameSpaceTreeCtrl* Tree() const { return tree_; }
  pf::TLabel* MovedToText() const { return movedTo_; }
  pf::TLabel* SpaceText() const { return space_; }
  void OnDetails();

 private:
  utility::YNameSpaceTreeCtrl* tree_;
  pf::TLabel* movedTo_;
  pf::TLabel* space_;
};

}  // namespace mover
