// A form with every control of ui/controls in its states (selected, disabled, hot, pressed,
// every partition colour), for the render tool and the tests.
#pragma once
#include <string>
#include <vector>

#include "platform/forms/all.h"
#include "ui/controls/columnlist.h"
#include "ui/controls/formpanel.h"
#include "ui/controls/images.h"
#include "ui/controls/partpanel.h"
#include "ui/controls/piechart.h"
#include "ui/controls/valuelists.h"
#include "ui/controls/wizardbuttons.h"

namespace formstest {

using namespace platform::forms;

// The folder of the controls' pictures.
std::string ArtPath(const std::string& file);
TBitmap LoadArt(const std::string& file);

class TfrmControlsGallery : public TForm {
  KV_FORMS_CLASS(TfrmControlsGallery, TForm)
 public:
  explicit TfrmControlsGallery(TComponent* owner);

  std::vector<ui::TPartPanel*> blocks;  // one per kind, fsFAT .. fsNone
  ui::TColChkList* cclDrives;
  ui::TListBoxInt* lbiSizes;
  ui::TComboBoxInt* cbiTypes;
  ui::TDoubleEdit* dedSize;
  ui::TColumnList* colParts;
  ui::TPieChart* pieUsage;
  std::vector<ui::TLegendPanel*> legends;
  ui::TTileImage* tilBack;
  ui::TTransparentImage* timDrive;
  std::vector<ui::TGraphicBtn*> glyphs;       // normal, hot, focused
  std::vector<ui::WizardButton*> wizards;      // idle, hot, pressed, disabled, lit by caption
  std::vector<ui::WizardTextButton*> captions;
  ui::TFormPanel* fpnPage;
  TForm* frmPage;
};

}  // namespace formstest
