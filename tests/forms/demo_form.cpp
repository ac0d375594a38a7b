/*
 * Builds a dialog filled with sample controls, whose positions, texts and states are fixed because
 * tests compare against them. Small local helpers create, name and attach the menu items and most
 * controls, and the constructor calls them one after another. The form is passed as owner
 * throughout, so it frees what is made here and lists it in creation order, with the main menu
 * first. The drawing handlers set here run later, when their control is painted, and two of them
 * reach back into the form through the captured pointer.
 */
#include "tests/forms/demo_form.h"

namespace formstest {

namespace {

// Owner and parent play different parts: the owner lists and frees the control, the parent is what
// it sits in, and l and t count from the parent's corner. The radio buttons, for example, belong
// to the form but are placed at (10, 18) and (10, 38) inside the group box. C needs a constructor
// that takes the owner alone.
template <class C>
C* Make(TComponent* owner, TWinControl* parent, const char* name, int l, int t, int w, int h) {
  C* c = new C(owner);
  c->SetName(name);
  c->SetParent(parent);
  c->SetBounds(l, t, w, h);
  return c;
}

// Add appends, so the order of the calls is the order of the lines in the menu. The owner frees
// the item; parent just gives it its place.
TMenuItem* Item(TComponent* owner, TMenuItem* parent, const char* name, const char* caption) {
  auto* i = new TMenuItem(owner);
  i->SetName(name);
  i->SetCaption(caption);
  parent->Add(i);
  return i;
}

// A 16 x 16 picture of a disk drive, drawn with the canvas.
TBitmap DrivePicture() {
  // Fuchsia fills what the drive leaves uncovered, corners included. The image and the combo box
  // both show the picture with transparency switched on.
  TBitmap b(16, 16, clFuchsia);
  TCanvas& c = b.Canvas();
  c.Brush.Color = clSilver;
  c.Pen.Color = clBlack;
  c.Rectangle(1, 5, 15, 12);
  c.Brush.Color = clLime;
  c.FillRect(Rect(11, 9, 13, 10));
  c.Pen.Color = clGray;
  c.MoveTo(2, 10);
  c.LineTo(9, 10);
  return b;
}

}  // namespace

TfrmDemo::TfrmDemo(TComponent* owner) : TForm(owner) {
  SetName("frmDemo");
  SetCaption("Form layer demo");
  SetBorderStyle(TFormBorderStyle::bsDialog);
  Position = TPosition::poScreenCenter;

  mnuMain = new TMainMenu(this);
  mnuMain->SetName("mnuMain");
  mnuFile = Item(this, mnuMain->Items(), "mnuFile", "&File");
  mnuFileOpen = Item(this, mnuFile, "mnuFileOpen", "&Open...");
  mnuFileSep = Item(this, mnuFile, "mnuFileSep", "-");
  mnuFileExit = Item(this, mnuFile, "mnuFileExit", "E&xit");
  mnuView = Item(this, mnuMain->Items(), "mnuView", "&View");
  mnuViewStatus = Item(this, mnuView, "mnuViewStatus", "&Status bar");
  mnuViewStatus->SetChecked(true);
  SetMenu(mnuMain);
  // This is the area inside the frame and below the menu bar, so the form's outer height comes to
  // more than 400.
  SetClientSize(560, 400);

  popList = new TPopupMenu(this);
  popList->SetName("popList");
  popListClear = Item(this, popList->Items(), "popListClear", "&Clear");

  stbMain = new TStatusBar(this);
  stbMain->SetName("stbMain");
  stbMain->SetParent(this);
  stbMain->Panels = {{"Ready", 380}, {"0 operations pending", 100}};

  hdrColumns = new THeaderControl(this);
  hdrColumns->SetName("hdrColumns");
  hdrColumns->SetParent(this);
  // The first three sections take 119 + 95 + 70 = 284 pixels. The last is far wider than the
  // 560-pixel form, so it covers the rest of the header.
  hdrColumns->Sections = {{"Volume", 119}, {"Type", 95}, {"Size", 70, 0, 10000, TAlignment::taRightJustify},
                          {"Status", 10000}};

  lblName = Make<TLabel>(this, this, "lblName", 8, 28, 60, 13);
  lblName->SetCaption("&Label:");
  edtName = Make<TEdit>(this, this, "edtName", 72, 24, 145, 21);
  edtName->SetText("DRIVE_C");
  // Makes Alt+L, the label's accelerator, move the focus to the edit, since a label can't take it.
  lblName->FocusControl = edtName;

  mmoNotes = Make<TMemo>(this, this, "mmoNotes", 8, 52, 209, 57);
  mmoNotes->Lines.SetText("A memo with two lines\r\nof text.");
  mmoNotes->ScrollBars = TScrollStyle::ssVertical;

  grpKind = Make<TGroupBox>(this, this, "grpKind", 8, 114, 209, 64);
  grpKind->SetCaption("Partition type");
  rbtnPrimary = Make<TRadioButton>(this, grpKind, "rbtnPrimary", 10, 18, 150, 17);
  rbtnPrimary->SetCaption("&Primary partition");
  rbtnLogical = Make<TRadioButton>(this, grpKind, "rbtnLogical", 10, 38, 150, 17);
  rbtnLogical->SetCaption("L&ogical partition");
  rbtnPrimary->SetChecked(true);

  chkActive = Make<TCheckBox>(this, this, "chkActive", 8, 184, 100, 17);
  chkActive->SetCaption("&Active");
  chkActive->SetChecked(true);
  chkGrayed = Make<TCheckBox>(this, this, "chkGrayed", 112, 184, 105, 17);
  chkGrayed->SetCaption("&Hidden");
  chkGrayed->SetEnabled(false);

  lbxPlain = Make<TListBox>(this, this, "lbxPlain", 8, 206, 100, 82);
  for (const char* s : {"FAT", "FAT32", "NTFS", "HPFS", "ext2", "Linux swap", "Unformatted"}) lbxPlain->Items.Add(s);
  lbxPlain->SetItemIndex(1);
  lbxPlain->SetPopupMenu(popList);

  lbxDrawn = Make<TListBox>(this, this, "lbxDrawn", 112, 206, 105, 82);
  lbxDrawn->SetStyle(TListBoxStyle::lbOwnerDrawFixed);
  lbxDrawn->SetItemHeight(16);
  for (const char* s : {"C: 2047 MB", "D: 1023 MB", "E: 511 MB"}) lbxDrawn->Items.Add(s);
  lbxDrawn->SetItemIndex(0);
  lbxDrawn->OnDrawItem = [this](TWinControl*, int index, const TRect& r, unsigned) {
    TCanvas& c = *lbxDrawn->Canvas();
    c.FillRect(r);
    static const TColor kColors[] = {clLime, 0x808000, clFuchsia};
    // The brush is kept and put back before TextOut, so the colour of the square doesn't carry
    // over to the text or to the next line.
    TBrush saved = c.Brush;
    c.Brush.Color = kColors[index % 3];
    c.Pen.Color = clBlack;
    // In a 16-pixel line this is a square of 12 by 12, and the text at r.left + 18 starts clear of
    // it.
    c.Rectangle(r.left + 2, r.top + 2, r.left + 14, r.bottom - 2);
    c.Brush = saved;
    c.TextOut(r.left + 18, r.top + 1, lbxDrawn->Items[index]);
  };

  cbxDrives = Make<TComboBox>(this, this, "cbxDrives", 8, 294, 100, 21);
  cbxDrives->SetStyle(TComboBoxStyle::csDropDownList);
  for (const char* s : {"Disk 1", "Disk 2"}) cbxDrives->Items.Add(s);
  cbxDrives->SetItemIndex(0);
  cbxDrawn = Make<TComboBox>(this, this, "cbxDrawn", 112, 294, 105, 21);
  cbxDrawn->SetStyle(TComboBoxStyle::csOwnerDrawFixed);
  cbxDrawn->SetItemHeight(15);
  for (const char* s : {"Disk 1 - 4096 MB", "Disk 2 - 2048 MB"}) cbxDrawn->Items.Add(s);
  cbxDrawn->SetItemIndex(0);
  cbxDrawn->OnDrawItem = [this](TWinControl*, int index, const TRect& r, unsigned) {
    TCanvas& c = *cbxDrawn->Canvas();
    c.FillRect(r);
    TBitmap pic = DrivePicture();
    pic.Transparent = true;
    c.Draw(r.left + 1, r.top, pic);
    // With no line to show, the index is negative: the picture is still drawn, but Items must not
    // be indexed.
    if (index >= 0) c.TextOut(r.left + 20, r.top + 1, cbxDrawn->Items[index]);
  };

  pnlRaised = Make<TPanel>(this, this, "pnlRaised", 228, 24, 150, 40);
  pnlRaised->SetCaption("Raised panel");
  pnlLowered = Make<TPanel>(this, this, "pnlLowered", 384, 24, 168, 40);
  pnlLowered->SetBevelOuter(TBevelCut::bvLowered);
  pnlLowered->SetBevelInner(TBevelCut::bvRaised);
  pnlLowered->SetCaption("Lowered, raised inside");

  bvlLine = Make<TBevel>(this, this, "bvlLine", 228, 70, 324, 2);
  bvlLine->Shape = TBevelShape::bsTopLine;

  imgPicture = Make<TImage>(this, this, "imgPicture", 228, 80, 32, 32);
  imgPicture->Picture = DrivePicture();
  imgPicture->SetTransparent(true);
  // The picture is 16 pixels square and the control 32, so centring leaves (32 - 16) / 2 = 8 on
  // each side.
  imgPicture->Center = true;
  shpDisc = Make<TShape>(this, this, "shpDisc", 266, 80, 48, 32);
  shpDisc->Shape = TShapeType::stEllipse;
  shpDisc->Brush.Color = clAqua;

  sbxWide = Make<TScrollBox>(this, this, "sbxWide", 320, 78, 232, 56);
  sbxWide->SetColor(clWindow);
  lblWide = Make<TLabel>(this, sbxWide, "lblWide", 4, 4, 400, 13);
  lblWide->SetCaption("A scroll box whose text is wider than the box itself, scrolled sideways");
  // The label starts at 4, so adding 8 to its width leaves 4 pixels free on both sides. The width
  // is read back after the caption is set, in case the label has resized itself.
  sbxWide->SetHorzRange(lblWide->Width() + 8);

  prgBar = Make<TProgressBar>(this, this, "prgBar", 228, 140, 200, 16);
  prgBar->SetPosition(60);
  edtCount = Make<TEdit>(this, this, "edtCount", 440, 138, 80, 21);
  udCount = Make<TUpDown>(this, this, "udCount", 520, 138, 16, 21);
  // Ties the arrows to the edit, which shows their position: from 32, one step up makes it read
  // 33.
  udCount->Associate = edtCount;
  udCount->Max = 512;
  udCount->SetPosition(32);

  pbxCanvas = Make<TPaintBox>(this, this, "pbxCanvas", 228, 164, 324, 124);
  pbxCanvas->OnPaint = [](TObject*, TCanvas& c) {
    // Edges, frames, a pattern, XOR and text alignment: the canvas's conventions at a glance.
    c.DrawEdge(Rect(0, 0, 60, 40), EDGE_RAISED, BF_RECT | BF_MIDDLE);
    c.DrawEdge(Rect(66, 0, 126, 40), EDGE_SUNKEN, BF_RECT | BF_MIDDLE);
    c.DrawEdge(Rect(132, 0, 192, 40), EDGE_ETCHED, BF_RECT);
    // Built on the first paint and kept from then on. The brush holds a pointer to it, so it has
    // to outlive the fill below, and the pointer is cleared before the plain colours are used
    // again.
    static TBitmap pattern = [] {
      TBitmap p(8, 8, clBtnFace);
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
          if ((x + y) % 2 == 0) p.SetPixel(x, y, clBtnHighlight);
      return p;
    }();
    c.Brush.Bitmap = &pattern;
    c.FillRect(Rect(198, 0, 258, 40));
    c.Brush.Bitmap = nullptr;
    c.Brush.Color = clNavy;
    c.FillRect(Rect(264, 0, 324, 40));
    c.Brush.Color = clWhite;
    // Inverts the navy square through the white brush: RGB (0, 0, 128) XOR (255, 255, 255) gives
    // (255, 255, 127), a pale yellow.
    c.PatBlt(Rect(274, 10, 314, 30), TCopyMode::cmPatInvert);
    c.Pen.Color = clRed;
    c.Brush.Color = clYellow;
    c.Rectangle(0, 48, 60, 88);
    c.Pen.Color = clBlue;
    c.MoveTo(66, 48);
    c.LineTo(126, 88);
    c.Brush.Color = clWhite;
    c.Pie(132, 48, 192, 88, 192, 68, 162, 48);
    c.Brush.Color = clBtnFace;
    c.Font.SetColor(clWindowText);
    TRect t = Rect(198, 48, 324, 88);
    c.DrawText("Centred &text", t, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    c.DrawFocusRect(Rect(198, 48, 324, 88));
    c.TextOut(0, 96, "TextOut in MS Sans Serif, 8 points");
  };

  btnOK = Make<TButton>(this, this, "btnOK", 316, 300, 75, 25);
  btnOK->SetCaption("&OK");
  btnOK->SetDefault(true);
  btnOK->ModalResult = mrOk;
  btnCancel = Make<TButton>(this, this, "btnCancel", 396, 300, 75, 25);
  btnCancel->SetCaption("&Cancel");
  btnCancel->Cancel = true;
  btnCancel->ModalResult = mrCancel;
  btnHelp = Make<TBitBtn>(this, this, "btnHelp", 476, 300, 75, 25);
  btnHelp->SetKind(TBitBtnKind::bkHelp);

  tmrTick = new TTimer(this);
  tmrTick->SetName("tmrTick");
  // Switched off, so no tick comes while the form is rendered or tested.
  tmrTick->SetEnabled(false);
  tmrTick->SetInterval(1500);
}

}  // namespace formstest
