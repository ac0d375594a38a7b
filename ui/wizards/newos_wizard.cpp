/*
 * Builds the pages of the wizard that prepares a partition for a new operating system, and the
 * rules that tie them together. The system chosen on one page decides, through the rule table,
 * which file systems the next page enables and what size is proposed. The pages do not know each
 * other: PreparePage copies the chosen code or name into a page, and that page's OnShow handler
 * then works from the copy. Navigation comes from two step tables, which the shared new-partition
 * wizard receives through kNewOSRoad. Adding a system means changing the codes, the rule table and
 * the button lists together.
 */
#include "ui/wizards/newos_wizard.h"

#include <algorithm>
#include <cctype>

#include "ui/controls/message_catalogue.h"
#include "ui/controls/message_format.h"
#include "ui/controls/placement.h"
#include "ui/model/cibase.h"
#include "ui/model/vdrive.h"
#include "ui/model/vengine.h"
#include "ui/model/vfilesystem.h"
#include "ui/wizards/wizard_art.h"
#include "ui/wizards/wizard_rules.h"

namespace ui {

using namespace platform::forms;

namespace {

// Catalogue numbers.
constexpr int kMsgNoRoomText = 1324, kMsgNoRoomCaption = 1325;
constexpr int kMsgTooSmallText = 1330, kMsgTooSmallCaption = 1329;
constexpr int kMsgBadSizeText = 1287, kMsgBadSizeCaption = 1284;
constexpr int kMsgBadLabelText = 1286, kMsgBadLabelCaption = 1283;
constexpr int kMsgNoPlanText = 1293, kMsgNoPlanCaption = 1294, kMsgSizeSuffix = 1299;

constexpr int kTextLeft = 16, kTextWidth = 340;

// Not an owner: FormCreate sets it and the destructor clears it.
TfrmNewOS* g_current = nullptr;

struct PageStep {
  int from, to;
};
// The Advanced slot appears in neither table, as it is a dialog and not a step. The Back table
// mirrors this one, so a new page needs an entry in both.
constexpr PageStep kNextSteps[] = {{kNewOSWelcome, kNewOSDrive},     {kNewOSDrive, kNewOSSystem},
                                   {kNewOSSystem, kNewOSFileSystem}, {kNewOSFileSystem, kNewOSSize},
                                   {kNewOSSize, kNewOSLabel},        {kNewOSLabel, kNewOSBootman},
                                   {kNewOSBootman, kNewOSConfirm}};
constexpr PageStep kBackSteps[] = {{kNewOSDrive, kNewOSWelcome},     {kNewOSSystem, kNewOSDrive},
                                   {kNewOSFileSystem, kNewOSSystem}, {kNewOSSize, kNewOSFileSystem},
                                   {kNewOSLabel, kNewOSSize},        {kNewOSBootman, kNewOSLabel},
                                   {kNewOSConfirm, kNewOSBootman}};

template <size_t N>
int Step(const PageStep (&steps)[N], int page) {
  for (const PageStep& s : steps)
    if (s.from == page) return s.to;
  // Reached for the last page going forward, the first going back, and any slot that is not a
  // step.
  return -1;
}

// Describes this wizard to the shared one: its page slots, step functions, drive page texts and
// message numbers. The system and boot utility slots have no entry here; they are reached through
// the step functions.
constexpr NewPartitionRoad kNewOSRoad{kNewOSWelcome, kNewOSDrive, kNewOSFileSystem, kNewOSSize, kNewOSLabel,
                                      kNewOSConfirm, NewOSNextPage, NewOSBackPage, &kNewOSDriveTexts,
                                      1, kMsgBadSizeText, kMsgBadSizeCaption, kMsgNoPlanText, kMsgNoPlanCaption,
                                      false, false, false};

// By code 0 to 5.
constexpr NewOSRule kRules[] = {
    {false, false, false, false, false, 0, 0},
    {true, false, false, false, false, 16384, 61440},
    {true, true, false, false, false, 184320, 614400},
    {true, false, true, false, false, 239616, 716800},
    {false, false, false, true, false, 512000, 716800},
    {true, false, false, false, true, 225280, 307200},
};

// The text comes ready made, while the caption is still a catalogue number.
void ErrorBox(const std::string& text, int caption) {
  Application->MessageBox(text, MessageText(caption), MB_OK | MB_ICONERROR);
}

}  // namespace

int NewOSNextPage(int page) { return Step(kNextSteps, page); }
int NewOSBackPage(int page) { return Step(kBackSteps, page); }

// A code outside 1 to 5 gets row 0, which offers no file system and has a minimum of 0. Code 2,
// for example, offers FAT and FAT32 with a minimum of 184320 sectors (90 MB) and a recommended
// size of 614400 (300 MB).
NewOSRule NewOSRuleFor(int osCode) {
  return osCode >= kOsDos && osCode <= kOsOS2 ? kRules[osCode] : kRules[kOsNone];
}

// With code 2 and a range of 20480 to 409600 sectors, the wanted 614400 is lowered to 409600. The
// minimum is applied last, so it wins should the range ever be reversed.
uint32_t NewOSProposedSize(int osCode, uint32_t minimum, uint32_t maximum, uint32_t modelRecommended) {
  const uint32_t wanted = osCode == kOsNone ? modelRecommended : NewOSRuleFor(osCode).recommended;
  return std::max(std::min(wanted, maximum), minimum);
}

// Signs and leading blanks are not skipped, so " 150" and "-5" both give 0, and so does a text
// that starts with the separator.
double LeadingNumber(const std::string& text) {
  size_t end = 0;
  while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
  if (end == 0) return 0;
  size_t decimals = end;
  if (decimals < text.size() && text[decimals] == DecimalSeparator) {
    ++decimals;
    while (decimals < text.size() && std::isdigit(static_cast<unsigned char>(text[decimals]))) ++decimals;
    // The separator counts only with a digit after it. With a point as separator, "150.5 MB" is
    // cut to "150.5", but "150. MB" to "150", so StrToFloat gets only digits with at most one
    // separator between them.
    if (decimals > end + 1) end = decimals;
  }
  return StrToFloat(text.substr(0, end));
}

// An empty text passes, so a label is optional here. The ranges are plain ASCII, which keeps out
// lower-case and accented letters.
bool IsNewOSLabel(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ' ';
  });
}

// ---- pages ----

TfrmNewOSWelcome::TfrmNewOSWelcome(TComponent* owner) : TfrmCreateWelcome(owner) {
  SetUniqueName(this, "frmNewOSWelcome");
  lblPageHeader->SetCaption("Prepare for new operating system");
  lblIntro->SetHeight(44);
  lblIntro->SetCaption(
      "This wizard will help you create a new primary partition on your hard drive, which can be used to install a "
      "new operating system.");
  lblNotice->SetTop(96);
  lblHints->SetTop(172);
}

TfrmNewOSOS::TfrmNewOSOS(TComponent* owner) : TfrmBaseWizardPage(owner) {
  SetUniqueName(this, "frmNewOSOS");
  lblPageHeader->SetCaption("Select operating system");
  AddText("lblPrompt", kTextLeft, 40, kTextWidth, 30, "Select the operating system you are going to install.");
  // The addresses of the members are listed so that the loop can create each button and store it
  // in its field. The order must match the names below, the lists in GetOsCode and GetOsName, and
  // the system codes.
  const std::pair<TRadioButton**, const char*> buttons[] = {{&btnDOS, "DOS / Windows 3.x"},
                                                            {&btnWin95, "Windows 95/98"},
                                                            {&btnWinNT, "Windows NT"},
                                                            {&btnLinux, "Linux"},
                                                            {&btnOS2, "OS/2"}};
  const char* names[] = {"btnDOS", "btnWin95", "btnWinNT", "btnLinux", "btnOS2"};
  int top = 84;
  for (size_t i = 0; i < std::size(buttons); ++i, top += 24) {
    TRadioButton* b = MakeControl<TRadioButton>(this, this, names[i], 32, top, 320, 17);
    b->SetCaption(buttons[i].second);
    b->SetTabStop(true);
    *buttons[i].first = b;
  }
  // One button starts checked, so GetOsCode gives a real system from the beginning.
  btnDOS->SetChecked(true);
  OnShow = [this](TObject* s) { FormShow(s); };
}

int TfrmNewOSOS::GetOsCode() const {
  const TRadioButton* order[] = {btnDOS, btnWin95, btnWinNT, btnLinux, btnOS2};
  // The position plus one is the system code: Linux stands at index 3 and gives 4, which is
  // kOsLinux.
  for (int i = 0; i < 5; ++i)
    if (order[i]->Checked()) return i + 1;
  return kOsNone;
}

std::string TfrmNewOSOS::GetOsName() const {
  const TRadioButton* order[] = {btnDOS, btnWin95, btnWinNT, btnLinux, btnOS2};
  const int code = GetOsCode();
  // The code is turned back into an index by taking one off, so this list must keep the order used
  // in GetOsCode. The button's caption serves as the name.
  return code == kOsNone ? "" : order[code - 1]->Caption();
}

void TfrmNewOSOS::FormShow(TObject*) {
  for (TRadioButton* b : {btnDOS, btnWin95, btnWinNT, btnLinux, btnOS2})
    if (b->Checked()) Focus(b);
}

TfrmNewOSFS::TfrmNewOSFS(TComponent* owner) : TfrmCreateFS(owner) {
  SetUniqueName(this, "frmNewOSFS");
  // The lambda names this class's FormShow, so the rules of the chosen system are applied each
  // time the page is shown.
  OnShow = [this](TObject* s) { FormShow(s); };
}

// OsCode must be set before the page shows. The user may have gone back and picked another system,
// so the buttons are enabled afresh and the earlier choice is kept only if the new system still
// allows it.
void TfrmNewOSFS::FormShow(TObject*) {
  const NewOSRule rule = NewOSRuleFor(OsCode);
  // This is also the order of preference when a choice has to be replaced. With FAT32 checked and
  // the system changed to Windows NT, which allows FAT and NTFS, the choice moves to FAT.
  const std::pair<TRadioButton*, bool> order[] = {
      {btnFAT, rule.fat}, {btnFAT32, rule.fat32}, {btnNTFS, rule.ntfs}, {btnLinux, rule.ext2}, {btnHPFS, rule.hpfs}};
  for (const auto& [button, allowed] : order) button->SetEnabled(allowed);
  for (const auto& [button, allowed] : order)
    if (button->Checked() && allowed) {
      Focus(button);
      return;
    }
  // The choice was not offered: the first that is becomes it.
  for (const auto& [button, allowed] : order) {
    if (!allowed) continue;
    // All buttons are unchecked first, so exactly one is left checked. If the rule allows nothing,
    // as for code 0, this point is never reached and the old choice stays, disabled.
    for (const auto& other : order) other.first->SetChecked(false);
    button->SetChecked(true);
    Focus(button);
    return;
  }
}

TfrmNewOSSize::TfrmNewOSSize(TComponent* owner) : TfrmCreateSize(owner) {
  SetUniqueName(this, "frmNewOSSize");
  lblPrompt->SetHeight(58);
  lblPrompt->SetCaption(
      "Enter the size of the partition. Kelvane calculated a recommended size for the selected operating system, "
      "which you can accept or change.");
  auto* prompt = MakeControl<TLabel>(this, this, "lblRecommendedPrompt", 32, 208, 150, 13);
  prompt->SetTransparent(true);
  prompt->SetCaption("Recommended size");
  lblRecommended = MakeControl<TLabel>(this, this, "lblRecommended", 200, 208, 100, 13);
  lblRecommended->SetTransparent(true);
  lblRecommended->SetCaption("");
  OnShow = [this](TObject* s) { FormShow(s); };
}

// Works out the size range and fills the page. It relies on Drive, Reserve, Type and OsCode being
// set beforehand, and leaves the outcome in Failed, Minimum, Maximum and Recommended.
void TfrmNewOSSize::FormShow(TObject*) {
  // Failure is assumed first, so the early return below leaves the page marked as failed.
  Failed = true;
  uint32_t recommended = 0;
  // The null check comes first, so the range is asked for only when there is a drive. Any result
  // but 1 counts as no room; the message names the disk counted from 1, or 0 without a drive.
  if (Drive == nullptr || Drive->GetNewPartitionRange(1, Reserve, Type, OsCode, &Minimum, &Maximum, &recommended) != 1) {
    ErrorBox(FormatMessage(MessageText(kMsgNoRoomText), {Drive != nullptr ? Drive->GetIndex() + 1 : 0}),
             kMsgNoRoomCaption);
    return;
  }
  const uint32_t osMinimum = NewOSRuleFor(OsCode).minimum;
  // The largest possible partition must hold the system's minimum. Windows NT needs 239616 sectors
  // (117 MB), so a maximum of 204800 (100 MB) fails. The fields are still filled in after this
  // message.
  Failed = Maximum < osMinimum;
  if (Failed)
    ErrorBox(FormatMessage(MessageText(kMsgTooSmallText), {SectorsToMB(osMinimum), SectorsToMB(Maximum)}),
             kMsgTooSmallCaption);
  Recommended = NewOSProposedSize(OsCode, Minimum, Maximum, recommended);
  edtSize->SetText(MBText(Recommended));
  lblRecommended->SetCaption(MBText(Recommended));
  lblMinSize->SetCaption(MBText(Minimum));
  lblMaxSize->SetCaption(MBText(Maximum));
  Focus(edtSize);
  edtSize->SelectAll();
}

TfrmNewOSLabel::TfrmNewOSLabel(TComponent* owner) : TfrmCreateLabel(owner) {
  SetUniqueName(this, "frmNewOSLabel");
  lblPrompt->SetCaption(
      "Adding a descriptive label to your new partition is helpful to recognize how the drive is used. Some common "
      "labels for an operating system partition are WIN95, WIN98, or WINNT.");
  // The edit keeps its designed limit whatever the file system.
  OnShow = [this](TObject*) { Focus(edtLabel); };
}

TfrmNewOSBootman::TfrmNewOSBootman(TComponent* owner) : TfrmBaseWizardPage(owner) {
  SetUniqueName(this, "frmNewOSBootman");
  lblPageHeader->SetCaption("To install your new operating system");
  auto* heading = AddText("lblBootUtility", kTextLeft, 40, kTextWidth, 16, "Boot utility information");
  // The heading gets a font of its own, with name and height copied from the page, so that only
  // the bold style sets it apart.
  heading->SetParentFont(false);
  heading->Font().SetName(Font().Name());
  heading->Font().SetHeight(Font().Height());
  heading->Font().SetStyle(fsBold);
  AddText("lblRunConfig", kTextLeft, 62, kTextWidth, 44,
          "Run your boot utility configuration program after completing this wizard and applying the changes.");
  AddText("lblActivate", kTextLeft, 112, kTextWidth, 72,
          "After completing this wizard and applying the changes you will need to set the new partition active and "
          "reboot with the installation floppy for the new operating system you are installing. See hints for more "
          "information.");
}

TfrmNewOSConfirm::TfrmNewOSConfirm(TComponent* owner) : TfrmCreateConfirm(owner) {
  SetUniqueName(this, "frmNewOSConfirm");
  // The added line is 13 pixels high, which is why the controls below move down by 14.
  auto* prompt = MakeControl<TLabel>(this, this, "lblOSPrompt", 32, 126, 110, 13);
  prompt->SetTransparent(true);
  prompt->SetCaption("OS to install");
  lblOS = MakeControl<TLabel>(this, this, "lblOS", 150, 126, 200, 13);
  lblOS->SetTransparent(true);
  lblOS->SetCaption("");
  // The maps make room for the extra line.
  for (TControl* c : {static_cast<TControl*>(pnlCurrent), static_cast<TControl*>(pnlNew)}) c->SetTop(c->Top() + 14);
  // These labels are found by the names they were given when created. A name that is not found is
  // skipped silently, so a renamed label would stay where it was and no longer line up with the
  // maps.
  for (const char* name : {"lblCurrent", "lblNew", "lblNoPlan"})
    if (auto* c = dynamic_cast<TControl*>(FindComponent(name))) c->SetTop(c->Top() + 14);
  Bootable = 1;
  SizeSuffixId = kMsgSizeSuffix;
  NoPlanTextId = kMsgNoPlanText;
  NoPlanCaptionId = kMsgNoPlanCaption;
  // OsName is read when the page shows, not now, because the wizard fills it in later. The
  // inherited FormShow must be called here, since this handler stands in its place.
  OnShow = [this](TObject* s) {
    lblOS->SetCaption(OsName);
    TfrmCreateConfirm::FormShow(s);
  };
}

// ---- the wizard ----

TfrmNewOS::TfrmNewOS(TComponent* owner, CI_SELECTION* selection) : TfrmNewPartitionWizard(owner, selection, kNewOSRoad) {
  SetUniqueName(this, "frmNewOS");
  SetCaption("Prepare for new operating system");
  imgMain->Picture = art::CreateWizardPicture();
  // The pages must be added in the order of the slot numbers: AddPage is given no slot, and the
  // page accessors cast whatever Page(slot) returns without checking. The Advanced page is added
  // too, although it is only a dialog, so that the size page lands in slot 5.
  AddPage<TfrmNewOSWelcome>(kNewOSHelpContexts[kNewOSWelcome]);
  AddPage<TfrmNewOSDrive>(kNewOSHelpContexts[kNewOSDrive]);
  AddPage<TfrmNewOSOS>(kNewOSHelpContexts[kNewOSSystem]);
  AddPage<TfrmNewOSFS>(kNewOSHelpContexts[kNewOSFileSystem]);
  AddPage<TfrmAdvanced>(kNewOSHelpContexts[kNewOSAdvanced]);
  AddPage<TfrmNewOSSize>(kNewOSHelpContexts[kNewOSSize]);
  AddPage<TfrmNewOSLabel>(kNewOSHelpContexts[kNewOSLabel]);
  AddPage<TfrmNewOSBootman>(kNewOSHelpContexts[kNewOSBootman]);
  AddPage<TfrmNewOSConfirm>(kNewOSHelpContexts[kNewOSConfirm]);
  // Can be set only now, because DrivePage() needs the page to exist.
  DrivePage()->OnAdvanced = [this](TObject*) { ShowAdvanced(); };
  ShowPage(kNewOSWelcome);
  OnCreate = [this](TObject* s) { FormCreate(s); };
}

TfrmNewOS::~TfrmNewOS() {
  // Cleared only if it still points here, so destroying an older wizard does not hide a newer one.
  if (g_current == this) g_current = nullptr;
}

TfrmNewOS* TfrmNewOS::Current() { return g_current; }

void TfrmNewOS::FormCreate(TObject*) {
  g_current = this;
  StartRoad(kNewOSHelpContexts);
}

int TfrmNewOS::OsCode() const { return SystemPage()->GetOsCode(); }

// Copies the current choice every time instead of once, because the user can go back and change
// the system. Without it the file system and size pages would keep their default, kOsDos. Other
// slots need nothing.
void TfrmNewOS::PreparePage(int slot) {
  if (slot == kNewOSFileSystem) {
    FileSystemPage()->OsCode = OsCode();
  } else if (slot == kNewOSSize) {
    SizePage()->OsCode = OsCode();
  } else if (slot == kNewOSConfirm) {
    ConfirmPage()->OsName = SystemPage()->GetOsName();
  }
}

// A map's host panel can be filled only once, so new content needs a new page. It must be of this
// same type, because ConfirmPage() casts the slot to it.
void TfrmNewOS::RenewConfirmPage() { RenewPage<TfrmNewOSConfirm>(kNewOSConfirm); }

// Always succeeds: a text without a leading number is not refused here but handed on as 0. A unit
// after the number, as in "150 MB", does no harm.
bool TfrmNewOS::ReadMB(const std::string& text, double& mb) const {
  mb = LeadingNumber(text);
  return true;
}

// On a bad label the message is shown here, so the caller only has to act on the false result.
bool TfrmNewOS::CheckLabel() {
  if (IsNewOSLabel(LabelPage()->edtLabel->Text())) return true;
  ErrorBox(MessageText(kMsgBadLabelText), kMsgBadLabelCaption);
  return false;
}

}  // namespace ui
