// The mapper's wizard: the user says which drive letter became which, picks the fixed drives
// to search, sees how many references in files and in the registry name the old letter, may
// look at them one by one and leave some out, and has the changer rewrite the rest.
//
// The window is the wizard frame (ui/wizards/wizard_frame.h), caption "Tesselor", its Next
// captions the mapper's catalogue ids (256-260), without the Hints button.  Its construction
// makes the default preferences and the progress bridge (uiwizard.h), installed as the
// engine's UI bridge until the window goes, then the ten pages (pages.h), and shows page 0.
//
// Next and Back first set the middle-page buttons, then by the page shown:
//
//   page  Next                                        Back
//   0     page 1                                      (disabled)
//   1     one letter: page 3; more: page 2            page 0, first-page buttons
//   2     page 3                                      page 1
//   3     the letters checked, then page 9            one letter: page 1; more: page 2
//   9     the search (page 4), then page 5            page 3
//   5     "View changes": page 6; else the rewrite    the letters checked again, page 9
//   6     the rewrite (page 7), then page 8           page 5
//   8     Finish: the window closes                   (disabled)
//   4, 7  (busy)                                      (busy)
//
// The letters are checked before the search: both must be chosen (299), and an original C:
// is asked about (296, No the default).  The rewrite is asked about first (293, Yes the
// default).  Page 8 says how many of the references selected were changed and lists the others
// with why (a read-only file, the system's refusal, a cancel before them).  Page 8 offers Start
// Again (back to page 3) only when more than one letter changed.  Cancel on the busy pages asks the
// bridge for a cancel; on any other page the window closes.  The window cannot be closed while a
// search or a rewrite runs.
#pragma once
#include <memory>
#include <string>

#include "engine/batch/drvlet.h"
#include "engine/kvpref.h"
#include "tessmain/pages.h"
#include "tessmain/uiwizard.h"
#include "ui/wizards/wizard_frame.h"

namespace tessmain {

// Catalogue ids of the wizard's questions.
constexpr int kMsgApplyCaption = 291, kMsgDriveCCaption = 292, kMsgApplyQuestion = 293, kMsgLettersCaption = 294,
              kMsgDriveCQuestion = 296, kMsgSearchingFileSystem = 297, kMsgSearchingTheRegistry = 298,
              kMsgChooseBothLetters = 299;

// The pages' Tags.
enum MapperPage : int {
  kPageIntro = 0, kPageNumChanges, kPageMultiDriveHelp, kPageSelectDrives, kPageSearching, kPageResults,
  kPageDetailedResults, kPageChanging, kPageComplete, kPageSearchDrives, kMapperPageCount
};

class TfrmMain : public ui::TfrmBaseWizard {
  KV_FORMS_CLASS(TfrmMain, ui::TfrmBaseWizard)
 public:
  explicit TfrmMain(pf::TComponent* owner);
  ~TfrmMain() override;

  TfrmIntro* Intro() const { return Typed<TfrmIntro>(kPageIntro); }
  TfrmNumChanges* NumChanges() const { return Typed<TfrmNumChanges>(kPageNumChanges); }
  TfrmSelectDrives* SelectDrives() const { return Typed<TfrmSelectDrives>(kPageSelectDrives); }
  TfrmSearching* Searching() const { return Typed<TfrmSearching>(kPageSearching); }
  TfrmResults* Results() const { return Typed<TfrmResults>(kPageResults); }
  TfrmDetailedResults* DetailedResults() const { return Typed<TfrmDetailedResults>(kPageDetailedResults); }
  TfrmChanging* Changing() const { return Typed<TfrmChanging>(kPageChanging); }
  TfrmComplete* Complete() const { return Typed<TfrmComplete>(kPageComplete); }
  TfrmSearchDrives* SearchDrives() const { return Typed<TfrmSearchDrives>(kPageSearchDrives); }

  bool CloseAllowed() const { return closeAllowed_; }
  // The changer of the last search; null before one and after Finish.
  Tesselor* Changer() const { return changer_.get(); }

  void FormCreate(pf::TObject* sender);
  void FormDestroy(pf::TObject* sender) override;
  void FormCloseQuery(pf::TObject* sender, bool& canClose);
  void btnNextClick(pf::TObject* sender) override;
  void btnBackClick(pf::TObject* sender) override;
  void btnCancelClick(pf::TObject* sender) override;

  void FillSearchDrives();
  void ShowSelectDrivesPage();
  void CheckSelectedLetters();
  void SearchForPaths();
  void ShowResultsPage();
  void ShowDetailedResults();
  void ApplyChanges();

 private:
  template <class P>
  P* Typed(int tag) const {
    return static_cast<P*>(Page(tag));
  }
  // Shows a page and focuses what the page is about (its checked option, its list).
  void ShowAndFocus(int tag);
  void ReleaseBridge();

  bool closeAllowed_ = true;
  std::unique_ptr<PREFERENCES> preferences_;
  std::unique_ptr<TUIWizard> bridge_;
  UIBRIDGE* previousBridge_ = nullptr;
  std::unique_ptr<Tesselor> changer_;
};

}  // namespace tessmain
