// A form with every standard control of the form layer, for the render tool and the tests.
#pragma once
#include "platform/forms/all.h"

namespace formstest {

using namespace platform::forms;

// The members are public so that tests can read the controls, change them and replace their
// handlers. They are plain pointers to components the form owns: they become invalid when the form
// is freed, and a control deleted on its own leaves its member dangling.
class TfrmDemo : public TForm {
  KV_FORMS_CLASS(TfrmDemo, TForm)
 public:
  explicit TfrmDemo(TComponent* owner);

  // The members are assigned in the constructor's body and have no initial values, so nothing may
  // read them before that.
  TMainMenu* mnuMain;
  TMenuItem *mnuFile, *mnuFileOpen, *mnuFileSep, *mnuFileExit, *mnuView, *mnuViewStatus;
  TPopupMenu* popList;
  TMenuItem* popListClear;
  TStatusBar* stbMain;
  THeaderControl* hdrColumns;
  TLabel* lblName;
  TEdit* edtName;
  TMemo* mmoNotes;
  TGroupBox* grpKind;
  TRadioButton *rbtnPrimary, *rbtnLogical;
  TCheckBox* chkActive;
  TCheckBox* chkGrayed;
  TListBox* lbxPlain;
  TListBox* lbxDrawn;
  TComboBox* cbxDrives;
  TComboBox* cbxDrawn;
  TPanel* pnlRaised;
  TPanel* pnlLowered;
  TBevel* bvlLine;
  TImage* imgPicture;
  TShape* shpDisc;
  TScrollBox* sbxWide;
  TLabel* lblWide;
  TProgressBar* prgBar;
  TEdit* edtCount;
  TUpDown* udCount;
  TPaintBox* pbxCanvas;
  TButton* btnOK;
  TButton* btnCancel;
  TBitBtn* btnHelp;
  TTimer* tmrTick;
};

}  // namespace formstest
