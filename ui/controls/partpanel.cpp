/*
 * Maps a file-system type code to a block kind and a kind to its colours, and shows kind and
 * selection through the properties of the panel. Both setters return early when nothing changes,
 * so repeated calls cause no repaint and no event.
 */
#include "ui/controls/partpanel.h"

namespace ui {

using namespace platform::forms;

namespace {
struct KindColors {
  TColor panel;
  bool blackCaption;
};
// Rows are found by the numeric value of TFSType, so they must keep the order of the enum, and
// callers must pass a kind within 0..10.
constexpr KindColors kKinds[kFSTypeCount] = {
    {0x00FF00, true},  {0xFF00FF, true},  {0xFF0000, false}, {0x808000, false},
    {0x800080, false}, {0x000080, false}, {0xFFFF00, false}, {0x808080, false},
    {0xFFFFFF, true},  {0x00FFFF, true},  {clBtnFace, true}};
}  // namespace

TColor PartPanelColor(TFSType kind) { return kKinds[kind].panel; }
TColor PartPanelFontColor(TFSType kind) { return kKinds[kind].blackCaption ? clBlack : clWhite; }

TFSType PartPanelKind(int fsTypeCode) {
  // The model's type codes with a panel of their own; the others are shown as other.
  constexpr struct {
    int code;
    TFSType kind;
  } kCodes[] = {{1, fsFAT},     {3, fsFree},    {4, fsNTFS},   {5, fsExtended},    {7, fsHPFS},
                {9, fsLinux},   {12, fsLSwap},  {13, fsFAT32}, {16, fsUnformatted}};
  for (const auto& c : kCodes)
    if (c.code == fsTypeCode) return c.kind;
  return fsOther;
}

TPartPanel::TPartPanel(TComponent* owner) : TPanel(owner) {
  // The field starts as fsNone, so this call passes the early return and really sets the colours.
  SetFSType(fsFree);
  SetAlign(TAlign::alLeft);
  SetBorderStyle(TBorderStyle::bsSingle);
  SetBevelOuter(TBevelCut::bvRaised);
  SetBorderWidth(0);
  Ctl3D = false;
}

void TPartPanel::SetFSType(TFSType kind) {
  if (kind == fsType_) return;
  fsType_ = kind;
  Font().SetColor(PartPanelFontColor(kind));
  SetColor(PartPanelColor(kind));
  Invalidate();
}

void TPartPanel::SetIsSelected(bool selected) {
  if (selected == selected_) return;
  // Stored before OnSelect fires, so a handler sees the new state and selecting the block again
  // from there does nothing.
  selected_ = selected;
  if (selected) {
    SetBevelWidth(2);
    SetBevelOuter(TBevelCut::bvLowered);
    SetBorderStyle(TBorderStyle::bsNone);
    if (OnSelect) OnSelect(this);
  } else {
    SetBevelWidth(1);
    SetBevelOuter(TBevelCut::bvRaised);
    SetBorderStyle(TBorderStyle::bsSingle);
  }
  Invalidate();
}

}  // namespace ui
