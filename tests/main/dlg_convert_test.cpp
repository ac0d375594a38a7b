// The convert, NTFS conversion and unhide dialogs over an image made by sfdisk, mkfs.fat and
// mcopy: the texts and help topics of each target, Enter that cancels, a FAT16 volume turned
// into FAT32 and back through the dialog and Apply (read back by fsck.fat and mtools), the
// NTFS flow that applies only a recorded conversion, and the unhide question of a second
// visible primary.
#include "ui/main/dlg_convert.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "engine/batch/kvbatch_build.h"
#include "forms/controls_test_util.h"
#include "main/modal_run.h"
#include "model/command_machine.h"
#include "platform/kvvxd.h"
#include "ui/controls/message_catalogue.h"
#include "ui/model/ci_commands.h"
#include "ui/model/qj_gui.h"
#include "ui/model/vfilesystem.h"
#include "ui/model/vpartition.h"

// This file's names stay its own when test files are compiled together.
namespace dlg_convert_test {

namespace {

using namespace platform::forms;
using kvtest::BridgeCall;
using kvtest::RunModal;
using modeltest::CmdVolume;
using modeltest::CommandMachine;
using ui::TdlgConvert;
using ui::TdlgCvtNTFS;
using ui::TdlgUnhide;

// Sectors in one cylinder of 255 heads and 63 sectors, 16065; sizes and starts below are in
// sectors, so a multiple of C lies on a cylinder boundary.
constexpr uint32_t C = 255 * 63;
// A FAT16 volume large enough for FAT32 ("A&B", with files), a second visible primary and a
// hidden FAT16 primary.
constexpr CmdVolume kSource{63, 34 * C - 63, "A&B", 1500};
// Begins at the sector where kSource ends (63 + 34 * C - 63 = 34 * C) and ends at 42 * C, where
// kHidden begins. With no gap between the volumes, a write past the end of one changes the hash of
// the next.
constexpr CmdVolume kOther{34 * C, 8 * C, "OTHER", 400};
// The last field is the partition type in hexadecimal; the unhide test reads it back as 0x16. The
// volume ends at cylinder 50, inside the 52 cylinders of the disk.
constexpr CmdVolume kHidden{42 * C, 8 * C, "HIDDEN", 300, "16"};

// A memo without text gives an empty vector, which is what a target without a bootable warning is
// compared with.
std::vector<std::string> Lines(const TMemo* memo) {
  std::vector<std::string> out;
  for (int i = 0; i < memo->Lines.Count(); ++i) out.push_back(memo->Lines.Get(i));
  return out;
}

// The file list without the line of the saved FAT16 boot sector.
std::string WithoutSavedBootSector(const std::string& files) {
  std::istringstream in(files);
  std::string out;
  // getline drops the newline and each kept line gets one again, so the result ends in a newline
  // even if the input did not.
  for (std::string line; std::getline(in, line);)
    if (line.find("./BOOTSECT.F16") == std::string::npos) out += line + "\n";
  return out;
}

TEST(ConvertDialog, EachTargetHasItsCaptionWarningsAndHelpTopic) {
  CommandMachine m(52, {kSource, kOther});
  // A fatal assertion inside a constructor or helper ends only that function, so the test has to
  // look for it here and stop before it uses a half-made machine.
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  formstest::ScriptedBoxes boxes;
  model::QJ_GUI gui;
  struct Case {
    uint8_t target;
    const char* caption;
    // A bootable number of 0 stands for no text: the memo must then have no lines at all.
    int warning, bootable, help;
  } cases[] = {
      {model::FST_HPFS, "Convert Partition to HPFS", 790, 630, 99},
      {model::FST_FAT32, "Convert Partition to FAT32", 791, 757, 98},
      {model::FST_FAT, "Convert Partition to FAT", 803, 0, 101},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caption);
    // The busy cursor is set beforehand so that the check for crDefault below shows that making
    // the dialog resets it; otherwise the check would pass without any reset.
    Application->SetScreenCursor(crHourGlass);
    auto* dlg = NewForm<TdlgConvert>(Application, m.Select(kSource.start), c.target);
    ASSERT_EQ(dlg->GetErrorCode(), KV_OK);
    EXPECT_EQ(Application->ScreenCursor(), crDefault);
    EXPECT_EQ(dlg->ClientWidth(), 406);
    EXPECT_EQ(dlg->ClientHeight(), 251);
    EXPECT_EQ(dlg->Caption(), c.caption);
    EXPECT_EQ(dlg->HelpContext, c.help);
    // The label shows the caption's '&' itself.
    EXPECT_EQ(dlg->lblPartID->Caption(), "Selected partition: C:A&&B (FAT16B)");
    EXPECT_EQ(Lines(dlg->mmoWarning), std::vector<std::string>{ui::MessageText(c.warning)});
    EXPECT_EQ(Lines(dlg->mmoBootable),
              c.bootable != 0 ? std::vector<std::string>{ui::MessageText(c.bootable)} : std::vector<std::string>{});
    EXPECT_EQ(dlg->lblQuestion->Caption(), "Continue with the conversion?");
    // Cancel is both the default and the cancel button, so neither Enter nor Escape can start a
    // conversion by accident.
    EXPECT_EQ(dlg->DefaultButton(), dlg->btnCancel);
    EXPECT_EQ(dlg->CancelButton(), dlg->btnCancel);
    // Enter cancels: nothing is converted.
    EXPECT_EQ(RunModal(dlg, [&] { dlg->DialogKey(VK_RETURN, 0); }), mrCancel);
    // This also keeps the loop sound: all targets share one machine, and a recorded conversion
    // would change the volume that the next dialog opens on.
    EXPECT_EQ(m.engine().GetPendingCount(), 0);
    dlg->btnHelp->Click();
    EXPECT_EQ(Application->LastHelpContext(), c.help);
    dlg->Free();
  }
  // NTFS has a dialog of its own, so only its topic number is asked for here; the NTFS test finds
  // the same 100 on that dialog.
  EXPECT_EQ(TdlgConvert::HelpContextOf(model::FST_NTFS), 100);
}

TEST(ConvertDialog, ACommandThatCannotBeBuiltLeavesItsErrorForTheOpener) {
  CommandMachine m(52, {kSource, kOther});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  formstest::ScriptedBoxes boxes;
  // No partition has index 99 on this disk, so the selection names nothing and the command cannot
  // be made.
  m.selection()->partition = 99;
  auto* convert = NewForm<TdlgConvert>(Application, m.selection(), model::FST_FAT32);
  EXPECT_EQ(convert->GetErrorCode(), CI_ERR_NO_SELECTION);
  // Without a command there is nothing to dereference: GetErrorCode has to be looked at before
  // Command is used.
  EXPECT_EQ(convert->Command(), nullptr);
  convert->Free();
  auto* unhide = NewForm<TdlgUnhide>(Application, m.selection());
  EXPECT_EQ(unhide->GetErrorCode(), CI_ERR_NO_SELECTION);
  // Only 0 is success: the model's 1 is shown and the dialog ends with Cancel.
  EXPECT_EQ(RunModal(unhide, [&] { unhide->btnOK->Click(); }), mrCancel);
  // Exactly one line, from the unhide dialog: the failed convert dialog above reported nothing
  // itself and only kept its code.
  EXPECT_EQ(m.bridge().ErrorLines(), std::vector<std::string>{"error 1 sev 96 n=0 p1=0 p2=0"});
  unhide->Free();
}

// FAT16 to FAT32 and back, each through the dialog and Apply.
TEST(ConvertDialog, FatToFat32AndBackKeepsTheFilesAndTheOtherPartitions) {
  CommandMachine m(52, {kSource, kOther, kHidden});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  formstest::ScriptedBoxes boxes;
  // Raw hashes of the whole sector ranges, taken before the first step and compared after both, so
  // a stray write shows even where no file lies.
  const std::string other = m.Hash(kOther.start, kOther.size), hidden = m.Hash(kHidden.start, kHidden.size);
  struct Step {
    uint8_t target;
    const char* fatType;
  } steps[] = {{model::FST_FAT32, "2 FATs, 32 bit entries"}, {model::FST_FAT, "2 FATs, 16 bit entries"}};
  // The order of the steps matters: the second converts the FAT32 volume that the first one left.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.fatType);
    model::QJ_GUI gui;
    auto* dlg = NewForm<TdlgConvert>(Application, m.Select(kSource.start), s.target);
    ASSERT_EQ(dlg->GetErrorCode(), KV_OK);
    EXPECT_EQ(RunModal(dlg, [&] { dlg->btnOK->Click(); }), mrOk);
    dlg->Free();
    // OK already changes the type in the model; the image is read back only after Apply.
    EXPECT_EQ(m.At(kSource.start)->GetFileSystem()->GetType(), s.target);
    EXPECT_EQ(m.bridge().ErrorLines(), std::vector<std::string>{});
    m.Apply();
    std::string verbose;
    const std::string part = m.image() + ".part";
    // fsck.fat expects the volume at the start of its file, so the partition is cut out first.
    // With 512-byte blocks, skip and count are the start and size in sectors: 63 skips 32256
    // bytes.
    kvtest::Run("dd if=" + kvtest::Quote(m.image()) + " of=" + kvtest::Quote(part) + " bs=512 skip=" +
                std::to_string(kSource.start) + " count=" + std::to_string(kSource.size) + " status=none");
    EXPECT_EQ(kvtest::Run("fsck.fat -v -n " + kvtest::Quote(part) + " 2>&1", &verbose), 0) << verbose;
    // A clean exit alone would accept either width of FAT; the verbose text tells which one was
    // written.
    EXPECT_NE(verbose.find(s.fatType), std::string::npos) << verbose;
    // Every file kept (the conversion may add its saved FAT16 boot sector, BOOTSECT.F16).
    EXPECT_EQ(WithoutSavedBootSector(m.Files(kSource.start)), m.MadeFiles(0));
    EXPECT_EQ(m.Hash(kOther.start, kOther.size), other);
    EXPECT_EQ(m.Hash(kHidden.start, kHidden.size), hidden);
    m.Start();
  }
}

struct NtfsCase {
  const char* name;
  bool applies;       // what the apply answers
  bool closes;        // the program closes afterwards
};

TEST(ConvertToNtfsDialog, YesRecordsTheConversionAndAppliesIt) {
  // Each case gets its own machine, since Yes leaves the volume as NTFS in the model whatever the
  // apply answers.
  for (const NtfsCase& c : {NtfsCase{"the apply succeeds", true, true}, NtfsCase{"the apply fails", false, false}}) {
    SCOPED_TRACE(c.name);
    CommandMachine m(52, {kSource, kOther});
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
  formstest::ScriptedBoxes boxes;
    int applies = 0, pendingAtApply = 0;
    // This callback takes the place of the real apply: it counts its calls and gives the answer of
    // the case, and the image is not written.
    auto* dlg = NewForm<TdlgCvtNTFS>(Application, m.Select(kSource.start), [&] {
      ++applies;
      // Read during the call, because a count taken after the dialog could not show that the
      // conversion was recorded before the apply began.
      pendingAtApply = m.engine().GetPendingCount();
      return c.applies;
    });
    EXPECT_EQ(dlg->Caption(), "Convert Partition to NTFS");
    EXPECT_EQ(dlg->ClientWidth(), 405);
    EXPECT_EQ(dlg->ClientHeight(), 208);
    EXPECT_EQ(dlg->HelpContext, 100);
    EXPECT_FALSE(dlg->ApplyFirst());
    EXPECT_EQ(dlg->DefaultButton(), dlg->btnNo);
    EXPECT_EQ(dlg->lblApply->Caption(), "Do you want to Apply Changes now?");
    EXPECT_EQ(RunModal(dlg, [&] { dlg->btnYes->Click(); }), mrOk);
    EXPECT_EQ(applies, 1);
    EXPECT_EQ(pendingAtApply, 1);
    // The program is to close only when the apply reports success.
    EXPECT_EQ(dlg->CloseProgram(), c.closes);
    EXPECT_EQ(m.At(kSource.start)->GetFileSystem()->GetType(), model::FST_NTFS);
    dlg->Free();
  }
}

TEST(ConvertToNtfsDialog, PendingOperationsThatNeedARestartAreAppliedFirstWithoutAConversion) {
  CommandMachine m(52, {kSource, kOther});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  formstest::ScriptedBoxes boxes;
  // OTHER (D:) cannot be locked: its pending conversion needs the restart.
  platform::SetLockRefused('D', true);
  auto* hpfs = NewForm<TdlgConvert>(Application, m.Select(kOther.start), model::FST_HPFS);
  ASSERT_EQ(RunModal(hpfs, [&] { hpfs->btnOK->Click(); }), mrOk);
  hpfs->Free();
  // The refusal is lifted before the check below, which still finds no live commit: the operation
  // recorded meanwhile keeps its need for a restart.
  platform::SetLockRefused('D', false);
  // Fatal, because without this state the dialog would not take the path under test.
  ASSERT_EQ(m.engine().CanCommitLive(), 0);
  int applies = 0;
  // The callback counts the call and always answers true, so a false CloseProgram below cannot
  // come from a failed apply.
  auto* dlg = NewForm<TdlgCvtNTFS>(Application, m.Select(kSource.start), [&] { return ++applies > 0; });
  EXPECT_TRUE(dlg->ApplyFirst());
  EXPECT_EQ(Lines(dlg->mmoMessage),
            (std::vector<std::string>{ui::MessageText(760), " ", ui::MessageText(613)}));
  EXPECT_EQ(RunModal(dlg, [&] { dlg->btnYes->Click(); }), mrOk);
  EXPECT_EQ(applies, 1);
  // Although the apply succeeded, the program stays open, as only the earlier operations were
  // applied and no NTFS conversion was recorded.
  EXPECT_FALSE(dlg->CloseProgram());
  dlg->Free();
  EXPECT_EQ(m.At(kSource.start)->GetFileSystem()->GetType(), model::FST_FAT);
  // The single operation is the HPFS conversion of OTHER from above.
  EXPECT_EQ(m.engine().GetBuilder()->GetOperationCount(), 1);
}

TEST(ConvertToNtfsDialog, NoAndAFailedConversionApplyNothing) {
  CommandMachine m(52, {kSource, kOther});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  formstest::ScriptedBoxes boxes;
  int applies = 0;
  // Both dialogs share this counter, so the zero at the end covers No as well as the failed Yes.
  const auto apply = [&] { return ++applies > 0; };
  auto* dlg = NewForm<TdlgCvtNTFS>(Application, m.Select(kSource.start), apply);
  EXPECT_EQ(RunModal(dlg, [&] { dlg->DialogKey(VK_RETURN, 0); }), mrCancel);
  dlg->Free();
  // No selection: the conversion cannot be recorded; it is reported and nothing applied.
  m.selection()->partition = 99;
  dlg = NewForm<TdlgCvtNTFS>(Application, m.selection(), apply);
  EXPECT_EQ(RunModal(dlg, [&] { dlg->btnYes->Click(); }), mrCancel);
  EXPECT_FALSE(dlg->CloseProgram());
  dlg->Free();
  EXPECT_EQ(applies, 0);
  EXPECT_EQ(m.engine().GetPendingCount(), 0);
  EXPECT_EQ(m.bridge().ErrorLines(), std::vector<std::string>{"error 1 sev 96 n=0 p1=0 p2=0"});
}

TEST(UnhideDialog, ASecondVisiblePrimaryIsAskedForAndNoKeepsItHidden) {
  CommandMachine m(52, {kSource, kOther, kHidden});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  formstest::ScriptedBoxes boxes;
  model::QJ_GUI gui;
  struct Case {
    const char* name;
    int32_t answer;
    uint8_t typeByte;
    int pending;
  } cases[] = {{"No", UI_ANSWER_NO, 0x16, 0}, {"Yes", UI_ANSWER_YES, 0x06, 1}};
  // No has to come first: it leaves the partition hidden, so the second round can ask again, and
  // Yes leaves the one pending operation that Apply writes below.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Application->SetScreenCursor(crHourGlass);
    auto* dlg = NewForm<TdlgUnhide>(Application, m.Select(kHidden.start));
    ASSERT_EQ(dlg->GetErrorCode(), KV_OK);
    EXPECT_EQ(Application->ScreenCursor(), crDefault);
    EXPECT_EQ(dlg->Caption(), "Unhide Partition - " + std::string(gui.GetCaption(*m.At(kHidden.start))));
    EXPECT_EQ(dlg->HelpContext, 91);
    EXPECT_EQ(dlg->ClientWidth(), 331);
    EXPECT_EQ(dlg->ClientHeight(), 161);
    EXPECT_EQ(dlg->DefaultButton(), dlg->btnOK);
    // Events of the round before are dropped, or the second case would count two questions.
    m.bridge().ClearEvents();
    // The answer is set before the dialog runs, since the question comes up while the click on OK
    // is being handled.
    m.bridge().Answer(c.answer);
    // Both answers end with mrOk: No declines the change but is not a cancelled dialog, so only
    // the type byte and the pending count tell them apart.
    EXPECT_EQ(RunModal(dlg, [&] { dlg->btnOK->Click(); }), mrOk);
    dlg->Free();
    const auto asked = m.bridge().EventsOf(BridgeCall::ConfirmYesNo);
    // Fatal, as the next line reads the first element.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].textId, 841);
    EXPECT_EQ(m.At(kHidden.start)->Entry().GetType(), c.typeByte);
    EXPECT_EQ(m.engine().GetPendingCount(), c.pending);
  }
  // Unhidden and applied: the table holds the visible type, the other volumes their bytes.
  const std::string source = m.Hash(kSource.start, kSource.size), other = m.Hash(kOther.start, kOther.size);
  m.Apply();
  // A table line reads start, size and type, here "674730 128520 6" (42 * 16065 and 8 * 16065).
  EXPECT_NE(m.Table().find(std::to_string(kHidden.start) + " " + std::to_string(kHidden.size) + " 6"),
            std::string::npos)
      << m.Table();
  // The 2 is the place of kHidden in the list given to the machine, counted from 0.
  m.ExpectKept(2, kHidden.start, kHidden.size);
  EXPECT_EQ(m.Hash(kSource.start, kSource.size), source);
  EXPECT_EQ(m.Hash(kOther.start, kOther.size), other);
}

}  // namespace

}  // namespace dlg_convert_test
