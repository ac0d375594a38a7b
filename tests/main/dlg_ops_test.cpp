// The small operation dialogs over a disk image partitioned by sfdisk with FAT16 volumes made
// by mkfs.fat and filled by mcopy: their forms and the error field their opener reads, the
// label keys typed into the real edit widget, input errors that keep the dialog open with the
// edit selected, and every edit made through its dialog and applied, after which outside
// tools read the image and the other partitions keep their bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/kvpart.h"
#include "tests/forms/controls_test_util.h"
#include "tests/model/ci_machine.h"
#include "platform/forms/all.h"
#include "platform/forms/qt/qt_handles.h"
#include "ui/main/dlg_ops.h"
#include "ui/model/qj_gui.h"
#include "ui/model/vfilesystem.h"
#include "ui/model/vpartition.h"

// After the machine, whose parameters are named as Qt's keywords are.
#include <QApplication>
#include <QKeyEvent>
#include <QWidget>

// This file's names stay its own when test files are compiled together.
namespace dlg_ops_test {

namespace {

using namespace platform::forms;
using modeltest::CiMachine;
using modeltest::kCyl;
using modeltest::Slot;
using ui::TOpDialog;

// C: FAT16 "R&D", active (0-10); BRAVO, a FAT16 large enough for FAT32 (10-50); a hidden
// FAT16 (50-60); a FAT16 without a label (60-70); free space after.
constexpr uint32_t kFirst = 63;
// Partitions are looked up by start sector throughout, so these three must agree with the first
// column of kSlots. Only the first partition breaks the pattern: its slot says cylinder 0 but it
// begins one track in, at sector 63.
constexpr uint32_t kBravo = 10 * kCyl;
constexpr uint32_t kHidden = 50 * kCyl;
constexpr uint32_t kNoName = 60 * kCyl;
// Each row gives the first cylinder, the number of cylinders, the type in hex as sfdisk takes it
// and the active flag. The last row has no label, and Prepare makes that volume itself.
const std::vector<Slot> kSlots = {{0, 10, "6", true, false, "ALPHA"},
                                  {10, 40, "6", false, false, "BRAVO"},
                                  {50, 10, "16", false, false, "HIDDEN"},
                                  {60, 10, "6"}};

// The label R&D puts an ampersand into every caption that shows C:. The two tools count
// differently: mtools wants a byte offset after @@, here 63 * 512 = 32256, while mkfs.fat takes
// its offset in sectors and its size in blocks of 1 KiB, hence the division by 2. A failed ASSERT
// leaves this function but not the test that made the machine.
void Prepare(const std::string& image) {
  ASSERT_EQ(kvtest::Run(std::string(CiMachine::kMtools) + "mlabel -i " + kvtest::Quote(image) + "@@" +
                        std::to_string(uint64_t{kFirst} * 512) + " '::R&D'"), 0);
  ASSERT_EQ(kvtest::Run("mkfs.fat -F 16 -i 5678EF01 --offset " + std::to_string(kNoName) + " " +
                        kvtest::Quote(image) + " " + std::to_string(uint64_t{10} * kCyl / 2) + " >/dev/null 2>&1"),
            0);
}

// The machine with the presentation object the main window makes.
struct Machine {
  // A test with its own table passes nullptr or its own function for prepare, since Prepare writes
  // a volume at kNoName, which a smaller table does not hold.
  explicit Machine(const std::vector<Slot>& table = kSlots,
                   const std::function<void(const std::string&)>& prepare = Prepare)
      : m(table, 3, prepare) {}
  // Declared before the machine so that it is constructed first and destroyed last, and is there
  // for the whole life of the machine.
  model::QJ_GUI gui;
  CiMachine m;
};

// Counts the system beeps while it lives.
struct Beeps {
  // The service captures this object's address, so the destructor has to remove it; otherwise a
  // later beep would write to a counter that no longer exists.
  Beeps() { Application->SetBeepService([this](unsigned) { ++count; }); }
  ~Beeps() { Application->SetBeepService({}); }
  int count = 0;
};

// The key typed on the keyboard into the edit's own widget (the dialog is shown).
void TypeKey(TCustomEdit* edit, char key) {
  // The event goes to the Qt widget and not to a handler, so a key takes the same path as a real
  // one: a disabled box ignores it, and the dialog's key check runs before the text changes.
  QWidget* w = platform::forms::qt::WidgetOf(edit);
  ASSERT_NE(w, nullptr);
  // Qt names letter keys by their capitals, so 'a' (97) becomes 97 - 97 + 65 = 65, Qt::Key_A; the
  // typed case travels in the event's text. Backspace has a Qt code unlike its character, and the
  // other characters used here serve as their own key code.
  const int qtKey = key == '\b' ? Qt::Key_Backspace : key >= 'a' && key <= 'z' ? key - 'a' + 'A' : key;
  QKeyEvent press(QEvent::KeyPress, qtKey, Qt::NoModifier, QString(QChar(key)));
  // sendEvent delivers before it returns, so the caller can read the edit's text and the beep
  // count at once.
  QApplication::sendEvent(w, &press);
  QKeyEvent release(QEvent::KeyRelease, qtKey, Qt::NoModifier, QString(QChar(key)));
  QApplication::sendEvent(w, &release);
}

// The dialog shown without its modal loop, so that its widgets take keys.
template <class D>
void ShowForKeys(D* dlg) {
  // Showing only queues part of the work; the messages are processed here so that the widgets are
  // up before the first key is sent.
  dlg->Show();
  Application->ProcessMessages();
}

// ---- the forms and their error field ---------------------------------------------------------

struct FormCase {
  const char* name;
  // Makes the dialog for a selection; whoever calls it frees the result, also when the dialog
  // reports an error.
  std::function<TOpDialog*(CI_SELECTION*)> make;
  const char* caption;  // before the partition's
  int helpContext;
  bool withPartition;  // the caption ends in " - " and the partition's caption
};
// GoogleTest finds this by its name and prints the case with it in a failure message, instead of a
// dump of the struct's bytes.
void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }

template <class D>
std::function<TOpDialog*(CI_SELECTION*)> Maker() {
  // The return type is spelled out because the lambda has to yield the common base pointer,
  // whatever D is.
  return [](CI_SELECTION* s) -> TOpDialog* { return NewForm<D>(Application, s); };
}

// Has no state of its own: each case builds a fresh machine in the test body, so no case sees
// another's edits.
class OperationForm : public ::testing::TestWithParam<FormCase> {};

// One dialog is made for a valid partition and sent through Help and Cancel, then a second one is
// made for a partition that does not exist. Together they give the contract for an opener: make
// the dialog, read GetErrorCode, show it only on KV_OK, and free it either way.
TEST_P(OperationForm, CaptionHelpButtonsAndTheErrorFieldForItsOpener) {
  const FormCase& c = GetParam();
  Machine machine;
  CiMachine& m = machine.m;
  ASSERT_TRUE(m.Select(kFirst));
  // Set beforehand so that the check below proves that making the dialog puts the normal cursor
  // back.
  Application->SetScreenCursor(crHourGlass);
  TOpDialog* dlg = c.make(m.selection());
  ASSERT_EQ(dlg->GetErrorCode(), KV_OK);
  EXPECT_EQ(Application->ScreenCursor(), crDefault);
  EXPECT_EQ(dlg->HelpContext, c.helpContext);
  // For the label case this is "Label Partition - C:R&D (FAT16B)". A window caption shows the
  // ampersand as it is, so it stays single here, unlike in the labels inside the dialog.
  EXPECT_EQ(dlg->Caption(), std::string(c.caption) + (c.withPartition ? " - C:R&D (FAT16B)" : ""));
  EXPECT_EQ(dlg->BorderStyle(), TFormBorderStyle::bsDialog);
  EXPECT_EQ(dlg->DefaultButton(), dlg->btnOK);
  EXPECT_EQ(dlg->CancelButton(), dlg->btnCancel);
  formstest::ScriptedBoxes boxes;
  dlg->btnHelp->Click();
  EXPECT_EQ(Application->LastHelpContext(), c.helpContext);
  // Help must leave the result at mrNone, since any other value would end a modal dialog.
  EXPECT_EQ(dlg->ModalResult(), mrNone);
  dlg->btnCancel->Click();
  EXPECT_EQ(dlg->ModalResult(), mrCancel);
  dlg->Free();
  // A cancelled dialog must leave no edit waiting in the engine.
  EXPECT_EQ(m.engine().GetPendingCount(), 0);

  // No partition at the selection: the command's error, for the opener to show.
  m.selection()->partition = 99;
  // A dialog is still returned when its command fails, with the error inside it, so it has to be
  // freed like a good one.
  dlg = c.make(m.selection());
  EXPECT_EQ(dlg->GetErrorCode(), CI_ERR_NO_SELECTION);
  dlg->Free();
}

INSTANTIATE_TEST_SUITE_P(
    Table, OperationForm,
    ::testing::Values(FormCase{"format verification", Maker<ui::TdlgFormatConf>(), "Format Verification", 76, false},
                      FormCase{"format", Maker<ui::TdlgFormat>(), "Format Partition", 76, false},
                      FormCase{"label", Maker<ui::TdlgLabel>(), "Label Partition", 75, true},
                      FormCase{"retest", Maker<ui::TdlgBSRetest>(), "Bad Sector Retest", 90, true},
                      FormCase{"hide", Maker<ui::TdlgHide>(), "Hide Partition", 91, true},
                      FormCase{"root", Maker<ui::TdlgResizeRoot>(), "Resize Root", 92, true},
                      FormCase{"set active", Maker<ui::TdlgSetActive>(), "Set Active Partition", 93, false},
                      FormCase{"delete",
                               [](CI_SELECTION* s) -> TOpDialog* {
                                 // The opener's command, kept for the dialog's life.
                                 static std::unique_ptr<CI_DELETE> command;
                                 // The dialog gets a bare pointer, so the command must outlive
                                 // this function, hence the static. A second call destroys the
                                 // first command, which is why the test frees its first dialog
                                 // before it makes another.
                                 command = std::make_unique<CI_DELETE>(CI_TYPE_DELETE, s);
                                 return NewForm<ui::TdlgDelete>(Application, command.get());
                               },
                               "Delete Partition", 74, false}),
    [](const auto& info) { return std::to_string(info.index); });

// In a label an ampersand marks the next letter as the accelerator, so a literal one must be
// doubled to be seen. An edit has no such rule and must hold the label as it is on disk, or the
// doubled form would be written back.
TEST(OperationForms, TextsShowThePartitionWithItsAmpersandsDoubled) {
  Machine machine;
  CiMachine& m = machine.m;
  ASSERT_TRUE(m.Select(kFirst));
  CI_DELETE command(CI_TYPE_DELETE, m.selection());
  auto* del = NewForm<ui::TdlgDelete>(Application, &command);
  EXPECT_EQ(del->lblPartID->Caption(), "Selected partition: C:R&&D (FAT16B)");
  // A long partition caption needs more room than the text the label was designed with, so the
  // width is fixed and does not follow that text.
  EXPECT_EQ(del->lblPartID->Width(), 320) << "the caption is not cut to the design text's width";
  EXPECT_EQ(del->lblCurVolLabelVal->Caption(), "R&&D");
  del->Free();
  auto* conf = NewForm<ui::TdlgFormatConf>(Application, m.selection());
  EXPECT_EQ(conf->lblPartID->Caption(), "Selected partition: C:R&&D (FAT16B)");
  EXPECT_EQ(conf->lblCurVolLabelVal->Caption(), "R&&D");
  // Cancel already uses the C, so Continue takes its second letter.
  EXPECT_EQ(conf->btnContinue->Caption(), "C&ontinue") << "its accelerator is not Cancel's";
  conf->Free();
  auto* label = NewForm<ui::TdlgLabel>(Application, m.selection());
  EXPECT_EQ(label->lblCurLabelVal->Caption(), "R&&D");
  EXPECT_EQ(label->edtNewLabel->Text(), "R&D");
  // A FAT label has 11 characters.
  EXPECT_EQ(label->edtNewLabel->MaxLength, 11);
  label->Free();
  // The selection moves to BRAVO while the argument is evaluated. The current active partition is
  // still C:, so the two labels below must name different partitions.
  auto* active = NewForm<ui::TdlgSetActive>(Application, m.Select(kBravo) ? m.selection() : nullptr);
  EXPECT_EQ(active->lblCurActiveVal->Caption(), "C:R&&D (FAT16B)");
  EXPECT_EQ(active->lblNewActiveVal->Caption(), "D:BRAVO (FAT16B)");
  EXPECT_EQ(active->lblSetActive1->Caption(), "Are you sure you want to change the active partition?");
  EXPECT_EQ(active->lblSetActive2->Caption(), "");
  active->Free();
  auto* format = NewForm<ui::TdlgFormat>(Application, m.selection());
  EXPECT_EQ(format->edtNewLabel->Text(), "BRAVO");
  // The choice of types depends on the volume's size: with 40 cylinders BRAVO is offered FAT32 but
  // no swap area, and the 10 cylinders of C: give the reverse.
  EXPECT_EQ(format->cbxPartType->Items.Lines(),
            (std::vector<std::string>{"FAT", "FAT32", "HPFS", "NTFS", "Linux Ext2"}));
  // The list opens on the type the volume has now, so pressing OK at once keeps FAT.
  EXPECT_EQ(format->SelectedType(), model::FST_FAT);
  format->Free();
  // Too small for FAT32, small enough for a swap area.
  format = NewForm<ui::TdlgFormat>(Application, m.Select(kFirst) ? m.selection() : nullptr);
  EXPECT_EQ(format->cbxPartType->Items.Lines(),
            (std::vector<std::string>{"FAT", "HPFS", "NTFS", "Linux Ext2", "Linux Swap"}));
  format->Free();
}

// ---- label keys --------------------------------------------------------------------------------

struct KeyCase {
  uint8_t type;
  const char* text;  // in the edit before the key
  // The selected characters are replaced by the key, so the check must judge the text as it would
  // be afterwards, not the text as it stands.
  int selStart, selLength;
  char key;
  const char* after;  // the edit's text afterwards
  int beeps;
};
void PrintTo(const KeyCase& c, std::ostream* os) {
  *os << int{c.type} << " '" << c.text << "' + '" << c.key << "'";
}

// KeyCase keeps bare pointers to its texts, so these strings live at namespace scope for the whole
// run. 31 is one below the NTFS limit of 32, and 32 and 16 are exactly the limits of NTFS and
// ext2.
const std::string k31(31, 'N');
const std::string k32(32, 'N');
const std::string k16(16, 'E');

class LabelKeys : public ::testing::TestWithParam<KeyCase> {};

// Each case chooses a type, puts a text and a selection in the box, types one key and compares
// both the text and the number of beeps. A refused key must leave the text untouched and beep
// exactly once; an accepted one must be silent.
TEST_P(LabelKeys, AKeyThatWouldMakeTheLabelInvalidIsRefusedWithOneBeep) {
  const KeyCase& c = GetParam();
  Machine machine({{0, 10, "6", true, false, "ALPHA"}, {10, 40, "6", false, false, "BRAVO"}}, nullptr);
  // FAT32 needs the large volume, a swap area the small one.
  ASSERT_TRUE(machine.m.Select(c.type == model::FST_SWAP ? kFirst : kBravo));
  auto* dlg = NewForm<ui::TdlgFormat>(Application, machine.m.selection());
  // The entry is found by its value, since its index depends on the volume: NTFS is at index 3 for
  // BRAVO, but at 2 on the small volume, which has no FAT32 entry. If the type is not offered, the
  // assertion below stops the case.
  for (int i = 0; i < dlg->cbxPartType->Items.Count(); ++i)
    if (dlg->cbxPartType->GetVal(i) == c.type) dlg->cbxPartType->SetItemIndex(i);
  ASSERT_EQ(dlg->SelectedType(), c.type);
  // The index was set from code, so the change handler is called by hand; it gives the edit the
  // length limit and the enabled state of the new type.
  dlg->cbxPartTypeChange(dlg->cbxPartType);
  ShowForKeys(dlg);
  // The text goes in before the selection, because the selection's offsets refer to it.
  dlg->edtNewLabel->SetText(c.text);
  dlg->edtNewLabel->SetSelStart(c.selStart);
  dlg->edtNewLabel->SetSelLength(c.selLength);
  // Counting begins here, so a beep from the setup above is not taken for one caused by the key.
  Beeps beeps;
  TypeKey(dlg->edtNewLabel, c.key);
  EXPECT_EQ(dlg->edtNewLabel->Text(), c.after);
  EXPECT_EQ(beeps.count, c.beeps);
  dlg->Free();
}

// The length rule traced with the 11 letters A to K: at the end with nothing selected, L would
// make 12, so it is refused. With D and E selected, Z makes 11 - 2 + 1 = 10, so it goes in without
// a beep. A blank typed over the selected A of "AB" would give " B", which begins with a blank, so
// it is refused; between A and B it is accepted.
INSTANTIATE_TEST_SUITE_P(
    Table, LabelKeys,
    ::testing::Values(
        // FAT, FAT32 and HPFS: the characters a FAT label may not hold, a leading blank, 11.
        KeyCase{model::FST_FAT, "AB", 2, 0, '*', "AB", 1}, KeyCase{model::FST_FAT, "AB", 2, 0, '"', "AB", 1},
        KeyCase{model::FST_FAT, "AB", 1, 0, '+', "AB", 1}, KeyCase{model::FST_FAT, "AB", 2, 0, ',', "AB", 1},
        KeyCase{model::FST_FAT, "AB", 2, 0, '.', "AB", 1}, KeyCase{model::FST_FAT, "AB", 2, 0, '/', "AB", 1},
        KeyCase{model::FST_FAT, "AB", 2, 0, ':', "AB", 1}, KeyCase{model::FST_FAT, "AB", 2, 0, ';', "AB", 1},
        KeyCase{model::FST_FAT, "AB", 2, 0, '<', "AB", 1}, KeyCase{model::FST_FAT, "AB", 2, 0, '=', "AB", 1},
        KeyCase{model::FST_FAT, "AB", 2, 0, '>', "AB", 1}, KeyCase{model::FST_FAT, "AB", 2, 0, '?', "AB", 1},
        KeyCase{model::FST_FAT, "AB", 2, 0, '[', "AB", 1}, KeyCase{model::FST_FAT, "AB", 2, 0, '\\', "AB", 1},
        KeyCase{model::FST_FAT, "AB", 2, 0, ']', "AB", 1}, KeyCase{model::FST_FAT, "AB", 2, 0, '|', "AB", 1},
        KeyCase{model::FST_FAT32, "AB", 0, 2, '?', "AB", 1}, KeyCase{model::FST_HPFS, "AB", 2, 0, '|', "AB", 1},
        KeyCase{model::FST_FAT, "", 0, 0, ' ', "", 1}, KeyCase{model::FST_FAT, "AB", 0, 1, ' ', "AB", 1},
        KeyCase{model::FST_FAT, "AB", 1, 0, ' ', "A B", 0}, KeyCase{model::FST_FAT32, "AB", 1, 0, '-', "A-B", 0},
        KeyCase{model::FST_FAT, "ABCDEFGHIJK", 11, 0, 'L', "ABCDEFGHIJK", 1},
        KeyCase{model::FST_FAT, "ABCDEFGHIJK", 0, 11, 'Z', "Z", 0},
        KeyCase{model::FST_FAT, "ABCDEFGHIJK", 3, 2, 'Z', "ABCZFGHIJK", 0},
        KeyCase{model::FST_FAT, "AB", 2, 0, '\b', "A", 0},
        // NTFS and ext2: only the length counts.
        KeyCase{model::FST_NTFS, "AB", 2, 0, '*', "AB*", 0}, KeyCase{model::FST_NTFS, "AB", 0, 0, '"', "\"AB", 0},
        KeyCase{model::FST_NTFS, "", 0, 0, ' ', " ", 0},
        KeyCase{model::FST_NTFS, k31.c_str(), 31, 0, 'N', k32.c_str(), 0},
        KeyCase{model::FST_NTFS, k32.c_str(), 32, 0, 'X', k32.c_str(), 1},
        KeyCase{model::FST_EXT2, "AB", 2, 0, '*', "AB*", 0},
        KeyCase{model::FST_EXT2, k16.c_str(), 16, 0, 'X', k16.c_str(), 1},
        // Linux swap: the box is disabled and empty; nothing reaches it.
        KeyCase{model::FST_SWAP, "", 0, 0, 'A', "", 0}),
    [](const auto& info) { return std::to_string(info.index); });

// Walks through the types offered for a small volume, as a user does with the list. Such a volume
// is needed because the swap entry is missing for a large one.
TEST(LabelKeys, TheLengthLimitsOfEachTypeAndTheSwapBox) {
  Machine machine({{0, 10, "6", true, false, "ALPHA"}}, nullptr);
  ASSERT_TRUE(machine.m.Select(kFirst));
  auto* dlg = NewForm<ui::TdlgFormat>(Application, machine.m.selection());
  // Looked up with at(), so a type that is offered but not listed here throws and fails the test
  // instead of passing with a limit of 0.
  const std::map<uint8_t, int> limits = {{model::FST_FAT, 11}, {model::FST_FAT32, 11}, {model::FST_HPFS, 11},
                                         {model::FST_NTFS, 32}, {model::FST_EXT2, 16}, {model::FST_SWAP, 0}};
  for (int i = 0; i < dlg->cbxPartType->Items.Count(); ++i) {
    dlg->cbxPartType->SetItemIndex(i);
    dlg->cbxPartTypeChange(dlg->cbxPartType);
    const bool swap = dlg->SelectedType() == model::FST_SWAP;
    EXPECT_EQ(dlg->edtNewLabel->MaxLength, limits.at(dlg->SelectedType()));
    EXPECT_EQ(dlg->edtNewLabel->Enabled(), !swap);
    EXPECT_EQ(dlg->lblNewLabel->Enabled(), !swap);
    // A disabled box takes the dialog's own background, so that it does not look like a field
    // waiting for text.
    EXPECT_EQ(dlg->edtNewLabel->Color(), swap ? clBtnFace : clWindow);
    if (swap) {
      EXPECT_EQ(dlg->edtNewLabel->Text(), "");
    }
  }
  // A key for swap is checked by the FAT rules, should one reach the box.
  Beeps beeps;
  char key = '*';
  // The loop ended on the last entry, the swap area, so the handler is tried in that state. It
  // takes the key by reference and sets it to 0 to swallow it.
  dlg->edtNewLabelKeyPress(dlg->edtNewLabel, key);
  EXPECT_EQ(key, 0);
  EXPECT_EQ(beeps.count, 1);
  dlg->Free();
}

// ---- OK: input errors stay, commit errors and success close ------------------------------------

// A modal run in which `act` plays the user once the dialog is up, from the dialog's own
// event loop; the dialog's result.
template <class D>
TModalResult RunModal(D* dlg, const std::function<void(D*)>& act) {
  // A dialog can be activated more than once, for example when a dialog above it closes, but the
  // user's part must be played once. The flag is shared because the handler is copied into the
  // form, and a const lambda can still change what the pointer points to.
  auto done = std::make_shared<bool>(false);
  dlg->OnActivate = [dlg, act, done](TObject*) {
    if (*done) return;
    *done = true;
    // Activation comes while the form is still being shown. Posting the call puts it off until the
    // modal loop runs, so that clicks and focus behave as they do for a user.
    WidgetSet()->PostCall([dlg, act] {
      act(dlg);
      // Without a result ShowModal would never return and the test would hang. The tests therefore
      // read mrAbort as "the dialog stayed open", and any other result as one the dialog set
      // itself.
      if (dlg->ModalResult() == mrNone) dlg->SetModalResult(mrAbort);  // the dialog stayed open
    });
  };
  return dlg->ShowModal();
}

// The edit holds all of its text selected and the focus, after an input error.
void ExpectSelectedAndFocused(TCustomEdit* edit) {
  EXPECT_EQ(edit->SelStart(), 0);
  // The whole text must be selected, so that the next key typed replaces the wrong entry.
  EXPECT_EQ(edit->SelLength(), static_cast<int>(edit->Text().size()));
  EXPECT_EQ(edit->ParentForm()->ActiveControl(), edit);
}

// Text pasted into the label box of D (no key of it was checked) and OK.
template <class D>
void ExpectPasteCaughtAtOk(CiMachine& m) {
  auto* dlg = NewForm<D>(Application, m.selection());
  // The bridge keeps its error lines over several dialogs, so the growth is measured and not the
  // total: on a shared machine the first call goes from 0 to 1 and the second from 1 to 2.
  const size_t errors = m.bridge().ErrorLines().size();
  EXPECT_EQ(RunModal<D>(dlg,
                        [](D* d) {
                          // Changes the text as a paste does, without a key press, so the key
                          // check never sees the asterisk and OK is the last place to catch it.
                          d->edtNewLabel->UserChangedText("A*B");
                          d->btnOK->Click();
                          // Checked inside the run, while the dialog is still up; after it the
                          // form is closed and its focus says nothing.
                          ExpectSelectedAndFocused(d->edtNewLabel);
                        }),
            mrAbort);
  EXPECT_EQ(m.bridge().ErrorLines().size(), errors + 1);
  EXPECT_EQ(m.bridge().ErrorLines().back(), "error 972 sev 96 n=0 p1=0 p2=0");
  // The refused label must not have been queued in part.
  EXPECT_EQ(m.engine().GetPendingCount(), 0);
  dlg->Free();
}

// Both dialogs run on one machine in turn, which also shows that the first refusal leaves nothing
// behind that disturbs the second.
TEST(LabelDialogs, PastedTextIsCaughtAtOkAndTheDialogStays) {
  Machine machine;
  ASSERT_TRUE(machine.m.Select(kBravo));
  ExpectPasteCaughtAtOk<ui::TdlgLabel>(machine.m);
  ExpectPasteCaughtAtOk<ui::TdlgFormat>(machine.m);
}

// The label typed in is the user's confirmation. BRAVA differs in one letter and keeps the dialog
// open; bravo is accepted although the volume says BRAVO, so case does not count.
TEST(DeleteDialog, AWrongLabelStaysAndTheStandInOfAnUnlabelledVolumePasses) {
  Machine machine;
  CiMachine& m = machine.m;
  ASSERT_TRUE(m.Select(kBravo));
  CI_DELETE bravo(CI_TYPE_DELETE, m.selection());
  auto* dlg = NewForm<ui::TdlgDelete>(Application, &bravo);
  EXPECT_EQ(RunModal<ui::TdlgDelete>(dlg,
                                     [](ui::TdlgDelete* d) {
                                       d->edtEnterCurLabel->SetText("BRAVA");
                                       d->btnOK->Click();
                                       ExpectSelectedAndFocused(d->edtEnterCurLabel);
                                       d->edtEnterCurLabel->SetText("bravo");
                                       d->btnOK->Click();
                                     }),
            mrOk);
  // Exactly one line: the wrong entry was reported, and the right one after it added nothing.
  EXPECT_EQ(m.bridge().ErrorLines(), std::vector<std::string>{"error 968 sev 96 n=0 p1=0 p2=0"});
  dlg->Free();
  EXPECT_EQ(m.engine().GetPendingCount(), 0) << "the opener executes the command";

  ASSERT_TRUE(m.Select(kNoName));
  CI_DELETE noName(CI_TYPE_DELETE, m.selection());
  dlg = NewForm<ui::TdlgDelete>(Application, &noName);
  // A volume without a label still needs something to type, so the dialog shows this text and
  // accepts it in any case.
  EXPECT_EQ(dlg->lblCurVolLabelVal->Caption(), "NO NAME");
  EXPECT_EQ(RunModal<ui::TdlgDelete>(dlg,
                                     [](ui::TdlgDelete* d) {
                                       d->edtEnterCurLabel->SetText("no name");
                                       d->btnOK->Click();
                                     }),
            mrOk);
  dlg->Free();
  // Still the single error from BRAVO above, so the second dialog reported none.
  EXPECT_EQ(m.bridge().ErrorLines().size(), 1u);
}

// Two modal loops are nested here: Continue in the verification dialog runs the format dialog, and
// its click returns only when that dialog has closed. What the user does in the inner dialog must
// therefore be posted before the click.
TEST(FormatVerification, AMismatchStaysAndAMatchRunsTheFormatDialog) {
  Machine machine;
  CiMachine& m = machine.m;
  ASSERT_TRUE(m.Select(kBravo));
  auto* conf = NewForm<ui::TdlgFormatConf>(Application, m.selection());
  bool formatShown = false;
  const TModalResult result = RunModal<ui::TdlgFormatConf>(conf, [&](ui::TdlgFormatConf* d) {
    d->edtEnterCurLabel->SetText("ALPHA");
    d->btnContinue->Click();
    ExpectSelectedAndFocused(d->edtEnterCurLabel);
    EXPECT_EQ(d->ModalResult(), mrNone);
    // The format dialog, once its own loop runs: Cancel.
    WidgetSet()->PostCall([&formatShown, d] {
      // Runs inside the inner loop. The format dialog belongs to the verification dialog, so it is
      // found among its components without a global.
      for (TComponent* c : d->Components())
        if (auto* f = dynamic_cast<ui::TdlgFormat*>(c)) {
          // One of the two is to be seen at a time: the verification dialog hides itself while the
          // format dialog is up.
          formatShown = f->Visible() && !d->Visible();
          f->btnCancel->Click();
        }
    });
    d->edtEnterCurLabel->SetText("Bravo");
    d->btnContinue->Click();
  });
  EXPECT_TRUE(formatShown);
  // The inner dialog's Cancel becomes the result of the outer one, so an opener sees one answer
  // for the pair.
  EXPECT_EQ(result, mrCancel);
  EXPECT_EQ(m.bridge().ErrorLines(), std::vector<std::string>{"error 968 sev 96 n=0 p1=0 p2=0"});
  EXPECT_EQ(m.engine().GetPendingCount(), 0);
  conf->Free();
}

// The verification dialog was made for a valid partition, but the format dialog is made later and
// reads the selection again. Its error has to reach the user, and the dialog that was never shown
// must be destroyed.
TEST(FormatVerification, AFormatDialogThatCannotBeShownIsReportedAndEndsWithCancel) {
  Machine machine;
  CiMachine& m = machine.m;
  ASSERT_TRUE(m.Select(kBravo));
  auto* conf = NewForm<ui::TdlgFormatConf>(Application, m.selection());
  ASSERT_EQ(conf->GetErrorCode(), KV_OK);
  // The selection names no partition by the time Continue is pressed.
  m.selection()->partition = 99;
  const TModalResult result = RunModal<ui::TdlgFormatConf>(conf, [](ui::TdlgFormatConf* d) {
    d->edtEnterCurLabel->SetText("BRAVO");
    d->btnContinue->Click();
  });
  EXPECT_EQ(result, mrCancel);
  EXPECT_EQ(m.bridge().ErrorLines(), std::vector<std::string>{"error 1 sev 96 n=0 p1=0 p2=0"});
  // A format dialog left behind would still be owned by the verification dialog and would turn up
  // in this list.
  for (TComponent* c : conf->Components())
    EXPECT_EQ(dynamic_cast<ui::TdlgFormat*>(c), nullptr) << "the format dialog was destroyed";
  conf->Free();
}

// The form library's whole-number conversion the capacity box goes through.
TEST(WholeNumbers, ConvertOrRaiseTheConversionError) {
  // Blanks around a number are dropped and a sign is accepted.
  EXPECT_EQ(StrToInt("512"), 512);
  EXPECT_EQ(StrToInt(" 1024 "), 1024);
  EXPECT_EQ(StrToInt("-3"), -3);
  // Refused are texts without a digit, blanks or letters within the number, the 0x form, a
  // fraction, and 99999999999, which is beyond a 32-bit integer whose largest value is 2147483647.
  for (const char* text : {"", " ", "12x", "1 2", "+", "0x10", "99999999999", "1.5"}) {
    try {
      StrToInt(text);
      // Reached only when no exception was thrown, which is the failure looked for.
      ADD_FAILURE() << text;
    } catch (const EConvertError& e) {
      // The message quotes the text as it was given, with its blanks, since it is shown to the
      // user as it stands.
      EXPECT_EQ(std::string(e.what()), "'" + std::string(text) + "' is not a valid integer value");
    }
  }
}

// ---- root capacity -----------------------------------------------------------------------------

TEST(ResizeRootDialog, ValuesKeepToWholeStepsAndTextIsNoNumber) {
  // The edit, the spin and the command hold the same capacity, and the test changes it through
  // each way in to see that they stay in step and that the command's limits hold.
  Machine machine;
  CiMachine& m = machine.m;
  ASSERT_TRUE(m.Select(kFirst));
  auto* dlg = NewForm<ui::TdlgResizeRoot>(Application, m.selection());
  CI_RESIZE_ROOT* command = dlg->Command();
  ASSERT_NE(command, nullptr);
  const int step = static_cast<int>(command->GetEntriesStep());
  // The step down further below needs a real step; a volume where it is 0 has its own test.
  ASSERT_GT(step, 0);
  EXPECT_EQ(dlg->lblCurCapacityVal->Caption(), "512 entries");
  EXPECT_EQ(dlg->lblCurUsedVal->Caption(), std::to_string(command->GetUsedEntries()) + " entries");
  EXPECT_EQ(dlg->edtNewCapacity->Text(), "512");
  EXPECT_EQ(dlg->spnNewCapacity->Min, static_cast<int>(command->GetMinEntries()));
  EXPECT_EQ(dlg->spnNewCapacity->Max, static_cast<int>(command->GetMaxEntries()));
  EXPECT_EQ(dlg->spnNewCapacity->Increment, step);

  // Records the message boxes instead of showing them, so the conversion error below does not wait
  // for a user.
  formstest::ScriptedBoxes boxes;
  const TModalResult result = RunModal<ui::TdlgResizeRoot>(dlg, [&](ui::TdlgResizeRoot* d) {
    // Beyond the largest: the largest.
    d->edtNewCapacity->SetText("5000");
    // The handler for leaving the box is called by hand, since the focus does not move here. It
    // brings 5000 down to the largest capacity and writes that back into the box.
    d->edtNewCapacityExit(d->edtNewCapacity);
    EXPECT_EQ(d->edtNewCapacity->Text(), std::to_string(command->GetMaxEntries()));
    // Not a number: the form library's message, the capacity as it was.
    d->edtNewCapacity->SetText("12x");
    d->edtNewCapacityExit(d->edtNewCapacity);
    // An EXPECT does not stop the test, so the list is checked again before its first entry is
    // read.
    EXPECT_EQ(boxes.boxes->Requests.size(), 1u);
    if (!boxes.boxes->Requests.empty()) {
      EXPECT_EQ(boxes.boxes->Requests[0].text, "'12x' is not a valid integer value");
    }
    EXPECT_EQ(d->edtNewCapacity->Text(), std::to_string(command->GetMaxEntries()));
    // A step down by the spin, then back to where it began: unchanged.
    d->spnNewCapacity->Step(TUDBtnType::btPrev);
    // The spin must count from the capacity now in force, not from the 512 the dialog opened with.
    EXPECT_EQ(d->edtNewCapacity->Text(), std::to_string(command->GetMaxEntries() - step));
    // No exit handler is called after this text, so it must be taken in on the way through OK. It
    // equals the capacity on disk, which leaves nothing to do, and OK reports that as an input
    // error.
    d->edtNewCapacity->SetText("512");
    d->btnOK->Click();
    ExpectSelectedAndFocused(d->edtNewCapacity);
  });
  EXPECT_EQ(result, mrAbort);
  // One line only: the text that was no number went to a message box and not through the bridge.
  EXPECT_EQ(m.bridge().ErrorLines(), std::vector<std::string>{"error 952 sev 96 n=0 p1=0 p2=0"});
  dlg->Free();
}

TEST(ResizeRootDialog, WithoutAStepTheCapacityCannotChange) {
  // 32 KiB clusters: the root is one cluster of 1024 entries, and one step more or less
  // would leave the allowed 512..1024.
  Machine machine({{0, 40, "6", true, false, "ALPHA"}}, [](const std::string& image) {
    // 64 sectors of 512 bytes make a cluster of 32768 bytes, and at 32 bytes an entry that is 1024
    // entries. The volume begins 63 sectors in, so these are taken off its length before it is
    // halved into blocks of 1 KiB.
    ASSERT_EQ(kvtest::Run("mkfs.fat -F 16 -s 64 -n ALPHA --offset 63 " + kvtest::Quote(image) + " " +
                          std::to_string((uint64_t{40} * kCyl - 63) / 2) + " >/dev/null 2>&1"), 0);
  });
  CiMachine& m = machine.m;
  ASSERT_TRUE(m.Select(kFirst));
  auto* dlg = NewForm<ui::TdlgResizeRoot>(Application, m.selection());
  ASSERT_NE(dlg->Command(), nullptr);
  ASSERT_EQ(dlg->Command()->GetEntriesStep(), 0u);
  const uint32_t entries = dlg->Command()->GetEntries();  // one cluster of entries
  EXPECT_EQ(entries, 1024u);
  // Both directions are tried, because each would cross a different limit: up leaves 1024, down
  // leaves 512.
  for (auto button : {TUDBtnType::btNext, TUDBtnType::btPrev}) {
    dlg->spnNewCapacity->Step(button);
    EXPECT_EQ(dlg->spnNewCapacity->Position(), 1024);
    EXPECT_EQ(dlg->edtNewCapacity->Text(), "1024");
  }
  dlg->edtNewCapacity->SetText("512");
  // 512 lies within the allowed range but is not a whole cluster of entries, so it is put back to
  // 1024 and does not reach the command.
  dlg->edtNewCapacityExit(dlg->edtNewCapacity);
  EXPECT_EQ(dlg->edtNewCapacity->Text(), "1024");
  EXPECT_EQ(dlg->Command()->GetEntries(), 1024u);
  dlg->Free();
}

// ---- set active with a Boot Manager ------------------------------------------------------------

TEST(SetActiveDialog, WarnsThatTheBootManagerOfDiskZeroIsDisabled) {
  // The middle partition has type a, that of Boot Manager, and is the active one. Making another
  // partition active takes the start away from it, and the dialog must say so.
  Machine machine({{0, 10, "6", false, false, "ALPHA"}, {10, 1, "a", true}, {20, 10, "6", false, false, "BRAVO"}},
                  nullptr);
  CiMachine& m = machine.m;
  ASSERT_TRUE(m.Select(20 * kCyl));
  auto* dlg = NewForm<ui::TdlgSetActive>(Application, m.selection());
  ASSERT_EQ(dlg->GetErrorCode(), KV_OK);
  // The question is one sentence over two labels, so both are checked; without a Boot Manager the
  // first label holds it all and the second is empty.
  EXPECT_EQ(dlg->lblSetActive1->Caption(), "This will disable Boot Manager.  Are you sure");
  EXPECT_EQ(dlg->lblSetActive2->Caption(), "you want to change the active partition?");
  dlg->Free();

  // No partition is active on this disk, so there is no name to show as the current one.
  Machine none({{0, 10, "6", false, false, "ALPHA"}}, nullptr);
  ASSERT_TRUE(none.m.Select(kFirst));
  dlg = NewForm<ui::TdlgSetActive>(Application, none.m.selection());
  EXPECT_EQ(dlg->lblCurActiveVal->Caption(), "(No Active on Drive)");
  dlg->Free();
}

// ---- every edit through its dialog, then Apply -------------------------------------------------

// A digest of `count` sectors of the image from `start`.
std::string RangeHash(const std::string& image, uint32_t start, uint32_t count) {
  // The sector numbers are widened before they are multiplied; in 32 bits the product would wrap
  // from sector 8388608 on, which is 4 GiB.
  return kvtest::ContentDigest(image, uint64_t{start} * 512, uint64_t{count} * 512);
}

// What an outside tool says of the volume at `start`: an mtools command ("minfo",
// "mlabel -s"), or `blkid -p` in export form.
std::string Mtools(const std::string& tool, const std::string& image, uint32_t start) {
  // The tool's exit status is not looked at. A tool that fails leaves a text without the expected
  // words, and the comparison in the caller fails and can print it.
  std::string out;
  kvtest::Run(std::string(CiMachine::kMtools) + tool + " -i " + kvtest::Quote(image) + "@@" +
                  std::to_string(uint64_t{start} * 512) + " ::",
              &out);
  return out;
}
std::string Minfo(const std::string& image, uint32_t start) { return Mtools("minfo", image, start); }
std::string Blkid(const std::string& image, uint32_t start) {
  // With -p blkid reads the image itself and not its cache, which could still describe the volume
  // as it was before the edit. Its offset is in bytes.
  std::string out;
  kvtest::Run("blkid -p -o export -O " + std::to_string(uint64_t{start} * 512) + " " + kvtest::Quote(image), &out);
  return out;
}
// The number after `key` in minfo's report; -1 without it.
long MinfoNumber(const std::string& report, const std::string& key) {
  // The first occurrence of the key counts, and the number ends at the first character that is no
  // digit, so "cluster size: 8 sectors" gives 8.
  const size_t at = report.find(key);
  return at == std::string::npos ? -1 : std::stol(report.substr(at + key.size()));
}
// The line of `sfdisk -d` for the partition beginning at `start`; "" without one.
std::string DumpLine(const std::string& image, uint32_t start) {
  std::string dump;
  kvtest::Run("sfdisk -d " + kvtest::Quote(image), &dump);
  std::istringstream lines(dump);
  // sfdisk pads the number after "start=" with blanks, which stoul skips, and it stops at the
  // comma. Comparing numbers rather than text keeps 63 from matching a line that begins at 630.
  // Header lines have no "start=" and are passed over.
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find("start=");
    if (at != std::string::npos && std::stoul(line.substr(at + 6)) == start) return line;
  }
  return "";
}

// BRAVO's first data cluster past its files, marked bad in both FATs; its first sector.
struct BadCluster {
  uint32_t cluster = 0, lba = 0;
};
// The mark is made while the machine is being constructed and looked at after Apply, in two
// functions that share no argument, so its place is kept in this one static object.
BadCluster& Marked() {
  static BadCluster bad;
  return bad;
}
void MarkBadCluster(const std::string& image) {
  Prepare(image);
  // The layout is read from the volume and not assumed, since mkfs.fat chooses the cluster size
  // and the length of the FATs.
  const std::string info = Minfo(image, kBravo);
  const long reserved = MinfoNumber(info, "reserved (boot) sectors: ");
  const long fats = MinfoNumber(info, "fats: ");
  const long perFat = MinfoNumber(info, "sectors per fat: ");
  const long root = MinfoNumber(info, "max available root directory slots: ");
  const long perCluster = MinfoNumber(info, "cluster size: ");
  // MinfoNumber gives -1 for a missing line; stopping here keeps a wrong layout from being written
  // to the image.
  ASSERT_GT(perCluster, 0) << info;
  BadCluster& bad = Marked();
  bad.cluster = 3000;
  // The data area follows the reserved sectors, the FATs and the root directory, whose 32-byte
  // slots fill 32 sectors when there are 512 of them. Cluster numbers begin at 2, so cluster 3000
  // lies 2998 clusters into that area.
  bad.lba = kBravo + static_cast<uint32_t>(reserved + fats * perFat + root * 32 / 512 + (3000 - 2) * perCluster);
  // Opened for reading as well as writing, because a stream opened for writing alone would empty
  // the image.
  std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
  for (long fat = 0; fat < fats; ++fat) {
    // A FAT16 entry has two bytes, so that of cluster 3000 is at byte 6000 of each FAT. Every copy
    // gets the mark, since copies that differ would be an error of their own.
    file.seekp(static_cast<std::streamoff>((uint64_t{kBravo} + reserved + fat * perFat) * 512 + bad.cluster * 2));
    // The value FFF7, which marks a bad cluster in FAT16, low byte first.
    file.write("\xF7\xFF", 2);
  }
}

struct ApplyCase {
  const char* name;
  // The start sector of the partition to edit; it is also the one left out when the others' bytes
  // are compared.
  uint32_t select;
  std::function<void(CiMachine&)> edit;  // through the dialog, ending with OK
  std::function<void(CiMachine&)> check;  // after Apply, on the image
  // A case that names no function of its own gets the usual volumes.
  std::function<void(const std::string&)> prepare = Prepare;
};
void PrintTo(const ApplyCase& c, std::ostream* os) { *os << c.name; }

class ThroughTheDialog : public ::testing::TestWithParam<ApplyCase> {};

// The order matters: digests of the other partitions, the edit through its dialog, one pending
// change, Apply, then the case's check and the digests again. The pending count of 1 before Apply
// and 0 after it shows that the dialog only queues and the batch does the writing.
TEST_P(ThroughTheDialog, TheEditReachesTheDiskAndTheOtherPartitionsKeepTheirBytes) {
  const ApplyCase& c = GetParam();
  Machine machine(kSlots, c.prepare);
  CiMachine& m = machine.m;
  std::map<uint32_t, std::string> before;
  for (const Slot& s : kSlots) {
    const uint32_t start = CiMachine::StartOf(s);
    if (start != c.select) before[start] = RangeHash(m.image(), start, CiMachine::SizeOf(s));
  }

  ASSERT_TRUE(m.Select(c.select));
  c.edit(m);
  EXPECT_EQ(m.bridge().ErrorLines(), std::vector<std::string>{});
  EXPECT_EQ(m.engine().GetPendingCount(), 1);
  // Emptied here so that the requests a case finds in the log come from Apply and not from setting
  // up the machine or from the dialog.
  platform::DiskDriver::Instance().Unit(0)->ClearLogs();
  CI_BATCH apply(CI_TYPE_BATCH, m.selection());
  ASSERT_EQ(apply.Commit(), KV_OK);
  EXPECT_EQ(m.bridge().ErrorLines(), std::vector<std::string>{});
  EXPECT_EQ(m.engine().GetPendingCount(), 0);

  c.check(m);
  // The ranges come from kSlots and not from the new table, so a partition's old sectors are
  // compared even if its entry had been moved or lost.
  for (const auto& [start, hash] : before) {
    const Slot* slot = nullptr;
    for (const Slot& s : kSlots)
      if (CiMachine::StartOf(s) == start) slot = &s;
    EXPECT_EQ(RangeHash(m.image(), start, CiMachine::SizeOf(*slot)), hash) << start;
  }
  // Every partition still begins on a cylinder, or a track into one.
  std::istringstream table(m.DiskTable());
  // Each row begins with the start and the size; the rest, the type, is skipped up to the line's
  // end. The loop ends when no further pair can be read.
  for (uint32_t start = 0, size = 0; table >> start >> size;) {
    EXPECT_TRUE(start % kCyl == 0 || start % kCyl == 63) << start;
    table.ignore(64, '\n');
  }
}

// OK pressed once the dialog D, built by `make`, is up; the dialog must end with OK.
template <class D>
void OkThrough(D* dlg, const std::function<void(D*)>& fill) {
  // Read before the dialog is shown, as an opener must. On failure the ASSERT returns from here,
  // and the caller's pending count then fails as well.
  ASSERT_EQ(dlg->GetErrorCode(), KV_OK);
  EXPECT_EQ(RunModal<D>(dlg,
                        [fill](D* d) {
                          fill(d);
                          d->btnOK->Click();
                        }),
            mrOk);
  // The dialog is gone before Apply, so the queued edit must not depend on it.
  dlg->Free();
}

// Gives 0 for a sector at which no slot begins.
uint32_t SizeOfSlot(uint32_t start) {
  for (const Slot& s : kSlots)
    if (CiMachine::StartOf(s) == start) return CiMachine::SizeOf(s);
  return 0;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ThroughTheDialog,
    ::testing::Values(
        ApplyCase{"label", kBravo,
                  [](CiMachine& m) {
                    OkThrough<ui::TdlgLabel>(NewForm<ui::TdlgLabel>(Application, m.selection()),
                                             [](ui::TdlgLabel* d) { d->edtNewLabel->SetText("NEW NAME"); });
                  },
                  [](CiMachine& m) {
                    // A FAT label is stored in 11 characters filled up with blanks, so the 8 of
                    // NEW NAME are followed by 3 blanks.
                    EXPECT_EQ(Mtools("mlabel -s", m.image(), kBravo), " Volume label is NEW NAME   \n");
                    const std::string probe = Blkid(m.image(), kBravo);
                    // The export form puts a backslash before a blank. The line break in front
                    // ties the match to the line's own name, so a longer name that ends in LABEL
                    // does not count.
                    EXPECT_NE(probe.find("\nLABEL=NEW\\ NAME\n"), std::string::npos) << probe;
                    EXPECT_EQ(m.FsckFat(kBravo, SizeOfSlot(kBravo)), "");
                  }},
        ApplyCase{"set active", kBravo,
                  [](CiMachine& m) {
                    // This dialog only asks for consent, so there is nothing to fill in before OK.
                    OkThrough<ui::TdlgSetActive>(NewForm<ui::TdlgSetActive>(Application, m.selection()),
                                                 [](ui::TdlgSetActive*) {});
                  },
                  [](CiMachine& m) {
                    EXPECT_EQ(m.restarts(), 1) << "a new active partition restarts the machine";
                    EXPECT_NE(DumpLine(m.image(), kBravo).find("bootable"), std::string::npos);
                    // Checked as well as the new one, because the flag must move: a table with two
                    // active entries would pass the line above.
                    EXPECT_EQ(DumpLine(m.image(), kFirst).find("bootable"), std::string::npos)
                        << DumpLine(m.image(), kFirst);
                  }},
        ApplyCase{"hide", kBravo,
                  [](CiMachine& m) {
                    OkThrough<ui::TdlgHide>(NewForm<ui::TdlgHide>(Application, m.selection()), [](ui::TdlgHide*) {});
                  },
                  [](CiMachine& m) {
                    char type[8];
                    // The table prints types in hex without a prefix, so the expected one is
                    // written in the same way.
                    snprintf(type, sizeof type, "%x", MakeHiddenType(0x06, true));
                    // Start and size are part of the text, so hiding must change the type and
                    // nothing else in the entry. The line break at its end keeps a longer type
                    // from matching.
                    EXPECT_NE(m.DiskTable().find(std::to_string(kBravo) + " " + std::to_string(SizeOfSlot(kBravo)) +
                                                 " " + type + "\n"),
                              std::string::npos)
                        << m.DiskTable();
                  }},
        ApplyCase{"format as FAT32", kBravo,
                  [](CiMachine& m) {
                    OkThrough<ui::TdlgFormatConf>(
                        NewForm<ui::TdlgFormatConf>(Application, m.selection()), [](ui::TdlgFormatConf* d) {
                          // The button is pressed after this function returns, and that click
                          // lasts as long as the format dialog. The call posted here is therefore
                          // the one that works the inner dialog, from within its loop.
                          d->edtEnterCurLabel->SetText("bravo");
                          // The format dialog, once its own loop runs: FAT32, a label, OK.
                          WidgetSet()->PostCall([d] {
                            for (TComponent* c : d->Components())
                              if (auto* f = dynamic_cast<ui::TdlgFormat*>(c)) {
                                for (int i = 0; i < f->cbxPartType->Items.Count(); ++i)
                                  if (f->cbxPartType->GetVal(i) == model::FST_FAT32) f->cbxPartType->SetItemIndex(i);
                                // Tells the dialog about the type set from code, before the label
                                // is entered under that type's rules.
                                f->cbxPartTypeChange(f->cbxPartType);
                                f->edtNewLabel->SetText("FMT32");
                                f->btnOK->Click();
                              }
                          });
                        });
                  },
                  [](CiMachine& m) {
                    EXPECT_EQ(m.FsckFat(kBravo, SizeOfSlot(kBravo)), "");
                    const std::string info = Minfo(m.image(), kBravo);
                    EXPECT_NE(info.find("disk type=\"FAT32   \""), std::string::npos) << info;
                    const std::string probe = Blkid(m.image(), kBravo);
                    EXPECT_NE(probe.find("\nVERSION=FAT32\n"), std::string::npos) << probe;
                    EXPECT_NE(probe.find("\nLABEL=FMT32\n"), std::string::npos) << probe;
                    const std::string entry = std::to_string(kBravo) + " " + std::to_string(SizeOfSlot(kBravo));
                    // Formatting has to change the entry in the partition table too, from type 6
                    // to b; with the old type a system would take the volume for FAT16.
                    EXPECT_NE(m.DiskTable().find(entry + " b"), std::string::npos)
                        << m.DiskTable();
                  }},
        ApplyCase{"delete", kBravo,
                  [](CiMachine& m) {
                    // As the main window does: its command, the dialog, then the command run.
                    CI_DELETE command(CI_TYPE_DELETE, m.selection());
                    OkThrough<ui::TdlgDelete>(NewForm<ui::TdlgDelete>(Application, &command),
                                              [](ui::TdlgDelete* d) { d->edtEnterCurLabel->SetText("Bravo"); });
                    // The dialog only confirms; this call queues the deletion. It comes after the
                    // dialog was freed, and the command must still be usable then.
                    EXPECT_EQ(command.ExecuteNow(), KV_OK);
                  },
                  [](CiMachine& m) {
                    // A line break is put in front so that the first row can be searched for like
                    // the others, at the beginning of a row.
                    const std::string table = "\n" + m.DiskTable();
                    EXPECT_EQ(table.find("\n" + std::to_string(kBravo) + " "), std::string::npos) << table;
                    // The partition after the deleted one is looked for too, so that an emptied
                    // table does not pass.
                    EXPECT_NE(table.find("\n" + std::to_string(kHidden) + " "), std::string::npos) << table;
                  }},
        ApplyCase{"root capacity", kFirst,
                  [](CiMachine& m) {
                    // The text alone is set, without leaving the box, so OK must take it in by
                    // itself. It doubles the 512 entries the volume was made with.
                    OkThrough<ui::TdlgResizeRoot>(NewForm<ui::TdlgResizeRoot>(Application, m.selection()),
                                                  [](ui::TdlgResizeRoot* d) { d->edtNewCapacity->SetText("1024"); });
                  },
                  [](CiMachine& m) {
                    EXPECT_EQ(MinfoNumber(Minfo(m.image(), kFirst), "max available root directory slots: "), 1024);
                    // The larger root directory takes sectors from the data area, so the whole
                    // volume is checked for consistency and not just the number in its boot
                    // sector.
                    EXPECT_EQ(m.FsckFat(kFirst, SizeOfSlot(kFirst)), "");
                  }},
        ApplyCase{"bad-sector retest", kBravo,
                  [](CiMachine& m) {
                    OkThrough<ui::TdlgBSRetest>(NewForm<ui::TdlgBSRetest>(Application, m.selection()),
                                                [](ui::TdlgBSRetest*) {});
                  },
                  [](CiMachine& m) {
                    const BadCluster& bad = Marked();
                    bool read = false;
                    // A request may cover many sectors, so the marked one counts as read if it
                    // lies anywhere from the request's first sector to its last.
                    for (const platform::DiskRequest& r : platform::DiskDriver::Instance().Unit(0)->RequestLog())
                      read = read || (r.op == platform::DiskRequest::Op::Read && r.lba <= bad.lba &&
                                      bad.lba < r.lba + r.count);
                    EXPECT_TRUE(read) << "the marked cluster's sectors were read again";
                    // They read well: the mark is gone.
                    const std::string info = Minfo(m.image(), kBravo);
                    // The first FAT begins right after the reserved sectors; the start is worked
                    // out again from the volume as Apply left it.
                    const uint64_t fat = (uint64_t{kBravo} + MinfoNumber(info, "reserved (boot) sectors: ")) * 512;
                    // Entry 3000 at byte 6000 must now be 0, which means a free cluster.
                    EXPECT_EQ(kvtest::ReadFileRange(m.image(), fat + bad.cluster * 2, 2), (std::vector<uint8_t>{0, 0}));
                    EXPECT_EQ(m.FsckFat(kBravo, SizeOfSlot(kBravo)), "");
                  },
                  MarkBadCluster}),
    [](const auto& info) { return std::to_string(info.index); });

}  // namespace

}  // namespace dlg_ops_test
