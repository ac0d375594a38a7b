// The Change Drive Letter dialog over a disk image partitioned by sfdisk: the letters it
// offers, the OK and Cancel paths through its modal loop, the error its opener reports
// instead of showing it, and its picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "forms/controls_test_util.h"
#include "model/ci_machine.h"
#include "platform/forms/all.h"
#include "platform/forms/render.h"
#include "ui/main/dlg_chgdrvlet.h"
#include "ui/model/vfilesystem.h"

// This file's names stay its own when test files are compiled together.
namespace dlg_chgdrvlet_test {

namespace {

using namespace platform::forms;
using kvtest::BridgeCall;
using modeltest::CiMachine;
using modeltest::kCyl;
using ui::TdlgChgDriveLetter;

// C: (0-10), D: a logical partition (10-20), a hidden FAT16 without a letter (30-35).  Windows
// 9x lets D: keep its letter or take the one the order gives after it, E:.
constexpr uint32_t kD = 10 * kCyl + 63;
constexpr uint32_t kHidden = 30 * kCyl;
CiMachine Machine() {
  return CiMachine({{0, 10, "6", true, false, "ALPHA"}, {10, 20, "5"}, {10, 10, "6", false, true, "BRAVO"},
                    {30, 5, "16", false, false, "HIDDEN"}},
                   0);
}

std::vector<std::string> Lines(TdlgChgDriveLetter* d) { return d->cbxDriveLetters->Items.Lines(); }

TEST(ChangeDriveLetterDialog, ShowsTheCurrentLetterAndTheLettersItMayTake) {
  CiMachine m = Machine();
  ASSERT_TRUE(m.Select(kD));
  Application->SetScreenCursor(crHourGlass);
  auto* dlg = NewForm<TdlgChgDriveLetter>(Application, m.selection());
  ASSERT_EQ(dlg->GetErrorCode(), KV_OK);
  EXPECT_EQ(Application->ScreenCursor(), crDefault);
  EXPECT_EQ(dlg->HelpContext, 89);
  EXPECT_EQ(dlg->Caption(), "Change Drive Letter");
  EXPECT_EQ(dlg->lblCurDriveLetter->Caption(), "Current drive letter:");
  EXPECT_EQ(dlg->lblCurDriveLetterVal->Caption(), "D:");
  EXPECT_EQ(dlg->lblNewDriveLetter->Caption(), "New drive letter:");
  EXPECT_EQ(dlg->btnOk->Caption(), "&OK");
  EXPECT_EQ(dlg->btnCancel->Caption(), "&Cancel");
  EXPECT_EQ(dlg->btnHelp->Caption(), "&Help");
  EXPECT_EQ(dlg->DefaultButton(), dlg->btnOk);
  EXPECT_EQ(dlg->CancelButton(), dlg->btnCancel);
  EXPECT_EQ(dlg->cbxDriveLetters->Style(), TComboBoxStyle::csDropDownList);

  // Every letter the command allows, in order, its index as the value; D: selected.
  const uint8_t* allowed = dlg->Command()->GetAllowedLetters();
  std::vector<std::string> expected;
  for (int i = 0; i < 26; ++i)
    if (allowed[i] != 0) expected.push_back(std::string(1, static_cast<char>('A' + i)) + ":");
  EXPECT_EQ(Lines(dlg), expected);
  EXPECT_EQ(expected, (std::vector<std::string>{"D:", "E:"}));
  for (int i = 0; i < dlg->cbxDriveLetters->Items.Count(); ++i)
    EXPECT_EQ(dlg->cbxDriveLetters->GetVal(i), dlg->cbxDriveLetters->Items[i][0] - 'A');
  EXPECT_EQ(dlg->cbxDriveLetters->GetVal(dlg->cbxDriveLetters->ItemIndex()), 'D' - 'A');

  // Help opens the dialog's topic and changes nothing.
  formstest::ScriptedBoxes boxes;
  dlg->btnHelp->Click();
  EXPECT_EQ(Application->LastHelpContext(), 89);
  EXPECT_EQ(dlg->ModalResult(), mrNone);
  EXPECT_EQ(dlg->Command()->GetNewLetter(), 'D' - 'A');
  dlg->Free();
}

struct OkCase {
  const char* name;
  std::vector<std::string> picks;  // the items chosen in turn ("" = none)
  bool cancel;                     // Cancel instead of OK
  TModalResult result;
  std::vector<std::string> errors;
  char letter;                     // D:'s letter afterwards
};
void PrintTo(const OkCase& c, std::ostream* os) { *os << c.name; }

class ChangeDriveLetterModal : public ::testing::TestWithParam<OkCase> {};

TEST_P(ChangeDriveLetterModal, OkCommitsOrReportsAndCancelLeavesAll) {
  const OkCase& c = GetParam();
  CiMachine m = Machine();
  ASSERT_TRUE(m.Select(kD));
  auto* dlg = NewForm<TdlgChgDriveLetter>(Application, m.selection());
  ASSERT_EQ(dlg->GetErrorCode(), KV_OK);
  dlg->OnActivate = [&](TObject*) {
    for (const std::string& pick : c.picks) {
      const auto& items = Lines(dlg);
      const auto at = std::find(items.begin(), items.end(), pick);
      EXPECT_NE(at, items.end()) << pick;
      if (at != items.end()) dlg->cbxDriveLetters->SetItemIndex(static_cast<int>(at - items.begin()));
      dlg->cbxDriveLetters->OnChange(dlg->cbxDriveLetters);
    }
    dlg->DialogKey(c.cancel ? VK_ESCAPE : VK_RETURN, 0);
  };
  EXPECT_EQ(dlg->ShowModal(), c.result);
  dlg->Free();
  EXPECT_EQ(m.bridge().ErrorLines(), c.errors);
  EXPECT_EQ(m.Selected()->GetFileSystem()->GetDriveLetter(), c.letter);
  EXPECT_EQ(m.engine().GetPendingCount(), c.letter != 'D' ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChangeDriveLetterModal,
    ::testing::Values(OkCase{"the same letter", {}, false, mrCancel, {"error 952 sev 96 n=0 p1=0 p2=0"}, 'D'},
                      OkCase{"a letter and back", {"E:", "D:"}, false, mrCancel, {"error 952 sev 96 n=0 p1=0 p2=0"}, 'D'},
                      OkCase{"another letter", {"E:"}, false, mrOk, {}, 'E'},
                      OkCase{"another letter, then Cancel", {"E:"}, true, mrCancel, {}, 'D'}),
    [](const auto& info) { return std::to_string(info.index); });

TEST(ChangeDriveLetterDialog, ACommandThatCannotBeBuiltLeavesItsErrorForTheOpener) {
  CiMachine m = Machine();
  m.selection()->partition = 99;
  auto* dlg = NewForm<TdlgChgDriveLetter>(Application, m.selection());
  EXPECT_EQ(dlg->GetErrorCode(), CI_ERR_NO_SELECTION);
  EXPECT_EQ(dlg->Command(), nullptr);
  EXPECT_EQ(dlg->cbxDriveLetters->Items.Count(), 0);
  dlg->Free();

  // C:'s FATs cannot be read: the letters cannot be measured.
  ASSERT_TRUE(m.Select(63));
  for (uint64_t s = 64; s < 663; ++s)
    platform::DiskDriver::Instance().Unit(0)->Faults().badRead[s] = platform::kErrorReadFault;
  dlg = NewForm<TdlgChgDriveLetter>(Application, m.selection());
  EXPECT_NE(dlg->GetErrorCode(), KV_OK);
  EXPECT_EQ(dlg->Command(), nullptr);
  dlg->Free();
}

TEST(ChangeDriveLetterDialog, APartitionWithoutALetterShowsNone) {
  CiMachine m = Machine();
  ASSERT_TRUE(m.Select(kHidden));
  ASSERT_EQ(m.Selected()->GetFileSystem()->GetDriveLetter(), '*');
  auto* dlg = NewForm<TdlgChgDriveLetter>(Application, m.selection());
  ASSERT_EQ(dlg->GetErrorCode(), KV_OK);
  EXPECT_EQ(dlg->lblCurDriveLetterVal->Caption(), "None");
  EXPECT_EQ(dlg->cbxDriveLetters->ItemIndex(), dlg->cbxDriveLetters->Items.Count() > 0 ? 0 : -1);
  dlg->Free();
}

// The picture, for a person to look at: into $KV_SHOT_DIR when set, else a temporary folder.
TEST(ChangeDriveLetterDialog, RendersToAPngOfItsSize) {
  CiMachine m = Machine();
  ASSERT_TRUE(m.Select(kD));
  auto* dlg = NewForm<TdlgChgDriveLetter>(Application, m.selection());
  kvtest::TempDir dir;
  const char* shots = std::getenv("KV_SHOT_DIR");
  const std::string path = (shots != nullptr ? std::string(shots) : dir.path()) + "/chgdrvlet.png";
  ASSERT_TRUE(RenderToPng(dlg, path));
  const std::vector<uint8_t> png = kvtest::ReadFileBytes(path);
  ASSERT_GE(png.size(), 24u);
  const auto be32 = [&](size_t at) { return png[at] << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3]; };
  EXPECT_EQ(be32(16), dlg->Width());
  EXPECT_EQ(be32(20), dlg->Height());
  dlg->Free();
}

}  // namespace

}  // namespace dlg_chgdrvlet_test
