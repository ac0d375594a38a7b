// The Create partition wizard over disks made by sfdisk, mkfs.fat and mcopy: the walk through
// its pages with button states and help contexts, the refusals that keep a page (read-only
// disk, no room, a size outside the range or no number, a bad label, no preview, a failed
// create), fresh confirmation pages, and partitions made through it and Apply, judged by
// sfdisk -J, fsck.fat -n, mlabel and file hashes.
#include "ui/wizards/create_wizard.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/kvpref.h"
#include "tests/forms/controls_test_util.h"
#include "tests/model/command_machine.h"
#include "ui/model/vdrive.h"
#include "ui/model/vengine.h"
#include "ui/model/vfilesystem.h"
#include "ui/model/vlayout.h"
#include "ui/model/vpartition.h"
#include "ui/wizards/drivemap.h"
#include "tests/wizards/wizard_test_util.h"

// This file's names stay its own when test files are compiled together.
namespace create_wizard_test {

namespace {

using namespace platform::forms;
using namespace ui;
using modeltest::CmdVolume;
using modeltest::CommandMachine;

constexpr uint32_t C = 255 * 63;

// One entry of `sfdisk -J`.
struct Entry {
  uint32_t start, size;
  std::string type;
};
std::vector<Entry> Entries(const std::string& table) {
  std::vector<Entry> out;
  std::istringstream in(table);
  Entry e;
  while (in >> e.start >> e.size >> e.type) out.push_back(e);
  return out;
}

// A wizard over a machine, driven as a user drives it.
class CreateWizard : public ::testing::Test {
 protected:
  void Open(CommandMachine& machine) {
    m = &machine;
    w = NewForm<TfrmCreate>(nullptr, machine.selection());
  }
  void TearDown() override {
    if (w != nullptr) w->Free();
  }
  void Next() { w->btnNext->Click(); }
  void Back() { w->btnBack->Click(); }
  // From the welcome page to the label page with `type` and `size` (empty: as recommended).
  void ToLabelPage(uint8_t type, const std::string& size) {
    Next();
    Next();
    TfrmCreateFS* fs = w->FileSystemPage();
    for (TRadioButton* b : {fs->btnFAT, fs->btnFAT32, fs->btnNTFS, fs->btnLinux, fs->btnHPFS}) b->SetChecked(false);
    (type == model::FST_FAT32 ? fs->btnFAT32 : fs->btnFAT)->SetChecked(true);
    Next();
    ASSERT_EQ(w->CurrentTag(), kCreateSize);
    if (!size.empty()) w->SizePage()->edtSize->SetText(size);
    Next();
    ASSERT_EQ(w->CurrentTag(), kCreateLabel);
  }
  void ToConfirmPage(uint8_t type, const std::string& size, const std::string& label) {
    ToLabelPage(type, size);
    w->LabelPage()->edtLabel->SetText(label);
    Next();
    ASSERT_EQ(w->CurrentTag(), kCreateConfirm);
  }
  // Finish on the confirmation page, then Apply: the table `sfdisk -J` reads.
  std::vector<Entry> FinishAndApply() {
    Next();
    EXPECT_EQ(Boxes(), std::vector<std::string>{});
    EXPECT_GE(m->engine().GetPendingCount(), 1);
    m->Apply();
    return Entries(m->Table());
  }
  std::vector<std::string> Boxes() {
    std::vector<std::string> out;
    for (const TMessageBoxRequest& r : boxes.boxes->Requests) out.push_back(r.caption + ": " + r.text);
    boxes.boxes->Requests.clear();
    return out;
  }
  // The entry of the model's new partition (the one the scan did not know).
  const model::VPartition* NewPartition() const {
    for (size_t i = 0; i < m->drive().GetPartitionCount(); ++i) {
      const model::VPartition* p = m->drive().GetPartition(i);
      if (!p->IsFree() && p->GetKind() != model::KIND_EXTENDED && p->GetFileSystem()->GetInitialLetter() == NO_LETTER)
        return p;
    }
    return nullptr;
  }

  formstest::ScriptedBoxes boxes;
  CommandMachine* m = nullptr;
  TfrmCreate* w = nullptr;
};

// DATA with files, then free space.
const std::vector<CmdVolume> kBesideFree = {{63, 10 * C - 63, "DATA", 3000}};

// Walks that change nothing on the disks share one machine, made once for the suite.
class CreateWizardPages : public CreateWizard {
 protected:
  static void SetUpTestSuite() { machine_ = std::make_unique<CommandMachine>(26, kBesideFree); }
  static void TearDownTestSuite() { machine_.reset(); }
  void SetUp() override {
    ASSERT_NE(machine_, nullptr);
    machine_->bridge().ClearEvents();
    Open(*machine_);
  }
  void TearDown() override {
    EXPECT_EQ(machine_->engine().GetPendingCount(), 0) << "nothing changes before Finish";
    CreateWizard::TearDown();
  }
  static std::unique_ptr<CommandMachine> machine_;
};
std::unique_ptr<CommandMachine> CreateWizardPages::machine_;

TEST_F(CreateWizardPages, EveryNextAndBackSetsButtonsAndHelpContext) {
  EXPECT_EQ(w->Caption(), "Create new partition");
  EXPECT_EQ(TfrmCreate::Current(), w);
  EXPECT_EQ(Application->ScreenCursor(), crDefault);
  // ' ' opens, 'N' Next, 'B' Back.
  const struct {
    char step;
    int page;
    WizardButtons buttons;
  } walk[] = {{' ', kCreateWelcome, WizardButtons::kFirst},     {'N', kCreateDrive, WizardButtons::kMiddle},
              {'N', kCreateFileSystem, WizardButtons::kMiddle}, {'N', kCreateSize, WizardButtons::kMiddle},
              {'N', kCreateLabel, WizardButtons::kMiddle},      {'N', kCreateConfirm, WizardButtons::kLast},
              {'B', kCreateLabel, WizardButtons::kMiddle},      {'B', kCreateSize, WizardButtons::kMiddle},
              {'B', kCreateFileSystem, WizardButtons::kMiddle}, {'B', kCreateDrive, WizardButtons::kMiddle},
              {'B', kCreateWelcome, WizardButtons::kFirst},     {'N', kCreateDrive, WizardButtons::kMiddle}};
  for (const auto& s : walk) {
    if (s.step == 'N') Next();
    if (s.step == 'B') Back();
    SCOPED_TRACE(s.page);
    EXPECT_EQ(w->CurrentTag(), s.page);
    EXPECT_EQ(w->Buttons(), s.buttons);
    EXPECT_EQ(w->btnBack->Enabled(), s.buttons != WizardButtons::kFirst);
    EXPECT_EQ(w->btnNext->Caption(), s.buttons == WizardButtons::kLast ? "&Finish" : "&Next >");
    EXPECT_EQ(w->HelpContext, kCreateHelpContexts[s.page]);
  }
  EXPECT_EQ(Boxes(), std::vector<std::string>{});
  w->btnHint->Click();
  EXPECT_EQ(Application->LastHelpContext(), 137);
}

// Each page gives the keyboard to its own control once it is up (it computes its content
// before it is visible), and a page without one to Next: the keyboard never rests on a control
// of a page that is gone, nor on Hints, so that Return goes on.
// The confirmation names the type chosen on the file-system page.
TEST_F(CreateWizardPages, TheFileSystemPageNamesEachType) {
  Next();
  Next();
  TfrmCreateFS* fs = w->FileSystemPage();
  ASSERT_NE(fs, nullptr);
  const std::pair<TRadioButton*, std::string> cases[] = {{fs->btnFAT, "FAT"},
                                                         {fs->btnFAT32, "FAT32"},
                                                         {fs->btnNTFS, "NTFS"},
                                                         {fs->btnLinux, "Ext2"},
                                                         {fs->btnHPFS, "HPFS"}};
  for (const auto& [button, name] : cases) {
    for (TRadioButton* b : {fs->btnFAT, fs->btnFAT32, fs->btnNTFS, fs->btnLinux, fs->btnHPFS}) b->SetChecked(false);
    button->SetChecked(true);
    EXPECT_EQ(fs->GetFsTypeName(), name);
  }
}

TEST_F(CreateWizardPages, EachPageGivesTheKeyboardToItsControl) {
  w->Show();
  Application->ProcessMessages();
  const std::pair<int, TWinControl*> walk[] = {
      {kCreateWelcome, w->btnNext},         {kCreateDrive, w->DrivePage()->lstDrives},
      {kCreateFileSystem, w->FileSystemPage()->btnFAT}, {kCreateSize, w->SizePage()->edtSize},
      {kCreateLabel, w->LabelPage()->edtLabel},        {kCreateConfirm, w->btnNext}};
  for (const auto& [page, control] : walk) {
    if (page != kCreateWelcome) Next();
    Application->ProcessMessages();
    ASSERT_EQ(w->CurrentTag(), page);
    EXPECT_TRUE(control->Focused()) << "page " << page << ": " << control->Name();
  }
  Back();
  EXPECT_TRUE(w->LabelPage()->edtLabel->Focused());
  w->Hide();
}

TEST_F(CreateWizardPages, TheCurrentWizardIsForgottenWhenDestroyed) {
  auto* second = NewForm<TfrmCreate>(nullptr, machine_->selection());
  EXPECT_EQ(TfrmCreate::Current(), second);
  second->Free();
  EXPECT_EQ(TfrmCreate::Current(), nullptr);
  w->Free();
  w = nullptr;
  EXPECT_EQ(TfrmCreate::Current(), nullptr);
}

TEST_F(CreateWizardPages, AReadOnlyDiskKeepsTheDrivePage) {
  CommandMachine& machine = *machine_;
  machine.engine().GetPreferences()->SetDriveReadOnly(0, true);
  Next();
  Next();
  machine.engine().GetPreferences()->SetDriveReadOnly(0, false);
  EXPECT_EQ(w->CurrentTag(), kCreateDrive);
  EXPECT_EQ(w->HelpContext, 137);
  EXPECT_EQ(Boxes(), std::vector<std::string>{"Kelvane: The drive you selected is marked as Read-Only in preferences, "
                                              "and is not available."});
}

TEST_F(CreateWizard, NoRoomOnADiskWithFourPrimariesReturnsToTheDrivePage) {
  CommandMachine machine(40, {{63, 5 * C - 63, "A"}, {5 * C, 5 * C, "B"}, {10 * C, 5 * C, "C"}, {15 * C, 5 * C, "D"}});
  Open(machine);
  Next();
  Next();
  Next();
  EXPECT_EQ(w->CurrentTag(), kCreateDrive);
  EXPECT_EQ(w->HelpContext, 137);
  EXPECT_EQ(Boxes(), std::vector<std::string>{"Can't create partition: A new partition could not be created on disk 1.  "
                                              "You may have already reached the limit of 4 primary partitions per "
                                              "disk."});
}

TEST_F(CreateWizardPages, ASizeOutsideTheRangeOrNoNumberKeepsTheSizePage) {
  Next();
  Next();
  Next();
  TfrmCreateSize* size = w->SizePage();
  EXPECT_EQ(size->lblMinSize->Caption(), "7.8");
  EXPECT_EQ(size->edtSize->Text(), MBText(size->Recommended));
  const std::string maximum = size->lblMaxSize->Caption();
  size->edtSize->SetText("abc");
  Next();
  EXPECT_EQ(w->CurrentTag(), kCreateSize);
  EXPECT_EQ(Boxes(), std::vector<std::string>{Application->Title + ": 'abc' is not a valid floating point value"});
  size->edtSize->SetText("5000");
  Next();
  EXPECT_EQ(w->CurrentTag(), kCreateSize);
  EXPECT_EQ(Boxes(), std::vector<std::string>{"Invalid size: You entered a size of 5000.0 MB, which is invalid.\n\nEnter "
                                              "a size from 7.8 MB to " + maximum + " MB."});
  size->edtSize->SetText(maximum);
  Next();
  EXPECT_EQ(w->CurrentTag(), kCreateLabel);
  // Back on the size page the recommended size is in the field again.
  Back();
  EXPECT_EQ(size->edtSize->Text(), MBText(size->Recommended));
}

TEST_F(CreateWizardPages, ABadLabelKeepsTheLabelPage) {
  CommandMachine& machine = *machine_;
  ToLabelPage(model::FST_FAT, "");
  w->LabelPage()->edtLabel->SetText("DATA.1");
  Next();
  EXPECT_EQ(w->CurrentTag(), kCreateLabel);
  w->LabelPage()->edtLabel->SetText(" DATA");
  Next();
  EXPECT_EQ(w->CurrentTag(), kCreateLabel);
  EXPECT_EQ(machine.bridge().ErrorLines(), (std::vector<std::string>{"error 972 sev 96 n=0 p1=0 p2=0", "error 973 sev 96 n=0 p1=0 p2=0"}));
  w->LabelPage()->edtLabel->SetText("DATA  ");
  Next();
  EXPECT_EQ(w->CurrentTag(), kCreateConfirm);
  EXPECT_EQ(w->LabelPage()->edtLabel->Text(), "DATA");
  EXPECT_EQ(w->ConfirmPage()->lblLabel->Caption(), "DATA");
}

TEST_F(CreateWizardPages, BackFromTheConfirmationAndNextAgainBuildsAFreshPage) {
  CommandMachine& machine = *machine_;
  ToConfirmPage(model::FST_FAT, "100", "NEW");
  TfrmCreateConfirm* first = w->ConfirmPage();
  EXPECT_EQ(first->lblDrive->Caption(), "1");
  // 100 MB typed: the 13 cylinders of the nearest cylinder size, less the logical
  // partition's table track.
  EXPECT_EQ(first->lblSize->Caption(), "101.9 MB");
  EXPECT_EQ(first->lblFileSystemType->Caption(), "FAT");
  wizardtest::FreeWatch watch(first);
  Back();
  Next();
  EXPECT_TRUE(watch.gone);
  TfrmCreateConfirm* page = w->ConfirmPage();
  EXPECT_EQ(page->Tag, kCreateConfirm);
  EXPECT_EQ(page->HelpContext, 141);
  EXPECT_FALSE(page->Failed);
  // Both maps built once: the disk now (DATA, free) and planned (DATA, extended, new, free).
  EXPECT_EQ(page->CurrentMap->Blocks().size(), machine.drive().GetPartitionCount());
  EXPECT_EQ(page->NewMap->Blocks().size(), 4u);
  EXPECT_EQ(page->NewMap->Blocks()[2]->FSType(), fsFAT);
  EXPECT_EQ(page->NewMap->Blocks()[2]->Parent(), page->NewMap->Blocks()[1]);
}

TEST_F(CreateWizard, NoPreviewOffersNoFinishAndAFailedCreateStays) {
  CommandMachine machine(26, {{63, 26 * C - 63, "FULL", 500}});
  Open(machine);
  ToLabelPage(model::FST_FAT, "");
  model::VFileSystem& full = *machine.drive().GetPartition(0)->GetFileSystem();
  full.SetWizardLimits(model::WIZ_NO_RESIZE, 0);
  Next();
  EXPECT_EQ(w->CurrentTag(), kCreateConfirm);
  EXPECT_TRUE(w->ConfirmPage()->Failed);
  EXPECT_FALSE(w->btnNext->Enabled()) << "no Finish";
  EXPECT_EQ(Boxes(), std::vector<std::string>{"Can't create partition: A new partition could not be created on drive "
                                              "1.\n\nChanging the advanced settings may allow a new partition to be "
                                              "created."});
  // The page itself keeps saying why, where the new map would be.
  TfrmCreateConfirm* page = w->ConfirmPage();
  EXPECT_TRUE(page->lblNoPlan->Visible());
  EXPECT_EQ(page->lblNoPlan->Caption(),
            "A new partition could not be created on drive 1. Changing the advanced "
            "settings may allow a new partition to be created.");
  EXPECT_FALSE(page->pnlNew->Visible());
  EXPECT_FALSE(page->lblNew->Visible());
  EXPECT_EQ(page->CurrentMap->Blocks().size(), 1u) << "the disk as it is";
  EXPECT_EQ(page->lblContinue->Caption(), "Click Back to choose a smaller size or other settings.");
  Next();
  EXPECT_EQ(w->CurrentTag(), kCreateConfirm);
  EXPECT_EQ(machine.engine().GetPendingCount(), 0);

  // The preview holds, then the limits change before Finish: the create fails and says so.
  full.SetWizardLimits(model::WIZ_MIN_SIZE, 0);
  Back();
  Next();
  ASSERT_FALSE(w->ConfirmPage()->Failed);
  EXPECT_TRUE(w->btnNext->Enabled());
  Boxes();
  full.SetWizardLimits(model::WIZ_NO_RESIZE, 0);
  Next();
  EXPECT_EQ(w->CurrentTag(), kCreateConfirm);
  EXPECT_EQ(w->ModalResult(), mrNone);
  EXPECT_EQ(Boxes().size(), 1u);
  EXPECT_EQ(machine.engine().GetPendingCount(), 0);
  EXPECT_EQ(Application->ScreenCursor(), crDefault);
}

struct MadeCase {
  const char* name;
  std::string size;             // typed; empty: the recommended size
  uint32_t endCylinder;         // where the new partition ends
};
void PrintTo(const MadeCase& c, std::ostream* os) { *os << c.name; }

class CreateWizardMakes : public CreateWizard, public ::testing::WithParamInterface<MadeCase> {};

// A FAT partition labelled DATA-1 in the free space behind DATA (cylinders 10 to 26), then
// Apply.  The recommended size fills the free space (it is within two cylinders of it); 100 MB
// are 204800 sectors, which the planner rounds to the nearest cylinder: 13.
TEST_P(CreateWizardMakes, AFatPartitionInTheFreeSpace) {
  const MadeCase& c = GetParam();
  CommandMachine machine(26, kBesideFree);
  const std::string dataBefore = machine.Hash(63, 10 * C - 63);
  Open(machine);
  ToConfirmPage(model::FST_FAT, c.size, "DATA-1");
  EXPECT_FALSE(w->ConfirmPage()->Failed);
  const std::string shown = w->ConfirmPage()->lblSize->Caption();
  // The new partition is logical, in an extended partition made around it at cylinder 10.
  const std::vector<Entry> entries = FinishAndApply();
  ASSERT_EQ(entries.size(), 3u) << machine.Table();
  EXPECT_EQ(entries[0].start, 63u);
  EXPECT_EQ(entries[0].size, 10 * C - 63);
  EXPECT_EQ(entries[1].start, 10 * C);
  EXPECT_EQ(entries[1].type, "5");
  const Entry& made = entries[2];
  EXPECT_EQ(made.start, 10 * C + 63);
  EXPECT_EQ(made.start + made.size, c.endCylinder * C) << "ends on its cylinder";
  EXPECT_EQ(MBText(made.size) + " MB", shown) << "the confirmation named the size made";
  EXPECT_EQ(machine.Fsck(made.start, made.size), "");
  EXPECT_EQ(machine.Label(made.start), "DATA-1");
  EXPECT_EQ(machine.Hash(63, 10 * C - 63), dataBefore);
  EXPECT_EQ(machine.Fsck(63, 10 * C - 63), "");
}

INSTANTIATE_TEST_SUITE_P(Table, CreateWizardMakes,
                         ::testing::Values(MadeCase{"RecommendedSizeFillsTheFreeSpace", "", 26},
                                           MadeCase{"HundredMegabytesRoundToThirteenCylinders", "100", 23}));

TEST_F(CreateWizard, ShrinksAFullDiskWithinItsLimitsThenApplies) {
  // 26 cylinders (204 MB) of FAT16, about 30 % used.
  CommandMachine machine(26, {{63, 26 * C - 63, "FULL", 56 * 1024}});
  Open(machine);
  const model::VPartition& full = *machine.drive().GetPartition(0);
  const uint32_t used = full.GetFileSystem()->GetUsedSectors();
  EXPECT_NEAR(used * 100.0 / full.GetSize(), 30, 3);
  const WizardLimits limits = DefaultWizardLimits(used, full.GetSize(), LimitsVariant::kStandard);
  ToConfirmPage(model::FST_FAT, "", "ROOM");
  const std::vector<Entry> entries = FinishAndApply();
  ASSERT_EQ(entries.size(), 3u) << machine.Table();
  EXPECT_EQ(entries[0].start, 63u);
  EXPECT_GE(entries[0].size, limits.minimum) << "not below its wizard minimum";
  EXPECT_LT(entries[0].size, 26 * C - 63) << "it gave room";
  EXPECT_EQ(machine.Fsck(63, entries[0].size), "");
  EXPECT_EQ(machine.Files(63), machine.MadeFiles(0));
  const Entry& made = entries[2];
  EXPECT_EQ(made.start + made.size, 26 * C);
  EXPECT_EQ(machine.Fsck(made.start, made.size), "");
  EXPECT_EQ(machine.Label(made.start), "ROOM");
}

// FAT32 on 16 heads: the smallest size is 522 cylinders ("256.9" MB).  Its whole megabytes
// (256) would ask for less than FAT32's smallest volume; the wizard asks for the minimum.
TEST_F(CreateWizard, ASizeTypedAtTheShownMinimumMakesAtLeastTheMinimum) {
  constexpr uint32_t cylinder = 16 * 63;
  CommandMachine machine(600, {{63, 40 * cylinder - 63, "DATA", 100}}, 16, 63);
  Open(machine);
  ToLabelPage(model::FST_FAT32, "");
  Back();
  const uint32_t minimum = w->SizePage()->Minimum;
  EXPECT_EQ(minimum, 522 * cylinder);
  w->SizePage()->edtSize->SetText(w->SizePage()->lblMinSize->Caption());
  EXPECT_EQ(w->SizePage()->edtSize->Text(), "256.9");
  Next();
  w->LabelPage()->edtLabel->SetText("SMALL32");
  Next();
  ASSERT_EQ(w->CurrentTag(), kCreateConfirm);
  EXPECT_FALSE(w->ConfirmPage()->Failed);
  // The size shown is the one made: a logical partition takes one more cylinder rather than
  // lose its table track below the minimum.
  const std::string shown = w->ConfirmPage()->lblSize->Caption();
  EXPECT_EQ(shown, "257.4 MB");
  Next();
  EXPECT_EQ(Boxes(), std::vector<std::string>{});
  const model::VPartition* made = NewPartition();
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(MBText(made->GetSize()) + " MB", shown);
  EXPECT_EQ(made->GetFileSystem()->GetType(), model::FST_FAT32);
  EXPECT_GE(made->GetSize(), model::kFat32MinSize);
  EXPECT_GE(made->GetStart() + made->GetSize() - made->GetStart() / cylinder * cylinder, minimum)
      << "it spans the minimum's cylinders";
}

}  // namespace

}  // namespace create_wizard_test
