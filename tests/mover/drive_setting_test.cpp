// The scanned-drives setting and the drive dialog, on a machine with a drive of each type.
#include <gtest/gtest.h>

#include "mover/drive_select.h"
#include "mover/mover_app.h"
#include "mover/scanned_drives.h"
#include "mover/utility/yregistry.h"
#include "mover_fixture.h"

// This file's names stay its own when test files are compiled together.
namespace drive_setting_test {

namespace {

namespace pf = platform::forms;

using mover::DriveSelectDialog;
using mover::ScannedDrivesSetting;
using utility::YCheckedListCtrl;

// Marks a missing key or value, so that it can be told apart from a stored empty string.
constexpr char kNoValue[] = "(none)";

// A failed ASSERT leaves only this helper; the calling test goes on.
void WriteSetting(const std::string& value) {
  utility::YRegistryKey key;
  ASSERT_TRUE(key.CreateKey(platform::HKEY_CURRENT_USER, mover::kSettingsKey));
  ASSERT_TRUE(key.SetValue(mover::kScannedDrivesValue, value));
}

std::string StoredSetting() {
  utility::YRegistryKey key;
  if (!key.OpenKey(platform::HKEY_CURRENT_USER, mover::kSettingsKey)) return kNoValue;
  return key.GetValue(mover::kScannedDrivesValue, kNoValue);
}

// The first Load has to come before any WriteSetting, since it covers the missing value. The same
// object is then loaded again, and each Load replaces the drives held before.
TEST(MoverDriveSetting, WithoutAValueEveryFixedDriveIsScanned) {
  movertest::DriveMachine machine;
  EXPECT_EQ(mover::FixedDriveLetters(), "CD");
  ScannedDrivesSetting setting;
  EXPECT_TRUE(setting.Load());
  EXPECT_EQ(setting.Get(), "CD");
  EXPECT_FALSE(setting.Changed());
  WriteSetting("");
  setting.Load();
  EXPECT_EQ(setting.Get(), "");   // an empty value stays empty
  WriteSetting("ce");
  setting.Load();
  EXPECT_EQ(setting.Get(), "ce");
  // Matching ignores case in both directions: with "ce" stored, "e:" and "C:" are both found. An
  // empty path and a network share have no drive letter to match.
  EXPECT_TRUE(setting.IsDriveScanned("e:\\data"));
  EXPECT_TRUE(setting.IsDriveScanned("C:\\"));
  EXPECT_FALSE(setting.IsDriveScanned("D:\\DEST"));
  EXPECT_FALSE(setting.IsDriveScanned(""));
  EXPECT_FALSE(setting.IsDriveScanned("\\\\server\\share"));
}

TEST(MoverDriveSetting, SetMarksAChangeWithoutRegardToCaseAndFillsAnEmptyChoice) {
  movertest::DriveMachine machine;
  struct Case {
    const char* before;
    const char* set;
    const char* after;
    bool changed;
  };
  // The change is judged on the string passed in, before an empty choice is filled with the fixed
  // drives. So "CD" set to "" counts as changed although it ends as "CD" again, while "" set to ""
  // does not count although it ends as "CD".
  const Case cases[] = {
      {"CD", "cd", "cd", false},
      {"CD", "CD", "CD", false},
      {"CD", "C", "C", true},
      {"CD", "CDE", "CDE", true},
      {"CD", "", "CD", true},
      {"", "", "CD", false},
  };
  for (const Case& c : cases) {
    // A new object for each case, because the changed flag would otherwise carry over from an
    // earlier one.
    ScannedDrivesSetting setting;
    WriteSetting(c.before);
    setting.Load();
    setting.Set(c.set);
    EXPECT_EQ(setting.Get(), c.after) << c.before << " -> " << c.set;
    EXPECT_EQ(setting.Changed(), c.changed) << c.before << " -> " << c.set;
  }
  // The flag stays set once a change was made.
  ScannedDrivesSetting setting;
  setting.Load();
  // "E" makes the change. The following "e" differs only in case and would not count by itself, so
  // the flag must have been kept.
  setting.Set("E");
  setting.Set("e");
  EXPECT_TRUE(setting.Changed());
}

// What the dialog showed and what it left.
struct DialogRun {
  std::vector<std::string> rows;
  std::vector<int> checks;
  std::string stored;
  bool changed = false;
  std::string drives;
  int helpContext = 0;
};

// Runs the dialog: `act` plays the user on the list, then `button` is clicked.
DialogRun RunDialog(const std::function<void(DriveSelectDialog&)>& act, const char* button) {
  DialogRun run;
  // Installed before DoModal, which runs the lambda while the form is up. Rows and checks are
  // copied before `act`, so they show the dialog's opening state and not the user's edits.
  auto player = movertest::FormPlayer::Install({[&](pf::TForm& form) {
    auto& dialog = dynamic_cast<DriveSelectDialog&>(form);
    YCheckedListCtrl* list = dialog.List();
    run.helpContext = mover::TheApp().HelpContext();
    for (int row = 0; row < list->GetItemCount(); ++row) {
      run.rows.push_back(list->GetItemText(row));
      run.checks.push_back(list->GetCheck(row));
    }
    act(dialog);
    dynamic_cast<pf::TButton*>(dialog.FindComponent(button))->Click();
  }});
  auto* dialog = pf::NewForm<DriveSelectDialog>(nullptr);
  dialog->DoModal();
  // The setting is reached through the dialog, so it has to be read before Free.
  run.changed = dialog->Setting().Changed();
  run.drives = dialog->Setting().Get();
  dialog->Free();
  movertest::FormPlayer::Remove();
  run.stored = StoredSetting();
  return run;
}

TEST(MoverDriveDialog, ListsEveryDriveButTheCdRomAndTicksTheScannedOnes) {
  movertest::DriveMachine machine;
  WriteSetting("dG");
  const DialogRun run = RunDialog([](DriveSelectDialog&) {}, "IDCANCEL");
  EXPECT_EQ(run.rows, (std::vector<std::string>{"Local Disk (C:)", "Local Disk (D:)", "Removable Disk (E:)",
                                                "Network Drive (G:)"}));
  // State 2 is an unticked box and 3 a ticked one. The stored "dG" ticks D and G, rows 1 and 3,
  // whatever the case of the letters.
  EXPECT_EQ(run.checks, (std::vector<int>{2, 3, 2, 3}));
  EXPECT_EQ(run.helpContext, 2110);
  EXPECT_EQ(run.stored, "dG");   // Cancel changes nothing
  EXPECT_FALSE(run.changed);
}

TEST(MoverDriveDialog, ChoicesReachTheSettingAndTheRegistry) {
  struct Case {
    const char* name;
    const char* stored;   // before; kNoValue: none
    std::function<void(DriveSelectDialog&)> act;
    const char* after;
    bool changed;
  };
  const auto tick = [](std::vector<std::pair<int, int>> checks) {
    // The closure keeps its own copy of the pairs, because the parameter is gone by the time the
    // dialog runs it.
    return [checks](DriveSelectDialog& d) {
      for (auto [row, state] : checks) d.List()->SetCheck(row, state);
    };
  };
  // OK stores the drives even when nothing changed: the first case starts without a value and ends
  // with "CD". In the last case all four rows are ticked before Default brings back "CD", and the
  // flag stays clear. As that flag never resets after a change, the ticks must not reach the
  // setting one by one.
  const Case cases[] = {
      {"OK without a change", kNoValue, [](DriveSelectDialog&) {}, "CD", false},
      {"a removable drive ticked", kNoValue, tick({{2, 3}}), "CDE", true},
      {"nothing ticked becomes every fixed drive", "D", tick({{1, 2}}), "CD", true},
      {"Default ticks the fixed drives only", "EG", [](DriveSelectDialog& d) { d.OnDefault(); }, "CD", true},
      {"Default after ticking every drive", kNoValue,
       [tick](DriveSelectDialog& d) {
         tick({{2, 3}, {3, 3}})(d);
         d.OnDefault();
       },
       "CD", false},
  };
  for (const Case& c : cases) {
    // A fresh machine for each case, so that one with kNoValue does not find the value stored by
    // the case before it.
    movertest::DriveMachine machine;
    if (std::string(c.stored) != kNoValue) WriteSetting(c.stored);
    const DialogRun run = RunDialog(c.act, "IDOK");
    EXPECT_EQ(run.stored, c.after) << c.name;
    EXPECT_EQ(run.drives, c.after) << c.name;
    EXPECT_EQ(run.changed, c.changed) << c.name;
    // Looks for the literal key path and value name in the registry text, so a change to the
    // constants that StoredSetting reads through would still be noticed.
    EXPECT_NE(movertest::RegistryText().find("[HKEY_CURRENT_USER\\Software\\Orvanta\\Mover]\r\n\"ScannedDrives\"=\"" +
                                             std::string(c.after) + "\""),
              std::string::npos)
        << c.name;
  }
}

TEST(MoverDriveDialog, AClickOnTheBoxOrSpaceTogglesARow) {
  movertest::DriveMachine machine;
  const DialogRun run = RunDialog(
      [](DriveSelectDialog& d) {
        YCheckedListCtrl* list = d.List();
        // The click lands at x 7, y 2 + 34 + 8 = 44, which is inside row 2 with rows 17 high
        // starting at 2.
        list->MouseDown(pf::TMouseButton::mbLeft, 0, 2 + 5, 2 + 2 * 17 + 8);   // row 2's box
        int space = pf::VK_SPACE;
        // Space acts on the selected row, so row 0 is selected first.
        list->SetSelectedItem(0);
        list->KeyDown(space, 0);   // row 0 off
      },
      "IDOK");
  // From the default "CD", the click adds E and the space key removes C.
  EXPECT_EQ(run.stored, "DE");
}

}  // namespace

}  // namespace drive_setting_test
