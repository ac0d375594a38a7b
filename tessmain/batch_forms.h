// The two windows of the batch mode: the confirmation list of the mappings read from the batch
// file, and the small progress window shown while one mapping runs.  Their texts are the
// catalogue's (the ids beside each control).
#pragma once
#include <string>

#include "platform/forms/all.h"
#include "ui/controls/lngform.h"

namespace tessmain {

namespace pf = platform::forms;

// "Tesselor": dialog border, centred on the screen.  The bridge (uiwizard.h) fills the drive
// and status lines and moves the bar; Cancel stays hidden, and a click on it only sets its
// Tag to 1.
class TfrmCommandLineProgress : public ui::TlngForm {
  KV_FORMS_CLASS(TfrmCommandLineProgress, ui::TlngForm)
 public:
  explicit TfrmCommandLineProgress(pf::TComponent* owner);

  pf::TLabel* lblTitle;       // bold, "Updating drive references" (272)
  pf::TLabel* lblDrives;      // the current mapping (270 at design time)
  pf::TLabel* lblStatus;      // "Processing..." (271), then the phase
  pf::TProgressBar* barProgress;
  pf::TButton* btnCancel;     // "&Cancel" (268), hidden

  void btnCancelClick(pf::TObject* sender);
};

// "Confirm New Drive Mappings": the mappings in the order they will run, OK (1) or Cancel (2).
class TConfirmMappingsForm : public ui::TlngForm {
  KV_FORMS_CLASS(TConfirmMappingsForm, ui::TlngForm)
 public:
  explicit TConfirmMappingsForm(pf::TComponent* owner);

  pf::TLabel* Label1;          // bold title line (282)
  pf::TLabel* Label2;          // what OK and Cancel do (283)
  pf::TListBox* lbxMappings;   // one line per mapping
  pf::TButton* Button1;        // "&OK" (279)
  pf::TButton* Button2;        // "&Cancel" (280)
};

}  // namespace tessmain
