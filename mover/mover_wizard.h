// The mover's wizard: five pages on the wizard base (pages.h), the step list beside them, the
// program's icon, and the folder string the pages share (the application's folder found by
// the scan, then the destination the user chose).
#pragma once
#include <string>

#include "kvutil/kvutil.h"
#include "mover/utility/ywizard.h"

namespace mover {

class MoverWizard;

// The base of the mover's pages: a page on its dialog template, with its wizard.
class YMoverBasePropertyPage : public utility::YBasePropertyPage {
  KV_FORMS_CLASS(YMoverBasePropertyPage, utility::YBasePropertyPage)
 public:
  YMoverBasePropertyPage(platform::forms::TComponent* owner, int templateId);
  MoverWizard* Wizard() const;
};

class MoverWizard : public utility::YBaseWizard {
  KV_FORMS_CLASS(MoverWizard, utility::YBaseWizard)
 public:
  MoverWizard(kvutil::IKVFileDataBase* database, const std::string& drives, int titleId, bool dryRun,
              platform::forms::TComponent* parent, int firstPage);

  // The application's folder (from the scan), later the destination.
  std::string folder;
  // The application's folder while page 4 moves it to `folder`: where it is again after a
  // move that was put back.
  std::string applicationFolder;
  platform::forms::TBitmap largeIcon, smallIcon;

 protected:
  bool OnCreate() override;
  void OnInitDialog() override;
  void OnAbout() override;
};

}  // namespace mover
