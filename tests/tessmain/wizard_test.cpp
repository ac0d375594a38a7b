// The mapper's wizard, offscreen and in-process: Next and Back through the pages, the checks of
// the letters, the search and its cancel, the references left out on page 6 (and how page 6
// draws them), the rewrite and its cancel, Start Again, and the files found compared with grep.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "mapper_fixture.h"
#include "platform/winfile.h"
#include "tessmain/frm_main.h"
#include "tessmain/mapper_state.h"
#include "tessmain/pictures.h"

// This file's names stay its own when test files are compiled together.
namespace wizard_test {

namespace {

using namespace mappertest;
namespace pf = platform::forms;
using namespace tessmain;

// Clicks the wizard's Cancel button at the k-th progress report of a phase, as a user would
// while the bridge lets the window's events run, and asks whether the window may close.
class ClickingBridge : public UIBRIDGE {
 public:
  // Neither the wizard nor the inner bridge is owned here, so both must outlive this object.
  ClickingBridge(TfrmMain* wizard, UIBRIDGE* inner, uint32_t phase, int k)
      : wizard_(wizard), inner_(inner), phase_(phase), k_(k) {}
  // The phase is compared first, so reports of other phases are not counted. The click comes
  // before the report is passed on, so the inner bridge can answer that same report with the
  // cancel: with k = 2 the first report goes through and the second one is cancelled.
  KVRET Progress(const PROGRESS_INFO* info, uint32_t phase) override {
    if (phase == phase_ && ++seen_ == k_) {
      wizard_->btnCancel->Click();
      closableWhileBusy = wizard_->CloseQuery();
    }
    return inner_->Progress(info, phase);
  }
  // Starts as true, so a test that expects false also fails when the k-th report never came and
  // nothing was clicked.
  bool closableWhileBusy = true;

 private:
  TfrmMain* wizard_;
  UIBRIDGE* inner_;
  uint32_t phase_;
  int k_, seen_ = 0;
};

// Each test starts on the first page of a shown wizard, on a machine with four references to D:,
// three in files and one in the registry. The helpers press the real buttons, so the pages' own
// checks and searches run as they do for a user.
class Wizard : public MapperMachine {
 protected:
  void SetUp() override {
    File("drive_c/AUTOEXEC.BAT", "PATH C:\\DOS;D:\\UTILS\r\n");
    File("drive_c/WINDOWS/WIN.INI", "load=D:\\CLOCK.EXE\r\n");
    File("drive_d/GAMES/GAMES.BAT", "CD D:\\GAMES\r\n");
    kvtest::WriteFileText(m.Host("registry.reg"),
                          "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\App]\r\n\"Dir\"=\"D:\\\\APP\"\r\n\r\n");
    w = pf::NewForm<TfrmMain>(pf::Application);
    w->Show();
  }
  // A test that frees the window itself must set w to null, or it would be freed a second time
  // here.
  void TearDown() override {
    if (w != nullptr) w->Free();
  }
  void Next() { w->btnNext->Click(); }
  void Back() { w->btnBack->Click(); }
  // Both arguments are positions in the lists, not letters, and -1 leaves a list without a choice.
  // The original letters start at D: and the new ones at E:, each wrapping round after Z:, so (0,
  // 0) is D: to E:, (1, 1) is E: to F:, and original 25 is C:.
  void Letters(int from, int to) {
    w->SelectDrives()->cbxFrom->SetItemIndex(from);
    w->SelectDrives()->cbxTo->SetItemIndex(to);
  }
  // From page 0 to the results of a search for D: (original) and E: (new).
  void SearchDToE() {
    // The clicks pass the number of changes, where one letter is preset, then the letters and the
    // drives; the last one runs the whole search before it returns. A failed ASSERT here leaves
    // only this helper, and the calling test goes on.
    Next();
    Next();
    Letters(0, 0);
    Next();
    Next();
    ASSERT_EQ(w->CurrentTag(), kPageResults);
  }
  // Gives the state of the three buttons as one string: "-NC &Next >" means Back disabled, Next
  // and Cancel enabled, and the caption of Next.
  std::string Buttons() {
    return std::string(w->btnBack->Enabled() ? "B" : "-") + (w->btnNext->Enabled() ? "N" : "-") +
           (w->btnCancel->Enabled() ? "C" : "-") + " " + w->btnNext->Caption();
  }

  TfrmMain* w = nullptr;
};

// Checks what opening the window sets up outside itself, namely the installed bridge and the bars
// in the shared state, and that freeing the window undoes both.
TEST_F(Wizard, ItsFrameAndTheDrivesToSearch) {
  EXPECT_EQ(w->Caption(), "Tesselor");
  EXPECT_FALSE(w->btnHint->Visible());
  EXPECT_EQ(w->PageCount(), kMapperPageCount);
  for (int tag = 0; tag < kMapperPageCount; ++tag) EXPECT_EQ(w->Page(tag)->Tag, tag);
  EXPECT_EQ(w->CurrentTag(), kPageIntro);
  EXPECT_EQ(kvInstalledUiBridge()->Preferences() != nullptr, true);
  EXPECT_NE(dynamic_cast<TUIWizard*>(kvInstalledUiBridge()), nullptr) << "the wizard's bridge is the engine's";
  EXPECT_EQ(Mapper().searchBar, w->Searching()->barProgress);
  EXPECT_EQ(Mapper().applyBar, w->Changing()->barProgress);
  // Page 9: every fixed drive, checked; the removable and CD-ROM drives are not offered.
  AddDrive('F', "drive_f", platform::DriveType::Fixed);
  AddDrive('R', "removable_r", platform::DriveType::Removable);
  AddDrive('S', "cdrom_s", platform::DriveType::CdRom);
  // The list is filled again because the drives F:, R: and S: were added after the window had been
  // created.
  w->FillSearchDrives();
  const pf::TStrings& drives = w->SearchDrives()->lstResults->Items;
  EXPECT_EQ(drives.Lines(),
            (std::vector<std::string>{"C:\\", "D:\\", "F:\\"}));
  EXPECT_EQ(w->SearchDrives()->CheckedLetters(), "CDF");
  // The letter lists.
  const pf::TStrings& from = w->SelectDrives()->cbxFrom->Items;
  const pf::TStrings& to = w->SelectDrives()->cbxTo->Items;
  ASSERT_EQ(from.Count(), 26);
  ASSERT_EQ(to.Count(), 26);
  // Four entries joined into one string pin down where each list starts, wraps and ends: the
  // original letters run D: to Z: and then A: to C:, the new ones E: to Z: and then A: to D:.
  EXPECT_EQ(from[0] + from[22] + from[23] + from[25], "D:Z:A:C:");
  EXPECT_EQ(to[0] + to[21] + to[22] + to[25], "E:Z:A:D:");
  EXPECT_EQ(w->SelectDrives()->cbxFrom->ItemIndex(), -1);
  // Freed here and not in TearDown, because the checks below are about what remains once the
  // window is gone.
  w->Free();
  w = nullptr;
  EXPECT_EQ(kvInstalledUiBridge(), &bridge) << "the bridge goes with the window";
  EXPECT_EQ(Mapper().searchBar, nullptr);
}

TEST_F(Wizard, NextAndBack) {
  // One answer is enough for the whole walk: the question before the rewrite is the only box, as
  // the log after the loop shows.
  ScriptedAnswers answers("box yes\n");
  struct Step {
    const char* what;
    std::function<void()> act;
    int tag;
    const char* buttons;
  };
  // The rows are one continuous walk. Each act starts on the page the row before it ended on, and
  // the radio buttons and letters keep their settings, so rows cannot be moved or left out singly.
  // Back from the letters, for instance, leads to the help page only after more than one letter
  // was chosen.
  const std::vector<Step> steps = {
      {"start", [] {}, kPageIntro, "-NC &Next >"},
      {"next", [&] { Next(); }, kPageNumChanges, "BNC &Next >"},
      {"back to the first page", [&] { Back(); }, kPageIntro, "-NC &Next >"},
      {"next", [&] { Next(); }, kPageNumChanges, "BNC &Next >"},
      {"one letter: straight to the letters", [&] { Next(); }, kPageSelectDrives, "BNC &Next >"},
      {"back: the number of changes", [&] { Back(); }, kPageNumChanges, "BNC &Next >"},
      {"more than one letter: the help page",
       [&] {
         w->NumChanges()->radMoreThanOneDrive->SetChecked(true);
         Next();
       },
       kPageMultiDriveHelp, "BNC &Next >"},
      {"next: the letters", [&] { Next(); }, kPageSelectDrives, "BNC &Next >"},
      {"back: the help page", [&] { Back(); }, kPageMultiDriveHelp, "BNC &Next >"},
      {"next", [&] { Next(); }, kPageSelectDrives, "BNC &Next >"},
      {"letters chosen: the drives",
       [&] {
         Letters(0, 0);
         Next();
       },
       kPageSearchDrives, "BNC &Next >"},
      {"back: the letters", [&] { Back(); }, kPageSelectDrives, "BNC &Next >"},
      {"next", [&] { Next(); }, kPageSearchDrives, "BNC &Next >"},
      {"the search: its results", [&] { Next(); }, kPageResults, "BNC &Next >"},
      {"back: the letters checked again, the drives", [&] { Back(); }, kPageSearchDrives, "BNC &Next >"},
      {"search again", [&] { Next(); }, kPageResults, "BNC &Next >"},
      {"view the changes",
       [&] {
         w->Results()->radViewChanges->SetChecked(true);
         Next();
       },
       kPageDetailedResults, "BNC &Next >"},
      {"back: the results", [&] { Back(); }, kPageResults, "BNC &Next >"},
      {"next", [&] { Next(); }, kPageDetailedResults, "BNC &Next >"},
      {"the rewrite: complete", [&] { Next(); }, kPageComplete, "-N- &Finish"},
      {"start again: the letters", [&] { w->Complete()->btnStartAgain->Click(); }, kPageSelectDrives,
       "BNC &Next >"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.act();
    EXPECT_EQ(w->CurrentTag(), s.tag);
    EXPECT_EQ(Buttons(), s.buttons);
  }
  EXPECT_EQ(answers.Log(), "box \"Tesselor\" \"Tesselor is ready to make the changes.\\n\\nContinue?\" flags=0x34 -> 6\n");
  EXPECT_EQ(Host("drive_c/AUTOEXEC.BAT"), "PATH C:\\DOS;E:\\UTILS\r\n");
  EXPECT_NE(w->Changer(), nullptr) << "kept until the next search";
  // Finish ends the wizard.
  Letters(1, 1);
  Next();
  Next();
  // The walk left the choice on viewing the changes. Changing all goes from the results straight
  // to the rewrite, without the detailed list.
  w->Results()->radChangeAll->SetChecked(true);
  ScriptedAnswers yes("box yes\n");
  Next();
  ASSERT_EQ(w->CurrentTag(), kPageComplete);
  // The button reads Finish on this page, and pressing it drops the changer that the rewrite had
  // kept.
  Next();
  EXPECT_EQ(w->Changer(), nullptr);
}

TEST_F(Wizard, TheLettersAreCheckedBeforeTheSearch) {
  struct Case {
    const char* what;
    int from, to;
    const char* script;
    int tag;
    std::string log;
  };
  const std::string both = "box \"Tesselor\" \"You must select both the original drive letter and new drive letter.\" "
                           "flags=0x10 -> 1\n";
  const std::string driveC = "box \"Tesselor\" \"It is very unlikely that the C: drive letter changed. Further, changing "
                             "paths that include C: will most likely cause wide spread failures.\\n\\nAre you sure that "
                             "you want to change the C: partition?\" flags=0x134 -> ";
  // Position 25 is C: among the original letters but D: among the new ones, so the last row maps
  // D: to D:. In the logs 1 is OK, 6 is Yes and 7 is No. A row that is refused stays on the
  // letters page, the others reach the drives.
  const std::vector<Case> cases = {
      {"no letter chosen", -1, -1, "box ok\n", kPageSelectDrives, both},
      {"only the original", 0, -1, "box ok\n", kPageSelectDrives, both},
      {"only the new one", -1, 3, "box ok\n", kPageSelectDrives, both},
      {"C: and No", 25, 0, "box no\n", kPageSelectDrives, driveC + "7\n"},
      {"C: and no answer: No is the default", 25, 0, "", kPageSelectDrives, driveC + "7 (default)\n"},
      {"C: and Yes", 25, 0, "box yes\n", kPageSearchDrives, driveC + "6\n"},
      {"the same letter twice is not refused", 0, 25, "", kPageSearchDrives, ""},
  };
  Next();
  Next();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Rows that pass the check leave the wizard on the drives page, so each row first returns to
    // the letters.
    w->ShowSelectDrivesPage();
    Letters(c.from, c.to);
    ScriptedAnswers answers(c.script);
    Next();
    EXPECT_EQ(w->CurrentTag(), c.tag);
    EXPECT_EQ(answers.Log(), c.log);
  }
}

TEST_F(Wizard, ReferencesLeftOutOnPage6StayAndReadOnlyFilesAreDrawnInRed) {
  File("drive_c/WINDOWS/LOCKED.INI", "dir=D:\\LOCKED\r\n");
  // The attribute is set through the machine's own path, after the file was written. The search
  // still lists the file; only the rewrite passes it over.
  ASSERT_TRUE(platform::SetFileAttributesA("C:\\WINDOWS\\LOCKED.INI", platform::kFileAttributeReadOnly));
  SearchDToE();
  EXPECT_EQ(w->Results()->lblFilesFound->Caption(), "4");
  EXPECT_EQ(w->Results()->lblRegisterFound->Caption(), "1");
  w->Results()->radViewChanges->SetChecked(true);
  Next();
  TfrmDetailedResults* page = w->DetailedResults();
  ASSERT_EQ(page->lstResults->Items.Count(), 5);
  std::vector<std::string> shown;
  for (int i = 0; i < 5; ++i) shown.push_back(page->lstResults->Items[i]);
  // The first character of an entry tells its kind: 1 a file, 2 a registry value, 3 a read-only
  // file. The literals are split after it because a hexadecimal escape takes in every hex digit
  // that follows, so the C of "C:" would become part of the number.
  EXPECT_EQ(shown, (std::vector<std::string>{"\x03" "C:\\WINDOWS\\LOCKED.INI", "\x01" "C:\\WINDOWS\\WIN.INI",
                                             "\x01" "C:\\AUTOEXEC.BAT", "\x01" "D:\\GAMES\\GAMES.BAT",
                                             "\x02" "Software\\App - Value \"Dir\""}));
  // Drawn: the check at the left, the kind's picture at 20, the text at 40; the read-only
  // file's text in red, with the file's picture.
  pf::TBitmap list;
  pf::RenderControl(page->lstResults, list);
  const pf::TBitmap file = art::FilePicture(), check = art::CheckPicture(true);
  // Rows are 18 pixels high below a border of 2, so row 0 covers y 2 to 19 and row 4 covers 74 to
  // 91. The scan starts at x 42, the border plus the text's offset of 40, so red in a picture is
  // not counted.
  auto redIn = [&](int line) {
    for (int y = 2 + line * 18; y < 2 + (line + 1) * 18; ++y)
      for (int x = 42; x < list.Width() - 20; ++x)
        if (list.GetPixel(x, y) == pf::clRed) return true;
    return false;
  };
  // White pixels of the picture are skipped, so only its drawn parts must match. The picture sits
  // one pixel below the top of its row: in row 4 at offset 20 its corner is at (22, 75).
  auto pictureAt = [&](const pf::TBitmap& picture, int line, int left) {
    for (int y = 0; y < picture.Height(); ++y)
      for (int x = 0; x < picture.Width(); ++x)
        if (picture.GetPixel(x, y) != pf::clWhite &&
            list.GetPixel(2 + left + x, 2 + line * 18 + 1 + y) != picture.GetPixel(x, y))
          return false;
    return true;
  };
  for (int line = 0; line < 5; ++line) {
    SCOPED_TRACE(line);
    EXPECT_EQ(redIn(line), line == 0);
    EXPECT_TRUE(pictureAt(check, line, 0));
    EXPECT_EQ(pictureAt(file, line, 20), line != 4);
    EXPECT_EQ(pictureAt(art::RegistryPicture(), line, 20), line == 4);
  }
  // The horizontal extent: the widest text and 32.
  EXPECT_GT(page->lstResults->ScrollWidth(), 32);
  // Left out: the second by a click, the last by Space; a second click on the first puts it
  // back.
  page->lstResults->MouseDown(pf::TMouseButton::mbLeft, 0, 30, 2 + 18 + 5);
  page->lstResults->SetItemIndex(4);
  int space = pf::VK_SPACE;
  page->lstResults->KeyDown(space, 0);
  page->lstResults->MouseDown(pf::TMouseButton::mbLeft, 0, 30, 2 + 5);
  page->lstResults->MouseDown(pf::TMouseButton::mbLeft, 0, 30, 2 + 5);
  std::string checks;
  for (int i = 0; i < 5; ++i) checks += page->Checked(i) ? "1" : "0";
  // Row 0 was switched twice and is checked again, row 1 was switched by the click and row 4 by
  // Space; rows 2 and 3 were not touched.
  EXPECT_EQ(checks, "10110");
  // The bitmap is a snapshot from before the clicks, so the list has to be drawn again before its
  // pictures are compared.
  pf::RenderControl(page->lstResults, list);
  EXPECT_FALSE(pictureAt(check, 1, 0));
  EXPECT_TRUE(pictureAt(art::CheckPicture(false), 1, 0));
  ScriptedAnswers yes("box yes\n");
  Next();
  ASSERT_EQ(w->CurrentTag(), kPageComplete);
  EXPECT_EQ(Host("drive_c/WINDOWS/WIN.INI"), "load=D:\\CLOCK.EXE\r\n") << "left out";
  EXPECT_EQ(Host("drive_c/WINDOWS/LOCKED.INI"), "dir=D:\\LOCKED\r\n") << "read-only";
  EXPECT_EQ(Host("drive_c/AUTOEXEC.BAT"), "PATH C:\\DOS;E:\\UTILS\r\n");
  EXPECT_EQ(Host("drive_d/GAMES/GAMES.BAT"), "CD E:\\GAMES\r\n");
  EXPECT_NE(Host("registry.reg").find("\"Dir\"=\"D:\\\\APP\""), std::string::npos) << "left out";
  // Page 8 says what was done: two of the three references kept changed, and the read-only
  // file not, with why.
  TfrmComplete* done = w->Complete();
  EXPECT_EQ(done->lblDone->Caption(),
            "Tesselor could not change every reference it was to change.");
  EXPECT_EQ(done->lblChanged->Caption(), "References changed: 2 of 3.");
  EXPECT_TRUE(done->lstNotChanged->Visible());
  // References the user left out do not count as failures: WIN.INI and the registry value are
  // missing from this list and from the total of 3.
  ASSERT_EQ(done->lstNotChanged->Items.Count(), 1);
  EXPECT_EQ(done->lstNotChanged->Items[0], "read-only file: C:\\WINDOWS\\LOCKED.INI");
}

TEST_F(Wizard, CancelStopsTheSearchAtTheKthReportAndTheRewriteLikewise) {
  // With the three files of SetUp this makes 33 files that name D:, enough reports for a cancel to
  // fall in the middle of the search and of the rewrite.
  for (int i = 0; i < 30; ++i) File("drive_c/F" + std::to_string(i) + ".BAT", "D:\\X\r\n");
  Next();
  Next();
  Letters(0, 0);
  Next();
  for (int k : {1, 3}) {
    SCOPED_TRACE(k);
    // The wizard's own bridge is fetched as the inner one before the clicking bridge is installed
    // over it. At the end of the round the installation is undone first, so the next round again
    // wraps the wizard's bridge and not a dead one.
    ClickingBridge clicking(w, kvInstalledUiBridge(), kChangePhaseFiles, k);
    ScopedUiBridge install(&clicking);
    // The first round is already on the drives page; the second starts on the results of the first
    // and has to step back.
    if (k != 1) Back();
    Next();
    EXPECT_EQ(w->CurrentTag(), kPageResults);
    EXPECT_FALSE(clicking.closableWhileBusy) << "no close while searching";
    EXPECT_TRUE(w->CloseAllowed());
    const ChangeList& list = w->Changer()->App().List();
    // Fewer than 33 files shows that the cancel cut the search short. The exact number is left
    // open, as it depends on how often progress is reported.
    EXPECT_LT(list.FileCount(), 33u);
    EXPECT_EQ(list.RegistryCount(), 0u) << "the registry is not searched after a cancel";
    EXPECT_EQ(w->Results()->lblFilesFound->Caption(), std::to_string(list.FileCount()));
    EXPECT_EQ(w->Results()->lblRegisterFound->Caption(), "0");
    EXPECT_EQ(w->btnCancel->Tag, 0) << "the click is answered once";
  }
  // The full search, then the rewrite cancelled at its second report: page 8, the first
  // references changed, the others not.
  Back();
  // No clicking bridge is installed at this point, so this search runs to its end and finds all 33
  // files.
  Next();
  const uint32_t found = w->Changer()->App().List().FileCount();
  ASSERT_EQ(found, 33u);
  ClickingBridge clicking(w, kvInstalledUiBridge(), kChangePhaseApply, 2);
  ScopedUiBridge install(&clicking);
  ScriptedAnswers yes("box yes\n");
  Next();
  EXPECT_EQ(w->CurrentTag(), kPageComplete);
  uint32_t changed = 0;
  // Counts the changed files from their contents on disk, so the page's own figure is checked
  // against an independent one. Registry items are skipped by the cast. None of the files held
  // "E:" before, so finding it means the file was rewritten.
  for (ChangeItem* item = w->Changer()->App().List().First(); item != nullptr; item = item->GetNext()) {
    auto* fileItem = dynamic_cast<ChangeFileItem*>(item);
    if (fileItem == nullptr) continue;
    std::string host;
    ASSERT_EQ(platform::HostPathOf((fileItem->Folder() + fileItem->Name()).c_str(), host), 0u);
    changed += kvtest::ReadFileText(host).find("E:") != std::string::npos ? 1 : 0;
  }
  EXPECT_GT(changed, 0u);
  EXPECT_LT(changed, found);
  // Page 8 says so: how many were changed, and each of the others as not reached.
  TfrmComplete* done = w->Complete();
  EXPECT_EQ(done->lblDone->Caption(),
            "Tesselor could not change every reference it was to change.");
  const uint32_t selected = w->Changer()->App().List().SelectedCount();
  // The count on the left comes from files alone, so the caption matches only if the rewrite
  // stopped before it changed the registry value.
  EXPECT_EQ(done->lblChanged->Caption(), "References changed: " + std::to_string(changed) + " of " +
                                             std::to_string(selected) + ".");
  ASSERT_EQ(done->lstNotChanged->Items.Count(), static_cast<int>(selected - changed));
  for (int i = 0; i < done->lstNotChanged->Items.Count(); ++i)
    EXPECT_EQ(done->lstNotChanged->Items[i].rfind("not reached, the change was cancelled: ", 0), 0u)
        << done->lstNotChanged->Items[i];
}

TEST_F(Wizard, StartAgainOnlyWhenMoreThanOneLetterChanged) {
  for (bool more : {false, true}) {
    SCOPED_TRACE(more);
    // Written anew in each round, because the round before turned its D: into E: and the search
    // would otherwise have nothing left to find.
    File("drive_c/ONE.BAT", "D:\\X\r\n");
    w->ShowPage(kPageIntro);
    Next();
    (more ? w->NumChanges()->radMoreThanOneDrive : w->NumChanges()->radOneDrive)->SetChecked(true);
    Next();
    // The choice of more than one letter puts the help page in between, which takes one more click
    // to pass.
    if (more) Next();
    Letters(0, 0);
    Next();
    Next();
    ScriptedAnswers yes("box yes\n");
    Next();
    ASSERT_EQ(w->CurrentTag(), kPageComplete);
    EXPECT_EQ(w->Complete()->btnStartAgain->Visible(), more);
    EXPECT_EQ(w->Complete()->lblStartAgainPrompt->Visible(), more);
    // Everything selected was changed: the page says so, with the number.
    const uint32_t selected = w->Changer()->App().List().SelectedCount();
    EXPECT_GT(selected, 0u);
    EXPECT_EQ(w->Complete()->lblDone->Caption(),
              "Tesselor has remapped all specified paths to the specified drive.");
    EXPECT_EQ(w->Complete()->lblChanged->Caption(),
              "References changed: " + std::to_string(selected) + " of " +
                  std::to_string(selected) + ".");
    EXPECT_FALSE(w->Complete()->lstNotChanged->Visible());
  }
}

TEST_F(Wizard, NoDriveCheckedSearchesTheRegistryOnly) {
  Next();
  Next();
  Letters(0, 0);
  Next();
  TfrmSearchDrives* drives = w->SearchDrives();
  // Every drive starts out checked, so flipping each line once leaves none checked.
  for (int i = 0; i < drives->lstResults->Items.Count(); ++i) drives->Flip(i);
  EXPECT_EQ(drives->CheckedLetters(), "");
  Next();
  EXPECT_EQ(w->Results()->lblFilesFound->Caption(), "0");
  EXPECT_EQ(w->Results()->lblRegisterFound->Caption(), "1");
}

// The files the search lists are those `grep -rlaiF D:` finds among the names of the patterns,
// but for what the rules of the kinds of file exclude.
TEST_F(Wizard, TheFilesFoundAreThoseGrepFindsButForTheRulesExclusions) {
  // The text of HIMEM.SYS is given with its length of 12 because it holds a zero byte, at which a
  // plain literal would end. The files of SetUp are on the drives as well and take part in the
  // comparison.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"drive_c/DOS/MOUSE.INI", "path=d:\\mouse\r\n"},
      {"drive_c/DOS/NOTE.BAT", "no drive here\r\n"},
      {"drive_c/WINDOWS/SETUP.INF", "HSP\r\nsource=D:\\X\r\n"},        // excluded: HSP
      {"drive_c/WINDOWS/OEM.INF", "[x]\r\nsource=D:\\X\r\n"},
      {"drive_c/WINDOWS/HIMEM.SYS", std::string("MZ\0\1D:\\HIMEM", 12)},  // excluded: not text
      {"drive_c/WINDOWS/NOTES.LNK", "D:\\NOT A SHORTCUT\r\n"},         // excluded: no header
      {"drive_c/WINDOWS/NOTES.GRP", "D:\\NOT A GROUP\r\n"},            // excluded: no signature
      {"drive_c/WINDOWS/APPS.REG", "\"P\"=\"d:\\\\apps\"\r\n"},
      {"drive_c/WINDOWS/README.TXT", "see D:\\README\r\n"},            // no pattern
      {"drive_c/A/B/C/DEEP.CFG", "x=D:\r\n"},
      {"drive_d/GAMES/GAMES.BAT", "CD D:\\GAMES\r\n"},
      {"drive_d/GAMES/NOTES.DOC", "D:\\DOOM\r\n"},                     // no pattern holds it
      {"drive_d/GAMES/OLD.BAT.BAK", "D:\\DOOM\r\n"},                   // the pattern inside the name
  };
  for (const auto& [name, text] : files) File(name, text);
  SearchDToE();
  std::set<std::string> found;
  for (ChangeItem* item = w->Changer()->App().List().First(); item != nullptr; item = item->GetNext())
    if (auto* file = dynamic_cast<ChangeFileItem*>(item)) found.insert(file->Folder() + file->Name());

  // A name matches a pattern when it holds it (a leading '*' dropped) in any case.
  std::string includes;
  // The --include patterns of grep heed case even under -i, which concerns the contents, so every
  // letter becomes a pair: "*.ini" turns into "*.[iI][nN][iI]*". The star at the end also lets in
  // names such as OLD.BAT.BAK.
  for (const std::string pattern : {"*.lnk", "*.grp", "*.ini", "*.reg", "*.stf", "*.inf", "*.bat", "*.sys", "*.pif",
                                    "*.cfg", "*.bif", "wpus.dtt"}) {
    std::string glob = "*";
    for (char c : pattern.substr(pattern[0] == '*' ? 1 : 0))
      glob += std::isalpha(static_cast<unsigned char>(c)) ? std::string("[") + c + static_cast<char>(std::toupper(c)) + "]"
                                                          : std::string(1, c);
    includes += " --include=" + kvtest::Quote(glob + "*");
  }
  std::string out;
  // Running inside the machine's folder makes every line of output start with drive_c or drive_d,
  // which the loop below relies on.
  kvtest::Run("cd " + kvtest::Quote(m.folder()) + " && grep -rlaiF 'D:'" + includes + " drive_c drive_d", &out);
  std::set<std::string> grep;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // Character 6 of "drive_c/DOS/MOUSE.INI" is the drive's letter and the rest follows from 7,
    // which gives "C:/DOS/MOUSE.INI" before the slashes are turned.
    std::string path = std::string(1, static_cast<char>(std::toupper(line[6]))) + ":" + line.substr(7);
    std::replace(path.begin(), path.end(), '/', '\\');
    std::transform(path.begin(), path.end(), path.begin(), [](unsigned char c) { return std::toupper(c); });
    grep.insert(path);
  }
  // Each erase must remove exactly one name. That proves grep did find the file, so its absence
  // from the wizard's list is due to the rules and not to a missing reference.
  for (const char* excluded : {"C:\\WINDOWS\\SETUP.INF", "C:\\WINDOWS\\HIMEM.SYS", "C:\\WINDOWS\\NOTES.LNK",
                               "C:\\WINDOWS\\NOTES.GRP"})
    EXPECT_EQ(grep.erase(excluded), 1u) << excluded;
  std::set<std::string> foundUpper;
  for (std::string f : found) {
    // The names found are put in upper case like those of grep, so the sets differ only where the
    // files do.
    std::transform(f.begin(), f.end(), f.begin(), [](unsigned char c) { return std::toupper(c); });
    foundUpper.insert(f);
  }
  EXPECT_EQ(foundUpper, grep);
  // Names one file several folders down, so the two sets cannot agree merely by both missing it.
  EXPECT_EQ(grep.count("C:\\A\\B\\C\\DEEP.CFG"), 1u);
}

}  // namespace

}  // namespace wizard_test
