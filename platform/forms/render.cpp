/*
 * Draws a control or a whole form into a bitmap and, on request, saves it as a PNG. RenderToPng
 * sends forms to RenderForm and other controls to RenderControl. RenderForm uses RenderControl for
 * the form's content, paints the border and caption itself, then copies the content into that
 * frame. A widget set must exist first, since RenderControl throws EFormError without one.
 */
#include "platform/forms/render.h"

#include "platform/forms/application.h"
#include "platform/forms/paint_util.h"

namespace platform::forms {

void RenderControl(TControl* control, TBitmap& out) {
  if (!WidgetSet()) throw EFormError("The application is not initialised");
  TForm* form = control->ParentForm();
  if (form && !form->Visible()) form->Show();
  control->HandleNeeded();
  // Runs after Show and HandleNeeded so that events they queue are handled before Render draws the
  // control.
  Application->ProcessMessages();
  WidgetSet()->Render(control, out);
}

namespace {

// The "x" of the close button: two diagonals two pixels thick.
void DrawCloseGlyph(TCanvas& c, const TRect& r) {
  // Centres a glyph 8 wide and 7 high. Row 0 sets columns 0, 1, 6 and 7; in row 3 both diagonals
  // meet in columns 3 and 4.
  int x = r.left + (r.Width() - 8) / 2, y = r.top + (r.Height() - 7) / 2;
  for (int i = 0; i < 7; ++i) {
    c.SetPixel(x + i, y + i, clBtnText);
    c.SetPixel(x + i + 1, y + i, clBtnText);
    c.SetPixel(x + 6 - i, y + i, clBtnText);
    c.SetPixel(x + 7 - i, y + i, clBtnText);
  }
}

}  // namespace

void RenderForm(TForm* form, TBitmap& out) {
  TBitmap client;
  // Comes before the form's size is read, because showing the form and handling its events can
  // still change that size.
  RenderControl(form, client);
  out.SetSize(form->Width(), form->Height());
  TCanvas& c = out.Canvas();
  c.Brush.Color = clBtnFace;
  c.FillRect(Rect(0, 0, out.Width(), out.Height()));
  TRect frame = form->FrameInsets();
  if (form->BorderStyle() != TFormBorderStyle::bsNone) {
    c.DrawEdge(Rect(0, 0, out.Width(), out.Height()), EDGE_RAISED, BF_RECT);
    int f = frame.left;
    bool tool = form->BorderStyle() == TFormBorderStyle::bsToolWindow ||
                form->BorderStyle() == TFormBorderStyle::bsSizeToolWin;
    int captionH = tool ? 14 : kCaptionHeight;
    TRect bar = Rect(f, f, out.Width() - f, f + captionH);
    c.Brush.Color = clActiveCaption;
    c.FillRect(bar);
    c.Font.SetName("MS Sans Serif");
    c.Font.SetHeight(-11);
    c.Font.SetStyle(fsBold);
    c.Font.SetColor(clCaptionText);
    c.Brush.Style = TBrushStyle::bsClear;
    TRect text = Rect(bar.left + 3, bar.top, bar.right - 40, bar.bottom);
    c.DrawText(form->Caption(), text, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS);
    c.Brush.Style = TBrushStyle::bsSolid;
    // Caption buttons, 16 x 14, two pixels from the right and top of the bar.
    int bw = tool ? 12 : 16, bh = captionH - 4;
    // With bar.right = 200 and 16-pixel buttons, close starts at 182, maximise at 164 after a
    // 2-pixel gap, and minimise at 148, touching maximise.
    int x = bar.right - 2 - bw;
    if (form->BorderIcons & biSystemMenu) {
      TRect close = Bounds(x, bar.top + 2, bw, bh);
      DrawButtonFace(c, close, false);
      DrawCloseGlyph(c, close);
      x -= bw + 2;
      bool dialog = form->BorderStyle() == TFormBorderStyle::bsDialog || tool;
      if (!dialog && (form->BorderIcons & (biMinimize | biMaximize))) {
        TRect max = Bounds(x, bar.top + 2, bw, bh);
        DrawButtonFace(c, max, false);
        c.Brush.Color = clBtnText;
        c.FrameRect(Rect(max.left + 3, max.top + 2, max.right - 4, max.bottom - 3));
        c.FillRect(Rect(max.left + 3, max.top + 3, max.right - 4, max.top + 4));
        TRect min = Bounds(x - bw, bar.top + 2, bw, bh);
        DrawButtonFace(c, min, false);
        c.FillRect(Rect(min.left + 4, min.bottom - 5, min.left + 10, min.bottom - 3));
      }
    }
  }
  int menu = form->Menu() ? kMenuBarHeight : 0;
  c.CopyMode = TCopyMode::cmSrcCopy;
  // Starts above frame.top by the menu's height, so the top rows of the client bitmap land in the
  // menu bar's place.
  c.CopyRect(Bounds(frame.left, frame.top - menu, client.Width(), client.Height()), client,
             Bounds(0, 0, client.Width(), client.Height()));
}

bool RenderToPng(TControl* control, const std::string& path) {
  TBitmap bmp;
  if (auto* form = dynamic_cast<TForm*>(control)) RenderForm(form, bmp);
  else RenderControl(control, bmp);
  return bmp.SaveToFile(path);
}

}  // namespace platform::forms
