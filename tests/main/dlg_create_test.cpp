// The Create Partition dialog over images made by sfdisk, mkfs.fat and mcopy: what
// UpdateControls shows for free spaces of several sizes and places (types, kinds, letters,
// warnings), the size kept through the position and kind choices, a size text that is no
// number, the label keys, and a logical end-aligned labelled FAT partition made through the
// dialog and Apply, read back by sfdisk, fsck.fat, mtools and blkid.
#include "ui/main/dlg_create.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <QApplication>
#include <QKeyEvent>
#include <QWidget>

#include "forms/controls_test_util.h"
#include "platform/forms/qt/qt_handles.h"
#include "model/command_machine.h"
#include "ui/controls/message_catalogue.h"
#include "ui/model/ci_label.h"
#include "ui/model/qj_gui.h"
#include "ui/model/vfilesystem.h"
#include "ui/model/vpartition.h"

// This file's names stay its own when test files are compiled together.
namespace dlg_create_test {

namespace {

using namespace platform::forms;
using modeltest::CmdVolume;
using modeltest::CommandMachine;
using ui::TdlgCreatePart;

constexpr uint32_t C = 255 * 63;
constexpr CmdVolume kFirst{63, 10 * C - 63, "FIRST", 600};

std::vector<std::string> Items(const TStrings& items) { return items.Lines(); }
std::string Memo(const TMemo* memo) {
  std::string out;
  for (int i = 0; i < memo->Lines.Count(); ++i) out += memo->Lines.Get(i);
  return out;
}

// The dialog for the free space that begins at `freeStart` (one inside an extended partition
// shares its start with it).
TdlgCreatePart* Open(CommandMachine& m, uint32_t freeStart) {
  CI_SELECTION* selection = m.Select(freeStart);
  while (static_cast<size_t>(selection->partition) + 1 < m.drive().GetPartitionCount() &&
         !m.drive().GetPartition(static_cast<size_t>(selection->partition))->IsFree())
    ++selection->partition;
  auto* dlg = NewForm<TdlgCreatePart>(Application, selection);
  EXPECT_EQ(dlg->GetErrorCode(), KV_OK);
  return dlg;
}

struct ControlsCase {
  const char* name;
  uint32_t cylinders;                 // of the disk
  std::vector<CmdVolume> volumes;
  uint32_t freeStart;                 // the free space chosen
  uint8_t type;                       // chosen before looking (0: the first offered)
  int primary;                        // -1: as the dialog starts
  std::vector<std::string> types;     // offered
  bool canPrimary, canLogical;
  bool labelEnabled;
  int maxLength;
  int letters;                        // 0 "None", 1 the label shows it, 2 or more: the combo
  int warning;
};
void PrintTo(const ControlsCase& c, std::ostream* os) { *os << c.name; }

class CreateControls : public ::testing::TestWithParam<ControlsCase> {};

TEST_P(CreateControls, MirrorTheCommand) {
  const ControlsCase& c = GetParam();
  CommandMachine m(c.cylinders, c.volumes);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  formstest::ScriptedBoxes boxes;
  Application->SetScreenCursor(crHourGlass);
  TdlgCreatePart* dlg = Open(m, c.freeStart);
  ASSERT_NE(dlg->Command(), nullptr);
  EXPECT_EQ(Application->ScreenCursor(), crDefault);
  EXPECT_EQ(dlg->HelpContext, 67);
  EXPECT_EQ(dlg->Caption(), "Create Partition");
  if (c.type != 0) {
    for (int i = 0; i < dlg->cbxPartType->Items.Count(); ++i)
      if (dlg->cbxPartType->GetVal(i) == c.type) dlg->cbxPartType->SetItemIndex(i);
    dlg->cbxPartType->OnChange(dlg->cbxPartType);
  }
  if (c.primary == 1) dlg->rdoPrimary->SetChecked(true);
  if (c.primary == 0) dlg->rdoLogical->SetChecked(true);
  CI_CREATE& cmd = *dlg->Command();
  EXPECT_EQ(Items(dlg->cbxPartType->Items), c.types);
  EXPECT_EQ(dlg->cbxPartType->GetVal(ui::kCurrentLine), cmd.GetFsType());
  EXPECT_EQ(dlg->rdoPrimary->Enabled(), c.canPrimary);
  EXPECT_EQ(dlg->rdoLogical->Enabled(), c.canLogical);
  EXPECT_EQ(dlg->rdoPrimary->Checked(), cmd.IsPrimary() == 1);
  EXPECT_EQ(dlg->rdoLogical->Checked(), cmd.IsPrimary() == 0);
  EXPECT_EQ(dlg->edtNewLabel->Enabled(), c.labelEnabled);
  EXPECT_EQ(dlg->lblNewLabel->Enabled(), c.labelEnabled);
  EXPECT_EQ(dlg->edtNewLabel->MaxLength, c.maxLength);
  model::QJ_GUI gui;
  EXPECT_EQ(dlg->edtSize->Text(), gui.FormatMB(cmd.GetSizeMB(), 0));
  EXPECT_EQ(dlg->cbxDriveLetters->Visible(), c.letters >= 2);
  EXPECT_EQ(dlg->lblDriveLetterVal->Visible(), c.letters < 2);
  if (c.letters == 0) {
    EXPECT_EQ(dlg->lblDriveLetterVal->Caption(), "None");
  }
  if (c.letters == 1) {
    EXPECT_EQ(dlg->lblDriveLetterVal->Caption(), std::string(1, 'A' + cmd.GetChosenLetter()) + ":");
  }
  if (c.letters >= 2) {
    EXPECT_GE(dlg->cbxDriveLetters->Items.Count(), 2);
    EXPECT_EQ(dlg->cbxDriveLetters->GetVal(ui::kCurrentLine), cmd.GetChosenLetter());
  }
  EXPECT_EQ(static_cast<int>(cmd.GetWarning()), c.warning);
  EXPECT_EQ(Memo(dlg->mmoMessage), c.warning != 0 ? ui::MessageText(c.warning) : "");
  dlg->Free();
}

const std::vector<std::string> kSmallTypes = {"FAT",        "HPFS",       "NTFS",    "Linux Ext2",
                                              "Linux Swap", "Extended", "Unformatted"};
const std::vector<std::string> kLargeTypes = {"FAT",        "FAT32",      "HPFS",    "NTFS", "Linux Ext2",
                                              "Linux Swap", "Extended", "Unformatted"};
// With an extended partition on the disk no second one is offered.
const std::vector<std::string> kBesideExtended = {"FAT",        "HPFS",      "NTFS", "Linux Ext2",
                                                  "Linux Swap", "Unformatted"};
// An extended partition (cylinders 10-24) without logical partitions yet.
constexpr CmdVolume kExtended{10 * C, 14 * C, nullptr, 0, "5"};
// Linux partitions up to cylinder 1020 and 1030.
constexpr CmdVolume kBelow1020{63, 1020 * C - 63, nullptr, 0, "83"};
constexpr CmdVolume kBelow1030{63, 1030 * C - 63, nullptr, 0, "83"};

INSTANTIATE_TEST_SUITE_P(
    Table, CreateControls,
    ::testing::Values(
        ControlsCase{"small space, logical in a new extended", 30, {kFirst}, 10 * C, 0, -1, kSmallTypes, true, true,
                     true, 11, 1, 845},
        ControlsCase{"small space as a second primary: no letter", 30, {kFirst}, 10 * C, 0, 1, kSmallTypes, true, true,
                     true, 11, 0, 0},
        ControlsCase{"large space offers FAT32", 120, {kFirst}, 10 * C, 0, -1, kLargeTypes, true, true, true, 11, 1,
                     845},
        ControlsCase{"unformatted: no label", 30, {kFirst}, 10 * C, model::FST_NEW, -1, kSmallTypes, true, true,
                     false, 0, 1, 845},
        ControlsCase{"swap: no label", 30, {kFirst}, 10 * C, model::FST_SWAP, 1, kSmallTypes, true, true, false, 0, 0,
                     0},
        ControlsCase{"ext2 label of 16", 30, {kFirst}, 10 * C, model::FST_EXT2, 1, kSmallTypes, true, true, true, 16,
                     0, 0},
        ControlsCase{"primary in the extended partition's free space", 30, {kFirst, kExtended}, 10 * C, 0, 1,
                     kBesideExtended, true, true, true, 11, 0, 886},
        ControlsCase{"logical beside the extended partition", 30, {kFirst, kExtended}, 24 * C, 0, 0,
                     kBesideExtended, true, true, true, 11, 1, 875},
        ControlsCase{"primary across cylinder 1024", 1100, {kBelow1020}, 1020 * C, 0, 1, kLargeTypes, true, true,
                     true, 11, 1, 1153},
        ControlsCase{"primary beyond cylinder 1024", 1100, {kBelow1030}, 1030 * C, 0, 1, kLargeTypes, true, true,
                     true, 11, 1, 1155}),
    [](const auto& info) { return std::to_string(info.index); });

TEST(CreateDialog, PositionAndKindKeepTheTypedSize) {
  CommandMachine m(30, {kFirst});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  formstest::ScriptedBoxes boxes;
  TdlgCreatePart* dlg = Open(m, 10 * C);
  CI_CREATE& cmd = *dlg->Command();
  // A logical partition in a primary free space: the extended partition to come is told.
  EXPECT_EQ(Memo(dlg->mmoMessage), ui::MessageText(845));
  dlg->edtSize->SetText("40");
  dlg->edtSizeExit(dlg->edtSize);
  const double typed = cmd.GetSizeMB();
  EXPECT_NEAR(typed, 40, 8) << "whole cylinders near 40 MB";
  EXPECT_EQ(dlg->edtSize->Text(), model::QJ_GUI().FormatMB(typed, 0));
  // End of free space: moved with its size.
  dlg->rdoEndFS->SetChecked(true);
  EXPECT_EQ(cmd.IsAtEnd(), 1);
  EXPECT_EQ(cmd.GetSizeMB(), typed);
  // Primary at the end: still at the end with the typed size; and back to logical.
  dlg->rdoPrimary->SetChecked(true);
  EXPECT_EQ(cmd.IsPrimary(), 1);
  EXPECT_EQ(cmd.IsAtEnd(), 1);
  EXPECT_EQ(cmd.GetSizeMB(), typed);
  EXPECT_EQ(Memo(dlg->mmoMessage), "") << "no extended partition for a primary one";
  dlg->rdoLogical->SetChecked(true);
  EXPECT_EQ(cmd.IsPrimary(), 0);
  EXPECT_EQ(cmd.GetSizeMB(), typed);
  // A size edit without a number: the kind still changes, the size stays, nothing is shown.
  dlg->edtSize->SetText("abc");
  dlg->rdoPrimary->SetChecked(true);
  EXPECT_EQ(cmd.IsPrimary(), 1);
  EXPECT_TRUE(dlg->rdoPrimary->Checked());
  EXPECT_EQ(cmd.GetSizeMB(), typed);
  // Beginning: the start goes to the beginning, the end stays: the partition grows.
  dlg->edtSize->SetText(model::QJ_GUI().FormatMB(typed, 0));
  dlg->rdoBeginFS->SetChecked(true);
  EXPECT_EQ(cmd.IsAtEnd(), 0);
  EXPECT_GT(cmd.GetSizeMB(), typed);
  EXPECT_EQ(dlg->edtSize->Text(), model::QJ_GUI().FormatMB(cmd.GetSizeMB(), 0));
  EXPECT_EQ(boxes.boxes->Requests.size(), 0u);
  dlg->Free();
}

// Tab walks the dialog as it is laid out, top to bottom: the type, the label, the size, the
// kind and the position (the chosen button of each group), the letter, then the buttons.
TEST(CreateDialog, TabFollowsTheLayoutTopToBottom) {
  CommandMachine m(30, {kFirst});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  TdlgCreatePart* dlg = Open(m, 10 * C);
  dlg->cbxPartType->SetItemIndex(0);   // FAT: the label takes text
  dlg->Show();
  Application->ProcessMessages();
  QWidget* window = platform::forms::qt::WidgetOf(dlg);
  ASSERT_NE(window, nullptr);
  QApplication::setActiveWindow(window->window());
  // Tabs from the type around to it again.
  const auto walk = [&] {
    dlg->cbxPartType->SetFocus();
    Application->ProcessMessages();
    std::vector<std::string> order;
    for (int i = 0; i < 12 && (order.empty() || order.back() != "cbxPartType" || i == 1); ++i) {
      QWidget* w = QApplication::focusWidget();
      if (w == nullptr) break;
      if (i > 0) {
        QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
        QApplication::sendEvent(w, &tab);
        Application->ProcessMessages();
      }
      TWinControl* focused = dlg->ActiveControl();
      order.push_back(focused != nullptr ? focused->Name() : "(none)");
    }
    return order;
  };
  const bool letters = dlg->cbxDriveLetters->Visible() && dlg->cbxDriveLetters->Enabled();
  std::vector<std::string> expected{"cbxPartType", "edtNewLabel", "edtSize", "rdoLogical", "rdoBeginFS"};
  if (letters) expected.push_back("cbxDriveLetters");
  for (const char* name : {"btnOK", "btnCancel", "btnHelp", "cbxPartType"}) expected.push_back(name);
  EXPECT_EQ(walk(), expected);
  // The other button of each group checked: Tab comes to it instead.
  dlg->rdoPrimary->SetChecked(true);
  dlg->rdoEndFS->SetChecked(true);
  expected[3] = "rdoPrimary";
  expected[4] = "rdoEndFS";
  EXPECT_EQ(walk(), expected);
  dlg->Free();
}

TEST(CreateDialog, ASizeThatIsNoNumberShowsTheConversionMessageAndStays) {
  CommandMachine m(30, {kFirst});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  formstest::ScriptedBoxes boxes;
  TdlgCreatePart* dlg = Open(m, 10 * C);
  CI_CREATE& cmd = *dlg->Command();
  const double before = cmd.GetSizeMB();
  dlg->SetActiveControl(dlg->edtSize);
  dlg->edtSize->SetText("12x");
  dlg->btnOK->Click();
  ASSERT_EQ(boxes.boxes->Requests.size(), 1u);
  EXPECT_EQ(boxes.boxes->Requests[0].text, "Value entered is not a valid number");
  EXPECT_EQ(dlg->ModalResult(), mrNone);
  EXPECT_EQ(cmd.GetSizeMB(), before);
  EXPECT_EQ(m.engine().GetPendingCount(), 0);
  // The arrow keys apply the typed text first: the same message, no step.
  int key = VK_UP;
  dlg->edtSize->KeyDown(key, 0);
  EXPECT_EQ(boxes.boxes->Requests.size(), 2u);
  EXPECT_EQ(cmd.GetSizeMB(), before);
  // A number and Up: that size first, then whole cylinders until the shown value changes.
  dlg->edtSize->SetText("20");
  dlg->edtSizeExit(dlg->edtSize);
  const double typed = cmd.GetSizeMB();
  dlg->edtSize->SetText("20");
  key = VK_UP;
  dlg->edtSize->KeyDown(key, 0);
  EXPECT_GT(cmd.GetSizeMB(), typed);
  EXPECT_LE(cmd.GetSizeMB(), typed + 7.9) << "one cylinder more";
  EXPECT_EQ(dlg->edtSize->Text(), model::QJ_GUI().FormatMB(cmd.GetSizeMB(), 0));
  dlg->Free();
}

TEST(CreateDialog, LabelKeysAreCheckedOnTheTextTheyWouldMake) {
  CommandMachine m(30, {kFirst});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  formstest::ScriptedBoxes boxes;
  struct Case {
    const char* name;
    uint8_t type;
    const char* before;
    char key;
    bool accepted;
  } cases[] = {
      {"a letter", model::FST_FAT, "DATA", 'X', true},
      {"a star in FAT", model::FST_FAT, "DATA", '*', false},
      {"a double quote in FAT", model::FST_FAT, "DATA", '"', false},
      {"a leading blank in FAT", model::FST_FAT, "", ' ', false},
      {"the twelfth character in FAT", model::FST_FAT, "ABCDEFGHIJK", 'L', false},
      {"a star in ext2", model::FST_EXT2, "DATA", '*', true},
      {"the seventeenth character in ext2", model::FST_EXT2, "ABCDEFGHIJKLMNOP", 'Q', false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TdlgCreatePart* dlg = Open(m, 10 * C);
    int beeps = 0;
    Application->SetBeepService([&](unsigned type) {
      EXPECT_EQ(type, 0u);
      ++beeps;
    });
    for (int i = 0; i < dlg->cbxPartType->Items.Count(); ++i)
      if (dlg->cbxPartType->GetVal(i) == c.type) dlg->cbxPartType->SetItemIndex(i);
    dlg->cbxPartType->OnChange(dlg->cbxPartType);
    dlg->edtNewLabel->SetText(c.before);
    char key = c.key;
    dlg->edtNewLabel->KeyPress(key);
    EXPECT_EQ(key, c.accepted ? c.key : 0);
    EXPECT_EQ(beeps, c.accepted ? 0 : 1);
    EXPECT_EQ(std::string(dlg->Command()->GetNewLabel()), c.accepted ? std::string(c.before) + c.key : c.before);
    dlg->Free();
  }
  Application->SetBeepService(nullptr);
}

TEST(CreateDialog, ALabelPastedAroundTheKeysIsRefusedAtOk) {
  CommandMachine m(30, {kFirst});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  formstest::ScriptedBoxes boxes;
  TdlgCreatePart* dlg = Open(m, 10 * C);
  dlg->edtNewLabel->SetText("A*B");
  dlg->btnOK->Click();
  EXPECT_EQ(dlg->ModalResult(), mrNone);
  EXPECT_EQ(m.bridge().ErrorLines(), std::vector<std::string>{"error 972 sev 96 n=0 p1=0 p2=0"});
  EXPECT_EQ(m.engine().GetPendingCount(), 0);
  dlg->Free();
}

// A logical FAT partition at the end of the free space, labelled, through the dialog and Apply.
TEST(CreateDialog, ALogicalEndAlignedLabelledPartitionIsWrittenAsPlanned) {
  CommandMachine m(30, {kFirst, {20 * C, 10 * C, "LAST", 400}});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  formstest::ScriptedBoxes boxes;
  const std::string first = m.Hash(kFirst.start, kFirst.size), last = m.Hash(20 * C, 10 * C);
  TdlgCreatePart* dlg = Open(m, 10 * C);
  dlg->OnActivate = [&](TObject*) {
    dlg->edtSize->SetText("40");
    dlg->edtSizeExit(dlg->edtSize);
    dlg->rdoEndFS->SetChecked(true);
    dlg->rdoLogical->SetChecked(true);
    dlg->edtNewLabel->SetText("NEWONE");
    dlg->btnOK->Click();
  };
  ASSERT_EQ(dlg->ShowModal(), mrOk);
  const uint32_t size = dlg->Command()->GetSize();
  dlg->Free();
  EXPECT_EQ(m.bridge().ErrorLines(), std::vector<std::string>{});
  // Logical, inside an extended partition, ending where the free space ends.
  const uint32_t start = 20 * C - size;
  model::VPartition* made = m.At(start);
  ASSERT_NE(made, nullptr) << m.ModelTable();
  EXPECT_EQ(made->GetKind(), model::KIND_LOGICAL);
  m.Apply();
  const std::string table = m.Table();
  EXPECT_NE(table.find(std::to_string(start) + " " + std::to_string(size) + " "), std::string::npos) << table;
  EXPECT_EQ((start - 63) % C, 0u) << "a track into its first cylinder";
  EXPECT_EQ((start + size) % C, 0u) << "ends on a cylinder";
  EXPECT_EQ(m.Fsck(start, size), "");
  EXPECT_EQ(m.Label(start), "NEWONE");
  std::string minfo, blkid;
  EXPECT_EQ(kvtest::Run("MTOOLS_SKIP_CHECK=1 minfo -i " + kvtest::Quote(m.image()) + "@@" +
                            std::to_string(uint64_t{start} * 512) + " ::",
                        &minfo),
            0);
  EXPECT_NE(minfo.find("hidden sectors: " + std::to_string(63)), std::string::npos) << minfo;
  const std::string part = m.image() + ".new";
  kvtest::Run("dd if=" + kvtest::Quote(m.image()) + " of=" + kvtest::Quote(part) + " bs=512 skip=" +
              std::to_string(start) + " count=" + std::to_string(size) + " status=none");
  kvtest::Run("blkid -p -o export " + kvtest::Quote(part), &blkid);
  EXPECT_NE(blkid.find("LABEL=NEWONE"), std::string::npos) << blkid;
  EXPECT_NE(blkid.find("TYPE=vfat"), std::string::npos) << blkid;
  EXPECT_EQ(m.Hash(kFirst.start, kFirst.size), first);
  EXPECT_EQ(m.Hash(20 * C, 10 * C), last);
}

}  // namespace

}  // namespace dlg_create_test
