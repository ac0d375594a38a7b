/*
 * Lists the machine's drives with check boxes and turns the ticks into the stored string of drive
 * letters. OnInitDialog loads the setting and ticks the rows whose letters it holds; OnDefault
 * changes ticks only; OnOK gathers the ticked letters and saves them. The link between the three
 * is each row's item data, the upper-case drive letter, so the displayed name is never parsed.
 */
#include "mover/drive_select.h"

#include <algorithm>
#include <cctype>

#include "mover/mover_app.h"
#include "mover/utility/yshell.h"
#include "mover/varnolde/ids.h"
#include "platform/logical_drives.h"

namespace mover {

namespace pf = platform::forms;

namespace {

constexpr int kStartColumnWidth = 800;
constexpr int kColumnSlack = 20;
constexpr int kHelpDriveDialog = 2110;
// Twenty-six roots of four bytes each ("C:\" and its zero) and the closing zero take 105 bytes, so
// 127 is enough. The zero-filled buffer is one byte longer than the size asked for, so it always
// ends in a zero.
constexpr size_t kDriveStringsBuffer = 128;
constexpr uint32_t kDriveStringsAsked = 127;

// The cast to unsigned char is needed because toupper is undefined for negative char values.
char Upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

std::string RootOf(char letter) { return std::string(1, letter) + ":\\"; }

}  // namespace

DriveSelectDialog::DriveSelectDialog(pf::TComponent* parent)
    : YDialog(parent, res::kDlgDriveSelect), list_(Item<utility::YCheckedListCtrl>(res::kListDrives)) {
  if (auto* button = Item<pf::TButton>(res::kButtonDefault)) button->OnClick = [this](pf::TObject*) { OnDefault(); };
}

void DriveSelectDialog::OnInitDialog() {
  setting_.Load();
  if (!list_) return;
  list_->Init();
  list_->SetImageList(&utility::SystemSmallImages());
  list_->InsertColumn("", pf::TAlignment::taLeftJustify, kStartColumnWidth);
  const std::string checked = setting_.Get();
  char buffer[kDriveStringsBuffer] = {};
  platform::GetLogicalDriveStringsA(kDriveStringsAsked, buffer);
  int widest = 0;
  int row = 0;
  // The roots lie one after another, each closed by a zero, with an empty string at the end: from
  // "C:\" the pointer moves on 3 + 1 bytes.
  for (const char* root = buffer; *root; root += std::char_traits<char>::length(root) + 1) {
    // Skipped before row is raised, so the rows stay consecutive.
    if (platform::GetDriveTypeA(root) == platform::DRIVE_CDROM) continue;
    const utility::YItemId item = utility::GetFullyQualifiedPIDL(root);
    const std::string name = utility::DisplayNameOf(item);
    widest = std::max(widest, list_->GetStringWidth(name));
    const char letter = Upper(root[0]);
    list_->InsertCheckedItem(name, utility::GetIconHandle(item), static_cast<uintptr_t>(letter), row);
    // Both sides are compared in upper case, so a stored "cd" ticks C and D. A stored letter whose
    // drive has no row here is dropped at the next OK.
    const bool scanned = std::any_of(checked.begin(), checked.end(), [&](char c) { return Upper(c) == letter; });
    if (scanned) list_->SetCheck(row, utility::YCheckedListCtrl::kChecked);
    ++row;
  }
  list_->SetColumnWidth(0, widest + kColumnSlack);
  if (list_->GetSelectedItem() < 0 && list_->GetItemCount() > 0) list_->SetSelectedItem(0);
  TheApp().SetHelpContext(kHelpDriveDialog);
}

// Asks for each drive's type afresh and overwrites every tick, set or not. Nothing is stored until
// OK.
void DriveSelectDialog::OnDefault() {
  if (!list_) return;
  for (int row = 0; row < list_->GetItemCount(); ++row) {
    const std::string root = RootOf(static_cast<char>(list_->GetItemData(row)));
    const bool fixed = platform::GetDriveTypeA(root.c_str()) == platform::DRIVE_FIXED;
    list_->SetCheck(row, fixed ? utility::YCheckedListCtrl::kChecked : utility::YCheckedListCtrl::kUnchecked);
  }
}

// Builds the letters in row order: with C and E ticked, "CE" is stored. The setting is saved
// before the base class handles OK.
void DriveSelectDialog::OnOK() {
  std::string letters;
  for (int row = 0; list_ && row < list_->GetItemCount(); ++row) {
    if (list_->GetCheck(row) == utility::YCheckedListCtrl::kChecked) letters += static_cast<char>(list_->GetItemData(row));
  }
  setting_.Set(letters);
  setting_.Save();
  YDialog::OnOK();
}

}  // namespace mover
