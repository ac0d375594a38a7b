// The Prepare for new operating system wizard over disks made by sfdisk, mkfs.fat and mcopy:
// the file systems each system offers, the size page's proposal and its refusals, the label
// rule, the help contexts, and bootable partitions made through it: DOS and Windows 95/98
// ones applied and judged by sfdisk -d, fsck.fat -n and file hashes, the others as the model
// plans them.
#include "ui/wizards/newos_wizard.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/forms/controls_test_util.h"
#include "tests/model/command_machine.h"
#include "tests/wizards/wizard_test_util.h"
#include "tests/support/test_support.h"
#include "ui/model/vdrive.h"
#include "ui/model/vengine.h"
#include "ui/model/vfilesystem.h"
#include "ui/model/vpartition.h"
#include "ui/wizards/drivemap.h"

// This file's names stay its own when test files are compiled together.
namespace newos_wizard_test {

namespace {

using namespace platform::forms;
using namespace ui;
using modeltest::CmdVolume;
using modeltest::CommandMachine;

// Sectors in one cylinder, 255 heads by 63 sectors: 16065 sectors or about 7.84 MB. The sizes in
// these tests are multiples of it.
constexpr uint32_t C = 255 * 63;

// Shared steps for driving the wizard: choosing a system or a file system by its radio button, and
// walking from the welcome page to the file-system page. The tests below start from these and then
// press Next or Back themselves.
class NewOSWizard : public wizardtest::WizardTest<TfrmNewOS> {
 protected:
  // The codes count from 1 in the order of the list, hence `code - 1`. Every button is cleared
  // first, so exactly one is left checked whatever was chosen before.
  void ChooseOs(int code) {
    TfrmNewOSOS* os = w->SystemPage();
    TRadioButton* buttons[] = {os->btnDOS, os->btnWin95, os->btnWinNT, os->btnLinux, os->btnOS2};
    for (TRadioButton* b : buttons) b->SetChecked(false);
    buttons[code - 1]->SetChecked(true);
  }
  // From the welcome page to the file-system page with `os` chosen.
  void ToFileSystemPage(int os) {
    Next();
    Next();
    // A failed ASSERT leaves only this helper, not the test that called it. The test goes on and
    // reports its own failures after this one.
    ASSERT_EQ(w->CurrentTag(), kNewOSSystem);
    ChooseOs(os);
    Next();
    ASSERT_EQ(w->CurrentTag(), kNewOSFileSystem);
  }
  // This works on the buttons directly, so it can be called before the page is shown, as the table
  // of offered file systems does. `chosen` must belong to the wizard now open.
  void ChooseFs(TRadioButton* chosen) {
    TfrmNewOSFS* fs = w->FileSystemPage();
    for (TRadioButton* b : {fs->btnFAT, fs->btnFAT32, fs->btnNTFS, fs->btnLinux, fs->btnHPFS}) b->SetChecked(false);
    chosen->SetChecked(true);
  }
};

// DATA (too small for the wizard to shrink), then 26 free cylinders: 203.9 MB of room.
const std::vector<CmdVolume> kRoomy = {{63, 10 * C - 63, "DATA", 300}};

// Tests that only walk the pages share one machine, built once for the suite because none of them
// finishes the wizard. Each test still opens its own wizard on it.
class NewOSWizardPages : public NewOSWizard {
 protected:
  static void SetUpTestSuite() { machine_ = std::make_unique<CommandMachine>(36, kRoomy); }
  static void TearDownTestSuite() { machine_.reset(); }
  void SetUp() override {
    // The suite's setup must have made the machine, since Open dereferences it.
    ASSERT_NE(machine_, nullptr);
    Open(*machine_);
  }
  void TearDown() override {
    // An operation left pending would also carry over to the next test, as the machine is shared.
    EXPECT_EQ(machine_->engine().GetPendingCount(), 0) << "nothing changes before Finish";
    NewOSWizard::TearDown();
  }
  static std::unique_ptr<CommandMachine> machine_;
};
std::unique_ptr<CommandMachine> NewOSWizardPages::machine_;

// Each row is a step and the state expected after it; the blank step checks the wizard as it
// opens. Seven Next steps lead to the confirmation and seven Back steps return to the welcome
// page.
TEST_F(NewOSWizardPages, EveryNextAndBackSetsButtonsAndHelpContext) {
  EXPECT_EQ(w->Caption(), "Prepare for new operating system");
  EXPECT_EQ(TfrmNewOS::Current(), w);
  const struct {
    char step;
    int page;
    WizardButtons buttons;
  } walk[] = {{' ', kNewOSWelcome, WizardButtons::kFirst},     {'N', kNewOSDrive, WizardButtons::kMiddle},
              {'N', kNewOSSystem, WizardButtons::kMiddle},     {'N', kNewOSFileSystem, WizardButtons::kMiddle},
              {'N', kNewOSSize, WizardButtons::kMiddle},       {'N', kNewOSLabel, WizardButtons::kMiddle},
              {'N', kNewOSBootman, WizardButtons::kMiddle},    {'N', kNewOSConfirm, WizardButtons::kLast},
              {'B', kNewOSBootman, WizardButtons::kMiddle},    {'B', kNewOSLabel, WizardButtons::kMiddle},
              {'B', kNewOSSize, WizardButtons::kMiddle},       {'B', kNewOSFileSystem, WizardButtons::kMiddle},
              {'B', kNewOSSystem, WizardButtons::kMiddle},     {'B', kNewOSDrive, WizardButtons::kMiddle},
              {'B', kNewOSWelcome, WizardButtons::kFirst}};
  for (const auto& s : walk) {
    if (s.step == 'N') Next();
    if (s.step == 'B') Back();
    SCOPED_TRACE(s.page);
    EXPECT_EQ(w->CurrentTag(), s.page);
    EXPECT_EQ(w->Buttons(), s.buttons);
    // The help contexts are indexed by the page's tag, so the two have to stay in the same order.
    EXPECT_EQ(w->HelpContext, kNewOSHelpContexts[s.page]);
    // No choice is made during the walk, so the confirmation shows the defaults: the DOS entry and
    // its proposed size.
    if (s.page == kNewOSConfirm) {
      EXPECT_EQ(w->btnNext->Caption(), "&Finish");
      EXPECT_FALSE(w->ConfirmPage()->Failed);
      EXPECT_EQ(w->ConfirmPage()->lblOS->Caption(), "DOS / Windows 3.x");
      // 30 MB asked: the nearest cylinder size, 4 cylinders.
      EXPECT_EQ(w->ConfirmPage()->lblSize->Caption(), "31.4 MB");
    }
  }
  EXPECT_EQ(Boxes(), std::vector<std::string>{});
}

// Which file systems each system offers, and where the choice moves when it is not offered.
TEST_F(NewOSWizardPages, TheFileSystemsOfferedFollowTheSystem) {
  // A choice the new system still offers is kept, as FAT32 is for Windows 95. Otherwise it moves
  // to FAT where that is offered, even for OS/2, which also offers HPFS, and to Ext2 for Linux,
  // which offers nothing else here.
  const struct {
    int os;
    bool fat, fat32, ntfs, ext2, hpfs;
    const char* checkedBefore;  // the choice made before the system is chosen
    const char* checkedAfter;
  } cases[] = {
      {kOsDos, true, false, false, false, false, "FAT32", "FAT"},
      {kOsWin95, true, true, false, false, false, "FAT32", "FAT32"},
      {kOsWinNT, true, false, true, false, false, "FAT32", "FAT"},
      {kOsWinNT, true, false, true, false, false, "NTFS", "NTFS"},
      {kOsLinux, false, false, false, true, false, "FAT", "Ext2"},
      {kOsOS2, true, false, false, false, true, "Ext2", "FAT"},
      {kOsOS2, true, false, false, false, true, "HPFS", "HPFS"},
  };
  // Two steps reach the system page. Each round of the loop starts there and comes back to it with
  // Back.
  Next();
  Next();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.os) + " " + c.checkedBefore);
    TfrmNewOSFS* fs = w->FileSystemPage();
    const std::pair<const char*, TRadioButton*> named[] = {
        {"FAT", fs->btnFAT}, {"FAT32", fs->btnFAT32}, {"NTFS", fs->btnNTFS}, {"Ext2", fs->btnLinux}, {"HPFS", fs->btnHPFS}};
    // The earlier choice is set before Next enters the file-system page, so what is read
    // afterwards shows how the wizard moved it. The button may still be disabled from the round
    // before.
    for (const auto& [name, b] : named)
      if (std::string(name) == c.checkedBefore) ChooseFs(b);
    ChooseOs(c.os);
    Next();
    ASSERT_EQ(w->CurrentTag(), kNewOSFileSystem);
    EXPECT_EQ(fs->btnFAT->Enabled(), c.fat);
    EXPECT_EQ(fs->btnFAT32->Enabled(), c.fat32);
    EXPECT_EQ(fs->btnNTFS->Enabled(), c.ntfs);
    EXPECT_EQ(fs->btnLinux->Enabled(), c.ext2);
    EXPECT_EQ(fs->btnHPFS->Enabled(), c.hpfs);
    std::string checked;
    // The names of all checked buttons are joined, so two checked at once would give a text such
    // as "FATNTFS" and fail, as would none.
    for (const auto& [name, b] : named)
      if (b->Checked()) checked += name;
    EXPECT_EQ(checked, c.checkedAfter);
    Back();
  }
}

// The rule takes capitals only, so "win98" fails by its case alone, and an empty label passes.
// LeadingNumber reads the digits at the start and ignores what follows; text that starts with no
// number gives 0.
TEST(NewOSRules, LabelsOfLettersDigitsUnderscoreAndSpaceOnly) {
  const struct {
    const char* label;
    bool ok;
  } cases[] = {{"WIN_98", true}, {"WIN 98", true}, {"", true}, {"win98", false}, {"WIN-98", false}, {"WIN.98", false}};
  for (const auto& c : cases) EXPECT_EQ(IsNewOSLabel(c.label), c.ok) << c.label;
  EXPECT_EQ(LeadingNumber("150.0"), 150.0);
  EXPECT_EQ(LeadingNumber("12abc"), 12.0);
  EXPECT_EQ(LeadingNumber("7."), 7.0);
  EXPECT_EQ(LeadingNumber("abc"), 0.0);
  EXPECT_EQ(LeadingNumber(""), 0.0);
}

TEST_F(NewOSWizardPages, AHyphenatedLabelIsRefusedAndWin98Passes) {
  ToFileSystemPage(kOsDos);
  Next();
  Next();
  ASSERT_EQ(w->CurrentTag(), kNewOSLabel);
  w->LabelPage()->edtLabel->SetText("WIN-98");
  Next();
  EXPECT_EQ(w->CurrentTag(), kNewOSLabel);
  // Reading Boxes() also empties it, so the check after the corrected label sees only boxes shown
  // since this one.
  EXPECT_EQ(Boxes(), std::vector<std::string>{"Invalid label: The label you entered has invalid characters. Only the "
                                              "letters A-Z and the numbers 0-9 are acceptable."});
  w->LabelPage()->edtLabel->SetText("WIN_98");
  Next();
  EXPECT_EQ(w->CurrentTag(), kNewOSBootman);
  EXPECT_EQ(Boxes(), std::vector<std::string>{});
}

TEST_F(NewOSWizardPages, ASizeOutsideTheRangeOrNoNumberKeepsTheSizePage) {
  ToFileSystemPage(kOsDos);
  Next();
  TfrmNewOSSize* size = w->SizePage();
  const std::string minimum = size->lblMinSize->Caption(), maximum = size->lblMaxSize->Caption();
  // Text without a number and a number beyond the room meet the same refusal: one box, and the
  // page stays.
  for (const char* typed : {"abc", "5000"}) {
    size->edtSize->SetText(typed);
    Next();
    EXPECT_EQ(w->CurrentTag(), kNewOSSize) << typed;
    const std::vector<std::string> box = Boxes();
    ASSERT_EQ(box.size(), 1u);
    // Only the start of the message is compared, since the rest depends on the size typed and on
    // the range.
    EXPECT_EQ(box[0].rfind("Invalid size: You entered a size of ", 0), 0u) << box[0];
  }
  // The maximum itself is still allowed, and a unit typed after the number does no harm.
  size->edtSize->SetText(maximum + " MB");
  Next();
  EXPECT_EQ(w->CurrentTag(), kNewOSLabel);
}

// The size page: the proposal within the room, and not even the system's minimum.
TEST_F(NewOSWizard, TheSizePageProposesTheRecommendedSizeWithinTheRoom) {
  // DATA takes 10 cylinders, so disks of 36, 26 and 20 leave 26, 16 and 10, which are 203.9, 125.5
  // and 78.4 MB. OS/2's 150 MB fits only in the first; in the second the proposal drops to the
  // maximum. Windows 95/98 needs 90 MB, so the third row never leaves the file-system page.
  const struct {
    const char* name;
    uint32_t cylinders;  // of the disk; DATA takes 10
    int os;
    std::string shown;  // "max": the maximum
    std::vector<std::string> boxes;
    int page;
  } cases[] = {
      {"OS/2 in 203.9 MB", 36, kOsOS2, "150.0", {}, kNewOSSize},
      {"OS/2 in 125.5 MB", 26, kOsOS2, "max", {}, kNewOSSize},
      {"Windows 95/98 in 78.4 MB",
       20,
       kOsWin95,
       "max",
       {"Not enough space available: The operating system you selected requires at least 90.0 MB to install.\n\nThe "
        "maximum size available is only 78.4 MB.\n\nChanging advanced options may free up more space."},
       kNewOSFileSystem},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandMachine machine(c.cylinders, kRoomy);
    Open(machine);
    ToFileSystemPage(c.os);
    Next();
    EXPECT_EQ(Boxes(), c.boxes);
    EXPECT_EQ(w->CurrentTag(), c.page);
    EXPECT_EQ(w->HelpContext, kNewOSHelpContexts[c.page]);
    // The size page's fields are checked in the refused case too: they are filled in although the
    // page is not entered.
    const TfrmNewOSSize* size = w->SizePage();
    EXPECT_EQ(size->edtSize->Text(), c.shown == "max" ? size->lblMaxSize->Caption() : c.shown);
    EXPECT_EQ(size->lblRecommended->Caption(), size->edtSize->Text());
    // The machine ends with this round of the loop, so the wizard working on it is freed first.
    // Clearing `w` keeps the fixture from holding a freed form.
    w->Free();
    w = nullptr;
  }
}

// FULL takes up the whole disk, so a new partition can come only from shrinking it. The test
// switches that permission in the model while the wizard is open: first off before the
// confirmation is entered, then on, then off again between the preview and Finish.
TEST_F(NewOSWizard, NoPreviewOffersNoFinishAndAFailedCreateStays) {
  CommandMachine machine(26, {{63, 26 * C - 63, "FULL", 500}});
  Open(machine);
  ToFileSystemPage(kOsDos);
  Next();
  Next();
  Next();
  ASSERT_EQ(w->CurrentTag(), kNewOSBootman);
  // A reference into the live model, so a change made through it is what the wizard meets at its
  // next step.
  model::VFileSystem& full = *machine.drive().GetPartition(0)->GetFileSystem();
  full.SetWizardLimits(model::WIZ_NO_RESIZE, 0);
  Next();
  ASSERT_EQ(w->CurrentTag(), kNewOSConfirm);
  EXPECT_TRUE(w->ConfirmPage()->Failed);
  EXPECT_FALSE(w->btnNext->Enabled()) << "no Finish";
  // The same text is expected twice: when the preview cannot be planned, and when Finish fails
  // later.
  const std::string noPlan = "Can't create partition: A new partition could not be created on drive 1.\n\nChanging "
                             "the advanced settings may allow a new partition to be created.";
  EXPECT_EQ(Boxes(), std::vector<std::string>{noPlan});
  // The page itself keeps saying why, where the new map would be.
  TfrmNewOSConfirm* page = w->ConfirmPage();
  EXPECT_TRUE(page->lblNoPlan->Visible());
  EXPECT_EQ(page->lblNoPlan->Caption(),
            "A new partition could not be created on drive 1. Changing the advanced "
            "settings may allow a new partition to be created.");
  EXPECT_FALSE(page->pnlNew->Visible());
  EXPECT_EQ(page->lblContinue->Caption(), "Click Back to choose a smaller size or other settings.");

  // Shrinking is allowed again, but the page has to be left and entered once more for a new plan
  // to be made.
  full.SetWizardLimits(model::WIZ_MIN_SIZE, 0);
  Back();
  Next();
  ASSERT_FALSE(w->ConfirmPage()->Failed);
  // The page now shows a valid plan, and only the create that Finish starts meets the refusal.
  full.SetWizardLimits(model::WIZ_NO_RESIZE, 0);
  // The window is shown first, so that Visible() can tell a wizard that stayed from one that
  // closed.
  w->Show();
  Next();
  EXPECT_TRUE(w->Visible()) << "a failed create keeps the wizard";
  EXPECT_EQ(w->CurrentTag(), kNewOSConfirm);
  EXPECT_EQ(Boxes(), std::vector<std::string>{noPlan});
  // The failed create must leave nothing half planned behind.
  EXPECT_EQ(machine.engine().GetPendingCount(), 0);
}

// One line of `sfdisk -d`: its partition number and fields.
struct DumpEntry {
  int number;
  // Both are counted in sectors, as sfdisk prints them.
  uint32_t start, size;
  std::string type;
};
// Reads the partition table back through sfdisk rather than through the model, so the result is
// judged from the image alone. Entries come in the order sfdisk prints them.
std::vector<DumpEntry> Dump(const std::string& image) {
  std::string out;
  EXPECT_EQ(kvtest::Run("sfdisk -d " + kvtest::Quote(image), &out), 0);
  std::vector<DumpEntry> entries;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const size_t colon = line.find(" : start=");
    // Header lines are passed over: an entry starts with the image's path and has " : start="
    // after its number.
    if (colon == std::string::npos || line.rfind(image, 0) != 0) continue;
    // The number is the text between the path and the colon, such as 2 in "disk.img2 : start=".
    DumpEntry e{std::stoi(line.substr(image.size(), colon - image.size())), 0, 0, ""};
    // stoul skips the blanks sfdisk pads its numbers with and stops at the comma.
    e.start = static_cast<uint32_t>(std::stoul(line.substr(line.find("start=") + 6)));
    e.size = static_cast<uint32_t>(std::stoul(line.substr(line.find("size=") + 5)));
    const size_t type = line.find("type=") + 5;
    // The type ends at a comma or a blank. If neither follows, the length becomes very large and
    // substr stops at the end of the line.
    e.type = line.substr(type, line.find_first_of(", ", type) - type);
    entries.push_back(e);
  }
  return entries;
}

struct MadeCase {
  const char* name;
  int os;
  bool fat32;
  // Hexadecimal codes as sfdisk prints them, separated by single blanks; the test looks for a
  // whole word among them.
  const char* types;        // the table types it may have (hidden while another system runs)
  uint32_t bootLimit;       // the new partition starts below this sector
};
// GoogleTest finds this function by the argument's namespace and prints the case's name instead of
// its raw bytes.
void PrintTo(const MadeCase& c, std::ostream* os) { *os << c.name; }

class NewOSWizardMakes : public NewOSWizard, public ::testing::WithParamInterface<MadeCase> {};

// DATA, then 50 free cylinders; the recommended size for the system, Finish, Apply.
TEST_P(NewOSWizardMakes, ABootablePrimaryPartitionThatApplies) {
  // The wizard runs with the proposed size, and its plan is then applied to the image. Table, file
  // system, label and DATA are each checked on the result.
  const MadeCase& c = GetParam();
  CommandMachine machine(60, kRoomy);
  Open(machine);
  ToFileSystemPage(c.os);
  ChooseFs(c.fat32 ? w->FileSystemPage()->btnFAT32 : w->FileSystemPage()->btnFAT);
  Next();
  Next();
  w->LabelPage()->edtLabel->SetText("NEW_OS");
  Next();
  Next();
  ASSERT_EQ(w->CurrentTag(), kNewOSConfirm);
  // Read before Finish, while the confirmation is still the current page, to be compared with the
  // size found in the table.
  const std::string shown = w->ConfirmPage()->lblSize->Caption();
  Next();
  EXPECT_EQ(Boxes(), std::vector<std::string>{});
  EXPECT_GE(machine.engine().GetPendingCount(), 1);
  // Until here the new partition is only pending; this carries the operations out on the image.
  machine.Apply();
  const std::vector<DumpEntry> entries = Dump(machine.image());
  // One entry for DATA and one for the new partition; the free space behind them has none.
  ASSERT_EQ(entries.size(), 2u) << machine.Table();
  EXPECT_EQ(entries[0].start, 63u);
  const DumpEntry& made = entries[1];
  // sfdisk numbers primary entries 1 to 4 and logical ones from 5.
  EXPECT_LE(made.number, 4) << "a primary entry";
  // The blanks on both sides make it a whole-word search, so "6" does not match inside "16".
  EXPECT_NE((std::string(" ") + c.types + " ").find(" " + made.type + " "), std::string::npos) << made.type;
  EXPECT_LT(made.start, c.bootLimit);
  EXPECT_EQ(made.start % C, 0u) << "on a cylinder";
  EXPECT_EQ(MBText(made.size) + " MB", shown) << "the confirmation named the size made";
  EXPECT_EQ(machine.Fsck(made.start, made.size), "");
  EXPECT_EQ(machine.Label(made.start), "NEW_OS");
  // DATA is expected where it was built, at sector 63 with its first size, since the wizard had
  // enough free room beside it.
  machine.ExpectKept(0, 63, 10 * C - 63);
}

// The Windows 95 limit is worked out in whole cylinders: 32768 / 16065 is 2 in integer division,
// plus 1 makes 3, so the partition must start below cylinder 1021. The DOS limit is 65535 tracks
// of 63 sectors, or 4128705 sectors.
INSTANTIATE_TEST_SUITE_P(Table, NewOSWizardMakes,
                         ::testing::Values(MadeCase{"Dos", kOsDos, false, "1 4 6 e 11 14 16 1e", 65535 * 63},
                                           MadeCase{"Windows95Fat", kOsWin95, false, "1 4 6 e 11 14 16 1e",
                                                    (1024 - (32768 / C + 1)) * C},
                                           MadeCase{"Windows95Fat32", kOsWin95, true, "b c 1b 1c",
                                                    (1024 - (32768 / C + 1)) * C}));

// The systems whose file systems other engines make: the model's plan and pending operations.
TEST_F(NewOSWizard, TheOtherSystemsArePlannedInTheModel) {
  // Nothing is applied here. The checks stop at the model's new partition and the operations
  // pending for it.
  const struct {
    int os;
    uint8_t type;
  } cases[] = {{kOsWinNT, model::FST_NTFS}, {kOsLinux, model::FST_EXT2}, {kOsOS2, model::FST_HPFS}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.os);
    CommandMachine machine(60, kRoomy);
    Open(machine);
    ToFileSystemPage(c.os);
    TfrmNewOSFS* fs = w->FileSystemPage();
    ChooseFs(c.type == model::FST_NTFS ? fs->btnNTFS : c.type == model::FST_EXT2 ? fs->btnLinux : fs->btnHPFS);
    // Four steps: size, label, boot manager and confirmation.
    for (int i = 0; i < 4; ++i) Next();
    ASSERT_EQ(w->CurrentTag(), kNewOSConfirm);
    EXPECT_EQ(w->ConfirmPage()->NewMap->Blocks().size(), 3u) << "DATA, the new partition, free";
    Next();
    EXPECT_EQ(Boxes(), std::vector<std::string>{});
    EXPECT_GE(machine.engine().GetPendingCount(), 1);
    const model::VPartition* made = NewPartition();
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->GetFileSystem()->GetType(), c.type);
    EXPECT_EQ(made->GetKind(), model::KIND_PRIMARY);
    // The new partition starts right behind DATA, at cylinder 10, which is sector 160650.
    EXPECT_EQ(made->GetStart(), 10 * C);
    // Rounding to cylinders moves the size by less than one cylinder. OS/2's 150 MB is 307200
    // sectors, and the nearest whole count, 19 cylinders, is 305235.
    EXPECT_NEAR(made->GetSize(), NewOSRuleFor(c.os).recommended, C) << "the recommended size on cylinders";
    // As above, the wizard goes before the machine that this round of the loop made.
    w->Free();
    w = nullptr;
  }
}

}  // namespace

}  // namespace newos_wizard_test
