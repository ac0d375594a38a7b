// The action-list viewer: one line of text per action of a list of the file database.  In
// planned mode (before the move) it shows what will be done, newest entry first (the order
// in which the actions run), with relative paths put under the base folder; in results mode
// what was done, oldest entry first, an action not performed giving an empty line.
//
// And the About dialog.
#pragma once
#include <string>

#include "kvutil/kvutil.h"
#include "mover/utility/ydialog.h"
#include "mover/utility/ylist.h"

namespace mover {

class ActionListDialog : public utility::YDialog {
  KV_FORMS_CLASS(ActionListDialog, utility::YDialog)
 public:
  // `actions` (may be null) gets a reference for the dialog's life; `mode` nonzero: planned.
  ActionListDialog(platform::forms::TComponent* parent, kvutil::IKVActionList* actions, const std::string& baseFolder,
                   int mode);
  ~ActionListDialog() override;

  utility::YReportListCtrl* List() const { return list_; }
  // The line of one action.
  std::string RowText(const kvutil::_tagAction& action) const;
  // The same without a dialog: `planned` as the mode, relative paths under `baseFolder`.
  static std::string RowText(const kvutil::_tagAction& action, const std::string& baseFolder, bool planned);

 protected:
  void OnInitDialog() override;

 private:
  void FillRows();
  kvutil::IKVActionList* actions_;
  std::string baseFolder_;
  int mode_;
  utility::YReportListCtrl* list_;
};

// The About dialog, shown modally without a parent.
void ShowAboutDialog();

}  // namespace mover
