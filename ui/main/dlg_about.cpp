/*
 * Builds two dialogs, one with product, version and notice texts and one with a scrolling list of
 * names, and opens the support address through a replaceable shell service. Button1Click asks
 * first, then calls ShellExecute on the object ShellService returns and turns a failure result
 * into a message box. The service is one process-wide pointer guarded by g_shellLock, created on
 * first request or set through SetShellService. VersionNumClick shows the text BuildInformation
 * gathers from the program file and the revision keyword, and shows nothing when that text is
 * empty.
 */
#include "ui/main/dlg_about.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "engine/kvapi.h"
#include "platform/clock.h"
#include "platform/winfile.h"
#include "ui/controls/message_format.h"
#include "ui/main/dlg_layout.h"

// POSIX leaves the declaration of this variable to the program. It is handed to posix_spawnp so
// that the opener inherits the session's environment, which it needs to find the user's desktop
// and browser.
extern char** environ;

namespace ui {

using namespace platform::forms;

namespace {

// Catalogue texts.
constexpr int kBuildCaption = 2;
// Texts and captions of the two failure boxes are separate entries: 6 goes with caption 29, and 7
// with caption 28. Change them in pairs.
constexpr int kNoLibraryText = 6;
constexpr int kNoEntryText = 7;
constexpr int kBuildInfoText = 8;
constexpr int kSupportAddress = 9;
constexpr int kSupportText = 20;
constexpr int kSupportCaption = 21;
constexpr int kVersionText = 25;
constexpr int kCopyWarning = 26;
constexpr int kNoEntryCaption = 28;
constexpr int kNoLibraryCaption = 29;

constexpr int kShowNormal = 1;
// Length without the terminating null; BuildInformation adds one for it, giving a 260-byte buffer.
constexpr size_t kModulePathMax = 259;
// 100-ns intervals from 1601-01-01 to 1970-01-01.
constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ull;
// One second is 10,000,000 intervals of 100 ns.
constexpr uint64_t kFileTimeTicksPerSecond = 10000000ull;

// Whether `program` is an executable file in one of the PATH folders.
bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  // An unset PATH is handled like an empty one: the loop still runs once, because 0 <= 0, and
  // looks in the current folder.
  std::string folders = path != nullptr ? path : "";
  size_t at = 0;
  while (at <= folders.size()) {
    size_t end = folders.find(':', at);
    if (end == std::string::npos) end = folders.size();
    // An empty entry means the current folder, as in the shell. For "a::b" the passes have at = 0,
    // 2 and 3 and try "a", "." and "b"; then at = 5 exceeds the length 4 and the loop ends. The <=
    // in the loop condition lets a trailing colon count as an empty entry too.
    const std::string folder = end > at ? folders.substr(at, end - at) : ".";
    if (access((folder + "/" + program).c_str(), X_OK) == 0) return true;
    at = end + 1;
  }
  return false;
}

// The program's own service: xdg-open, started in the background so that neither a slow
// browser nor its exit status holds the dialog.
class TXdgShellService : public TShellService {
 public:
  Result ShellExecute(const std::string& verb, const std::string& address, int) override {
    // Checked beforehand because the opener runs in the background with its output discarded, so a
    // missing xdg-open could not be noticed later. This test comes before the verb test, so
    // without xdg-open the result is NoLibrary whatever the verb.
    if (!OnPath("xdg-open")) return Result::NoLibrary;
    if (verb != "open") return Result::NoEntry;
    // sh backgrounds the opener and ends at once; it is waited for, so no zombie is left.
    const char* argv[] = {"sh", "-c", "xdg-open \"$1\" >/dev/null 2>&1 &", "sh", address.c_str(), nullptr};
    pid_t pid = 0;
    // The address travels as the argument $1 (the second "sh" fills $0) and is not pasted into the
    // script, so spaces, & or quotes in it are not read as shell syntax. A nonzero return means
    // that sh itself could not be started.
    if (posix_spawnp(&pid, "sh", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
      return Result::NoEntry;
    int status = 0;
    waitpid(pid, &status, 0);
    // Opened means that sh was started. Its exit status is collected but not examined, and whether
    // a browser appeared is not known here.
    return Result::Opened;
  }
};

// Guards the pointer held by InstalledShell; both functions that use it take this lock first. It
// is not held while the service runs.
std::mutex g_shellLock;
std::shared_ptr<TShellService>& InstalledShell() {
  static std::shared_ptr<TShellService> service;
  return service;
}

// The product picture: a disk split into partitions, drawn here.
TBitmap ProductPicture() {
  // Painted back to front: the lower ellipse, then the body over its upper half, then the lid over
  // the body's top edge. Another order would leave outlines showing through the cylinder.
  TBitmap b(48, 48, clSilver);
  TCanvas& c = b.Canvas();
  c.Pen.Color = clBlack;
  c.Brush.Color = clGray;
  c.Ellipse(4, 30, 44, 44);
  c.Rectangle(4, 14, 44, 38);
  c.Brush.Color = clNavy;
  c.Ellipse(4, 6, 44, 22);
  c.Brush.Color = clAqua;
  // The two slices use the lid's own bounds and share the point (24, 6) at its top, so they meet
  // there without a gap.
  c.Pie(4, 6, 44, 22, 44, 14, 24, 6);
  c.Brush.Color = clYellow;
  c.Pie(4, 6, 44, 22, 24, 6, 4, 14);
  return b;
}

TLabel* NoticeLabel(TAboutBox* form, TWinControl* parent, const char* name, int left, int top, int width, int height,
             const std::string& caption) {
  auto* label = MakeControl<TLabel>(form, parent, name, left, top, width, height);
  // Auto-size goes off so that the label keeps the given bounds and a long caption wraps inside
  // them.
  label->SetAutoSize(false);
  label->SetWordWrap(true);
  label->SetCaption(caption);
  return label;
}

}  // namespace

// Creates the default service on the first call, and again after SetShellService(null). The lock
// ends with the return, so use the reference at once and do not keep it across a call of
// SetShellService, which may release the object.
TShellService& ShellService() {
  std::lock_guard<std::mutex> lock(g_shellLock);
  auto& service = InstalledShell();
  if (service == nullptr) service = std::make_shared<TXdgShellService>();
  return *service;
}

void SetShellService(std::shared_ptr<TShellService> service) {
  std::lock_guard<std::mutex> lock(g_shellLock);
  InstalledShell() = std::move(service);
}

// Creates the controls with their fixed texts. Version gets a placeholder caption first and its
// catalogue text at the end, while the copying warning waits for FormCreate, which also hides the
// second icon.
TAboutBox::TAboutBox(TComponent* owner) : TlngForm(owner) {
  DialogFrame(this, "AboutBox", "About Kelvane", 441, 336);

  Panel1 = MakeControl<TPanel>(this, this, "Panel1", 8, 8, 425, 233);
  Panel1->SetBevelOuter(TBevelCut::bvLowered);
  Panel1->SetCaption("");
  ProgramIcon = MakeControl<TImage>(this, Panel1, "ProgramIcon", 16, 16, 48, 48);
  ProgramIcon->Picture = ProductPicture();
  ProgramIcon2 = MakeControl<TImage>(this, Panel1, "ProgramIcon2", 360, 16, 48, 48);
  ProgramIcon2->Picture = ProductPicture();

  ProductName = MakeControl<TLabel>(this, Panel1, "ProductName", 80, 16, 260, 24);
  ProductName->SetCaption("Kelvane");
  ProductName->Font().SetSize(14);
  ProductName->Font().SetStyle(fsBold);
  Version = MakeControl<TLabel>(this, Panel1, "Version", 80, 44, 120, 13);
  Version->SetCaption("Version");
  VersionNum = MakeControl<TLabel>(this, Panel1, "VersionNum", 80, 62, 120, 13);
  VersionNum->SetCaption("Current Build");
  VersionNum->Font().SetColor(clBlue);
  VersionNum->Font().SetStyle(fsUnderline);
  VersionNum->SetCursor(crHandPoint);
  // The label acts as a link: blue, underlined, with a hand cursor, and this handler opens the
  // build information.
  VersionNum->OnClick = [this](TObject* s) { VersionNumClick(s); };

  Copyright = NoticeLabel(this, Panel1, "Copyright", 16, 96, 393, 28,
                   "Copyright \xC2\xA9 1998 Orvanta. All rights reserved. Kelvane and the Kelvane logo are "
                   "trademarks of Orvanta.");
  Trademark = NoticeLabel(this, Panel1, "Trademark", 16, 132, 393, 28,
                   "Other product names mentioned here may be trademarks of their owners and are used "
                   "only to name those products.");
  Comments = NoticeLabel(this, Panel1, "Comments", 16, 168, 393, 56,
                  "This program changes the partitions of your hard disks. Back up your files before you "
                  "apply any change, and do not turn the computer off while Kelvane applies changes.");

  Warning = NoticeLabel(this, this, "Warning", 8, 248, 425, 42, "Warning:");

  OKButton = MakeControl<TButton>(this, this, "OKButton", 136, 300, 75, 25);
  OKButton->SetCaption("OK");
  OKButton->SetDefault(true);
  // The modal result closes the dialog, so the button needs no click handler.
  OKButton->ModalResult = mrOk;
  OKButton->TabOrder = 0;
  Button1 = MakeControl<TButton>(this, this, "Button1", 229, 300, 97, 25);
  Button1->SetCaption("&Tech Support");
  Button1->TabOrder = 1;
  Button1->OnClick = [this](TObject* s) { Button1Click(s); };

  Version->SetCaption(GetMessageText(kVersionText));
  OnCreate = [this](TObject* s) { FormCreate(s); };
}

void TAboutBox::FormCreate(TObject*) {
  ProgramIcon2->SetVisible(false);
  Warning->SetCaption(GetMessageText(kCopyWarning));
}

void TAboutBox::Button1Click(TObject*) {
  // Every answer except OK leaves without contacting the shell service, so closing the box counts
  // as a refusal.
  if (Application->MessageBox(GetMessageText(kSupportText), GetMessageText(kSupportCaption),
                              MB_OKCANCEL | MB_ICONINFORMATION) != IDOK)
    return;
  switch (ShellService().ShellExecute("open", GetMessageText(kSupportAddress), kShowNormal)) {
    case TShellService::Result::Opened:
      break;
    case TShellService::Result::NoLibrary:
      Application->MessageBox(GetMessageText(kNoLibraryText), GetMessageText(kNoLibraryCaption),
                              MB_OK | MB_ICONINFORMATION);
      break;
    case TShellService::Result::NoEntry:
      Application->MessageBox(GetMessageText(kNoEntryText), GetMessageText(kNoEntryCaption),
                              MB_OK | MB_ICONINFORMATION);
      break;
  }
}

// Returns the formatted text, or an empty string when the program file cannot be found or its time
// lies before 1970.
std::string TAboutBox::BuildInformation() {
  char build[64];
  GetRevisionNumber(kBuildKeyword, build, sizeof build);
  char path[kModulePathMax + 1] = {};
  platform::GetModuleFileNameA(path, sizeof path);
  platform::Win32FindData found{};
  const platform::FileHandle find = platform::FindFirstFileA(path, &found);
  if (find == platform::kInvalidHandleValue) return "";
  // The search is wanted just for the file's time, so the handle is closed before the checks below
  // can return.
  platform::FindClose(find);
  // The times are unsigned: without this test an earlier time would wrap around to a huge value in
  // the subtraction. At 15,000,000 intervals past the epoch the division gives 1, dropping the
  // half second.
  if (found.lastWriteTime < kFileTimeUnixEpoch) return "";
  const int64_t seconds = static_cast<int64_t>((found.lastWriteTime - kFileTimeUnixEpoch) / kFileTimeTicksPerSecond);
  const platform::LocalTime t = platform::ToLocalTime(seconds);
  // The order of the values is fixed by the catalogue text: path, build, month, day, year, hour,
  // minute. A reordered list would put them in the wrong places.
  return FormatMessage(GetMessageText(kBuildInfoText),
                       {std::string(path), std::string(build), t.month, t.day, t.year, t.hour, t.minute});
}

void TAboutBox::VersionNumClick(TObject*) {
  const std::string text = BuildInformation();
  if (text.empty()) return;
  Application->MessageBox(text, GetMessageText(kBuildCaption), MB_OK | MB_ICONINFORMATION);
}

TdlgCredits::TdlgCredits(TComponent* owner) : TForm(owner) {
  DialogFrame(this, "dlgCredits", "Credits", 283, 326);

  lblMuscle = MakeControl<TLabel>(this, this, "lblMuscle", 8, 8, 267, 13);
  lblMuscle->SetCaption("The following muscle was used to create this product:");
  mmoNames = MakeControl<TMemo>(this, this, "mmoNames", 8, 28, 267, 255);
  mmoNames->SetReadOnly(true);
  mmoNames->ScrollBars = TScrollStyle::ssVertical;
  btnClose = MakeControl<TButton>(this, this, "btnClose", 104, 293, 75, 25);
  btnClose->SetCaption("&Close");
  // Enter and Esc both lead to this button, which closes the form through its click handler and
  // has no modal result of its own.
  btnClose->SetDefault(true);
  btnClose->Cancel = true;
  btnClose->OnClick = [this](TObject* s) { btnCloseClick(s); };

  static const char* const kNames[] = {
      "Engine and file systems:", "  Mara Lindqvist", "  Tomasz Wrobel", "  Ines Carvalho", "",
      "Disk model and batches:",  "  Odile Fournier", "  Kenji Arakawa", "",
      "User interface:",          "  Ruth Abernathy", "  Samir Haddad",  "",
      "Testing:",                 "  Lena Vogt",      "  Piotr Nowicki", "  Amara Okafor", "",
      "Documentation:",           "  Claire Dubois",
  };
  // Lines appear in array order; the two leading spaces in the strings indent names below their
  // group's heading.
  for (const char* name : kNames) mmoNames->Lines.Add(name);
}

void TdlgCredits::btnCloseClick(TObject*) { Close(); }

}  // namespace ui
