// The Resize Clusters dialog over FAT16 volumes made by mkfs.fat: the notes walk as a table,
// the rows, bars and list from the command's figures, the 64 K row gated by the preference,
// and a cluster-size change through the dialog applied by the main window's bridge: minfo
// reads the new size, fsck.fat finds nothing, the files are equal, and the recovered space is
// reported once, not on the next apply.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/kvpref.h"
#include "forms/controls_test_util.h"
#include "main/form_shot.h"
#include "model/ci_machine.h"
#include "platform/forms/all.h"
#include "ui/controls/message_catalogue.h"
#include "ui/main/dlg_clusters.h"
#include "ui/model/bridge_port.h"
#include "ui/model/bridge_ui.h"
#include "ui/model/ci_commands.h"
#include "ui/model/ci_label.h"
#include "ui/model/qj_gui.h"
#include "ui/model/vfilesystem.h"

// This file's names stay its own when test files are compiled together.
namespace dlg_clusters_test {

namespace {

using namespace platform::forms;
using modeltest::CiMachine;
using modeltest::kCyl;
using ui::TdlgClustAnalysis;

constexpr int kNotAllowed = 108, kNotEnabled = 110, kTooMuchWaste = 112;

// The notes as the rows read them: "" for an offered size, else the reason.
std::vector<std::string> NoteTexts(const std::array<int, TdlgClustAnalysis::kRows>& ids) {
  std::vector<std::string> texts;
  for (int id : ids) texts.push_back(id == 0 ? "" : ui::MessageText(id));
  return texts;
}

struct NotesCase {
  const char* name;
  uint32_t mask;
  bool allow64K;
  std::vector<std::string> notes;
};
void PrintTo(const NotesCase& c, std::ostream* os) { *os << c.name; }

class ClusterNotes : public ::testing::TestWithParam<NotesCase> {};

TEST_P(ClusterNotes, BelowTheSmallestOfferedNotAllowedAboveTooMuchWaste) {
  const NotesCase& c = GetParam();
  EXPECT_EQ(NoteTexts(TdlgClustAnalysis::RowNotes(c.mask, c.allow64K)), c.notes);
}

const std::string NA = "Not Allowed", TW = "Too much waste", NE = "Not Enabled";
INSTANTIATE_TEST_SUITE_P(
    Table, ClusterNotes,
    ::testing::Values(NotesCase{"not FAT", 0, false, {NA, NA, NA, NA, NA, NA, NA, NE}},
                      NotesCase{"not FAT, 64K on", 0, true, {NA, NA, NA, NA, NA, NA, NA, NA}},
                      NotesCase{"2K to 32K", 0x7C, false, {NA, NA, "", "", "", "", "", NE}},
                      NotesCase{"2K to 64K, 64K off", 0xFC, false, {NA, NA, "", "", "", "", "", NE}},
                      NotesCase{"2K to 64K, 64K on", 0xFC, true, {NA, NA, "", "", "", "", "", ""}},
                      NotesCase{"512 and 4K", 0x09, true, {"", TW, TW, "", TW, TW, TW, TW}},
                      NotesCase{"only 64K, off", 0x80, false, {NA, NA, NA, NA, NA, NA, NA, NE}},
                      NotesCase{"only 64K, on", 0x80, true, {NA, NA, NA, NA, NA, NA, NA, ""}}),
    [](const auto& info) { return std::to_string(info.index); });

TEST(ClusterSizeText, SmallSizesInBytesTheRestInK) {
  EXPECT_EQ(TdlgClustAnalysis::ClusterSizeText(512), "512");
  EXPECT_EQ(TdlgClustAnalysis::ClusterSizeText(2048), "2 K");
  EXPECT_EQ(TdlgClustAnalysis::ClusterSizeText(32768), "32 K");
  EXPECT_EQ(TdlgClustAnalysis::ClusterSizeText(65536), "64 K");
}

// Two FAT16 volumes of 10 cylinders (about 78 MB, 2 K clusters from mkfs.fat) with files.
constexpr uint32_t kFirst = 63, kSecond = 10 * kCyl;
CiMachine Machine() {
  return CiMachine({{0, 10, "6", true, false, "ALPHA"}, {10, 10, "6", false, false, "BRAVO"}}, 6);
}

TEST(ResizeClustersDialog, RowsBarsAndListFollowTheCommandsFigures) {
  CiMachine m = Machine();
  model::QJ_GUI gui;
  ASSERT_TRUE(m.Select(kFirst));
  Application->SetScreenCursor(crHourGlass);
  auto* dlg = NewForm<TdlgClustAnalysis>(Application, m.selection());
  ASSERT_EQ(dlg->GetErrorCode(), KV_OK);
  EXPECT_EQ(Application->ScreenCursor(), crDefault);
  EXPECT_EQ(dlg->HelpContext, 94);
  EXPECT_EQ(dlg->Caption(), std::string("Resize Clusters - ") + gui.GetCaption(*m.Selected()));
  EXPECT_EQ(dlg->lblCurClustSizeVal->Caption(), "2 K");
  EXPECT_EQ(dlg->lblCurPartSizeVal->Caption(), "78.4 MB");
  EXPECT_EQ(dlg->lblNewPartSizeVal->Caption(), "78.4 MB");
  EXPECT_EQ(dlg->DefaultButton(), dlg->btnOK);
  EXPECT_EQ(dlg->CancelButton(), dlg->btnCancel);

  CI_RESIZE* cmd = dlg->Command();
  const uint32_t mask = cmd->GetClusterSizeMask();
  // The list: the offered sizes in order, the byte value as each item's value; the current
  // one selected.  The rows' notes and bars as the walk gives them.
  std::vector<std::string> items;
  for (int row = 0; row < TdlgClustAnalysis::kRows; ++row)
    if ((mask >> row & 1) != 0 && row != TdlgClustAnalysis::kRow64K) items.push_back(TdlgClustAnalysis::kRowTexts[row]);
  EXPECT_EQ(dlg->cbxClustSize->Items.Lines(), items);
  EXPECT_EQ(dlg->cbxClustSize->GetVal(dlg->cbxClustSize->ItemIndex()), 2048);
  const auto notes = TdlgClustAnalysis::RowNotes(mask, false);
  for (int row = 0; row < TdlgClustAnalysis::kRows; ++row) {
    SCOPED_TRACE(TdlgClustAnalysis::kRowTexts[row]);
    EXPECT_EQ(dlg->rowLabels[row]->Caption(), TdlgClustAnalysis::kRowTexts[row]);
    EXPECT_EQ(dlg->bars[row]->Enabled(), notes[row] == 0);
    EXPECT_EQ(dlg->bars[row]->Name(), std::string("pnl") + (row == 0 ? "512" : std::to_string(512 << row >> 10) + "K") + "Bar");
    EXPECT_TRUE(dlg->usedPanels[row]->Enabled());
    uint32_t allocated = 0, wasted = 0, minimum = 0, maximum = 0;
    cmd->GetClusterSizeInfo(TdlgClustAnalysis::kClusterBytes[row], &allocated, &wasted, &minimum, &maximum);
    const model::Percentages p = model::QJ_GUI::ThreePercentages(allocated - wasted, wasted, 0);
    EXPECT_EQ(dlg->usedPanels[row]->Caption(), p.a > 10 ? std::to_string(p.a) + "%" : "");
    EXPECT_EQ(dlg->wastePanels[row]->Caption(), p.b > 10 ? std::to_string(p.b) + "%" : "");
    const int inner = dlg->bars[0]->Width() - 4;
    EXPECT_EQ(dlg->wastePanels[row]->Width(), inner * p.b / 100);
    EXPECT_EQ(dlg->usedPanels[row]->Width(), inner - dlg->wastePanels[row]->Width());
    char waste[32];
    std::snprintf(waste, sizeof waste, "%.1f MB", wasted / 2048.0);
    EXPECT_EQ(dlg->wasteLabels[row]->Caption(), waste);
    if (notes[row] == 0) {
      char range[64];
      std::snprintf(range, sizeof range, "%.1f - %.1f MB", minimum / 2048.0, maximum / 2048.0);
      EXPECT_EQ(dlg->noteLabels[row]->Caption(), range);
      EXPECT_LT(minimum, maximum);
    } else {
      EXPECT_EQ(dlg->noteLabels[row]->Caption(), ui::MessageText(notes[row]));
    }
  }
  // More waste with larger clusters; the files fill a few hundred KiB.
  uint32_t a2 = 0, w2 = 0, a32 = 0, w32 = 0, lo = 0, hi = 0;
  cmd->GetClusterSizeInfo(2048, &a2, &w2, &lo, &hi);
  cmd->GetClusterSizeInfo(32768, &a32, &w32, &lo, &hi);
  EXPECT_LT(w2, w32);
  EXPECT_EQ(dlg->noteLabels[TdlgClustAnalysis::kRow64K]->Caption(), "Not Enabled");

  // Another size: the command follows and the new size is shown.
  dlg->cbxClustSize->SetItemIndex(dlg->cbxClustSize->Items.Count() - 1);
  dlg->cbxClustSize->OnChange(dlg->cbxClustSize);
  EXPECT_EQ(cmd->GetClusterSize(), static_cast<uint32_t>(dlg->cbxClustSize->GetVal(dlg->cbxClustSize->ItemIndex())));
  char shown[32];
  std::snprintf(shown, sizeof shown, "%.1f MB", cmd->GetSizeMB());
  EXPECT_EQ(dlg->lblNewPartSizeVal->Caption(), shown);

  formstest::ScriptedBoxes boxes;
  dlg->btnHelp->Click();
  EXPECT_EQ(Application->LastHelpContext(), 94);
  dlg->Free();
}

// A FAT16 volume of 60 cylinders (about 470 MB), large enough for 64 K clusters.
TEST(ResizeClustersDialog, SixtyFourKIsOfferedOnlyWithThePreference) {
  CiMachine m({{0, 60, "6", true, false, "LARGE"}}, 1);
  ASSERT_TRUE(m.Select(kFirst));
  PREFERENCES* prefs = m.engine().GetPreferences();
  for (bool allow : {false, true}) {
    SCOPED_TRACE(allow);
    prefs->SetAllow64KClusters(allow);
    auto* dlg = NewForm<TdlgClustAnalysis>(Application, m.selection());
    EXPECT_EQ(dlg->GetErrorCode(), KV_OK);
    const uint32_t mask = dlg->Command() != nullptr ? dlg->Command()->GetClusterSizeMask() : 0;
    if (allow) {
      EXPECT_NE(mask & 0x80, 0u) << "the fixture's FAT16 allows 64 K clusters";
    }
    const auto& lines = dlg->cbxClustSize->Items.Lines();
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "64 K (NT)") != lines.end(), allow);
    EXPECT_EQ(dlg->bars[TdlgClustAnalysis::kRow64K]->Enabled(), allow);
    EXPECT_EQ(dlg->noteLabels[TdlgClustAnalysis::kRow64K]->Caption() == "Not Enabled", !allow);
    if (allow) {
      EXPECT_EQ(dlg->cbxClustSize->GetVal(static_cast<int>(lines.size()) - 1), 65536);
    }
    dlg->Free();
  }
  prefs->SetAllow64KClusters(false);
}

TEST(ResizeClustersDialog, ACommandThatCannotBeBuiltLeavesItsErrorForTheOpener) {
  CiMachine m = Machine();
  m.selection()->partition = 99;
  auto* dlg = NewForm<TdlgClustAnalysis>(Application, m.selection());
  EXPECT_EQ(dlg->GetErrorCode(), CI_ERR_NO_SELECTION);
  EXPECT_EQ(dlg->Command(), nullptr);
  EXPECT_EQ(dlg->cbxClustSize->Items.Count(), 0);
  dlg->OnActivate = [&](TObject*) { dlg->btnOK->Click(); };
  EXPECT_EQ(dlg->ShowModal(), mrCancel);
  dlg->Free();
}

// Runs `act` at the dialog's first activation only: its OK hides the dialog, and the
// activation the window gets again while the commit lets messages run must not press OK a
// second time.  The first activation is a posted call; once the hidden dialog has its
// result, one more posted call wakes the modal loop, which would otherwise wait for an event
// that a hidden window never gets.
void AtFirstActivation(TForm* dlg, std::function<void()> act) {
  auto done = std::make_shared<bool>(false);
  dlg->OnActivate = [done, act = std::move(act)](TObject*) {
    if (*done) return;
    *done = true;
    act();
    WidgetSet()->PostCall([] {});
  };
}

// The main window's bridge over a port that runs every dialog at once: boxes answered with
// their first button, the batch run in place of the progress dialog, its last line kept.
class RecordingPort : public model::BridgePort, public model::ProgressView {
 public:
  model::BoxAnswer ShowBox(const std::string& caption, const std::string& text, model::BoxIcon,
                           model::BoxButtons buttons) override {
    boxes.push_back(caption + ": " + text);
    return buttons == model::BoxButtons::kYesNo ? model::BoxAnswer::kYes : model::BoxAnswer::kOk;
  }
  model::DialogEnd RunProgressDialog(CIBASE* command, model::ProgressView** view) override {
    *view = this;
    const KVRET result = command->Execute();
    *view = nullptr;
    if (result != KV_OK) boxes.push_back("batch: " + std::to_string(result));
    return result == KV_OK ? model::DialogEnd::kOk : model::DialogEnd::kCancel;
  }
  model::DialogEnd RunCheckDialog(CIBASE*, model::CheckView**) override { return model::DialogEnd::kNotShown; }
  model::LostClustersAnswer AskLostClusters() override { return model::LostClustersAnswer::kNone; }
  model::CrossLinkAnswer AskCrossLinked(const std::vector<model::CrossLinkRow>&) override { return {}; }

  void ProcessMessages() override {}
  bool CancelRequested() const override { return false; }
  void EnableOk(bool) override {}
  void EnableCancel(bool) override {}
  void SetTotal(int) override {}
  void SetStep(int, int, int32_t) override {}
  void ShowResultLine(const std::string& line) override { results.push_back(line); }
  void ShowOperation(const std::string&, const std::string&) override {}

  std::vector<std::string> boxes;
  std::vector<std::string> results;
};

// The main window's bridge over the recording port, installed while it lives.
struct MainBridge {
  explicit MainBridge(CiMachine& m) : bridge(m.engine().GetPreferences(), &port) {}
  RecordingPort port;
  QJCPPB_UIBRIDGE bridge;
  ScopedUiBridge install{&bridge};
};

// Apply, as the main window runs it: the batch command handed to the bridge.
KVRET Apply(CiMachine& m) {
  CI_BATCH batch(CI_TYPE_BATCH, m.selection());
  return batch.Commit();
}

// Opens the dialog on the first volume, picks `size` in the list ("" keeps the current one)
// and presses OK; the modal result.
TModalResult PickAndOk(CiMachine& m, const std::string& size) {
  EXPECT_TRUE(m.Select(kFirst));
  auto* dlg = NewForm<TdlgClustAnalysis>(Application, m.selection());
  AtFirstActivation(dlg, [&] {
    const auto& lines = dlg->cbxClustSize->Items.Lines();
    const auto at = std::find(lines.begin(), lines.end(), size);
    if (!size.empty() && at == lines.end()) {
      ADD_FAILURE() << size << " is not offered";
      dlg->btnCancel->Click();
      return;
    }
    if (!size.empty()) {
      dlg->cbxClustSize->SetItemIndex(static_cast<int>(at - lines.begin()));
      dlg->cbxClustSize->OnChange(dlg->cbxClustSize);
    }
    dlg->DialogKey(VK_RETURN, 0);
  });
  const TModalResult result = dlg->ShowModal();
  dlg->Free();
  return result;
}

TEST(ResizeClustersDialog, AChangeThroughTheDialogIsAppliedAndItsSavingReportedOnce) {
  CiMachine m = Machine();
  MainBridge main(m);
  const std::string files = m.Hashes(kFirst);
  ASSERT_NE(files, "");

  // 2 K to 1 K clusters, size kept: less slack.
  EXPECT_EQ(PickAndOk(m, "1 K"), mrOk);
  EXPECT_EQ(m.engine().GetPendingCount(), 1);
  EXPECT_EQ(main.bridge.GetReportFreedSpace(), 1);

  ASSERT_EQ(Apply(m), KV_OK) << testing::PrintToString(main.port.boxes);
  EXPECT_EQ(main.bridge.GetReportFreedSpace(), 0);
  ASSERT_EQ(main.port.results.size(), 1u);
  EXPECT_NE(main.port.results[0].find("bytes of disk space recovered."), std::string::npos) << main.port.results[0];
  std::string minfo;
  kvtest::Run(std::string(CiMachine::kMtools) + "minfo -i " + kvtest::Quote(m.image()) + "@@" +
                  std::to_string(uint64_t{kFirst} * 512) + " ::",
              &minfo);
  EXPECT_NE(minfo.find("cluster size: 2 sectors\n"), std::string::npos) << minfo;
  EXPECT_EQ(m.FsckFat(kFirst, 10 * kCyl - kFirst), "");
  EXPECT_EQ(m.Hashes(kFirst), files);

  // The next apply, a label on the other volume, reports no recovered space.
  ASSERT_TRUE(m.Select(kSecond));
  CI_LABEL label(CI_TYPE_LABEL, m.selection());
  ASSERT_EQ(label.SetNewLabel("OTHER", 0), KV_OK);
  ASSERT_EQ(label.Commit(0), KV_OK);
  ASSERT_EQ(m.engine().GetPendingCount(), 1);
  ASSERT_EQ(Apply(m), KV_OK);
  ASSERT_EQ(main.port.results.size(), 2u);
  EXPECT_EQ(main.port.results[1], "       The operation completed successfully.");
}

// Discarding the pending change drops the report with it.
TEST(ResizeClustersDialog, DiscardClearsTheReportOfRecoveredSpace) {
  CiMachine m = Machine();
  MainBridge main(m);
  EXPECT_EQ(PickAndOk(m, "1 K"), mrOk);
  EXPECT_EQ(main.bridge.GetReportFreedSpace(), 1);
  m.engine().Clear();
  ASSERT_EQ(m.engine().ScanDisks(1), KV_OK);
  EXPECT_EQ(main.bridge.GetReportFreedSpace(), 0);
  EXPECT_EQ(m.engine().GetPendingCount(), 0);
}

// OK without a change: 952 is shown, the dialog closes with Cancel and the report stays off.
TEST(ResizeClustersDialog, OkWithoutAChangeShowsTheErrorAndReportsNothing) {
  CiMachine m = Machine();
  MainBridge main(m);
  EXPECT_EQ(PickAndOk(m, ""), mrCancel);
  ASSERT_EQ(main.port.boxes.size(), 1u);
  EXPECT_NE(main.port.boxes[0].find("952"), std::string::npos) << main.port.boxes[0];
  EXPECT_EQ(main.bridge.GetReportFreedSpace(), 0);
  EXPECT_EQ(m.engine().GetPendingCount(), 0);
}

// The picture, for a person to look at.
TEST(ResizeClustersDialog, RendersToAPngOfItsSize) {
  CiMachine m = Machine();
  model::QJ_GUI gui;
  ASSERT_TRUE(m.Select(kFirst));
  auto* dlg = NewForm<TdlgClustAnalysis>(Application, m.selection());
  kvtest::ExpectFormShot(dlg, "clusters.png");
  dlg->Free();
}

}  // namespace

}  // namespace dlg_clusters_test
