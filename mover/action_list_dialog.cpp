/*
 * Turns the actions of a list into lines of text and shows them in a one-column list. OnInitDialog
 * makes the column, then FillRows walks the actions by position, gets each line from RowText and
 * fits the column to the widest. The static RowText decides the wording without any dialog state;
 * the member overload only hands it the stored folder and mode.
 */
#include "mover/action_list_dialog.h"

#include <algorithm>

#include "mover/mover_app.h"
#include "mover/utility/yresources.h"
#include "mover/utility/ywizard.h"
#include "mover/varnolde/ids.h"

namespace mover {

namespace pf = platform::forms;

namespace {

constexpr const char* kColumnCaption = "Operation";
constexpr int kStartColumnWidth = 1000;
constexpr int kRowSlack = 10;
constexpr int kHelpActionList = 2210;
constexpr int kColumnWidthMask = 0xFFFF;

// A path of a planned action under the base folder, unless it has a drive colon.
std::string Absolute(const std::string& base, const char* path) {
  // The two parts are joined as they stand, with no separator added: base "D:\New" and path "\Bin"
  // give "D:\New\Bin", while "C:\Bin" is returned unchanged. An empty path gives the base itself.
  const std::string text = path;
  return text.size() < 2 || text[1] != ':' ? base + text : text;
}

}  // namespace

ActionListDialog::ActionListDialog(pf::TComponent* parent, kvutil::IKVActionList* actions,
                                   const std::string& baseFolder, int mode)
    : YDialog(parent, res::kDlgActionList),
      actions_(actions),
      baseFolder_(baseFolder),
      mode_(mode),
      list_(Item<utility::YReportListCtrl>(res::kListActions)) {
  // Balanced by the Release in the destructor; both are skipped for a null list.
  if (actions_) actions_->AddRef();
}

ActionListDialog::~ActionListDialog() {
  if (actions_) actions_->Release();
}

void ActionListDialog::OnInitDialog() {
  utility::YWaitCursor wait;
  // The column has to exist before FillRows, which ends by setting the width of column 0.
  list_->InsertColumn(kColumnCaption, pf::TAlignment::taLeftJustify, kStartColumnWidth);
  FillRows();
  // The topic is not put back here: page 3 sets its own again once the dialog has closed.
  TheApp().SetHelpContext(kHelpActionList);
}

std::string ActionListDialog::RowText(const kvutil::_tagAction& action) const {
  return RowText(action, baseFolder_, mode_ != 0);
}

std::string ActionListDialog::RowText(const kvutil::_tagAction& action, const std::string& baseFolder, bool planned) {
  // A directory creation counts as planned even when its bPerformAction is 0. In results mode
  // every kind of action depends on bActionPerformed alone.
  const bool written = planned ? action.bPerformAction != 0 || action.dwAction == kvutil::kActionCreateDirectory
                               : action.bActionPerformed != 0;
  if (!written) return {};
  // Planned mode: the target and the item under the base folder.
  const std::string to = planned ? Absolute(baseFolder, action.szToPath) : action.szToPath;
  const std::string item = planned ? Absolute(baseFolder, action.szPath) : action.szPath;
  // Two strings a code, planned then results, in the order of the codes; a text file's line is
  // an INI file's, so the codes after it come one pair earlier.
  const uint32_t code = action.dwAction == kvutil::kActionFixTextFile ? kvutil::kActionFixIniFile : action.dwAction;
  // Codes count from 1, pairs from 0: code 1 gives pair 0, so its planned string is
  // kStrRowMoveFile and its results string the next id. Codes above kActionFixTextFile subtract 2,
  // because that code has no pair of its own. The string ids must stay consecutive in this order.
  const int pair = static_cast<int>(code) - (code > kvutil::kActionFixTextFile ? 2 : 1);
  const int id = res::kStrRowMoveFile + 2 * pair + (planned ? 0 : 1);
  switch (code) {
    case kvutil::kActionMoveFile:
    case kvutil::kActionRegistryValues:
    case kvutil::kActionWindowsIniAndPif:
      // Only the target goes under the base folder; the source path is shown as the action stores
      // it.
      return utility::YFormatString(id, {action.szFromPath, to});
    case kvutil::kActionRemoveDirectory:
      return utility::YFormatString(id, {action.szPath});
    case kvutil::kActionFixShortcut:
    case kvutil::kActionFixIniFile:
      return utility::YFormatString(id, {action.szPath, action.szFromPath, to});
    case kvutil::kActionCreateDirectory:
      return utility::YFormatString(id, {item});
    default:
      // Codes without a case share one fixed string, and the id worked out above is not used for
      // them.
      return utility::YLoadString(res::kStrRowOther);
  }
}

void ActionListDialog::FillRows() {
  if (!actions_) {
    list_->SetColumnWidth(0, 0);
    return;
  }
  const bool planned = mode_ != 0;
  int widest = 0;
  com::ULONG position = 0;
  // Planned mode goes from the first position forwards, results mode from the last one backwards;
  // the step at the end of the loop must take the same direction.
  com::HRESULT hr = planned ? actions_->GetFirstActionPosition(&position) : actions_->GetLastActionPosition(&position);
  // A status other than S_OK or a position of 0 ends the walk. If GetAction fails, the rows added
  // so far stay.
  while (hr == com::S_OK && position != 0) {
    kvutil::_tagAction action{};
    if (actions_->GetAction(position, &action) != com::S_OK) break;
    const std::string text = RowText(action);
    // An empty text still gets its row, so row numbers keep step with the actions walked.
    list_->InsertItem(list_->GetItemCount(), text);
    widest = std::max(widest, list_->GetStringWidth(text) + kRowSlack);
    hr = planned ? actions_->GetNextActionPosition(&position) : actions_->GetPrevActionPosition(&position);
  }
  // A widest text of 240 gives a column of 250, slack included. An empty list gives width 0.
  list_->SetColumnWidth(0, widest & kColumnWidthMask);
}

void ShowAboutDialog() {
  // Made without an owner, so it is freed here after the modal run returns.
  auto* about = pf::NewForm<utility::YDialog>(nullptr, res::kDlgAbout);
  about->DoModal();
  about->Free();
}

}  // namespace mover
