// The About box and the credits: their controls and texts, Tech Support answered Cancel and
// OK (the address asked of the shell service, its two failures), the build information from
// the program file of the machine, and their pictures.
#include <gtest/gtest.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "forms/controls_test_util.h"
#include "main/form_shot.h"
#include "platform/forms/all.h"
#include "platform/winfile.h"
#include "support/test_machine.h"
#include "support/test_support.h"
#include "ui/controls/message_catalogue.h"
#include "ui/main/dlg_about.h"

// This file's names stay its own when test files are compiled together.
namespace dlg_about_test {

namespace {

using namespace platform::forms;
using ui::TAboutBox;
using ui::TdlgCredits;
using ui::TShellService;

// Records every request and answers with a set result.
class RecordingShell : public TShellService {
 public:
  // The result is fixed for the object's lifetime, so each call in a test gets the same answer.
  explicit RecordingShell(Result result) : result_(result) {}
  Result ShellExecute(const std::string& verb, const std::string& address, int show) override {
    // One string per request, such as "open <address> 1", lets a test compare verb, address and
    // show value in one go.
    requests.push_back(verb + " " + address + " " + std::to_string(show));
    return result_;
  }
  std::vector<std::string> requests;

 private:
  Result result_;
};

TEST(AboutBox, HasItsCaptionTextsAndHiddenSecondPicture) {
  auto* dlg = NewForm<TAboutBox>(Application);
  EXPECT_EQ(dlg->Caption(), "About Kelvane");
  EXPECT_EQ(dlg->ClientWidth(), 441);
  EXPECT_EQ(dlg->ClientHeight(), 336);
  EXPECT_EQ(dlg->BorderStyle(), TFormBorderStyle::bsDialog);
  EXPECT_EQ(dlg->BorderIcons, biSystemMenu);
  EXPECT_EQ(dlg->ProductName->Caption(), "Kelvane");
  EXPECT_EQ(dlg->Version->Caption(), "4.0");
  EXPECT_EQ(dlg->VersionNum->Caption(), "Current Build");
  EXPECT_EQ(dlg->Warning->Caption(), ui::MessageText(26));
  // Without this the comparison above would also pass if the catalogue gave an empty text for
  // number 26.
  EXPECT_NE(dlg->Warning->Caption(), "");
  EXPECT_TRUE(dlg->ProgramIcon->Visible());
  EXPECT_FALSE(dlg->ProgramIcon2->Visible());
  EXPECT_EQ(dlg->OKButton->Caption(), "OK");
  EXPECT_EQ(dlg->DefaultButton(), dlg->OKButton);
  EXPECT_EQ(dlg->OKButton->ModalResult, mrOk);
  EXPECT_EQ(dlg->Button1->Caption(), "&Tech Support");
  // ShowModal does not return until the form closes, so the key press is planted beforehand and
  // runs on activation. Enter goes to the default button, OKButton, whose ModalResult of mrOk
  // becomes the return value.
  dlg->OnActivate = [&](TObject*) { dlg->DialogKey(VK_RETURN, 0); };
  EXPECT_EQ(dlg->ShowModal(), mrOk);
  dlg->Free();
}

// The question's answer, what the shell service gives, and what follows.
struct SupportCase {
  // Printed by PrintTo when a case fails; it has spaces, so it cannot serve as the test's own
  // name.
  const char* name;
  int answer;
  TShellService::Result result;
  bool asked;                       // the service was asked to open the address
  std::vector<std::string> boxes;   // caption: text of every box, the question first
};
// GoogleTest finds this by argument type and prints the name instead of a dump of the struct's
// bytes.
void PrintTo(const SupportCase& c, std::ostream* os) { *os << c.name; }

class AboutTechSupport : public ::testing::TestWithParam<SupportCase> {};

TEST_P(AboutTechSupport, AsksFirstThenOpensTheSupportAddress) {
  const SupportCase& c = GetParam();
  // Shared ownership keeps the recorder alive after the service is reset below, so its requests
  // can still be read.
  auto shell = std::make_shared<RecordingShell>(c.result);
  ui::SetShellService(shell);
  formstest::ScriptedBoxes boxes;
  boxes.boxes->Answers = {c.answer};
  auto* dlg = NewForm<TAboutBox>(Application);
  dlg->Button1->Click();
  dlg->Free();
  // The reset comes before the checks because a failing ASSERT leaves the function at once and
  // would carry the recorder into later tests.
  ui::SetShellService(nullptr);

  EXPECT_EQ(shell->requests,
            c.asked ? std::vector<std::string>{"open https://support.example.com/kelvane/ 1"} : std::vector<std::string>{});
  std::vector<std::string> shown;
  for (const TMessageBoxRequest& r : boxes.boxes->Requests) {
    shown.push_back(r.caption + ": " + r.text);
    EXPECT_EQ(r.owner, nullptr);
  }
  EXPECT_EQ(shown, c.boxes);
  // Must stop the test here: the next line indexes the first request.
  ASSERT_FALSE(boxes.boxes->Requests.empty());
  EXPECT_EQ(boxes.boxes->Requests[0].flags, MB_OKCANCEL | MB_ICONINFORMATION);
}

// Built while the globals are initialised, not inside a test, so MessageText(20) has to work
// without any set-up.
const std::string kQuestion = "Technical Support Help: " + ui::MessageText(20);
INSTANTIATE_TEST_SUITE_P(
    Table, AboutTechSupport,
    ::testing::Values(
        SupportCase{"Cancel opens nothing", IDCANCEL, TShellService::Result::Opened, false, {kQuestion}},
        SupportCase{"OK opens the address", IDOK, TShellService::Result::Opened, true, {kQuestion}},
        SupportCase{"no shell library", IDOK, TShellService::Result::NoLibrary, true,
                    {kQuestion, "Web Browser Loader: Error: Couldn't load Web Browser"}},
        SupportCase{"no entry in it", IDOK, TShellService::Result::NoEntry, true,
                    {kQuestion, "Web Browser Loader: Error: Couldn't load Web Browser"}}),
    [](const auto& info) { return std::to_string(info.index); });

// The program's own service: xdg-open from PATH, given the address; none there, no library.
TEST(ShellService, StartsXdgOpenWithTheAddressWhenItIsInstalled) {
  kvtest::TempDir dir;
  // Copied into a string because the pointer from getenv may not survive the setenv calls below.
  const std::string saved = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  const std::string opened = dir.path() + "/opened";
  {
    // The inner block closes the stream, so the script is fully written and no longer open for
    // writing when it is started. The script writes to a ".part" file and renames it, so "opened"
    // appears only with its whole content.
    std::ofstream script(dir.path() + "/xdg-open");
    script << "#!/bin/sh\nprintf '%s' \"$1\" > '" << opened << ".part' && mv '" << opened << ".part' '" << opened
           << "'\n";
  }
  // A file made by ofstream has no execute permission, and the script could not be started without
  // it.
  std::filesystem::permissions(dir.path() + "/xdg-open", std::filesystem::perms::owner_all);
  ui::SetShellService(nullptr);
  // The temporary directory comes first so that this script wins over an installed xdg-open; the
  // system directories stay because the script needs mv.
  setenv("PATH", (dir.path() + ":/usr/bin:/bin").c_str(), 1);
  EXPECT_EQ(ui::ShellService().ShellExecute("open", "https://support.example.com/a b", 1),
            TShellService::Result::Opened);
  // The script may still be running when ShellExecute returns, so wait for its file, at most 200 x
  // 10 ms = 2 seconds.
  for (int i = 0; i < 200 && !std::filesystem::exists(opened); ++i) usleep(10000);
  std::string got;
  std::getline(std::ifstream(opened), got);
  // The blank in the address shows that it arrives as one argument: split at the blank, $1 would
  // end at "/a".
  EXPECT_EQ(got, "https://support.example.com/a b");
  // With the system directories gone too, removing the script leaves no xdg-open to be found, even
  // on a host that has one.
  setenv("PATH", dir.path().c_str(), 1);
  std::filesystem::remove(dir.path() + "/xdg-open");
  EXPECT_EQ(ui::ShellService().ShellExecute("open", "https://support.example.com/", 1),
            TShellService::Result::NoLibrary);
  setenv("PATH", saved.c_str(), 1);
}

// The program file of the machine, dated 2001-03-04 05:06:09 (the machine's clock is UTC).
TEST(AboutBox, BuildInformationNamesTheFileTheBuildAndItsDate) {
  kvtest::TestMachine machine(platform::WindowsVersion::Win98, "C:\\KELVANE");
  platform::SetModuleName("KELVMAIN.EXE");
  auto* dlg = NewForm<TAboutBox>(Application);
  formstest::ScriptedBoxes boxes;

  // No program file: nothing is shown.
  dlg->VersionNum->Click();
  EXPECT_TRUE(boxes.boxes->Requests.empty());

  const std::string file = machine.Host("drive_c/KELVANE/KELVMAIN.EXE");
  std::filesystem::create_directories(machine.Host("drive_c/KELVANE"));
  // The temporary stream closes at the end of this statement; a later write would replace the time
  // that utime sets next.
  std::ofstream(file) << "stub";
  // Access time, then modification time, in seconds since 1970: 983682369 = 11385 days + 18369 s,
  // and 18369 s is 5:06:09.
  const struct utimbuf when = {983682369, 983682369};
  ASSERT_EQ(utime(file.c_str(), &when), 0);
  dlg->VersionNum->Click();
  // A count of one also confirms that the earlier click, without a file, added no box.
  ASSERT_EQ(boxes.boxes->Requests.size(), 1u);
  const TMessageBoxRequest& r = boxes.boxes->Requests[0];
  EXPECT_EQ(r.caption, "Build Information");
  // The date is month first without leading zeros, and the 9 seconds are dropped.
  EXPECT_EQ(r.text, "Filename:  C:\\KELVANE\\KELVMAIN.EXE\nCurrent Build Number:   102 \nBuild Date:  3/4/2001  5:06\n");
  EXPECT_EQ(r.flags, MB_OK | MB_ICONINFORMATION);
  EXPECT_EQ(r.owner, nullptr);
  dlg->Free();
  // The module name outlives the test, so it is cleared for those that follow.
  platform::SetModuleName("");
}

TEST(Credits, ListsTheMakersAndCloses) {
  auto* dlg = NewForm<TdlgCredits>(Application);
  EXPECT_EQ(dlg->Caption(), "Credits");
  EXPECT_EQ(dlg->ClientWidth(), 283);
  EXPECT_EQ(dlg->ClientHeight(), 326);
  EXPECT_EQ(dlg->lblMuscle->Caption(), "The following muscle was used to create this product:");
  EXPECT_GE(dlg->mmoNames->Lines.Count(), 5);
  EXPECT_EQ(dlg->btnClose->Caption(), "&Close");
  EXPECT_EQ(dlg->DefaultButton(), dlg->btnClose);
  EXPECT_EQ(dlg->CancelButton(), dlg->btnClose);
  // The same form is run modally twice with a new handler each time: first the Close button, then
  // Escape, which reaches that button as the form's cancel button. Both must give mrCancel.
  dlg->OnActivate = [&](TObject*) { dlg->btnClose->Click(); };
  EXPECT_EQ(dlg->ShowModal(), mrCancel);
  dlg->OnActivate = [&](TObject*) { dlg->DialogKey(VK_ESCAPE, 0); };
  EXPECT_EQ(dlg->ShowModal(), mrCancel);
  dlg->Free();
}

// The pictures, for a person to look at.
TEST(AboutBox, RendersBothFormsToPngsOfTheirSize) {
  auto* about = NewForm<TAboutBox>(Application);
  kvtest::ExpectFormShot(about, "about.png");
  about->Free();
  auto* credits = NewForm<TdlgCredits>(Application);
  kvtest::ExpectFormShot(credits, "credits.png");
  credits->Free();
}

}  // namespace

}  // namespace dlg_about_test
