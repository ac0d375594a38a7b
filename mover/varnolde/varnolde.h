// The resource library of the application mover: every string, dialog template and picture of
// the wizard, by numeric id.  The program loads it by name at its start and reaches it only
// through the three functions below (C linkage, looked up by name in the loaded library).
#pragma once

extern "C" {

// The kinds of controls a dialog template holds.
enum VarnoldeControlKind {
  kVarnoldeStatic = 1,        // text; `style` kVarnoldeCentred centres it
  kVarnoldeEdit = 2,
  kVarnoldeReadOnlyEdit = 3,
  kVarnoldeButton = 4,
  kVarnoldeDefaultButton = 5,  // the button Enter presses
  kVarnoldeTree = 6,           // a namespace tree
  kVarnoldeCheckedList = 7,    // a list of rows with check boxes and icons
  kVarnoldeReportList = 8,     // a list of rows in columns
  kVarnoldeProgress = 9,
  kVarnoldePlaceholder = 10,   // an invisible rectangle that only marks a place
  kVarnoldePicture = 11,       // the picture whose id is `style`
  kVarnoldeEtchedLine = 12,    // a sunken horizontal line
  kVarnoldeGroup = 13,         // a frame with a caption
};

constexpr unsigned kVarnoldeCentred = 1;

struct VarnoldeControl {
  int kind;            // VarnoldeControlKind
  int id;              // the control's id; 0 for controls no code looks for
  int left, top, width, height;   // pixels in the dialog's client area
  const char* text;    // caption or initial text; never null
  unsigned style;
};

struct VarnoldeDialog {
  int id;
  const char* caption;
  int width, height;   // the client area
  int count;
  const VarnoldeControl* controls;
};

// The string of an id, or null when there is none.
const char* VarnoldeString(int id);
// The dialog template of an id, or null.
const VarnoldeDialog* VarnoldeDialogTemplate(int id);
// The picture of an id as XPM text (one character a pixel, #RRGGBB or None), or null.
const char* const* VarnoldePicture(int id);

}  // extern "C"
