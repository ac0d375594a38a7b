/*
 * Builds the mover's wizard: its icons, its five pages and the step list beside them. The
 * constructor adds the pages with the wizard as their owner, and each page reaches shared data
 * such as the folder through Wizard(). The step list is filled later, in OnCreate, once the base
 * class has made its part.
 */
#include "mover/mover_wizard.h"

#include "mover/action_list_dialog.h"
#include "mover/pages.h"

#include "mover/utility/yresources.h"
#include "mover/varnolde/ids.h"

namespace mover {

namespace pf = platform::forms;

namespace {

// The step list: the heading and two pictures, in the navy and red of the program.
constexpr pf::TColor kNavy = 0x800000;   // 0x00BBGGRR: red 0, green 0, blue 128
// Red is the lowest byte of a TColor.
constexpr pf::TColor kRed = 0x0000FF;
constexpr int kHeadingWidth = 146, kHeadingHeight = 29, kHeadingValue = 500;
// Slot numbers on the board: SetBitmap fills them and InsertStep refers to them, so both must use
// the same ones.
constexpr int kPictureCurrent = 3, kPictureDone = 4;
constexpr int kSmallIcon = 16;

}  // namespace

YMoverBasePropertyPage::YMoverBasePropertyPage(pf::TComponent* owner, int templateId)
    : YBasePropertyPage(owner, templateId) {}

// The cast is not checked at run time, so these pages may be put only on a MoverWizard.
MoverWizard* YMoverBasePropertyPage::Wizard() const { return static_cast<MoverWizard*>(YBasePropertyPage::Wizard()); }

MoverWizard::MoverWizard(kvutil::IKVFileDataBase* database, const std::string& drives, int titleId, bool dryRun,
                         pf::TComponent* parent, int firstPage)
    : YBaseWizard(database, drives, titleId, dryRun, parent, firstPage) {
  largeIcon = utility::YLoadPicture(res::kIconProgram);
  smallIcon = pf::TBitmap(kSmallIcon, kSmallIcon);
  // The small icon is the program icon shrunk to 16 by 16. If the picture did not load, nothing is
  // drawn on it.
  if (!largeIcon.Empty()) smallIcon.Canvas().StretchDraw(pf::Rect(0, 0, kSmallIcon, kSmallIcon), largeIcon);
  // Added in the order the user meets them; page 3 names its neighbours by dialog template id, not
  // by place in this list.
  AddPage(new YSelectApplication(this));
  AddPage(new ScanApplicationPage(this));
  AddPage(new YPreOperationSummarizeMove(this));
  AddPage(new PerformMovePage(this));
  AddPage(new YPostOperationSummarizeMove(this));
}

void MoverWizard::OnAbout() { ShowAboutDialog(); }

void MoverWizard::OnInitDialog() {
  SetCaption(utility::YLoadString(res::kStrTitle));
  YBaseWizard::OnInitDialog();
}

bool MoverWizard::OnCreate() {
  // The board is fetched only after the base class succeeds; on failure no step is set.
  if (!YBaseWizard::OnCreate()) return false;
  utility::YChalkBoard* steps = ChalkBoard();
  // Clears whatever steps the board holds, so that just the three below remain.
  steps->RemoveAllSteps();
  steps->SetHeading("", res::kBmpStepHeading, kHeadingWidth, kHeadingHeight, kNavy, kHeadingValue);
  steps->SetBitmap(kPictureCurrent, res::kBmpStepCurrent, 19, 22, kNavy, 100);
  steps->SetBitmap(kPictureDone, res::kBmpStepDone, 22, 19, kRed, 0);
  steps->InsertStep(1, res::kStrStep1, 1, res::kStrStep1Note, kPictureCurrent);
  steps->InsertStep(2, res::kStrStep2, 1, res::kStrStep2Note, kPictureDone);
  steps->InsertStep(3, res::kStrStep3, 1, res::kStrStep3Note, kPictureCurrent);
  return true;
}

}  // namespace mover
