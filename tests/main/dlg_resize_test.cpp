// The Resize / Move dialog over an image machine: the three drags and the clicks into the
// free space reach the command as the expected sectors, typed values in the user's number
// format, arrow keys and spin buttons, OK with 951 / 952 and the FAT questions, the cluster
// list, and a resize and a move through the dialog written by Apply and read back by
// sfdisk, fsck.fat and mtools.
#include "ui/main/dlg_resize.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine/kvpref.h"
#include "tests/main/form_shot.h"
#include "tests/main/scripted_command.h"
#include "tests/model/command_machine.h"
#include "ui/controls/ivlocale.h"
#include "ui/model/ci_resize.h"
#include "ui/model/bridge_ui.h"
#include "ui/model/qj_gui.h"
#include "ui/model/vlimits.h"

// This file's names stay its own when test files are compiled together.
namespace dlg_resize_test {

using namespace platform::forms;
using kvtest::BridgeCall;
using modeltest::CmdVolume;
using modeltest::CommandMachine;
using ui::TdlgMoveResize;
using ui::TdlgMoveResizeFAT;

namespace {

// Sectors in a cylinder, 255 * 63 = 16065. Starts and sizes below are counted in sectors, so 12 *
// C is sector 192780, and a start of 63 lies one track into its cylinder.
constexpr uint32_t C = 255 * 63;
// Two FAT16 volumes with files: 4 cylinders free between them, 12 after the second.
constexpr CmdVolume kData{63, 8 * C - 63, "DATA", 1500};
// Begins on a cylinder boundary, unlike DATA, and ends at 18 * C, so its expected places come out
// as whole multiples of C.
constexpr CmdVolume kMore{12 * C, 6 * C, "MORE", 800};
// DATA without files and an extended partition from cylinder 10 to 24 behind it.
constexpr CmdVolume kBare{63, 8 * C - 63, "DATA"};
// The last member is the partition type as text. There is no label and no files, since the entry
// is a container for logical volumes.
constexpr CmdVolume kExtended{10 * C, 14 * C, nullptr, 0, "5"};

// `x` of `control` on the dialog's track.
int TrackLeft(const TdlgMoveResize& dlg, TControl* control) {
  // Adds up Left from the control through its parents and stops before the track panel itself, so
  // a handle nested inside the bar and the bar itself are measured from the same origin.
  int left = 0;
  for (TControl* c = control; c != nullptr && c != dlg.pnlResizeBarDkBkgnd; c = c->Parent()) left += c->Left();
  return left;
}

// Presses the left button at track x `from` over `control`, moves the pointer to `to` and
// releases it; the positions reach the control in its own coordinates at each event, as
// the pointer's position on the screen stays put while the bar moves under it.
void Drag(const TdlgMoveResize& dlg, TControl* control, int from, int to) {
  // TrackLeft is worked out anew for each event, because a move can shift the control. If an area
  // at track x 100 is pressed at 103 and dragged to 70, the move arrives as x -30; once the bar
  // has followed to 67, the release at the same 70 arrives as x 3.
  control->MouseDown(TMouseButton::mbLeft, 0, from - TrackLeft(dlg, control), 4);
  control->MouseMove(0, to - TrackLeft(dlg, control), 4);
  control->MouseUp(TMouseButton::mbLeft, 0, to - TrackLeft(dlg, control), 4);
}

// A place on the disk in sectors. The defaulted comparison covers both members, so one EXPECT_EQ
// checks start and size together.
struct Placement {
  uint32_t start, size;
  bool operator==(const Placement&) const = default;
};
// GoogleTest prints a failed comparison through this operator. The division is done in double so
// that a place off the cylinder grid shows as a fraction instead of being rounded down.
std::ostream& operator<<(std::ostream& os, const Placement& p) {
  return os << "start " << p.start << " (" << double(p.start) / C << " cyl), size " << p.size << " ("
            << double(p.size) / C << " cyl)";
}
// The command knows its start only as free space counted from the lowest possible start, so the
// caller supplies that sector. For MORE it is 8 * C, the end of DATA: 8 * C plus 4 * C free gives
// the start 12 * C.
Placement Planned(const CI_RESIZE& command, uint32_t lowestStart) {
  uint32_t size = 0;
  command.GetSizes(&size, nullptr, nullptr);
  return {lowestStart + command.GetFreeBefore(), size};
}

// The dialog for the entry at `start`, with the caption's QJ_GUI alive.
template <class Dialog = TdlgMoveResize>
Dialog* Open(CommandMachine& m, uint32_t start) {
  // Select comes first and makes the entry the machine's selection, which the tests reuse through
  // m.selection() to build a second command for the same partition. The caller frees the dialog.
  auto* dlg = NewForm<Dialog>(nullptr, m.Select(start));
  EXPECT_EQ(dlg->ErrorCode(), KV_OK);
  return dlg;
}

// Each case opens a fresh dialog on MORE and makes one gesture. No case presses OK, so nothing is
// recorded and the next case finds the same disk. Dragging an edge keeps the opposite end: the
// left edge at its limit gives start 8 * C and size 10 * C, still ending at 18 * C. Dragging the
// body keeps the size, so the far right is 30 * C - 6 * C = 24 * C.
TEST(ResizeDialog, DragsAndClicksReachTheCommandAsWholeCylinders) {
  CommandMachine m(30, {kData, kMore});
  // A fatal failure during the machine's setup leaves only the function it happens in, so the test
  // has to look for it here and stop before working with a half-prepared disk.
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  model::QJ_GUI gui;
  enum Where { kLeftEdge, kLeftHandle, kRightEdge, kBody, kInnerBlock, kBefore, kAfter };
  struct Case {
    const char* name;
    Where where;
    int dx;  // pointer movement, or for the clicks the track x
    Placement planned;
  } cases[] = {
      {"right edge out by two cylinders", kRightEdge, 33, {12 * C, 8 * C}},
      {"right edge in by two cylinders", kRightEdge, -33, {12 * C, 4 * C}},
      {"right edge beyond the track", kRightEdge, 400, {12 * C, 18 * C}},
      {"right edge below the smallest size", kRightEdge, -400, {12 * C, 1 * C}},
      {"left edge out by two cylinders", kLeftEdge, -33, {10 * C, 8 * C}},
      {"left handle in by two cylinders", kLeftHandle, 35, {14 * C, 4 * C}},
      {"left edge past the track's start", kLeftEdge, -400, {8 * C, 10 * C}},
      {"body right by two cylinders", kBody, 35, {14 * C, 6 * C}},
      {"inner block to the far right", kInnerBlock, 400, {24 * C, 6 * C}},
      {"body to the far left", kBody, -400, {8 * C, 6 * C}},
      {"click into the free space before", kBefore, 40, {10 * C, 8 * C}},
      {"click into the free space after", kAfter, 300, {12 * C, 12 * C}},
  };
  // Movements of 400 pixels are meant to overshoot and test the limits. The smaller ones need not
  // hit a cylinder exactly: 33 pixels at an edge and 35 on the body both come out as two whole
  // cylinders.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* dlg = Open(m, kMore.start);
    EXPECT_EQ(dlg->Caption(), "Resize / Move Partition - D:MORE (FAT16B)");
    EXPECT_EQ(dlg->Track().h, 24);
    // The track covers the room open to the partition, from the end of DATA at cylinder 8 to the
    // end of the disk at 30, not the whole disk.
    EXPECT_EQ(dlg->Track().span, 22 * C);
    EXPECT_EQ(Planned(*dlg->Command(), 8 * C), (Placement{kMore.start, kMore.size}));
    // Kept as a copy from before the gesture, so press and release points are both reckoned from
    // the bar's first place, even though the bar moves during the drag.
    const model::BarPlace bar = dlg->Bar();
    EXPECT_EQ(bar, (model::BarPlace{dlg->Track().ToPixels(4 * C) - 24, dlg->Track().ToPixels(6 * C)}));
    // The small offsets put the press inside the wanted control, such as 3 pixels in from the
    // bar's edge for the drag areas. A drag passes track positions, which Drag converts itself.
    switch (c.where) {
      case kLeftEdge: Drag(*dlg, dlg->pnlDragAreaL, bar.left + 3, bar.left + 3 + c.dx); break;
      case kLeftHandle: Drag(*dlg, dlg->pnlDragHandleL, bar.left + 4, bar.left + 4 + c.dx); break;
      case kRightEdge: Drag(*dlg, dlg->pnlDragAreaR, bar.Right() - 3, bar.Right() - 3 + c.dx); break;
      case kBody: Drag(*dlg, dlg->pnlResizeBar, bar.left + 60, bar.left + 60 + c.dx); break;
      case kInnerBlock: Drag(*dlg, dlg->pnlMinSize, bar.left + 14, bar.left + 14 + c.dx); break;
      // The panel before the bar starts at the track's left end, so the track x can be passed as
      // it is. The panel after the bar needs its own Left taken off.
      case kBefore: dlg->pnlSpaceBefore->MouseDown(TMouseButton::mbLeft, 0, c.dx, 4); break;
      case kAfter:
        dlg->pnlSpaceAfter->MouseDown(TMouseButton::mbLeft, 0, c.dx - dlg->pnlSpaceAfter->Left(), 4);
        break;
    }
    // A click moves the nearer edge and leaves the other end alone: at 40 the start becomes 10 * C
    // with the end still at 18 * C, and at 300 the end becomes 24 * C with the start still at 12 *
    // C.
    EXPECT_EQ(Planned(*dlg->Command(), 8 * C), c.planned);
    // The edits follow the command.
    EXPECT_EQ(dlg->edtNewSize->Text(), model::FormatMbText(dlg->Command()->GetSizeMB(), ',', '.'));
    EXPECT_EQ(dlg->edtFreeSpaceBef->Text(), model::FormatMbText(dlg->Command()->GetFreeBeforeMB(), ',', '.'));
    EXPECT_EQ(dlg->edtFreeSpaceAf->Text(), model::FormatMbText(dlg->Command()->GetFreeAfterMB(), ',', '.'));
    // The free-space panels fill the track beside the bar.
    EXPECT_EQ(dlg->pnlSpaceBefore->Width(), dlg->Bar().left);
    EXPECT_EQ(dlg->pnlSpaceAfter->Width(), dlg->Track().T - dlg->Bar().Right() - 2);
    dlg->Free();
  }
}

// The form layer's number settings for one test.
class NumberFormat {
 public:
  // FormatSettings gives access to settings shared by the whole form layer, so the old values are
  // copied before both separators are replaced.
  NumberFormat(char thousands, char decimal) : saved_(ui::FormatSettings()) {
    ui::FormatSettings().ThousandSeparator = thousands;
    ui::FormatSettings().DecimalSeparator = decimal;
  }
  // Restoring in the destructor also covers a test that leaves early through a failed ASSERT;
  // otherwise later tests would read and print numbers with foreign separators.
  ~NumberFormat() { ui::FormatSettings() = saved_; }

 private:
  ui::TIvFormatSettings saved_;
};

// The dialog is checked against a twin command that gets the same change by a direct call, so no
// expected sectors are written out. Whatever rounding the command applies to a typed value is then
// the same on both sides.
TEST(ResizeDialog, TypedValuesArrowKeysAndSpinsStepAsTheCommandDoes) {
  // One volume of 20 cylinders and more than a thousand MB free after it.
  const CmdVolume big{63, 20 * C - 63, ""};
  // With 200 cylinders of about 7.84 MB each, the 180 behind the volume hold about 1,412 MB, which
  // leaves room for the 1,234.5 typed below, a value that needs a thousands separator.
  CommandMachine m(200, {big});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  model::QJ_GUI gui;
  struct Case {
    const char* name;
    std::function<void(TdlgMoveResize&)> onDialog;
    std::function<void(CI_RESIZE&)> onCommand;  // the same on a twin command
  };
  // Takes a pointer to a member, as the dialog doesn't exist yet when the table is built. SetText
  // alone is not enough for the command to change here; calling OnExit plays the user leaving the
  // field.
  const auto type = [](TEdit* TdlgMoveResize::*edit, std::string text) {
    return [edit, text](TdlgMoveResize& d) {
      (d.*edit)->SetText(text);
      (d.*edit)->OnExit(d.*edit);
    };
  };
  const auto key = [](TEdit* TdlgMoveResize::*edit, int code) {
    return [edit, code](TdlgMoveResize& d) {
      int k = code;
      (d.*edit)->KeyDown(k, 0);
      // The code is loaded again so that a change made to k during KeyDown does not carry over
      // into KeyUp.
      k = code;
      (d.*edit)->KeyUp(k, 0);
    };
  };
  // Steps the control as a click on one of its buttons would; in the cases below btNext raises the
  // value and btPrev lowers it.
  const auto spin = [](TUpDown* TdlgMoveResize::*control, TUDBtnType button) {
    return [control, button](TdlgMoveResize& d) { (d.*control)->Step(button); };
  };
  // Both passes run the same cases, first with 1,234.5 and then with 1.234,5, so reading and
  // showing numbers are tested with the two separators in exchanged roles.
  for (const auto& separators : {std::pair{',', '.'}, std::pair{'.', ','}}) {
    const char thousands = separators.first;
    const char decimal = separators.second;
    NumberFormat format(thousands, decimal);
    const auto mb = [&](const char* english) {
      std::string text = english;
      // Each character is mapped once, in a single pass. Replacing first all commas and then all
      // points would turn 1,234.5 into 1,234,5 when the two are exchanged.
      for (char& ch : text) ch = ch == ',' ? thousands : ch == '.' ? decimal : ch;
      return text;
    };
    // Built inside the loop because the typed texts depend on the separators of this pass. The
    // spin at 0 has an empty twin action: the volume has no free space before it, so the step must
    // change nothing.
    const std::vector<Case> cases = {
        {"free space after typed with a thousands separator", type(&TdlgMoveResize::edtFreeSpaceAf, mb("1,234.5")),
         [](CI_RESIZE& c) { c.SetFreeAfterMB(1234.5); }},
        {"size typed", type(&TdlgMoveResize::edtNewSize, mb("300.0")), [](CI_RESIZE& c) { c.SetSizeMB(300); }},
        {"free space before typed", type(&TdlgMoveResize::edtFreeSpaceBef, mb("40.3")),
         [](CI_RESIZE& c) { c.SetFreeBeforeMB(40.3); }},
        {"Up in the size edit", key(&TdlgMoveResize::edtNewSize, VK_UP), [](CI_RESIZE& c) { c.IncSize(); }},
        {"Down in the size edit", key(&TdlgMoveResize::edtNewSize, VK_DOWN), [](CI_RESIZE& c) { c.DecSize(); }},
        {"Up in the free space before edit", key(&TdlgMoveResize::edtFreeSpaceBef, VK_UP),
         [](CI_RESIZE& c) { c.IncFreeBefore(); }},
        {"Down in the free space after edit", key(&TdlgMoveResize::edtFreeSpaceAf, VK_DOWN),
         [](CI_RESIZE& c) { c.DecFreeAfter(); }},
        {"size spin up", spin(&TdlgMoveResize::spnSize, TUDBtnType::btNext), [](CI_RESIZE& c) { c.IncSize(); }},
        {"free space after spin up", spin(&TdlgMoveResize::spnFreeSpaceAf, TUDBtnType::btNext),
         [](CI_RESIZE& c) { c.IncFreeAfter(); }},
        {"free space before spin down at 0", spin(&TdlgMoveResize::spnFreeSpaceBef, TUDBtnType::btPrev),
         [](CI_RESIZE&) {}},
        {"size spin down", spin(&TdlgMoveResize::spnSize, TUDBtnType::btPrev),
         [](CI_RESIZE& c) { c.DecSize(); }},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " with '" + thousands + "' and '" + decimal + "'");
      auto* dlg = Open(m, big.start);
      // Has to come after Open, which makes the selection, and before the action, so that the twin
      // starts from the same values as the dialog's own command.
      CI_RESIZE twin(CI_TYPE_RESIZE, m.selection());
      c.onDialog(*dlg);
      c.onCommand(twin);
      const CI_RESIZE& command = *dlg->Command();
      // Any lowest start would do here, since it is added on both sides; 0 keeps the comparison to
      // free space and size.
      EXPECT_EQ(Planned(command, 0), Planned(twin, 0));
      EXPECT_EQ(command.GetSizeMB(), twin.GetSizeMB());
      EXPECT_EQ(command.GetFreeBeforeMB(), twin.GetFreeBeforeMB());
      EXPECT_EQ(command.GetFreeAfterMB(), twin.GetFreeAfterMB());
      EXPECT_EQ(dlg->edtNewSize->Text(), model::FormatMbText(twin.GetSizeMB(), thousands, decimal));
      EXPECT_EQ(dlg->edtFreeSpaceBef->Text(), model::FormatMbText(twin.GetFreeBeforeMB(), thousands, decimal));
      EXPECT_EQ(dlg->edtFreeSpaceAf->Text(), model::FormatMbText(twin.GetFreeAfterMB(), thousands, decimal));
      uint32_t size = 0, minimum = 0, maximum = 0;
      twin.GetSizes(&size, &minimum, &maximum);
      // The place is computed from the twin's figures, while the track and limits are the dialog's
      // own. This therefore checks that the bar was placed again after the change, not that the
      // track or limits are right.
      EXPECT_EQ(dlg->Bar(), model::PlaceBar(dlg->Track(), dlg->Limits(), size, minimum, maximum, twin.GetFreeBefore(),
                                            twin.GetFreeBeforeMB() == 0, twin.GetFreeAfterMB() == 0));
      dlg->Free();
    }
  }
}

// A text that is no number, left or confirmed with OK, is said in the error box and stays in
// its field with the focus; the command keeps its values and OK records nothing.
TEST(ResizeDialog, ATextThatIsNoNumberIsSaidAndKeptWithTheFocus) {
  CommandMachine m(30, {kData, kMore});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  model::QJ_GUI gui;
  for (TEdit* TdlgMoveResize::*field :
       {&TdlgMoveResize::edtNewSize, &TdlgMoveResize::edtFreeSpaceBef, &TdlgMoveResize::edtFreeSpaceAf}) {
    // The texts cover letters alone, a letter before and after a digit, an empty field and a
    // second decimal point. A reader that stops at the first bad character would take 5a as 5 and
    // fail here.
    for (const char* text : {"abc", "a5", "5a", "", "1.2.3"}) {
      SCOPED_TRACE(std::string("'") + text + "'");
      // Stands in for the real message boxes, so nothing waits for a user and each request can be
      // read back from the list.
      auto boxes = std::make_shared<TScriptedMessageBoxes>();
      Application->SetMessageBoxService(boxes);
      auto* dlg = Open(m, kMore.start);
      // Show returns at once, unlike ShowModal, so the test can go on working in the open form.
      dlg->Show();
      // Never changed, so it holds the values the dialog's command must still have after the bad
      // text.
      const CI_RESIZE twin(CI_TYPE_RESIZE, m.selection());
      TEdit* edit = dlg->*field;
      edit->SetFocus();
      edit->SetText(text);
      edit->OnExit(edit);
      // An ASSERT, because the next lines read the first request and must not run on an empty
      // list.
      ASSERT_EQ(boxes->Requests.size(), 1u) << edit->Name();
      EXPECT_EQ(boxes->Requests[0].text, "Value entered is not a valid number");
      EXPECT_EQ(boxes->Requests[0].caption, "Error");
      EXPECT_TRUE(boxes->Requests[0].flags & MB_ICONERROR);
      EXPECT_EQ(edit->Text(), text) << "the text stays for the user to mend";
      EXPECT_EQ(dlg->ActiveControl(), edit);
      EXPECT_EQ(Planned(*dlg->Command(), 0), Planned(twin, 0));
      // OK with the text still there: said again, the dialog stays and records nothing.
      dlg->btnOK->Click();
      // Two in all: one from leaving the field and one from OK. A third would mean that OK had
      // reported the same text twice.
      EXPECT_EQ(boxes->Requests.size(), 2u);
      EXPECT_EQ(dlg->ModalResult(), mrNone);
      EXPECT_EQ(dlg->ActiveControl(), edit);
      EXPECT_EQ(m.engine().GetPendingCount(), 0);
      // The service belongs to the shared Application, so it is taken out again before the next
      // pass installs its own list.
      Application->SetMessageBoxService(nullptr);
      dlg->Free();
    }
  }
}

// Selects the line of the cluster list carrying `bytes` as the user would.
void PickCluster(TdlgMoveResizeFAT& dlg, int bytes) {
  // Searches by value and not by line number, as the lines offered depend on the volume and the
  // preferences.
  for (int i = 0; i < dlg.cbxClustSize->Items.Count(); ++i)
    if (dlg.cbxClustSize->GetVal(i) == bytes) dlg.cbxClustSize->UserSelected(i);
  // Fails if the size was not on offer or the choice did not take. In a helper this ASSERT ends
  // only the helper; the calling test goes on and is marked as failed.
  ASSERT_EQ(dlg.cbxClustSize->GetVal(ui::kCurrentLine), bytes);
}

// Gives the yes/no questions in the order they were asked, each as title id, slash, text id, so a
// title of 892 with the text 891 reads 892/891.
std::vector<std::string> Questions(const kvtest::ScriptBridge& bridge) {
  std::vector<std::string> asked;
  for (const auto& e : bridge.EventsOf(BridgeCall::ConfirmYesNo))
    asked.push_back(std::to_string(e.titleId) + "/" + std::to_string(e.textId));
  return asked;
}

// The result and the record are checked apart because they can differ: answering No to the cluster
// question still closes with mrOk but records nothing, while OK without a change closes with
// mrCancel and an error.
TEST(ResizeDialog, OkClosesAsTheCommitDecides) {
  CommandMachine m(30, {kData, kMore});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  model::QJ_GUI gui;
  struct Case {
    const char* name;
    bool fat;
    std::function<void(TdlgMoveResize&)> edit;
    std::vector<KVRET> answers;
    TModalResult result;
    std::vector<KVRET> errors;
    std::vector<std::string> questions;
    bool recorded;
  };
  const std::vector<Case> cases = {
      {"nothing changed", false, [](TdlgMoveResize&) {}, {}, mrCancel, {CI_ERR_NO_CHANGE}, {}, false},
      {"grown by the spin", false, [](TdlgMoveResize& d) { d.spnSize->Step(TUDBtnType::btNext); }, {}, mrOk, {}, {},
       true},
      {"a size typed and not yet left", false,
       [](TdlgMoveResize& d) {
         // OnExit is left out on purpose: the field still has the focus when OK is clicked, so OK
         // itself must take over the typed 60.0.
         d.edtNewSize->SetText("60.0");
         d.SetActiveControl(d.edtNewSize);
       },
       {}, mrOk, {}, {}, true},
      {"FAT, nothing changed", true, [](TdlgMoveResize&) {}, {}, mrCancel, {CI_ERR_NO_CHANGE}, {}, false},
      {"FAT, cluster size only, No", true,
       [](TdlgMoveResize& d) { PickCluster(static_cast<TdlgMoveResizeFAT&>(d), 4096); }, {UI_ANSWER_NO}, mrOk, {},
       {"892/891"}, false},
      {"FAT, cluster size only, Yes", true,
       [](TdlgMoveResize& d) { PickCluster(static_cast<TdlgMoveResizeFAT&>(d), 4096); }, {UI_ANSWER_YES}, mrOk, {},
       {"892/891"}, true},
      {"FAT, moved and another cluster size", true,
       [](TdlgMoveResize& d) {
         PickCluster(static_cast<TdlgMoveResizeFAT&>(d), 4096);
         // Once the partition has moved as well, the change is no longer one of cluster size
         // alone, and the question 892/891 must not appear.
         d.spnFreeSpaceBef->Step(TUDBtnType::btPrev);
       },
       {}, mrOk, {}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bridge lives as long as the machine and collects events from each case, so the list is
    // emptied before the next one is counted.
    m.bridge().ClearEvents();
    const int pending = m.engine().GetPendingCount();
    // Both kinds are handled through the base class. The cases that cast to the FAT dialog for
    // PickCluster are valid because they also set fat, which opens that class here.
    TdlgMoveResize* dlg = c.fat ? Open<TdlgMoveResizeFAT>(m, kMore.start) : Open(m, kMore.start);
    ASSERT_NE(dlg->Command()->GetClusterSize(), 4096u) << "the fixture's volume has other clusters";
    c.edit(*dlg);
    // Queued before the click, since OK asks its questions while the click is still being handled.
    for (KVRET answer : c.answers) m.bridge().Answer(answer);
    dlg->btnOK->Click();
    EXPECT_EQ(dlg->ModalResult(), c.result);
    std::vector<KVRET> errors;
    for (const auto& e : m.bridge().EventsOf(BridgeCall::ShowError)) {
      errors.push_back(e.code);
      EXPECT_EQ(e.severity, CI_ERROR_SEVERITY);
    }
    EXPECT_EQ(errors, c.errors);
    EXPECT_EQ(Questions(m.bridge()), c.questions);
    EXPECT_EQ(m.engine().GetPendingCount(), pending + (c.recorded ? 1 : 0));
    dlg->Free();
    // A recorded change would leave MORE with another size or start, and the next case opens it at
    // its old start. Stopping and starting the machine drops the pending change.
    if (c.recorded) {
      m.Stop();
      m.Start();
    }
  }
  // Cancel and Help.
  auto* dlg = Open(m, kMore.start);
  EXPECT_EQ(dlg->HelpContext, 60);
  auto boxes = std::make_shared<TScriptedMessageBoxes>();
  Application->SetMessageBoxService(boxes);
  dlg->btnHelp->Click();
  Application->SetMessageBoxService(nullptr);
  EXPECT_EQ(Application->LastHelpContext(), 60);
  // A real change is made first, so the check for no pending operation shows that Cancel discards
  // it.
  dlg->spnSize->Step(TUDBtnType::btNext);
  dlg->btnCancel->Click();
  EXPECT_EQ(dlg->ModalResult(), mrCancel);
  dlg->Free();
  EXPECT_EQ(m.engine().GetPendingCount(), 0);
}

// FAT32 with clusters below the 4 KB of a new FAT32 volume: the dialog offers its own cluster
// size (shown in the list) over a range that holds the present size, OK without a change says
// so, and a grown size keeps the clusters and is written by Apply.
TEST(ResizeDialog, AFat32VolumeWithSmallClustersKeepsThemAndItsSize) {
  // The extra options go to mkfs.fat: FAT32 with one sector per cluster, so 512 bytes. At 25
  // cylinders the volume has about 400,000 sectors, well above the 65,525 clusters a FAT32 volume
  // needs.
  const CmdVolume small{63, 25 * C - 63, "SMALL32", 400, "b", "-F 32 -s 1"};
  CommandMachine m(30, {small});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  model::QJ_GUI gui;
  // The unchanged pass comes first and records nothing, so the second pass opens the same volume
  // and exactly one operation is pending after the loop.
  for (bool grow : {false, true}) {
    SCOPED_TRACE(grow ? "grown" : "nothing changed");
    m.bridge().ClearEvents();
    TdlgMoveResizeFAT* dlg = nullptr;
    {
      // Installed only while the dialog opens. Once the block ends the machine's own bridge is
      // back, and the errors OK raises are recorded where the checks below look for them.
      UIBRIDGE measuring(kvPreferences);
      ScopedUiBridge install(&measuring);
      dlg = Open<TdlgMoveResizeFAT>(m, small.start);
    }
    const CI_RESIZE& command = *dlg->Command();
    EXPECT_EQ(command.GetClusterSize(), 512u);
    EXPECT_EQ(dlg->cbxClustSize->GetVal(ui::kCurrentLine), 512);
    uint32_t size = 0, minimum = 0, maximum = 0;
    command.GetSizes(&size, &minimum, &maximum);
    // The present size has to lie within the range; otherwise OK would report an invalid value
    // instead of no change, and growing by a step would fail too.
    EXPECT_LE(minimum, size);
    EXPECT_LE(size, maximum);
    EXPECT_EQ(dlg->lblMinSizeVal->Caption(), model::FormatMbText(command.GetMinSizeMB(), ',', '.') + " MB");
    EXPECT_EQ(dlg->lblMaxSizeVal->Caption(), model::FormatMbText(command.GetMaxSizeMB(), ',', '.') + " MB");
    // Taken while the dialog is still as it opened, before the spin or OK alters it.
    if (!grow) kvtest::ExpectFormShot(dlg, "resize_fat32_small_clusters.png");
    if (grow) dlg->spnSize->Step(TUDBtnType::btNext);
    dlg->btnOK->Click();
    std::vector<KVRET> errors;
    for (const auto& e : m.bridge().EventsOf(BridgeCall::ShowError)) errors.push_back(e.code);
    EXPECT_EQ(errors, grow ? std::vector<KVRET>{} : std::vector<KVRET>{CI_ERR_NO_CHANGE});
    EXPECT_EQ(dlg->ModalResult(), grow ? mrOk : mrCancel);
    EXPECT_EQ(command.GetClusterSize(), 512u);
    dlg->Free();
  }
  ASSERT_EQ(m.engine().GetPendingCount(), 1);
  ASSERT_NO_FATAL_FAILURE(m.Apply());
  std::string info;
  // minfo reads the file system inside the image at the byte offset after @@, here 63 * 512 =
  // 32256. The start is widened to 64 bits before the multiplication, which in 32 bits would
  // overflow from sector 8,388,608 on.
  EXPECT_EQ(kvtest::Run("MTOOLS_SKIP_CHECK=1 minfo -i " + kvtest::Quote(m.image()) + "@@" +
                            std::to_string(uint64_t{small.start} * 512) + " ::",
                        &info),
            0);
  EXPECT_NE(info.find("cluster size: 1 sectors\n"), std::string::npos) << info;
  // One spin step is one cylinder: 25 * C - 63 becomes 26 * C - 63 with the start unchanged.
  m.ExpectKept(0, small.start, 26 * C - 63);
}

TEST(ResizeDialog, ASizeOutsideTheRangeIsRefusedWith951) {
  // FAT16 with 64 KB clusters beyond what FAT16 may have without that preference: the
  // largest size is below the current one.
  const CmdVolume wide{63, 270 * C - 63, "WIDE", 0, "6", "-s 128"};
  CommandMachine m(271, {wide});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  auto* dlg = Open(m, wide.start);
  // Makes sure the fixture really is out of range before the refusal is tested.
  ASSERT_GT(dlg->Command()->GetSizeMB(), dlg->Command()->GetMaxSizeMB());
  dlg->btnOK->Click();
  EXPECT_EQ(dlg->ModalResult(), mrCancel);
  const auto shown = m.bridge().EventsOf(BridgeCall::ShowError);
  ASSERT_EQ(shown.size(), 1u);
  // Nothing was edited, yet the code is not CI_ERR_NO_CHANGE: the range is judged before the
  // question of whether anything changed.
  EXPECT_EQ(shown[0].code, CI_ERR_INVALID_VALUE);
  EXPECT_EQ(m.engine().GetPendingCount(), 0);
  dlg->Free();
}

TEST(ResizeDialog, TheClusterListOffers64KOnlyWithThePreference) {
  // Large enough for FAT16 with 64 KB clusters.
  const CmdVolume big{63, 40 * C - 63, "BIG"};
  CommandMachine m(41, {big});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  ASSERT_NE(kvPreferences, nullptr);
  // The preferences object is shared with other tests, so the old setting is kept here and put
  // back at the end.
  const bool saved = kvPreferences->Allow64KClusters();
  for (bool allow : {false, true}) {
    SCOPED_TRACE(allow ? "64K allowed" : "64K not allowed");
    // Allowed in both passes while the dialog opens, so the command's mask contains 64 KB each
    // time. The preference alone then decides whether the list shows it.
    kvPreferences->SetAllow64KClusters(true);
    m.bridge().ClearEvents();
    TdlgMoveResizeFAT* dlg = nullptr;
    {
      // The sizes are measured through the engine's bridge.
      UIBRIDGE measuring(kvPreferences);
      ScopedUiBridge install(&measuring);
      dlg = Open<TdlgMoveResizeFAT>(m, big.start);
    }
    const uint32_t mask = dlg->Command()->GetClusterSizeMask();
    // Bit n of the mask stands for clusters of 512 << n bytes, so 0x80, bit 7, is 65536.
    EXPECT_NE(mask & 0x80, 0u);
    // The list is filled again under the preference.
    kvPreferences->SetAllow64KClusters(allow);
    // Filling comes before the update, which is what shows the command's cluster size as the
    // current line of the new list.
    dlg->FillClusterSizes();
    dlg->UpdateFromCommand(false);
    std::vector<std::string> expected;
    const char* texts[] = {"512", "1 K", "2 K", "4 K", "8 K", "16 K", "32 K", "64 K (NT)"};
    for (int bit = 0; bit < (allow ? 8 : 7); ++bit)
      if (mask & (1u << bit)) expected.push_back(texts[bit] + std::string(" = ") + std::to_string(512 << bit));
    std::vector<std::string> items;
    for (int i = 0; i < dlg->cbxClustSize->Items.Count(); ++i)
      items.push_back(dlg->cbxClustSize->GetStr(i) + " = " + std::to_string(dlg->cbxClustSize->GetVal(i)));
    EXPECT_EQ(items, expected);
    EXPECT_EQ(dlg->cbxClustSize->GetVal(ui::kCurrentLine), static_cast<int>(dlg->Command()->GetClusterSize()));
    if (allow) {
      PickCluster(*dlg, 65536);
      // Answers are used in the order queued, so Yes goes to 892/891 and No to 824/823. The second
      // No leaves the operation unrecorded although the dialog closes with mrOk.
      m.bridge().Answer(UI_ANSWER_YES);  // the cluster size only
      m.bridge().Answer(UI_ANSWER_NO);   // not for Windows NT only
      dlg->btnOK->Click();
      EXPECT_EQ(dlg->ModalResult(), mrOk);
      EXPECT_EQ(Questions(m.bridge()), (std::vector<std::string>{"892/891", "824/823"}));
      EXPECT_EQ(m.engine().GetPendingCount(), 0);
    }
    dlg->Free();
  }
  kvPreferences->SetAllow64KClusters(saved);
}

// Three operations build on one another without an Apply in between: each dialog must see the disk
// as the earlier ones have planned it. All are then written together and compared with the plan.
TEST(ResizeDialog, AResizeAndAMoveThroughTheDialogAreWrittenByApply) {
  CommandMachine m(30, {kData, kMore});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  model::QJ_GUI gui;
  // DATA shrinks by two cylinders with the size spin.
  auto* dlg = Open(m, kData.start);
  EXPECT_EQ(dlg->pnlResizeBar->Color(), 0x00FF00);  // FAT16
  EXPECT_EQ(dlg->pnlMinSize->Color(), 0x00C000);
  dlg->spnSize->Step(TUDBtnType::btPrev);
  dlg->spnSize->Step(TUDBtnType::btPrev);
  EXPECT_EQ(Planned(*dlg->Command(), kData.start), (Placement{kData.start, kData.size - 2 * C}));
  dlg->btnOK->Click();
  EXPECT_EQ(dlg->ModalResult(), mrOk);
  dlg->Free();
  // MORE moves down to the end of DATA by its body.
  dlg = Open(m, kMore.start);
  // Pulling the body to track x 0 goes beyond the limit, so MORE stops at the lowest start, which
  // is now 6 * C because DATA has given up two cylinders.
  Drag(*dlg, dlg->pnlResizeBar, dlg->Bar().left + 40, 0);
  EXPECT_EQ(Planned(*dlg->Command(), 6 * C), (Placement{6 * C, kMore.size}));
  dlg->btnOK->Click();
  EXPECT_EQ(dlg->ModalResult(), mrOk);
  dlg->Free();
  // Then grows by two cylinders into the free space behind it by its right edge.
  dlg = Open(m, 6 * C);
  Drag(*dlg, dlg->pnlDragAreaR, dlg->Bar().Right() - 3, dlg->Bar().Right() - 3 + 32);
  EXPECT_EQ(Planned(*dlg->Command(), 6 * C), (Placement{6 * C, kMore.size + 2 * C}));
  dlg->btnOK->Click();
  EXPECT_EQ(dlg->ModalResult(), mrOk);
  dlg->Free();
  EXPECT_EQ(m.bridge().Count(BridgeCall::ShowError), 0u);

  // One line per partition with start, size and type: 63 96327 6 and 96390 128520 6. The planned
  // table is compared before Apply and the table read back from the image after it.
  const std::string expected = "63 " + std::to_string(6 * C - 63) + " 6\n" + std::to_string(6 * C) + " " +
                               std::to_string(kMore.size + 2 * C) + " 6\n";
  EXPECT_EQ(m.ModelTable(), expected);
  ASSERT_NO_FATAL_FAILURE(m.Apply());
  EXPECT_EQ(m.Table(), expected);
  // Besides the table, the contents must have survived at the new places, which matters most for
  // MORE, as its data had to move.
  m.ExpectKept(0, kData.start, 6 * C - 63);
  m.ExpectKept(1, 6 * C, kMore.size + 2 * C);
}

// The logical volume limits both edges: the left one may not pass cylinder 10, where it begins,
// and the right one may not come in below 14 * C, where it ends, which leaves 4 * C. Outwards the
// left edge reaches 8 * C, the end of the volume before, for a size of 16 * C.
TEST(ResizeDialog, AnExtendedPartitionKeepsItsLogicalsAndDoesNotMoveByItsBody) {
  // The extended partition holds one logical volume in its first four cylinders.
  const CmdVolume logical{10 * C + 63, 4 * C - 63, "LOGICAL"};
  CommandMachine m(30, {kBare, kExtended, logical});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  model::QJ_GUI gui;
  // A first dialog is opened just to learn the lowest start, against which Planned measures the
  // free space in the cases.
  auto* probe = Open(m, kExtended.start);
  ASSERT_TRUE(probe->Extended());
  const uint32_t lowest = kExtended.start - probe->Command()->GetFreeBefore();
  probe->Free();
  enum Where { kLeftEdge, kRightEdge, kBody };
  struct Case {
    const char* name;
    Where where;
    int dx;
    Placement planned;
  } cases[] = {
      {"left edge stops at the logical", kLeftEdge, 400, {10 * C, 14 * C}},
      {"right edge stops at the logical's end", kRightEdge, -400, {10 * C, 4 * C}},
      {"left edge out to the free space before", kLeftEdge, -400, {8 * C, 16 * C}},
      {"body does not move", kBody, 60, {10 * C, 14 * C}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* dlg = Open(m, kExtended.start);
    const model::BarPlace bar = dlg->Bar();
    // The inner block is a child of the bar while the anchor is a position on the track, so the
    // bar's left is taken off.
    EXPECT_EQ(dlg->pnlMinSize->Left(), dlg->Limits().anchor - bar.left);
    switch (c.where) {
      case kLeftEdge: Drag(*dlg, dlg->pnlDragAreaL, bar.left + 3, bar.left + 3 + c.dx); break;
      case kRightEdge: Drag(*dlg, dlg->pnlDragAreaR, bar.Right() - 3, bar.Right() - 3 + c.dx); break;
      case kBody: Drag(*dlg, dlg->pnlResizeBar, bar.left + 60, bar.left + 60 + c.dx); break;
    }
    EXPECT_EQ(Planned(*dlg->Command(), lowest), c.planned);
    // The inner block stays over the logical partitions.
    EXPECT_EQ(dlg->pnlResizeBar->Left() + dlg->pnlMinSize->Left(), dlg->Limits().anchor);
    dlg->Free();
  }
}

// The drag cursor is handed in through the constructor. Any number that differs from the standard
// cursors checked here will do, as it is only compared.
TEST(ResizeDialog, ThePointerShowsTheInstalledDragCursorOverTheBarBody) {
  CommandMachine m(30, {kData, kMore});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  constexpr TCursor kInstalled = 7;
  auto* dlg = NewForm<TdlgMoveResize>(nullptr, m.Select(kMore.start), kInstalled);
  EXPECT_EQ(dlg->pnlResizeBar->Cursor(), kInstalled);
  EXPECT_EQ(dlg->pnlMinSize->Cursor(), kInstalled);
  struct Case {
    const char* name;
    std::function<void()> move;
    TCursor cursor;
  } cases[] = {
      {"over the body", [&] { dlg->pnlResizeBar->MouseMove(0, 60, 4); }, kInstalled},
      {"over the inner block", [&] { dlg->pnlMinSize->MouseMove(0, 2, 4); }, kInstalled},
      {"over the left drag area", [&] { dlg->pnlDragAreaL->MouseMove(0, 2, 4); }, crSizeWE},
      {"over the right handle", [&] { dlg->pnlDragHandleR->MouseMove(0, 2, 2); }, crSizeWE},
      {"below the bar", [&] { dlg->pnlResizeBar->MouseMove(0, 60, dlg->pnlResizeBar->Height()); }, crArrow},
      {"over the free space", [&] { dlg->pnlSpaceAfter->MouseMove(0, 5, 5); }, crArrow},
  };
  // The case below the bar uses y equal to the bar's Height, the first row outside it, since rows
  // inside run from 0 to Height - 1. There the cursor must fall back to the arrow.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set to a cursor no case expects, so a move that leaves the cursor untouched cannot pass.
    Application->SetScreenCursor(crHourGlass);
    c.move();
    EXPECT_EQ(Application->ScreenCursor(), c.cursor);
  }
  dlg->Free();
  // The screen cursor belongs to the shared Application and would otherwise stay changed for later
  // tests.
  Application->SetScreenCursor(crDefault);
}

TEST(ResizeDialog, AClusterSizeChosenInTheFatVariantIsWrittenWithTheSizeKept) {
  CommandMachine m(30, {kData, kMore});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  model::QJ_GUI gui;
  auto* dlg = Open<TdlgMoveResizeFAT>(m, kMore.start);
  // The test needs a starting size other than 4096, or the choice would change nothing and OK
  // would end with an error.
  ASSERT_EQ(dlg->Command()->GetClusterSize(), 2048u) << "mkfs.fat's choice for the fixture";
  PickCluster(*dlg, 4096);
  // The limits shown are the command's after the choice.
  EXPECT_EQ(dlg->lblMinSizeVal->Caption(), model::FormatMbText(dlg->Command()->GetMinSizeMB(), ',', '.') + " MB");
  // The smallest size depends on the clusters, so the limit drawn on the track has to be worked
  // out again after the choice, just like the caption above.
  uint32_t minimum = 0;
  dlg->Command()->GetSizes(nullptr, &minimum, nullptr);
  EXPECT_EQ(dlg->Limits().minPixels, dlg->Track().ToPixels(minimum));
  EXPECT_EQ(Planned(*dlg->Command(), 8 * C), (Placement{kMore.start, kMore.size}));
  m.bridge().Answer(UI_ANSWER_YES);  // only the cluster size has changed: go on
  dlg->btnOK->Click();
  EXPECT_EQ(dlg->ModalResult(), mrOk);
  EXPECT_EQ(Questions(m.bridge()), std::vector<std::string>{"892/891"});
  dlg->Free();
  const std::string expected = m.ModelTable();
  ASSERT_NO_FATAL_FAILURE(m.Apply());
  EXPECT_EQ(m.Table(), expected);
  std::string info;
  // MORE begins at sector 192780, byte 98,703,360 of the image. The 8 sectors per cluster expected
  // below are 8 * 512 = 4096 bytes.
  EXPECT_EQ(kvtest::Run("MTOOLS_SKIP_CHECK=1 minfo -i " + kvtest::Quote(m.image()) + "@@" +
                            std::to_string(uint64_t{kMore.start} * 512) + " ::",
                        &info),
            0);
  EXPECT_NE(info.find("cluster size: 8 sectors\n"), std::string::npos) << info;
  m.ExpectKept(0, kData.start, kData.size);
  m.ExpectKept(1, kMore.start, kMore.size);
}

TEST(ResizeDialog, ALogicalPartitionMovedByItsBodyIsWrittenByApply) {
  // Above 32 MB, so that its type stays 6.
  const CmdVolume logical{10 * C + 63, 5 * C - 63, "LOGICAL", 600};
  CommandMachine m(30, {kBare, kExtended, logical});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  model::QJ_GUI gui;
  auto* dlg = Open(m, logical.start);
  ASSERT_FALSE(dlg->Extended());
  // Read before any edit, as the free space before the volume changes with each one while the
  // lowest start is needed later for the drag.
  const uint32_t lowest = logical.start - dlg->Command()->GetFreeBefore();
  // Out to the free space before the extended partition the memo warns that the extended
  // partition grows with it, and is empty again once it is back.
  EXPECT_EQ(dlg->mmoMessage->Lines.Count(), 0);
  const std::string before = dlg->edtFreeSpaceBef->Text();
  // No free space before means the volume starts at the lowest place, which lies ahead of the
  // extended partition, so that has to grow to hold it.
  dlg->edtFreeSpaceBef->SetText("0.0");
  dlg->edtFreeSpaceBef->OnExit(dlg->edtFreeSpaceBef);
  EXPECT_EQ(dlg->Command()->GetWarning(), uint32_t{model::WARN_EXTENDED_RESIZED});
  ASSERT_EQ(dlg->mmoMessage->Lines.Count(), 1);
  EXPECT_EQ(dlg->mmoMessage->Lines.Get(0), QJCPPB_UIBRIDGE::GetMessageString(model::WARN_EXTENDED_RESIZED));
  // Guards the comparison above, which would also hold if the message lookup gave an empty text on
  // both sides.
  EXPECT_NE(dlg->mmoMessage->Lines.Get(0), "");
  // Typing the old text back returns the volume to its first place, so the drag starts from there
  // and the warning must go.
  dlg->edtFreeSpaceBef->SetText(before);
  dlg->edtFreeSpaceBef->OnExit(dlg->edtFreeSpaceBef);
  EXPECT_EQ(dlg->mmoMessage->Lines.Count(), 0);
  // ToPixels includes the track's h, which is why the bar's left in the first test is ToPixels
  // less 24. Here too h is taken off to get the distance for three cylinders, with two pixels
  // added.
  Drag(*dlg, dlg->pnlResizeBar, dlg->Bar().left + 40, dlg->Bar().left + 40 + dlg->Track().ToPixels(3 * C) -
                                                           dlg->Track().h + 2);
  const Placement planned = Planned(*dlg->Command(), lowest);
  EXPECT_EQ(planned.size, logical.size);
  EXPECT_GT(planned.start, logical.start);
  // For example, the original start 160713 less 63 is 160650, exactly ten cylinders. The test
  // accepts any later start on this grid and does not fix the number of cylinders moved.
  EXPECT_EQ((planned.start - 63) % C, 0u) << "a logical volume begins one track into its cylinder";
  dlg->btnOK->Click();
  EXPECT_EQ(dlg->ModalResult(), mrOk);
  dlg->Free();
  const std::string expected = m.ModelTable();
  ASSERT_NO_FATAL_FAILURE(m.Apply());
  EXPECT_EQ(m.Table(), expected);
  // Looks for the volume's own line, since the table also lists the other partitions.
  EXPECT_NE(expected.find(std::to_string(planned.start) + " " + std::to_string(logical.size) + " 6\n"),
            std::string::npos)
      << expected;
  // Index 2 is the logical volume's place in the list given to the machine; its files must be
  // found at the new start.
  m.ExpectKept(2, planned.start, logical.size);
}

}  // namespace

}  // namespace dlg_resize_test
