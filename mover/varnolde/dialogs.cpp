// The dialog templates: the five wizard pages (each leaves the strip on its left to the wizard's
// step list), the drive dialog, the action-list viewer and the About dialog.
#include <iterator>

#include "mover/varnolde/ids.h"
#include "mover/varnolde/varnolde.h"

namespace {

// The wizard's pages all have this size; the step list lies left of kPageText.
constexpr int kPageWidth = 480, kPageHeight = 292;
// Texts and controls run from 164 to 164 + 308 = 472, which leaves a margin of 8 to the page's
// right edge at 480.
constexpr int kPageText = 164, kTextWidth = 308;
constexpr int kButtonWidth = 80, kButtonHeight = 23;

// Only this page has a placeholder for the step list; it ends at 152, 12 short of kPageText. A row
// gives kind, control id, left, top, width, height, text and picture id.
constexpr VarnoldeControl kSelectApplication[] = {
    {kVarnoldePlaceholder, res::kPlaceStepList, 8, 8, 144, 276, "", 0},
    {kVarnoldeStatic, 0, kPageText, 8, kTextWidth, 28,
     "Choose the application to move: its program file or folder on a drive, or its "
     "shortcut in the Start Menu or on the desktop.", 0},
    {kVarnoldeTree, res::kTreeNameSpace, kPageText, 40, kTextWidth, 192, "", 0},
    {kVarnoldeReadOnlyEdit, res::kEditPath, kPageText, 238, kTextWidth, 21, "", 0},
    {kVarnoldeButton, res::kButtonDrives, kPageText, 264, kButtonWidth, kButtonHeight, "&Drives...", 0},
};

// This Cancel has its own id, kButtonCancelScan (1003), and not kIdCancel (2), so the two stay
// distinct.
constexpr VarnoldeControl kScanApplication[] = {
    {kVarnoldeStatic, 0, kPageText, 8, kTextWidth, 28,
     "Shiftwell looks for the application's folders and for every shortcut, setting and "
     "registry value that refers to them.", 0},
    {kVarnoldeTree, res::kTreeScanned, kPageText, 40, kTextWidth, 160, "", 0},
    {kVarnoldeProgress, res::kProgressBar, kPageText, 208, kTextWidth, 16, "", 0},
    {kVarnoldeStatic, res::kStatusScan, kPageText, 230, kTextWidth, 16, "", 0},
    {kVarnoldeButton, res::kButtonCancelScan, kPageText, 258, kButtonWidth, kButtonHeight, "Cancel", 0},
};

// The edit ends at 164 + 220 = 384 and Browse runs from 392 to 472, flush with the texts. Its
// access key is R, as B is taken by the wizard's Back button. The last text names Details and
// Move, so it has to change with those captions.
constexpr VarnoldeControl kPreOperation[] = {
    {kVarnoldeStatic, 0, kPageText, 8, kTextWidth, 16, "The application lies in:", 0},
    {kVarnoldeStatic, res::kTextFolder, kPageText + 12, 26, kTextWidth - 12, 16, "", 0},
    {kVarnoldeStatic, 0, kPageText, 52, kTextWidth, 16, "Move it to this folder:", 0},
    {kVarnoldeEdit, res::kEditDestination, kPageText, 70, 220, 21, "", 0},
    {kVarnoldeButton, res::kButtonBrowse, kPageText + 228, 69, kButtonWidth, kButtonHeight, "B&rowse...", 0},
    {kVarnoldeStatic, res::kTextSpaceNeeded, kPageText, 104, kTextWidth, 16, "", 0},
    {kVarnoldeStatic, 0, kPageText, 130, kTextWidth, 44,
     "Click Details to see every file that will be moved and every reference that will be "
     "updated. Click Move to move the application.", 0},
    {kVarnoldeButton, res::kButtonDetails, kPageText, 180, kButtonWidth, kButtonHeight, "&Details...", 0},
};

// The bar shares its id with the scan page's bar, but the status line has its own, kStatusMove.
constexpr VarnoldeControl kPerformMove[] = {
    {kVarnoldeStatic, 0, kPageText, 8, kTextWidth, 28,
     "Shiftwell is moving the application and updating the references to it. This may take a "
     "few minutes.", 0},
    {kVarnoldeProgress, res::kProgressBar, kPageText, 60, kTextWidth, 16, "", 0},
    {kVarnoldeStatic, res::kStatusMove, kPageText, 84, kTextWidth, 16, "", 0},
};

// kTreeMoved has the same number, 1000, as the scan page's kTreeScanned; control ids need to
// differ only within one template.
constexpr VarnoldeControl kPostOperation[] = {
    {kVarnoldeStatic, 0, kPageText, 8, kTextWidth, 16, "The application now lies in:", 0},
    {kVarnoldeStatic, res::kTextMovedTo, kPageText + 12, 26, kTextWidth - 12, 16, "", 0},
    {kVarnoldeTree, res::kTreeMoved, kPageText, 48, kTextWidth, 150, "", 0},
    {kVarnoldeStatic, res::kTextSpaceMoved, kPageText, 206, kTextWidth, 16, "", 0},
    {kVarnoldeStatic, 0, kPageText, 228, kTextWidth, 28,
     "Click Details to see what was done, Next to move another application.", 0},
    {kVarnoldeButton, res::kButtonDetails, kPageText, 262, kButtonWidth, kButtonHeight, "&Details...", 0},
};

// Cancel ends flush with the list: 215 + 75 = 10 + 280 = 290.
constexpr VarnoldeControl kDriveSelect[] = {
    {kVarnoldeStatic, 0, 10, 8, 280, 42,
     "Shiftwell keeps track of the files on the drives ticked below, so that it can update "
     "what refers to a moved application.", 0},
    {kVarnoldeCheckedList, res::kListDrives, 10, 54, 280, 150, "", 0},
    {kVarnoldeButton, res::kButtonDefault, 10, 214, 75, kButtonHeight, "De&fault", 0},
    {kVarnoldeDefaultButton, res::kIdOk, 134, 214, 75, kButtonHeight, "OK", 0},
    {kVarnoldeButton, res::kIdCancel, 215, 214, 75, kButtonHeight, "Cancel", 0},
};

constexpr VarnoldeControl kActionList[] = {
    {kVarnoldeReportList, res::kListActions, 8, 8, 444, 250, "", 0},
    {kVarnoldeDefaultButton, res::kIdOk, 377, 268, 75, kButtonHeight, "OK", 0},
};

// The picture row has an empty text; its last field names the picture, kIconProgram.
constexpr VarnoldeControl kAbout[] = {
    {kVarnoldePicture, 0, 12, 12, 32, 32, "", res::kIconProgram},
    {kVarnoldeStatic, 0, 56, 12, 232, 16, "Shiftwell", 0},
    {kVarnoldeStatic, 0, 56, 30, 232, 16, "Version 1.0", 0},
    {kVarnoldeStatic, 0, 56, 52, 232, 44,
     "Moves an installed application to another folder or drive, and updates the shortcuts, "
     "settings and registry values that refer to it.", 0},
    {kVarnoldeEtchedLine, 0, 12, 104, 276, 2, "", 0},
    {kVarnoldeDefaultButton, res::kIdOk, 113, 116, 75, kButtonHeight, "OK", 0},
};

// Taking the table as a reference to an array lets the compiler deduce N, so the control count
// follows the rows: kAbout gives 6. A pointer parameter would lose the length.
template <size_t N>
constexpr VarnoldeDialog Dialog(int id, const char* caption, int width, int height,
                                const VarnoldeControl (&controls)[N]) {
  // Only the table's address is kept, so the table has to outlive the entry; the ones above are
  // namespace constants and do.
  return {id, caption, width, height, static_cast<int>(N), controls};
}

// A template can be found only when it is listed here. The order is free, since the lookup
// compares ids, but a second entry with the same id would never be reached.
constexpr VarnoldeDialog kDialogs[] = {
    Dialog(res::kDlgAbout, "About Shiftwell", 300, 150, kAbout),
    Dialog(res::kDlgSelectApplication, "Choose the Application", kPageWidth, kPageHeight,
           kSelectApplication),
    Dialog(res::kDlgScanApplication, "Looking for the Application", kPageWidth, kPageHeight,
           kScanApplication),
    Dialog(res::kDlgActionList, "Actions", 460, 300, kActionList),
    Dialog(res::kDlgPostOperation, "Results", kPageWidth, kPageHeight, kPostOperation),
    Dialog(res::kDlgDriveSelect, "Scanned Drives", 300, 248, kDriveSelect),
    Dialog(res::kDlgPerformMove, "Moving the Application", kPageWidth, kPageHeight, kPerformMove),
    Dialog(res::kDlgPreOperation, "Choose the Destination", kPageWidth, kPageHeight, kPreOperation),
};

}  // namespace

// Returns the first entry with the id, or null when none has it. The entry belongs to the table,
// so callers must not free it.
extern "C" const VarnoldeDialog* VarnoldeDialogTemplate(int id) {
  // Taken by reference, because the address of a copy would dangle after the return.
  for (const VarnoldeDialog& dialog : kDialogs) {
    if (dialog.id == id) return &dialog;
  }
  return nullptr;
}
