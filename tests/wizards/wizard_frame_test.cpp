// The wizard frame: its five button states in both programs (Back, Next, Cancel, Hints and the
// Next caption's catalogue id and text), its layout, pages numbered by slot and shown one at a
// time with their help contexts, a renewed page, the pages going with the wizard, Hints, Cancel
// and the information box.
#include "ui/wizards/wizard_frame.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "forms/controls_test_util.h"
#include "main/modal_run.h"
#include "wizards/wizard_test_util.h"
#include "ui/controls/message_catalogue.h"

// This file's names stay its own when test files are compiled together.
namespace wizard_frame_test {

namespace {

using namespace platform::forms;
using namespace ui;

// One row of the state table. The setter is kept as a pointer to member, so a single test body can
// call a different one for each row on a wizard it creates itself.
struct StateCase {
  const char* name;
  void (TfrmBaseWizard::*set)();
  WizardButtons state;
  // In the table below the two programs agree on the four button flags and differ in captionId
  // alone, which is why one caption serves both.
  WizardButtonState kelvane, mapper;
  const char* caption;
};
// googletest finds this by argument-dependent lookup, so it has to stay in StateCase's namespace.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

class WizardButtonStates : public ::testing::TestWithParam<StateCase> {};

TEST_P(WizardButtonStates, EnableTheButtonsAndCaptionNextPerProgram) {
  const StateCase& c = GetParam();
  for (const auto& [captions, expected] :
       {std::pair{kKelvaneWizardCaptions, c.kelvane}, std::pair{kMapperWizardCaptions, c.mapper}}) {
    // Checks the rule by itself first, so a failure here separates a wrong table from a form that
    // applies it wrongly.
    EXPECT_EQ(WizardButtonStateFor(c.state, captions), expected);
    auto* w = NewForm<TfrmBaseWizard>(nullptr, captions);
    // From another state, so that every button changes where the state says so.
    w->SetBusyButtons();
    // Busy cannot start from itself. Exit is its opposite in all four flags (true, true, false,
    // true against false, false, true, false), so each button has to change.
    if (c.state == WizardButtons::kBusy) w->SetExitButtons();
    (w->*c.set)();
    EXPECT_EQ(w->Buttons(), c.state);
    EXPECT_EQ(w->btnBack->Enabled(), expected.back);
    EXPECT_EQ(w->btnNext->Enabled(), expected.next);
    EXPECT_EQ(w->btnCancel->Enabled(), expected.cancel);
    EXPECT_EQ(w->btnHint->Enabled(), expected.hints);
    EXPECT_EQ(w->btnNext->Caption(), c.caption);
    // The id is resolved through the catalogue too. 1215 and 260 are different entries, yet both
    // must read "&Next >".
    EXPECT_EQ(MessageText(expected.captionId), c.caption);
    w->Free();
  }
}

// The braces hold Back, Next, Cancel, Hints and the caption id. First, Middle and Busy show the
// same text under separate ids, so comparing captions alone would miss a mix-up.
INSTANTIATE_TEST_SUITE_P(
    Table, WizardButtonStates,
    ::testing::Values(
        StateCase{"First", &TfrmBaseWizard::SetFirstPageButtons, WizardButtons::kFirst,
                  {false, true, true, true, 1215}, {false, true, true, true, 260}, "&Next >"},
        StateCase{"Middle", &TfrmBaseWizard::SetMiddlePageButtons, WizardButtons::kMiddle,
                  {true, true, true, true, 1214}, {true, true, true, true, 259}, "&Next >"},
        StateCase{"Last", &TfrmBaseWizard::SetLastPageButtons, WizardButtons::kLast, {true, true, true, true, 1212},
                  {true, true, true, true, 257}, "&Finish"},
        StateCase{"Exit", &TfrmBaseWizard::SetExitButtons, WizardButtons::kExit, {true, true, false, true, 1210},
                  {true, true, false, true, 256}, "E&xit"},
        StateCase{"Busy", &TfrmBaseWizard::SetBusyButtons, WizardButtons::kBusy, {false, false, true, false, 1213},
                  {false, false, true, false, 258}, "&Next >"}));

TEST(WizardFrame, LaidOutAsDesigned) {
  auto* w = NewForm<TfrmBaseWizard>(nullptr, kKelvaneWizardCaptions);
  EXPECT_EQ(w->ClientWidth(), 532);
  EXPECT_EQ(w->ClientHeight(), 355);
  EXPECT_EQ(w->BorderStyle(), TFormBorderStyle::bsDialog);
  EXPECT_EQ(w->Position, TPosition::poScreenCenter);
  EXPECT_EQ(w->Font().Name(), "Arial");
  EXPECT_EQ(w->Font().Height(), -11);
  EXPECT_EQ(w->pnlFormBase->BoundsRect(), Bounds(149, 12, 372, 265));
  EXPECT_EQ(w->pnlFormBase->Color(), TColor{16248301});
  EXPECT_EQ(w->pnlFormBase->BevelOuter(), TBevelCut::bvNone);
  EXPECT_EQ(w->Bevel1->BoundsRect().top, 292);
  EXPECT_EQ(w->Shape1->BoundsRect(), Bounds(11, 12, 138, 267));
  // The picture sits one pixel inside Shape1 on each side: 11 + 1 = 12 on the left, 138 - 2 = 136
  // in width. Shape1 ends at 11 + 138 = 149, where pnlFormBase begins, so these numbers have to
  // move together.
  EXPECT_EQ(w->imgMain->BoundsRect(), Bounds(12, 13, 136, 265));
  EXPECT_TRUE(w->imgMain->Stretch);
  const struct {
    TBitBtn* button;
    const char* caption;
    int left, tabOrder;
  } buttons[] = {{w->btnHint, "&Hints", 41, 3}, {w->btnBack, "< &Back", 209, 4}, {w->btnNext, "&Next >", 311, 0},
                 {w->btnCancel, "&Cancel", 423, 1}};
  for (const auto& b : buttons) {
    EXPECT_EQ(b.button->BoundsRect(), Bounds(b.left, 313, 98, 26)) << b.caption;
    EXPECT_EQ(b.button->Caption(), b.caption);
    EXPECT_EQ(b.button->TabOrder, b.tabOrder) << b.caption;
  }
  // Fills the gap the buttons leave: Next 0, Cancel 1, the page panel 2, Hints 3, Back 4.
  EXPECT_EQ(w->pnlFormBase->TabOrder, 2);
  EXPECT_EQ(w->DefaultButton(), w->btnNext);
  EXPECT_EQ(w->CancelButton(), w->btnCancel);
  w->Free();

  auto* page = NewForm<TfrmBaseWizardPage>(nullptr);
  // The page's client area is one pixel wider and one shorter than pnlFormBase's 372 by 265, so
  // neither size can be derived from the other.
  EXPECT_EQ(page->ClientWidth(), 373);
  EXPECT_EQ(page->ClientHeight(), 264);
  EXPECT_EQ(page->lblPageHeader->Left(), 16);
  EXPECT_EQ(page->lblPageHeader->Top(), 8);
  EXPECT_EQ(page->lblPageHeader->Font().Height(), -16);
  EXPECT_EQ(page->lblContinue->Top(), 249);
  EXPECT_EQ(page->lblContinue->Caption(), "Click Next to continue.");
  EXPECT_TRUE(page->lblContinue->Transparent());
  EXPECT_EQ(page->imgTexture->Align(), TAlign::alClient);
  page->Free();
}

TEST(WizardFrame, PagesAreNumberedShownOneAtATimeAndGoWithTheWizard) {
  formstest::ScriptedBoxes boxes;
  auto* w = NewForm<TfrmBaseWizard>(nullptr, kKelvaneWizardCaptions);
  std::vector<TfrmBaseWizardPage*> pages;
  for (int context : {10, 11, 12}) pages.push_back(w->AddPage<TfrmBaseWizardPage>(context));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(pages[i]->Tag, i);
    // Application owns the pages, not the wizard, so ownership alone would not destroy them along
    // with it. The end of this test checks that they still go.
    EXPECT_EQ(pages[i]->Owner(), Application);
    EXPECT_EQ(w->Page(i), pages[i]);
  }
  EXPECT_EQ(w->Page(3), nullptr);
  // Adding pages selects none of them; -1 stands until the first ShowPage.
  EXPECT_EQ(w->CurrentTag(), -1);
  w->ShowPage(1);
  EXPECT_EQ(w->CurrentTag(), 1);
  EXPECT_EQ(w->HelpContext, 11);
  EXPECT_EQ(pages[1]->Parent(), w->pnlFormBase);
  w->ShowPage(2);
  EXPECT_EQ(w->CurrentPage(), pages[2]);
  EXPECT_FALSE(pages[1]->Visible()) << "the page before is hidden, not destroyed";
  EXPECT_TRUE(pages[2]->Visible());

  // Hints opens the current page's help.
  w->btnHint->Click();
  EXPECT_EQ(Application->LastHelpContext(), 12);

  // A renewed page keeps the slot's Tag and help context; the old one is destroyed.
  wizardtest::FreeWatch old(pages[0]);
  // pages[0] dangles from here on, so the checks below go through the returned pointer or Page(0).
  auto* renewed = w->RenewPage<TfrmBaseWizardPage>(0);
  EXPECT_TRUE(old.gone);
  EXPECT_EQ(renewed->Tag, 0);
  EXPECT_EQ(renewed->HelpContext, 10);
  EXPECT_EQ(w->Page(0), renewed);

  // The watches must be set up before Free, while Page(i) can still be asked. Slot 0 now holds the
  // renewed page, which was never shown, so an unshown page is covered as well.
  std::vector<std::unique_ptr<wizardtest::FreeWatch>> watches;
  for (int i = 0; i < 3; ++i) watches.push_back(std::make_unique<wizardtest::FreeWatch>(w->Page(i)));
  w->Free();
  for (const auto& watch : watches) EXPECT_TRUE(watch->gone) << "every page goes with its wizard";
}

TEST(WizardFrame, CancelClosesTheModalWindow) {
  auto* w = NewForm<TfrmBaseWizard>(nullptr, kKelvaneWizardCaptions);
  w->AddPage<TfrmBaseWizardPage>(1);
  w->ShowPage(0);
  // Cancel ends the modal run with a result but does not destroy the form, so the test still frees
  // it.
  EXPECT_EQ(kvtest::RunModal(w, [&] { w->btnCancel->Click(); }), mrCancel);
  w->Free();
}

TEST(WizardFrame, ShowInfoIfTrueOnlyForOne) {
  formstest::ScriptedBoxes boxes;
  EXPECT_FALSE(ShowInfoIfTrue(0, "no"));
  // Any nonzero value is not enough: 2 counts as false and brings up no box.
  EXPECT_FALSE(ShowInfoIfTrue(2, "no"));
  // Checked before the third call, so that the single request found later can only be that call's.
  EXPECT_TRUE(boxes.boxes->Requests.empty());
  EXPECT_TRUE(ShowInfoIfTrue(1, "The text"));
  ASSERT_EQ(boxes.boxes->Requests.size(), 1u);
  const TMessageBoxRequest& r = boxes.boxes->Requests[0];
  EXPECT_EQ(r.text, "The text");
  EXPECT_EQ(r.caption, "Kelvane");
  EXPECT_EQ(r.flags, unsigned{MB_OK | MB_ICONINFORMATION});
  EXPECT_EQ(r.owner, nullptr);
}

}  // namespace

}  // namespace wizard_frame_test
