// The drive dialog: the machine's drives (CD-ROM drives left out) with a check box each; the
// ticked ones are the drives whose files the file database covers.  Default ticks the fixed
// drives only; OK stores the ticked letters (none: every fixed drive) in the setting and the
// registry; Cancel changes nothing.  After it closes, the caller reads Setting().
#pragma once
#include "mover/scanned_drives.h"
#include "mover/utility/ydialog.h"
#include "mover/utility/ylist.h"

namespace mover {

class DriveSelectDialog : public utility::YDialog {
  KV_FORMS_CLASS(DriveSelectDialog, utility::YDialog)
 public:
  explicit DriveSelectDialog(platform::forms::TComponent* parent);

  ScannedDrivesSetting& Setting() { return setting_; }
  utility::YCheckedListCtrl* List() const { return list_; }
  // The Default button.
  void OnDefault();

 protected:
  void OnInitDialog() override;
  void OnOK() override;

 private:
  ScannedDrivesSetting setting_;
  utility::YCheckedListCtrl* list_;
};

}  // namespace mover
