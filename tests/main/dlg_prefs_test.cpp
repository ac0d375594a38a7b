// The Preferences dialog over the engine's preferences: what it loads and saves (tables over
// three disks), the OK / Cancel / Escape / close-box paths through its modal loop, a disk
// marked read-only losing its edits at once and after a restart, a failed write of the
// preferences sector shown, toggling the check lists, and its picture.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/kvengine.h"
#include "engine/kvpref.h"
#include "forms/controls_test_util.h"
#include "main/form_shot.h"
#include "model/ci_machine.h"
#include "platform/forms/all.h"
#include "support/engine_fixture.h"
#include "support/script_bridge.h"
#include "support/test_machine.h"
#include "ui/main/dlg_prefs.h"
#include "ui/model/vengine.h"
#include "ui/model/vpartition.h"

// This file's names stay its own when test files are compiled together.
namespace dlg_prefs_test {

namespace {

using namespace platform::forms;
using ui::TColChkList;
using ui::TdlgPrefs;

constexpr size_t kDisks = 3;
constexpr uint32_t kTrack0 = 63;

// Three blank memory disks, the engine and the disk model over them, the main window's
// selection, and a bridge that records what the dialog shows.
class PrefsMachine {
 public:
  PrefsMachine() {
    std::vector<std::unique_ptr<platform::Disk>> disks;
    for (size_t i = 0; i < kDisks; ++i) disks.push_back(kvtest::MemoryDisk(2000 * 63));
    platform::DiskDriver::Instance().SetDisks(std::move(disks));
    Start();
  }
  ~PrefsMachine() {
    engine_.reset();
    platform::DiskDriver::Instance().Clear();
  }
  // A new run over the same disks: a new engine, preferences read from the disk again.
  void Start() {
    engine_.reset();
    engine_ = std::make_unique<model::VEngine>();
    uint32_t status = 0;
    ASSERT_EQ(engine_->StartEngine(ARGS_SPLIT_REQUESTED, "kvtest", 0, nullptr, &status), KV_OK);
    ASSERT_EQ(engine_->ScanDisks(1), KV_OK);
    ASSERT_EQ(engine_->ReadPreferences(), KV_OK);
    selection_.engine = engine_.get();
  }
  PREFERENCES& prefs() { return *engine_->GetPreferences(); }
  CI_SELECTION* selection() { return &selection_; }
  kvtest::ScriptBridge& bridge() { return bridge_; }
  // Track 0 of the first disk, where the record is kept.
  std::vector<uint8_t> Track0() {
    std::vector<uint8_t> data(kTrack0 * 512);
    uint32_t error = 0;
    EXPECT_TRUE(platform::DiskDriver::Instance().Unit(0)->Read(0, kTrack0, data.data(), error));
    return data;
  }

 private:
  kvtest::DebugCapture quiet_;
  kvtest::TestMachine machine_;
  std::unique_ptr<model::VEngine> engine_;
  CI_SELECTION selection_;
  kvtest::ScriptBridge bridge_;
  ScopedUiBridge install_{&bridge_};
};

// The dialog as the main window keeps it: one line per disk in both lists.
TdlgPrefs* NewDialog(CI_SELECTION* selection, size_t disks) {
  auto* dlg = NewForm<TdlgPrefs>(Application, selection);
  for (size_t i = 0; i < disks; ++i) {
    const std::string line = "|Disk " + std::to_string(i + 1) + " - 62 MB";
    dlg->cklbxSkipBS->Add(line, static_cast<int>(i));
    dlg->cklbxReadOnly->Add(line, static_cast<int>(i));
  }
  return dlg;
}

std::vector<bool> Marks(const TColChkList* list) {
  std::vector<bool> marks;
  for (int i = 0; i < list->Items.Count(); ++i) marks.push_back(list->IsChecked(i));
  return marks;
}
void SetMarks(TColChkList* list, const std::vector<bool>& marks) {
  for (size_t i = 0; i < marks.size(); ++i) list->SetChecked(marks[i], static_cast<int>(i));
}

TEST(PreferencesDialog, HasItsCaptionControlsAndHelp) {
  PrefsMachine m;
  TdlgPrefs* dlg = NewDialog(m.selection(), kDisks);
  EXPECT_EQ(dlg->Caption(), "Kelvane Preferences");
  EXPECT_EQ(dlg->ClientWidth(), 396);
  EXPECT_EQ(dlg->ClientHeight(), 215);
  EXPECT_EQ(dlg->BorderStyle(), TFormBorderStyle::bsDialog);
  EXPECT_EQ(dlg->HelpContext, 46);
  EXPECT_EQ(dlg->ckbxIgnoreOS2EAErrs->Caption(), "Ignore OS/2 EA Errors on FAT");
  EXPECT_EQ(dlg->ckbxAllow64KClusters->Caption(), "Allow 64K FAT Clusters for Windows NT");
  EXPECT_EQ(dlg->lblSkipBS->Caption(), "Skip bad sector checks");
  EXPECT_EQ(dlg->lblReadOnly->Caption(), "Set as Read-Only for Kelvane");
  EXPECT_EQ(dlg->lblFAT32Supported->Caption(), "System supports FAT32:");
  for (TColChkList* list : {dlg->cklbxSkipBS, dlg->cklbxReadOnly}) {
    EXPECT_EQ(list->ItemHeight(), 16);
    EXPECT_EQ(list->GetPos(1), 2);
    EXPECT_EQ(list->GetPos(2), 25);
    EXPECT_EQ(list->GetChkCol(), 0);
  }
  EXPECT_EQ(dlg->DefaultButton(), dlg->btnOk);
  EXPECT_EQ(dlg->CancelButton(), dlg->btnCancel);
  EXPECT_EQ(dlg->GetErrorCode(), KV_OK);
  EXPECT_TRUE(dlg->Cancelled());
  formstest::ScriptedBoxes boxes;
  dlg->btnHelp->Click();
  EXPECT_EQ(Application->LastHelpContext(), 46);
  // The test machine runs Windows 98, which reads FAT32.
  dlg->LoadFromPreferences();
  EXPECT_EQ(dlg->lblFAT32SupportedVal->Caption(), "Yes");
  dlg->Free();
}

// Stored values and what the controls show: the skip list is the inverse of the stored
// test-bad-sectors bit, the read-only list the stored bit itself.
struct LoadCase {
  const char* name;
  bool ignoreEa, allow64K;
  uint32_t testBits, readOnlyBits;
  std::vector<bool> skip, readOnly;
};
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class PreferencesLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(PreferencesLoad, ShowsTheStoredBitsPerDisk) {
  const LoadCase& c = GetParam();
  PrefsMachine m;
  m.prefs().SetIgnoreOs2EaErrors(c.ignoreEa);
  m.prefs().SetAllow64KClusters(c.allow64K);
  for (uint32_t d = 0; d < kDisks; ++d) {
    m.prefs().SetCheckBadSectors(d, (c.testBits >> d & 1) != 0);
    m.prefs().SetDriveReadOnly(d, (c.readOnlyBits >> d & 1) != 0);
  }
  TdlgPrefs* dlg = NewDialog(m.selection(), kDisks);
  // Whatever the controls showed before is replaced.
  SetMarks(dlg->cklbxSkipBS, {true, true, true});
  SetMarks(dlg->cklbxReadOnly, {true, true, true});
  dlg->ckbxIgnoreOS2EAErrs->SetChecked(!c.ignoreEa);
  dlg->ckbxAllow64KClusters->SetChecked(!c.allow64K);
  dlg->LoadFromPreferences();
  EXPECT_EQ(dlg->ckbxIgnoreOS2EAErrs->Checked(), c.ignoreEa);
  EXPECT_EQ(dlg->ckbxAllow64KClusters->Checked(), c.allow64K);
  EXPECT_EQ(Marks(dlg->cklbxSkipBS), c.skip);
  EXPECT_EQ(Marks(dlg->cklbxReadOnly), c.readOnly);
  dlg->Free();
}

INSTANTIATE_TEST_SUITE_P(
    Table, PreferencesLoad,
    ::testing::Values(LoadCase{"defaults", false, false, 0b111, 0b000, {false, false, false}, {false, false, false}},
                      LoadCase{"disk 2 untested", true, false, 0b101, 0b000, {false, true, false}, {false, false, false}},
                      LoadCase{"disk 1 read-only", false, true, 0b111, 0b001, {false, false, false}, {true, false, false}},
                      LoadCase{"mixed", true, true, 0b010, 0b110, {true, false, true}, {false, true, true}}),
    [](const auto& info) { return std::to_string(info.index); });

// What the controls hold and what is stored: the record as a new run reads it from the disk.
struct SaveCase {
  const char* name;
  bool ignoreEa, allow64K;
  std::vector<bool> skip, readOnly;
  uint32_t testBits, readOnlyBits;
};
void PrintTo(const SaveCase& c, std::ostream* os) { *os << c.name; }

class PreferencesSave : public ::testing::TestWithParam<SaveCase> {};

TEST_P(PreferencesSave, StoresTheRecordAndNotThe64KChoice) {
  const SaveCase& c = GetParam();
  PrefsMachine m;
  TdlgPrefs* dlg = NewDialog(m.selection(), kDisks);
  dlg->LoadFromPreferences();
  dlg->ckbxIgnoreOS2EAErrs->SetChecked(c.ignoreEa);
  dlg->ckbxAllow64KClusters->SetChecked(c.allow64K);
  SetMarks(dlg->cklbxSkipBS, c.skip);
  SetMarks(dlg->cklbxReadOnly, c.readOnly);
  dlg->SaveToPreferences();
  dlg->Free();
  EXPECT_TRUE(m.bridge().ErrorLines().empty());
  // In force for this run, 64K included.
  EXPECT_EQ(m.prefs().Allow64KClusters(), c.allow64K);
  EXPECT_EQ(PrefsBadSectorTests(m.prefs().Record()) & 0b111, c.testBits);

  m.Start();
  const PREFS_RECORD& stored = m.prefs().Record();
  EXPECT_EQ(m.prefs().IgnoreOs2EaErrors(), c.ignoreEa);
  EXPECT_EQ(PrefsBadSectorTests(stored) & 0b111, c.testBits);
  EXPECT_EQ(PrefsReadOnlyDisks(stored), c.readOnlyBits);
  EXPECT_FALSE(m.prefs().Allow64KClusters());
}

INSTANTIATE_TEST_SUITE_P(
    Table, PreferencesSave,
    ::testing::Values(SaveCase{"nothing ticked", false, false, {false, false, false}, {false, false, false}, 0b111, 0},
                      SaveCase{"64K only", false, true, {false, false, false}, {false, false, false}, 0b111, 0},
                      SaveCase{"skip disk 1", true, false, {true, false, false}, {false, false, false}, 0b110, 0},
                      SaveCase{"all", true, true, {true, true, true}, {true, true, true}, 0b000, 0b111},
                      SaveCase{"mixed", false, true, {false, true, false}, {true, false, true}, 0b101, 0b101}),
    [](const auto& info) { return std::to_string(info.index); });

// How the modal dialog is left after every box was ticked.
enum class Leave { Ok, Cancel, Escape, CloseBox };
struct LeaveCase {
  const char* name;
  Leave leave;
  TModalResult result;
  bool saved;
};
void PrintTo(const LeaveCase& c, std::ostream* os) { *os << c.name; }

class PreferencesModal : public ::testing::TestWithParam<LeaveCase> {};

TEST_P(PreferencesModal, OnlyOkWritesAndTheNextShowingReloads) {
  const LeaveCase& c = GetParam();
  PrefsMachine m;
  const std::vector<uint8_t> before = m.Track0();
  const PREFS_RECORD record = m.prefs().Record();
  TdlgPrefs* dlg = NewDialog(m.selection(), kDisks);
  for (int showing = 0; showing < 2; ++showing) {
    dlg->LoadFromPreferences();
    EXPECT_EQ(Marks(dlg->cklbxReadOnly), std::vector<bool>(kDisks, c.saved && showing == 1));
    dlg->OnActivate = [&](TObject*) {
      dlg->ckbxIgnoreOS2EAErrs->SetChecked(true);
      dlg->ckbxAllow64KClusters->SetChecked(true);
      SetMarks(dlg->cklbxSkipBS, {true, true, true});
      SetMarks(dlg->cklbxReadOnly, {true, true, true});
      switch (c.leave) {
        case Leave::Ok: dlg->btnOk->Click(); break;
        case Leave::Cancel: dlg->btnCancel->Click(); break;
        case Leave::Escape: dlg->DialogKey(VK_ESCAPE, 0); break;
        case Leave::CloseBox: dlg->SystemClose(); break;
      }
    };
    EXPECT_EQ(dlg->ShowModal(), c.result);
    EXPECT_TRUE(dlg->Cancelled());
    EXPECT_EQ(m.prefs().IsDriveReadOnly(2), c.saved);
    EXPECT_EQ(m.prefs().Allow64KClusters(), c.saved);
  }
  dlg->Free();
  if (c.saved) {
    EXPECT_NE(m.Track0(), before);
  } else {
    EXPECT_EQ(m.Track0(), before);
    EXPECT_EQ(std::memcmp(&m.prefs().Record(), &record, sizeof record), 0);
  }
  EXPECT_TRUE(m.bridge().ErrorLines().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, PreferencesModal,
                         ::testing::Values(LeaveCase{"OK", Leave::Ok, mrOk, true},
                                           LeaveCase{"Cancel", Leave::Cancel, mrCancel, false},
                                           LeaveCase{"Escape", Leave::Escape, mrCancel, false},
                                           LeaveCase{"close box", Leave::CloseBox, mrCancel, false}),
                         [](const auto& info) { return std::to_string(info.index); });

TEST(PreferencesDialog, AFailedWriteIsShownAndTheChoicesHoldForTheRun) {
  PrefsMachine m;
  for (uint64_t s = 1; s < kTrack0; ++s)
    platform::DiskDriver::Instance().Unit(0)->Faults().badWrite[s] = platform::kErrorWriteFault;
  const std::vector<uint8_t> before = m.Track0();
  TdlgPrefs* dlg = NewDialog(m.selection(), kDisks);
  dlg->LoadFromPreferences();
  dlg->cklbxReadOnly->SetChecked(true, 1);
  dlg->OnActivate = [&](TObject*) { dlg->DialogKey(VK_RETURN, 0); };
  EXPECT_EQ(dlg->ShowModal(), mrOk);
  dlg->Free();
  const std::vector<std::string> errors = m.bridge().ErrorLines();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("error ", 0), 0u) << errors[0];
  EXPECT_NE(errors[0].find(" sev 96 "), std::string::npos) << errors[0];
  EXPECT_NE(errors[0], "error 0 sev 96 n=0 p1=0 p2=0");
  EXPECT_TRUE(m.prefs().IsDriveReadOnly(1));
  EXPECT_EQ(m.Track0(), before);
}

// Marking the disk read-only takes every edit away from its partitions at once, and still
// after a restart; the 64K choice made with it is gone after the restart.
TEST(PreferencesDialog, AReadOnlyDiskLosesItsEditsAtOnceAndAfterARestart) {
  modeltest::CiMachine m({{0, 10, "6", true, false, "ALPHA"}, {10, 10, "6", false, false, "BRAVO"}}, 1);
  ASSERT_EQ(m.engine().ReadPreferences(), KV_OK);
  ASSERT_TRUE(m.Select(10 * modeltest::kCyl));
  ASSERT_NE(m.Selected()->GetAllowed() & model::ALLOW_DELETE, 0u);
  TdlgPrefs* dlg = NewDialog(m.selection(), 1);
  dlg->LoadFromPreferences();
  dlg->OnActivate = [&](TObject*) {
    dlg->cklbxReadOnly->SetChecked(true, 0);
    dlg->ckbxAllow64KClusters->SetChecked(true);
    dlg->btnOk->Click();
  };
  EXPECT_EQ(dlg->ShowModal(), mrOk);
  dlg->Free();
  EXPECT_TRUE(m.bridge().ErrorLines().empty());
  for (model::VPartition* p = m.engine().FirstPartition(); p != nullptr; p = m.engine().NextPartition(p))
    EXPECT_EQ(p->GetAllowed(), 0u) << p->GetStart();

  m.Rescan();
  ASSERT_EQ(m.engine().ReadPreferences(), KV_OK);
  m.engine().UpdateAllowedOps();
  ASSERT_TRUE(m.Select(10 * modeltest::kCyl));
  EXPECT_EQ(m.Selected()->GetAllowed(), 0u);
  dlg = NewDialog(m.selection(), 1);
  dlg->LoadFromPreferences();
  EXPECT_TRUE(dlg->cklbxReadOnly->IsChecked(0));
  EXPECT_FALSE(dlg->ckbxAllow64KClusters->Checked());
  dlg->Free();
}

// A double click, the space bar or a press in the check box column toggles the current line;
// a press on the text or another key does not.
TEST(PreferencesDialog, TogglesTheCurrentLine) {
  PrefsMachine m;
  TdlgPrefs* dlg = NewDialog(m.selection(), kDisks);
  dlg->LoadFromPreferences();
  for (TColChkList* list : {dlg->cklbxSkipBS, dlg->cklbxReadOnly}) {
    list->SetItemIndex(1);
    list->OnDblClick(list);
    EXPECT_EQ(Marks(list), (std::vector<bool>{false, true, false}));
    int key = VK_SPACE;
    list->OnKeyDown(list, key, 0);
    EXPECT_EQ(Marks(list), (std::vector<bool>{false, false, false}));
    key = 'A';
    list->OnKeyDown(list, key, 0);
    EXPECT_EQ(Marks(list), (std::vector<bool>{false, false, false}));
    list->SetItemIndex(2);
    list->OnMouseDown(list, TMouseButton::mbLeft, 0, 8, 40);
    EXPECT_EQ(Marks(list), (std::vector<bool>{false, false, true}));
    list->OnMouseDown(list, TMouseButton::mbLeft, 0, 60, 40);
    list->OnMouseDown(list, TMouseButton::mbRight, 0, 8, 40);
    EXPECT_EQ(Marks(list), (std::vector<bool>{false, false, true}));
  }
  dlg->Free();
}

// The picture, for a person to look at.
TEST(PreferencesDialog, RendersToAPngOfItsSize) {
  PrefsMachine m;
  TdlgPrefs* dlg = NewDialog(m.selection(), kDisks);
  dlg->LoadFromPreferences();
  dlg->cklbxReadOnly->SetChecked(true, 2);
  kvtest::ExpectFormShot(dlg, "prefs.png");
  dlg->Free();
}

}  // namespace

}  // namespace dlg_prefs_test
