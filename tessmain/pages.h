// The ten pages of the mapper's wizard, each a page of the wizard frame (ui/wizards), shown one
// at a time in the frame's page host; their Tag is their place in the wizard (frm_main.h).  The
// texts are the catalogue's.
//
//   0 TfrmIntro            Introduction
//   1 TfrmNumChanges       one drive letter changed, or more
//   2 TfrmMultiDriveHelp   the order in which several letters are handled
//   3 TfrmSelectDrives     the original and the new letter
//   4 TfrmSearching        the search, with its progress
//   5 TfrmResults          the numbers found; change all, or look at them first
//   6 TfrmDetailedResults  the references found, each to be kept or left out
//   7 TfrmChanging         the rewrite, with its progress
//   8 TfrmComplete         what was done: the references changed, those not and why;
//                          Start Again for another letter
//   9 TfrmSearchDrives     the fixed drives to search
//
// Pages 6 and 9 are check lists drawn by the page (TfrmCheckListPage): a line of height 18
// holds the check picture at its left, then (page 6) the kind of the reference and its text;
// a mouse press on a line or the Space key flips the current line.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "engine/batch/drvlet.h"
#include "platform/forms/all.h"
#include "ui/controls/images.h"
#include "ui/wizards/wizard_frame.h"

namespace tessmain {

namespace pf = platform::forms;

class TfrmIntro : public ui::TfrmBaseWizardPage {
  KV_FORMS_CLASS(TfrmIntro, ui::TfrmBaseWizardPage)
 public:
  explicit TfrmIntro(pf::TComponent* owner);
};

class TfrmNumChanges : public ui::TfrmBaseWizardPage {
  KV_FORMS_CLASS(TfrmNumChanges, ui::TfrmBaseWizardPage)
 public:
  explicit TfrmNumChanges(pf::TComponent* owner);
  pf::TRadioButton* radOneDrive;           // checked at start
  pf::TRadioButton* radMoreThanOneDrive;
};

class TfrmMultiDriveHelp : public ui::TfrmBaseWizardPage {
  KV_FORMS_CLASS(TfrmMultiDriveHelp, ui::TfrmBaseWizardPage)
 public:
  explicit TfrmMultiDriveHelp(pf::TComponent* owner);
};

class TfrmSelectDrives : public ui::TfrmBaseWizardPage {
  KV_FORMS_CLASS(TfrmSelectDrives, ui::TfrmBaseWizardPage)
 public:
  explicit TfrmSelectDrives(pf::TComponent* owner);
  pf::TComboBox* cbxFrom;   // "D:" ... "Z:", "A:", "B:", "C:"; none selected at start
  pf::TComboBox* cbxTo;     // "E:" ... "Z:", "A:" ... "D:"
};

// The search (page 4) and the rewrite (page 7): a line saying what runs, and its progress.
class TfrmProgressPage : public ui::TfrmBaseWizardPage {
  KV_FORMS_CLASS(TfrmProgressPage, ui::TfrmBaseWizardPage)
 public:
  TfrmProgressPage(pf::TComponent* owner, int header, int text, int prompt);
  pf::TLabel* lblActionPrompt;
  pf::TProgressBar* barProgress;   // 0-100
};

class TfrmSearching : public TfrmProgressPage {
  KV_FORMS_CLASS(TfrmSearching, TfrmProgressPage)
 public:
  explicit TfrmSearching(pf::TComponent* owner);
};

class TfrmChanging : public TfrmProgressPage {
  KV_FORMS_CLASS(TfrmChanging, TfrmProgressPage)
 public:
  explicit TfrmChanging(pf::TComponent* owner);
};

class TfrmResults : public ui::TfrmBaseWizardPage {
  KV_FORMS_CLASS(TfrmResults, ui::TfrmBaseWizardPage)
 public:
  explicit TfrmResults(pf::TComponent* owner);
  pf::TLabel* lblFilesFound;
  pf::TLabel* lblRegisterFound;
  pf::TRadioButton* radChangeAll;     // checked at start
  pf::TRadioButton* radViewChanges;
};

// What a rewrite came to: the references selected, those changed, and one line ("why: what")
// for each selected one that was not.
struct RewriteOutcome {
  uint32_t selected = 0;
  uint32_t changed = 0;
  std::vector<std::string> notChanged;
};

// What the changer's last rewrite of `list` did (ChangeItem::Tried, ChangeItem::Result).
RewriteOutcome OutcomeOf(const ChangeList& list);

class TfrmComplete : public ui::TfrmBaseWizardPage {
  KV_FORMS_CLASS(TfrmComplete, ui::TfrmBaseWizardPage)
 public:
  explicit TfrmComplete(pf::TComponent* owner);
  pf::TLabel* lblDone;
  // How many of the references selected were changed.
  pf::TLabel* lblChanged;
  // The references not changed, each with why (shown only when there are some).
  pf::TListBox* lstNotChanged;
  pf::TLabel* lblReboot;
  pf::TButton* btnStartAgain;
  pf::TLabel* lblStartAgainPrompt;
  // Says what the rewrite did, the list and the controls below it placed to fit.
  void ShowOutcome(const RewriteOutcome& outcome);
  // What Start Again does (the wizard's: back to the letters).
  std::function<void()> OnStartAgain;
  void btnStartAgainClick(pf::TObject* sender);
};

// A page whose list is drawn by the page, each line with a check picture.
class TfrmCheckListPage : public ui::TfrmBaseWizardPage {
  KV_FORMS_CLASS(TfrmCheckListPage, ui::TfrmBaseWizardPage)
 public:
  static constexpr int kItemHeight = 18;
  // Where the pictures and the text of a line begin, from its left edge.
  static constexpr int kKindLeft = 20;
  TfrmCheckListPage(pf::TComponent* owner, int listTop, int listWidth, int listHeight);

  pf::TListBox* lstResults;
  // Hidden holders of the pictures (white transparent).
  ui::TTransparentImage* imgReg;
  ui::TTransparentImage* imgFile;
  ui::TTransparentImage* imgCheck;
  ui::TTransparentImage* imgNoCheck;

  void lstResultsDrawItem(pf::TWinControl* control, int index, const pf::TRect& rect, unsigned state);
  void lstResultsMouseDown(pf::TObject* sender, pf::TMouseButton button, unsigned shift, int x, int y);
  void lstResultsKeyDown(pf::TObject* sender, int& key, unsigned shift);
  // The list's horizontal extent: its widest line's text and 32 pixels.
  void FormShow(pf::TObject* sender);

  virtual bool Checked(int index) const = 0;
  // Flips the line's check and repaints the list.
  virtual void Flip(int index) = 0;

 protected:
  // The line's text as shown, and its colour.
  virtual std::string ShownText(int index) const = 0;
  virtual pf::TColor TextColor(int) const { return pf::clWindowText; }
  // The picture beside the check, none by default; and where the text begins.
  virtual const ui::TTransparentImage* KindPicture(int) const { return nullptr; }
  virtual int TextLeft() const { return kKindLeft; }
  // Draws a picture vertically centred in the line at `left`.
  void DrawPicture(const ui::TTransparentImage* image, const pf::TRect& rect, int left);
};

// The references found: the changer's items, drawn from their descriptions.
class TfrmDetailedResults : public TfrmCheckListPage {
  KV_FORMS_CLASS(TfrmDetailedResults, TfrmCheckListPage)
 public:
  explicit TfrmDetailedResults(pf::TComponent* owner);
  // One line per item of the list, in order.
  void Fill(ChangeItem* first);
  ChangeItem* Item(int index) const;
  bool Checked(int index) const override;
  void Flip(int index) override;

 protected:
  std::string ShownText(int index) const override;
  pf::TColor TextColor(int index) const override;
  const ui::TTransparentImage* KindPicture(int index) const override;
  int TextLeft() const override { return 2 * kKindLeft; }

 private:
  char Kind(int index) const;
  std::vector<ChangeItem*> items_;
};

// The fixed drives, "X:\" each, checked or not.
class TfrmSearchDrives : public TfrmCheckListPage {
  KV_FORMS_CLASS(TfrmSearchDrives, TfrmCheckListPage)
 public:
  explicit TfrmSearchDrives(pf::TComponent* owner);
  void Clear();
  void AddDrive(char letter, bool checked);
  bool Checked(int index) const override;
  void Flip(int index) override;
  // The letters of the checked drives, in list order.
  std::string CheckedLetters() const;

 protected:
  std::string ShownText(int index) const override;

 private:
  std::vector<int> checked_;   // 1 checked, 0 not
};

}  // namespace tessmain
