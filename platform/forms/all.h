// The whole form layer in one include.
//
//   types.h, colors.h   points, rectangles, 0x00BBGGRR colours, the fixed system colours
//   component.h         TObject, TComponent: owner, owned components, Name, Tag
//   graphics.h          TFont, TPen, TBrush, TBitmap, TCanvas, TImageList
//   controls.h          TControl, TWinControl, TGraphicControl, TCustomControl, TPaintBox
//   align.h             the Align rules as a plain function
//   stdctrls.h          TStrings, TLabel, TButton, TBitBtn, TCheckBox, TRadioButton, TEdit,
//                       TMemo, TListBox, TComboBox, TGroupBox
//   extctrls.h          TPanel, TBevel, TImage, TShape, TTimer, TScrollBox, TProgressBar,
//                       TUpDown, THeaderControl, TStatusBar
//   comctrls.h          TPageControl, TTabSheet, TListView, TTreeView
//   bidi.h              the window-style and menu-type bits of right-to-left presentation
//   menus.h             TMenuItem, TMainMenu (merge), TPopupMenu
//   forms.h             TForm: two-phase creation, ShowModal, CloseQuery, OnActivate
//   application.h       Application: event loop, message boxes, help, hints, program folder
//   properties.h        the property registry of the translatable texts
//   render.h            controls and windows to bitmaps and PNG files
//   widgetset.h         the seam to the toolkit (the Qt binding lives in qt/)
#pragma once
#include "platform/forms/align.h"
#include "platform/forms/application.h"
#include "platform/forms/bidi.h"
#include "platform/forms/colors.h"
#include "platform/forms/comctrls.h"
#include "platform/forms/component.h"
#include "platform/forms/controls.h"
#include "platform/forms/extctrls.h"
#include "platform/forms/fonts.h"
#include "platform/forms/forms.h"
#include "platform/forms/graphics.h"
#include "platform/forms/menus.h"
#include "platform/forms/properties.h"
#include "platform/forms/render.h"
#include "platform/forms/stdctrls.h"
