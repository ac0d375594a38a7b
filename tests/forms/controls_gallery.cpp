/*
 * Builds a single form that shows the program's own controls side by side in fixed states, with
 * pictures read from the art folder. The constructor works section by section, creating most
 * controls through one placing helper and then filling them with sample data. Hover, press and
 * focus are reached by calling the controls' event methods directly, so no real mouse is needed.
 * The controls are kept in public members, and the order within the lists matters because callers
 * pick states and kinds by index. A picture that cannot be loaded ends construction with an
 * exception.
 */
#include "tests/forms/controls_gallery.h"

namespace formstest {

using namespace ui;

std::string ArtPath(const std::string& file) { return std::string(KV_ART_DIR) + "/" + file; }

// Throwing with the file name keeps a missing picture from passing as a control that merely draws
// nothing.
TBitmap LoadArt(const std::string& file) {
  TBitmap b;
  if (!b.LoadFromFile(ArtPath(file))) throw EFormError("missing picture " + file);
  return b;
}

namespace {

// The new control belongs to the parent's owner, or to the parent itself if that has none. With an
// unowned gallery form, controls on the form and controls on its panels therefore all belong to
// the form and go with it.
template <class C>
C* Place(TWinControl* parent, int l, int t, int w, int h) {
  auto* c = new C(parent->Owner() ? parent->Owner() : parent);
  c->SetParent(parent);
  c->SetBounds(l, t, w, h);
  return c;
}

TLabel* Title(TWinControl* parent, int l, int t, const std::string& text) {
  auto* lbl = Place<TLabel>(parent, l, t, 200, 13);
  lbl->SetCaption(text);
  // The fixed width of 200 can exceed the spacing: the legend texts start 80 pixels apart, so
  // opaque labels could paint over their neighbours.
  lbl->SetTransparent(true);
  return lbl;
}

}  // namespace

TfrmControlsGallery::TfrmControlsGallery(TComponent* owner) : TForm(owner) {
  SetCaption("Own controls");
  SetBorderStyle(TFormBorderStyle::bsDialog);
  SetClientSize(760, 560);

  // Partition blocks: every kind, the FAT block selected.
  Title(this, 8, 4, "Partition blocks");
  // Indexed by TFSType, so the names must keep the order of that enumeration.
  static const char* const kKinds[kFSTypeCount] = {"FAT", "NTFS", "HPFS", "FAT32", "Linux", "Swap",
                                                   "Ext", "Free", "Unf", "Other", "None"};
  // Eleven blocks of 56 pixels, plus 2 pixels on each side for the bevel and the border width.
  auto* map = Place<TPanel>(this, 8, 20, 11 * 56 + 4, 40);
  map->SetBevelOuter(TBevelCut::bvLowered);
  map->SetBorderWidth(1);
  // Kinds are created from last to first and each is inserted at the front, so blocks[k] ends up
  // as the block of kind k. The selection below and the tests index the list that way.
  for (int k = kFSTypeCount - 1; k >= 0; --k) {
    auto* block = new TPartPanel(this);
    block->SetParent(map);
    block->SetWidth(56);
    block->SetFSType(static_cast<TFSType>(k));
    block->SetCaption(kKinds[k]);
    blocks.insert(blocks.begin(), block);
  }
  blocks[fsFAT]->SetIsSelected(true);

  // Value lists.
  Title(this, 8, 68, "Value lists");
  cclDrives = Place<TColChkList>(this, 8, 84, 240, 84);
  cclDrives->SetItemHeight(16);
  cclDrives->SetPos(1, 4);
  cclDrives->SetPos(2, 30);
  cclDrives->SetPos(3, 120);
  cclDrives->SetAlign(3, TColChkListAlign::ckaRight);
  cclDrives->SetPos(4, 150);
  cclDrives->SetChkCol(3);
  // A bar separates the columns, so the closing one leaves column 4 empty.
  const char* const kDrives[] = {"C:|FAT|2047|", "D:|FAT32|8189|", "E:|NTFS|1024|", "F:|Linux|512|", "G:|Free|96|"};
  for (int i = 0; i < 5; ++i) cclDrives->Add(kDrives[i], i);
  // The flag comes first and the item second. Item 2 is both checked and disabled, so that
  // combination is on show too.
  cclDrives->SetChecked(true, 0);
  cclDrives->SetChecked(true, 2);
  cclDrives->SetEnabled(false, 2);
  cclDrives->SetEnabled(false, 3);
  cclDrives->SetItemIndex(1);

  lbiSizes = Place<TListBoxInt>(this, 256, 84, 100, 84);
  for (int kb : {512, 1024, 2048, 4096, 8192, 16384}) lbiSizes->Add(std::to_string(kb) + " bytes", kb);
  lbiSizes->SetItemIndex(2);
  cbiTypes = Place<TComboBoxInt>(this, 364, 84, 120, 21);
  cbiTypes->Add("FAT", 6);
  cbiTypes->Add("FAT32", 11);
  cbiTypes->Add("NTFS", 7);
  // The index is a position, not the stored number: position 1 is FAT32, stored with 11.
  cbiTypes->SetItemIndex(1);
  dedSize = Place<TDoubleEdit>(this, 364, 112, 120, 21);
  dedSize->SetText("2047.5");

  // Column list: a selected row, a disabled one, a row with fewer fields than columns.
  Title(this, 8, 176, "Column list");
  auto* header = Place<THeaderControl>(this, 8, 192, 476, 17);
  // A header control aligns itself to the top of its parent by default, which overrides the bounds
  // given at creation. They are set again once the alignment is off.
  header->SetAlign(TAlign::alNone);
  header->SetBounds(8, 192, 476, 17);
  header->Sections = {{"Partition", 90}, {"Type", 80}, {"Size MB", 80}, {"Used MB", 80}, {"Status", 146}};
  colParts = Place<TColumnList>(this, 8, 209, 476, 88);
  colParts->SetItemHeight(16);
  // Each column starts where the header section above it does: widths 90, 80, 80, 80 and 146 give
  // starts 0, 90, 170, 250 and 330, and add up to the list's width of 476.
  int x = 0;
  for (int i = 0; i < 5; ++i) {
    colParts->SetPos(i + 1, x);
    x += header->Sections[i].Width;
  }
  colParts->SetAlign(3, TColListAlign::claRight);
  colParts->SetAlign(4, TColListAlign::claRight);
  colParts->SetShowColLines(true);
  colParts->SetClipText(true);
  colParts->SetAllowDisabledLines(true);
  colParts->SetDisColor(clGrayText);
  colParts->Add("C: DRIVE_C|FAT|2047.0|1512.3|Primary, active", 1);
  colParts->Add("D: DATA|FAT32|8189.6|4000.1|Logical", 2);
  colParts->Add("*: (hidden)|NTFS|1024.0|0.0|Cannot be changed", 0);
  colParts->Add("Free space|Free", 3);
  colParts->SetItemIndex(1);

  // Pie chart and legend.
  Title(this, 500, 68, "Pie chart and legend");
  pieUsage = Place<TPieChart>(this, 500, 84, 250, 150);
  pieUsage->SetBevelOuter(TBevelCut::bvNone);
  pieUsage->SetValue(1, 600);
  pieUsage->SetValue(2, 300);
  pieUsage->SetValue(3, 100);
  // Zeroing the remaining slices makes the shares 60, 30 and 10 percent of 1000, whatever a new
  // chart starts with.
  for (int n = 4; n <= 8; ++n) pieUsage->SetValue(n, 0);
  pieUsage->SetColor1(pieRed);
  pieUsage->SetColor2(pieBlue);
  pieUsage->SetColor3(pieYellow);
  // These repeat the slice colours set just above, and a change to one has to be made in the
  // other.
  const TColor kLegend[] = {clRed, clBlue, clYellow};
  const char* const kLegendText[] = {"Used", "Free", "Bad"};
  for (int i = 0; i < 3; ++i) {
    auto* legend = Place<TLegendPanel>(this, 500 + i * 80, 240, 16, 16);
    legend->SetColor(kLegend[i]);
    legends.push_back(legend);
    Title(this, 520 + i * 80, 242, kLegendText[i]);
  }

  // Images on a tiled background: the drive picture, the graphic button in its three states,
  // and the wizard buttons idle, hot, pressed, disabled and lit by their caption.
  Title(this, 8, 304, "Images, graphic button and wizard buttons");
  auto* area = Place<TPanel>(this, 8, 320, 744, 232);
  area->SetBevelOuter(TBevelCut::bvLowered);
  // The background is the panel's first child, so the pictures and buttons added later lie over
  // it. Its one-pixel inset leaves the panel's bevel visible.
  tilBack = Place<TTileImage>(area, 1, 1, 742, 230);
  tilBack->SetBitmap(LoadArt("tile_stone.png"));
  timDrive = Place<TTransparentImage>(area, 12, 12, 32, 24);
  timDrive->Picture = LoadArt("drive.png");
  timDrive->SetTransparentColor(clFuchsia);
  const char* const kGlyphs[] = {"glyph_inactive.png", "glyph_active.png", "glyph_focus.png"};
  for (int i = 0; i < 3; ++i) {
    auto* g = Place<TGraphicBtn>(area, 60 + i * 32, 12, 24, 24);
    g->SetInactiveGlyph(LoadArt(kGlyphs[0]));
    g->SetActiveGlyph(LoadArt(kGlyphs[1]));
    g->SetFocusGlyph(LoadArt(kGlyphs[2]));
    glyphs.push_back(g);
  }
  // Every button holds all three glyphs, so only these calls set them apart; the first stays
  // untouched as the normal one.
  glyphs[1]->MouseMove(0, 2, 2);
  glyphs[2]->DoEnter();

  TBitmap picture = LoadArt("wizard_create.png"), text = LoadArt("wizard_create_text.png");
  TBitmap apply = LoadArt("wizard_apply.png"), applyText = LoadArt("wizard_apply_text.png");
  const char* const kStates[] = {"idle", "hot", "pressed", "disabled", "lit"};
  for (int i = 0; i < 5; ++i) {
    auto* w = Place<WizardButton>(area, 12 + i * 110, 60, 60, 44);
    auto* t = Place<WizardTextButton>(area, 12 + i * 110, 106, 60, 16);
    w->SetBitmap(i == 4 ? apply : picture);
    t->SetBitmap(i == 4 ? applyText : text);
    w->SetCaption(i == 4 ? "&Apply" : "&Create");
    t->SetCaption(w->Caption());
    w->SetOptions(boMonoDisplay | boIconOnly | boPopupMark);
    t->SetOptions(boMonoDisplay | boIconOnly | boPopupMark);
    // The link is set in both directions, because each half has to tell the other when the mouse
    // enters or leaves it.
    w->SetLinkedControl(t);
    t->SetLinkedControl(w);
    wizards.push_back(w);
    captions.push_back(t);
    Title(area, 12 + i * 110, 126, kStates[i]);
  }
  wizards[1]->MouseEnter();
  wizards[2]->MouseEnter();
  // There is no matching MouseUp, so this button stays pressed for the picture.
  wizards[2]->MouseDown(TMouseButton::mbLeft, 0, 5, 5);
  wizards[3]->SetEnabled(false);
  // The mouse enters the caption and not the picture, so wizards[4] is lit through its link alone.
  captions[4]->MouseEnter();

  // The page host with a page form in it.
  fpnPage = Place<TFormPanel>(area, 560, 12, 172, 110);
  fpnPage->SetBevelOuter(TBevelCut::bvLowered);
  fpnPage->SetColor(clInfoBk);
  // Owned by the gallery, so the page is freed with it. The host panel has its colour by now and
  // passes it on when the page is shown.
  frmPage = new TForm(this);
  auto* pageText = new TLabel(frmPage);
  pageText->SetParent(frmPage);
  pageText->SetBounds(8, 8, 150, 13);
  pageText->SetCaption("A page form in its host");
  fpnPage->SetNewForm(frmPage);
}

}  // namespace formstest
