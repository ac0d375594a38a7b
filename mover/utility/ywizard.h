// The wizard host and the page base.
//
// YBaseWizard is a dialog with a stack of pages (YBasePropertyPage, one shown at a time), the
// step list (YChalkBoard) on their left, and the buttons About, Back, Next, Cancel and Help
// below them.  It holds the file database, its site (YWizardSite), the action lists, the
// scanned drive letters, the dry-run flag, the state (0 idle, 1 scanning, 2 moving) and the
// namespace data the first page chose.
//
// Page changes.  Next asks the shown page's OnWizardNext: not CanDoNext gives -1 (stay), else
// DoNext gives the template id of the page to show, -1 to stay, or 0 for the next page in
// order (Back alike with the previous page).  The shown page's OnKillActive may refuse to go;
// then the new page's OnSetActive may refuse to come, and the old page stays shown.  Only
// after a page change the page left moves the step marker: IncrementChalkBoard after Next,
// DecrementChalkBoard after Back (a page may make either do nothing).
//
// A page presses its own buttons with PressButton: the press is queued and runs from the
// event loop, never inside the code that asked for it, and only while that page is still the
// one shown.
//
// EnableExit(false) disables Cancel, Escape and the close box.  Done mode names the Cancel
// button Close.  The file database is updated (ScanSystem) when the wizard is created, and
// again when the scanned drives change; one operation runs at a time, so a page that starts
// one while the update runs waits for its end (WhenIdle).  Closing the wizard while the update
// runs cancels it and waits for its end.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kvutil/kvutil.h"
#include "mover/utility/ychalkboard.h"
#include "mover/utility/ydialog.h"
#include "mover/utility/ynamespace.h"
#include "mover/utility/ysite.h"
#include "platform/forms/all.h"

namespace utility {

class YBaseWizard;

// The result of DoNext / DoBack that moves to the next / previous page in order.
constexpr int kDefaultPage = 0;
constexpr int kStayOnPage = -1;

enum class YWizardButton { Back, Next };

class YBasePropertyPage : public platform::forms::TCustomControl {
  KV_FORMS_CLASS(YBasePropertyPage, platform::forms::TCustomControl)
 public:
  YBasePropertyPage(platform::forms::TComponent* owner, int templateId);
  ~YBasePropertyPage() override;

  int TemplateId() const { return templateId_; }
  YBaseWizard* Wizard() const { return wizard_; }
  platform::forms::TControl* GetDlgItem(int id) const { return controls_.Item(id); }
  template <class C>
  C* Item(int id) const {
    return controls_.ItemAs<C>(id);
  }
  bool Active() const;

  // Runs once, before the page is first shown.
  virtual void OnInitDialog() {}
  // The page is about to be shown; false refuses.  The base sets the wizard's buttons.
  virtual bool OnSetActive();
  // The page is about to be left; false refuses.
  virtual bool OnKillActive() { return true; }
  int OnWizardNext();
  int OnWizardBack();
  virtual int DoNext() { return kDefaultPage; }
  virtual int DoBack() { return kDefaultPage; }
  virtual bool CanDoNext() { return true; }
  virtual bool CanDoBack() { return true; }
  virtual void IncrementChalkBoard();
  virtual void DecrementChalkBoard();

  // Enables Back and Next from CanDoBack and CanDoNext (when this page is shown).
  void SetWizardButtons();
  // Queues a press of Back or Next (see above).
  void PressButton(YWizardButton button);

 private:
  friend class YBaseWizard;
  int templateId_;
  YBaseWizard* wizard_ = nullptr;
  bool initialised_ = false;
  YDialogControls controls_;
};

class YBaseWizard : public platform::forms::TForm {
  KV_FORMS_CLASS(YBaseWizard, platform::forms::TForm)
 public:
  // `database` gets a reference for the wizard's life; `firstPage` is an index.
  YBaseWizard(kvutil::IKVFileDataBase* database, const std::string& drives, int titleId, bool dryRun,
              platform::forms::TComponent* parent, int firstPage);
  ~YBaseWizard() override;

  void AddPage(YBasePropertyPage* page);
  int PageCount() const { return static_cast<int>(pages_.size()); }
  YBasePropertyPage* GetPage(int index) const { return pages_.at(index); }
  YBasePropertyPage* GetActivePage() const { return active_; }
  int GetActiveIndex() const;

  // OnCreate, then OnInitDialog (once); false when OnCreate failed.
  bool Create();
  // Create, then shows the wizard modally.
  platform::forms::TModalResult DoModal();

  // Next and Back as their buttons do; false when the shown page did not change.
  bool GoNext();
  bool GoBack();
  void PressButton(YBasePropertyPage* page, YWizardButton button);
  void SetButtons(bool backEnabled, bool nextEnabled);
  void SetNextCaption(const std::string& caption);

  // ---- the file database ----
  kvutil::IKVFileDataBase* Database() const { return database_; }
  kvutil::IKVFileDataBaseSite* Site() const { return site_; }
  void RegisterCallback(YDatabaseCallback* callback) { site_->Register(callback); }
  void UnregisterCallback(YDatabaseCallback* callback) { site_->Unregister(callback); }
  // New empty action lists (the previous ones released); the HRESULT of their creation.
  com::HRESULT CreateActionList();
  com::HRESULT CreateResultsActionList();
  kvutil::IKVActionList* ActionList() const { return actions_; }
  kvutil::IKVActionList* ResultsList() const { return results_; }
  // Updates the database from the drives whose letters are given (the others are refused).
  void ScanSystem(const std::string& drives);
  const std::string& ScannedDrives() const { return drives_; }
  bool Updating() const { return updating_; }
  // Runs `call` now, or after the running update's end.
  void WhenIdle(std::function<void()> call);
  // Shows the text of a DatabaseResult code.
  void DisplayDatabaseError(long result, const std::string& more = {});
  static std::string DatabaseResultText(long result);

  // ---- state the pages share ----
  void EnableExit(bool enable);
  bool ExitEnabled() const { return exitEnabled_; }
  void SetDoneMode(bool done);
  bool DoneMode() const { return doneMode_; }
  void SetNameSpaceData(std::shared_ptr<const YNameSpaceData> data) { nameSpaceData_ = std::move(data); }
  const std::shared_ptr<const YNameSpaceData>& NameSpaceData() const { return nameSpaceData_; }
  void SetScannedTree(YNameSpaceTreeCtrl* tree) { scannedTree_ = tree; }
  YNameSpaceTreeCtrl* ScannedTree() const { return scannedTree_; }
  bool DryRun() const { return dryRun_; }
  int State() const { return state_; }
  void SetState(int state) { state_ = state; }
  YChalkBoard* ChalkBoard() const { return chalkBoard_; }
  int TitleId() const { return titleId_; }

  platform::forms::TButton* btnAbout;
  platform::forms::TButton* btnBack;
  platform::forms::TButton* btnNext;
  platform::forms::TButton* btnCancel;
  platform::forms::TButton* btnHelp;

  // The page area (pages lie at its top-left corner).
  static constexpr int kPageWidth = 480, kPageHeight = 292;

 protected:
  // The start: the base begins the database's update.  False ends the creation.
  virtual bool OnCreate();
  // The base shows the first page.
  virtual void OnInitDialog();
  virtual void OnAbout() {}
  // The step list lies above the pages once the windows exist.
  void DoShow() override;
  // The Help button: the help handler (YSetHelpHandler).
  virtual void OnHelp();

 private:
  class UpdateCallback;
  enum class Move { Next, Back };
  bool Go(Move move);
  bool MoveTo(YBasePropertyPage* target, Move move);
  YBasePropertyPage* PageById(int templateId) const;
  void StartUpdate();
  void UpdateDone();
  void RunIdleCalls();
  void FinishUpdate();

  kvutil::IKVFileDataBase* database_;
  YWizardSite* site_;
  std::unique_ptr<UpdateCallback> updateCallback_;
  kvutil::IKVActionList* actions_ = nullptr;
  kvutil::IKVActionList* results_ = nullptr;
  std::string drives_;
  int titleId_;
  bool dryRun_;
  int firstPage_;
  int state_ = 0;
  bool created_ = false;
  bool exitEnabled_ = true;
  bool doneMode_ = false;
  bool updating_ = false;
  bool updateAgain_ = false;
  bool closing_ = false;
  std::vector<std::function<void()>> idleCalls_;
  std::shared_ptr<const YNameSpaceData> nameSpaceData_;
  YNameSpaceTreeCtrl* scannedTree_ = nullptr;
  YChalkBoard* chalkBoard_;
  platform::forms::TBevel* line_;
  std::vector<YBasePropertyPage*> pages_;
  YBasePropertyPage* active_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// What the Help buttons of the wizard do (the program's help command).
void YSetHelpHandler(std::function<void()> handler);
void YShowHelp();

// The hourglass over the whole screen for the life of the object.
class YWaitCursor {
 public:
  YWaitCursor();
  ~YWaitCursor();
  YWaitCursor(const YWaitCursor&) = delete;
  YWaitCursor& operator=(const YWaitCursor&) = delete;

 private:
  platform::forms::TCursor saved_;
};

}  // namespace utility
