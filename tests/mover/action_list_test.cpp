// The action-list viewer over a list made by hand: the walk of each mode, the row texts of
// every action code, empty rows, paths made absolute in planned mode, the column's width.
#include <gtest/gtest.h>

#include <cstring>

#include "kvutil/file_database.h"
#include "mover/action_list_dialog.h"
#include "mover/mover_app.h"
#include "mover_fixture.h"
#include "platform/forms/paint_util.h"

// This file's names stay its own when test files are compiled together.
namespace action_list_test {

namespace {

namespace pf = platform::forms;

kvutil::_tagAction Action(uint32_t code, int perform, int performed, const char* path, const char* from,
                          const char* to) {
  kvutil::_tagAction action{};
  action.dwAction = code;
  action.bPerformAction = perform;
  action.bActionPerformed = performed;
  std::strcpy(action.szPath, path);
  std::strcpy(action.szFromPath, from);
  std::strcpy(action.szToPath, to);
  return action;
}

class ActionListViewer : public ::testing::Test {
 protected:
  void SetUp() override {
    void* object = nullptr;
    ASSERT_EQ(kvutil::CreateActionList(kvutil::IID_IKVActionList, &object), com::S_OK);
    list_ = static_cast<kvutil::IKVActionList*>(object);
  }
  void TearDown() override { EXPECT_EQ(list_->Release(), 0u); }   // the viewer let go of its reference
  void Add(const kvutil::_tagAction& action) {
    kvutil::_tagAction copy = action;
    com::ULONG position = 0;
    ASSERT_EQ(list_->AddAction(&copy, &position), com::S_OK);
  }
  // The rows the viewer shows, and its column width.
  std::vector<std::string> Rows(kvutil::IKVActionList* list, const std::string& base, int mode, int* width = nullptr) {
    std::vector<std::string> rows;
    movertest::FormPlayer::Install({[&](pf::TForm& form) {
      auto& viewer = dynamic_cast<mover::ActionListDialog&>(form);
      EXPECT_EQ(mover::TheApp().HelpContext(), 2210);
      for (int row = 0; row < viewer.List()->GetItemCount(); ++row) rows.push_back(viewer.List()->GetItemText(row));
      if (width) *width = viewer.List()->GetColumnWidth(0);
      viewer.List()->SetSelectedItem(0);
      form.SetModalResult(pf::mrOk);
    }});
    auto* viewer = pf::NewForm<mover::ActionListDialog>(nullptr, list, base, mode);
    viewer->DoModal();
    viewer->Free();
    movertest::FormPlayer::Remove();
    return rows;
  }
  kvutil::IKVActionList* list_ = nullptr;
};

TEST_F(ActionListViewer, EveryCodeHasItsTextInBothModes) {
  // Added oldest first; the planned walk shows the newest first.
  Add(Action(1, 1, 1, "", "C:\\APPS\\TOOL\\TOOL.EXE", "\\TOOL.EXE"));
  Add(Action(2, 1, 1, "C:\\APPS\\TOOL", "", ""));
  Add(Action(3, 1, 1, "C:\\WINDOWS\\Start Menu\\Tool.lnk", "C:\\APPS\\TOOL", ""));
  Add(Action(4, 1, 1, "", "C:\\APPS\\TOOL", ""));
  Add(Action(5, 0, 1, "\\DATA", "", ""));
  Add(Action(6, 1, 1, "C:\\APPS\\TOOL\\TOOL.INI", "C:\\APPS\\TOOL", ""));
  Add(Action(7, 1, 1, "C:\\AUTOEXEC.BAT", "C:\\APPS\\TOOL", ""));
  Add(Action(8, 1, 1, "", "C:\\APPS\\TOOL", ""));
  Add(Action(0, 1, 1, "", "", ""));
  Add(Action(9, 1, 1, "", "", ""));
  Add(Action(1, 1, 1, "", "C:\\APPS\\TOOL\\README.TXT", "E:\\ELSEWHERE\\README.TXT"));
  const std::vector<std::string> planned = {
      "Move C:\\APPS\\TOOL\\README.TXT to E:\\ELSEWHERE\\README.TXT",
      "(nothing to do)",
      "(nothing to do)",
      "Update the INI and PIF files of the Windows folder from C:\\APPS\\TOOL to D:\\DEST",
      "Update C:\\AUTOEXEC.BAT from C:\\APPS\\TOOL to D:\\DEST",
      "Update C:\\APPS\\TOOL\\TOOL.INI from C:\\APPS\\TOOL to D:\\DEST",
      "Create the folder D:\\DEST\\DATA",   // whatever bPerformAction holds
      "Update the registry from C:\\APPS\\TOOL to D:\\DEST",
      "Update the shortcut C:\\WINDOWS\\Start Menu\\Tool.lnk from C:\\APPS\\TOOL to D:\\DEST",
      "Remove the folder C:\\APPS\\TOOL",
      "Move C:\\APPS\\TOOL\\TOOL.EXE to D:\\DEST\\TOOL.EXE",
  };
  int width = 0;
  EXPECT_EQ(Rows(list_, "D:\\DEST", 1, &width), planned);
  int widest = 0;
  pf::TBitmap scratch(1, 1);
  for (const std::string& row : planned) widest = std::max(widest, scratch.Canvas().TextWidth(row) + 10);
  EXPECT_EQ(width, widest);
  // Results: oldest first, the paths as they are.
  const std::vector<std::string> results = {
      "Moved C:\\APPS\\TOOL\\TOOL.EXE to \\TOOL.EXE",
      "Removed the folder C:\\APPS\\TOOL",
      "Updated the shortcut C:\\WINDOWS\\Start Menu\\Tool.lnk from C:\\APPS\\TOOL to ",
      "Updated the registry from C:\\APPS\\TOOL to ",
      "Created the folder \\DATA",
      "Updated C:\\APPS\\TOOL\\TOOL.INI from C:\\APPS\\TOOL to ",
      "Updated C:\\AUTOEXEC.BAT from C:\\APPS\\TOOL to ",
      "Updated the INI and PIF files of the Windows folder from C:\\APPS\\TOOL to ",
      "(nothing to do)",
      "(nothing to do)",
      "Moved C:\\APPS\\TOOL\\README.TXT to E:\\ELSEWHERE\\README.TXT",
  };
  EXPECT_EQ(Rows(list_, "", 0), results);
}

TEST_F(ActionListViewer, ActionsNotDoneOrNotToBeDoneGiveEmptyRows) {
  Add(Action(1, 0, 1, "", "C:\\A\\X.EXE", "\\X.EXE"));   // not to be done
  Add(Action(6, 1, 0, "C:\\A\\A.INI", "C:\\A", ""));     // not done
  Add(Action(5, 0, 0, "\\SUB", "", ""));
  EXPECT_EQ(Rows(list_, "D:\\B", 1),
            (std::vector<std::string>{"Create the folder D:\\B\\SUB", "Update C:\\A\\A.INI from C:\\A to D:\\B", ""}));
  EXPECT_EQ(Rows(list_, "", 0), (std::vector<std::string>{"Moved C:\\A\\X.EXE to \\X.EXE", "", ""}));
  // With an empty base folder a relative path stays relative.
  EXPECT_EQ(Rows(list_, "", 1),
            (std::vector<std::string>{"Create the folder \\SUB", "Update C:\\A\\A.INI from C:\\A to ", ""}));
}

// As many rows as the list holds without a horizontal bar, one of them wider than the list:
// the horizontal bar takes the last row's room, so the vertical bar shows too, and the last
// row can be scrolled into view above the horizontal bar.
TEST_F(ActionListViewer, TheLastRowIsNotHiddenBehindTheHorizontalBar) {
  const std::string wide(200, 'W');
  bool vertical = false, horizontal = false, lastShown = false;
  int rows = 0;
  for (int pass = 0; pass < 2; ++pass) {
    // The first pass measures the list; the second fills it.
    for (int i = 0; pass == 1 && i < rows; ++i)
      Add(Action(2, 1, 1, (i == 0 ? "C:\\" + wide : "C:\\F" + std::to_string(i)).c_str(), "", ""));
    movertest::FormPlayer::Install({[&](pf::TForm& form) {
      utility::YReportListCtrl* list = dynamic_cast<mover::ActionListDialog&>(form).List();
      constexpr int kRow = 17, kHeader = kRow + 2, kBorders = 4;
      if (pass == 0) rows = (list->Height() - kBorders - kHeader) / kRow;
      vertical = list->HasVerticalBar();
      horizontal = list->HasHorizontalBar();
      list->SetSelectedItem(list->GetItemCount() - 1);
      const int room = list->Height() - kBorders - kHeader - (horizontal ? pf::kScrollBarSize : 0);
      lastShown = (list->GetItemCount() - list->TopIndex()) * kRow <= room;
      form.SetModalResult(pf::mrOk);
    }});
    auto* viewer = pf::NewForm<mover::ActionListDialog>(nullptr, list_, "D:\\", 1);
    viewer->DoModal();
    viewer->Free();
    movertest::FormPlayer::Remove();
  }
  ASSERT_GT(rows, 2);
  EXPECT_TRUE(horizontal);
  EXPECT_TRUE(vertical) << "the rows no longer fit once the horizontal bar is there";
  EXPECT_TRUE(lastShown);
}

TEST_F(ActionListViewer, WithoutAListThereAreNoRowsAndNoWidth) {
  int width = -1;
  EXPECT_TRUE(Rows(nullptr, "D:\\DEST", 1, &width).empty());
  EXPECT_EQ(width, 0);
  EXPECT_TRUE(Rows(list_, "D:\\DEST", 0, &width).empty());
  EXPECT_EQ(width, 0);
}

}  // namespace

}  // namespace action_list_test
