// The canvas operations that need the toolkit: text, curved shapes, polygons and image files.
// They draw into the same bitmap through a QPainter without anti-aliasing.
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QPolygon>
#include <cmath>

#include "platform/forms/fonts.h"
#include "platform/forms/graphics.h"
#include "platform/forms/qt/qt_support.h"

namespace platform::forms {

namespace qt {

// Turns a font into the one Qt draws with. A negative Height is taken as the pixel size itself and
// a positive one is scaled by four fifths, so -13 gives 13 pixels and 20 gives 16. A height of 0
// or 1 comes out as 1, because a pixel size must be above zero.
QFont ToQFont(const TFont& font) {
  TFontSubstitute sub = SubstituteFont(font.Name());
  QFont f(Q(sub.family));
  int h = font.Height();
  f.setPixelSize(std::max(1, h < 0 ? -h : h * 4 / 5));
  f.setBold(sub.bold || (font.Style() & fsBold));
  f.setItalic(font.Style() & fsItalic);
  f.setUnderline(font.Style() & fsUnderline);
  f.setStrikeOut(font.Style() & fsStrikeOut);
  f.setStyleStrategy(QFont::NoAntialias);
  f.setHintingPreference(QFont::PreferFullHinting);
  f.setKerning(false);
  return f;
}

// The image shares the bitmap's pixels: painting on it changes the bitmap, and it must not be used
// after the bitmap is resized or destroyed. The rows must lie one after another from ScanLine(0),
// each Width * 4 bytes long.
QImage WrapBitmap(TBitmap& bmp) {
  if (bmp.Empty()) return QImage();
  return QImage(reinterpret_cast<uchar*>(bmp.ScanLine(0)), bmp.Width(), bmp.Height(),
                bmp.Width() * 4, QImage::Format_RGB32);
}

// Unlike WrapBitmap this owns its pixels, so the image may outlive the bitmap and be changed
// freely.
QImage CopyBitmap(const TBitmap& bmp) {
  if (bmp.Empty()) return QImage();
  QImage img(bmp.Width(), bmp.Height(), QImage::Format_RGB32);
  for (int y = 0; y < bmp.Height(); ++y)
    std::memcpy(img.scanLine(y), bmp.ScanLine(y), static_cast<size_t>(bmp.Width()) * 4);
  return img;
}

// Converting first guarantees four bytes per pixel, which the row copy relies on. Changed()
// follows because the rows are written directly.
void ImageToBitmap(const QImage& image, TBitmap& bmp) {
  QImage img = image.convertToFormat(QImage::Format_RGB32);
  bmp.SetSize(img.width(), img.height());
  for (int y = 0; y < img.height(); ++y)
    std::memcpy(bmp.ScanLine(y), img.constScanLine(y), static_cast<size_t>(img.width()) * 4);
  bmp.Changed();
}

}  // namespace qt

// Opens a painter over the canvas's bitmap with its origin and clip applied.
struct CanvasQt {
  // The caller owns both img and p and declares img first, so that the painter is destroyed before
  // the image it paints on. On false neither has been started and the caller must not draw.
  static bool Begin(TCanvas& c, QImage& img, QPainter& p) {
    if (!c.target_ || c.target_->Empty()) return false;
    img = qt::WrapBitmap(*c.target_);
    p.begin(&img);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setRenderHint(QPainter::TextAntialiasing, false);
    // The origin is applied before the clip, so clip_ is read in canvas coordinates and moves with
    // the origin.
    p.translate(c.origin_.x, c.origin_.y);
    if (c.clipSet_) p.setClipRect(qt::ToQRect(c.clip_));
    return true;
  }
  static void SetPenBrush(TCanvas& c, QPainter& p) {
    // A width of 1 or less becomes Qt's width 0, a cosmetic pen that stays one pixel wide.
    if (c.Pen.Style == TPenStyle::psClear) p.setPen(Qt::NoPen);
    else p.setPen(QPen(qt::ToQColor(c.Pen.Color), std::max(1, c.Pen.Width) == 1 ? 0 : c.Pen.Width));
    if (c.Brush.Style == TBrushStyle::bsClear) p.setBrush(Qt::NoBrush);
    else p.setBrush(qt::ToQColor(c.Brush.Color));
    if (c.Pen.Mode == TPenMode::pmXor) p.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
    else if (c.Pen.Mode == TPenMode::pmNot) p.setCompositionMode(QPainter::RasterOp_NotDestination);
  }
};

namespace {

// Centre wins over right when both bits are set. Vertical alignment counts only with
// DT_SINGLELINE; other text starts at the top. Prefix characters are shown as mnemonics unless
// DT_NOPREFIX is given.
int QtFlags(unsigned dt) {
  int f = 0;
  f |= (dt & DT_CENTER) ? Qt::AlignHCenter : (dt & DT_RIGHT) ? Qt::AlignRight : Qt::AlignLeft;
  if (dt & DT_SINGLELINE) {
    f |= Qt::TextSingleLine;
    f |= (dt & DT_VCENTER) ? Qt::AlignVCenter : (dt & DT_BOTTOM) ? Qt::AlignBottom : Qt::AlignTop;
  } else {
    f |= Qt::AlignTop;
  }
  if (dt & DT_WORDBREAK) f |= Qt::TextWordWrap;
  if (dt & DT_EXPANDTABS) f |= Qt::TextExpandTabs;
  if (!(dt & DT_NOPREFIX)) f |= Qt::TextShowMnemonic;
  return f;
}

// Qt measures with a dummy device when the canvas has no bitmap.
QSize Measure(const TFont& font, const QString& text, int flags, int width) {
  QFontMetrics fm(qt::ToQFont(font));
  QRect r = fm.boundingRect(QRect(0, 0, width, 100000), flags, text);
  // The height is at least one line, so empty text still measures as a line.
  return QSize(r.width(), std::max(r.height(), fm.height()));
}

// Start and end angles of a Win32 arc (counterclockwise from (x3,y3) to (x4,y4)) in Qt's
// 1/16 degrees.
void ArcAngles(int l, int t, int r, int b, int x3, int y3, int x4, int y4, int& start, int& span) {
  // Screen y grows downwards and angles grow counterclockwise, hence the negated y. In the box
  // 0,0,100,100 the points (100,50) and (50,0) give 0 and 90 degrees, so start is 0 and span is
  // 1440.
  double cx = (l + r) / 2.0, cy = (t + b) / 2.0;
  double a1 = std::atan2(-(y3 - cy), x3 - cx) * 180 / M_PI;
  double a2 = std::atan2(-(y4 - cy), x4 - cx) * 180 / M_PI;
  // The span is kept above zero. Two points on the same ray give 0 and so become 360, the full
  // ellipse.
  double s = a2 - a1;
  while (s <= 0) s += 360;
  start = static_cast<int>(std::lround(a1 * 16));
  span = static_cast<int>(std::lround(s * 16));
}

}  // namespace

TSize TCanvas::TextExtent(const std::string& text) {
  QFontMetrics fm(qt::ToQFont(Font));
  return {fm.horizontalAdvance(qt::Q(text)), fm.height()};
}

void TCanvas::TextOut(int x, int y, const std::string& text) {
  QImage img;
  QPainter p;
  TSize ext = TextExtent(text);
  // The background is filled before the painter opens, and only behind the measured text.
  if (Brush.Style != TBrushStyle::bsClear) FillRect(Bounds(x, y, ext.cx, ext.cy));
  if (CanvasQt::Begin(*this, img, p)) {
    QFont f = qt::ToQFont(Font);
    p.setFont(f);
    p.setPen(qt::ToQColor(Font.Color()));
    // Qt places text by its baseline while y is the top of the line, so the ascent is added.
    p.drawText(QPoint(x, y + QFontMetrics(f).ascent()), qt::Q(text));
  }
  // The pen moves to the end of the text even when there is no bitmap to draw on.
  PenPos = {x + ext.cx, y};
}

void TCanvas::TextRect(const TRect& r, int x, int y, const std::string& text) {
  bool hadClip = clipSet_;
  TRect oldClip = clip_;
  // The text is confined to r within the clip already set; both clip fields are put back at the
  // end.
  SetClipRect(hadClip ? oldClip.Intersect(r) : r);
  if (Brush.Style != TBrushStyle::bsClear) FillRect(r);
  TBrush saved = Brush;
  // r has just been filled, so TextOut runs with a clear brush and does not fill behind the text
  // again.
  Brush.Style = TBrushStyle::bsClear;
  TextOut(x, y, text);
  Brush = saved;
  clip_ = oldClip;
  clipSet_ = hadClip;
}

int TCanvas::DrawText(const std::string& text, TRect& r, unsigned flags) {
  QString q = qt::Q(text);
  int qf = QtFlags(flags);
  if (flags & DT_CALCRECT) {
    int width = (flags & DT_WORDBREAK) ? std::max(1, r.Width()) : 100000;
    // Alignment is taken out for measuring, since only the size is wanted. Without DT_WORDBREAK
    // the width is practically unlimited, so lines break only where the text does.
    QSize s = Measure(Font, q, qf & ~(Qt::AlignHCenter | Qt::AlignRight | Qt::AlignVCenter | Qt::AlignBottom), width);
    r.right = r.left + s.width();
    r.bottom = r.top + s.height();
    return s.height();
  }
  QImage img;
  QPainter p;
  QFont f = qt::ToQFont(Font);
  QFontMetrics fm(f);
  if (flags & DT_END_ELLIPSIS) q = fm.elidedText(q, Qt::ElideRight, r.Width(), Qt::TextShowMnemonic);
  if (!CanvasQt::Begin(*this, img, p)) return 0;
  // Intersecting keeps the canvas's own clip in force as well.
  if (!(flags & DT_NOCLIP)) p.setClipRect(qt::ToQRect(r), Qt::IntersectClip);
  p.setFont(f);
  p.setPen(qt::ToQColor(Font.Color()));
  QRect used;
  p.drawText(qt::ToQRect(r), qf, q, &used);
  return used.height();
}

void TCanvas::Ellipse(int l, int t, int r, int b) {
  QImage img;
  QPainter p;
  if (!CanvasQt::Begin(*this, img, p)) return;
  CanvasQt::SetPenBrush(*this, p);
  // Qt's one-pixel outline reaches one pixel past the rectangle's size. Ellipse(0, 0, 10, 10)
  // therefore passes a width of 9 and covers pixels 0 to 9, leaving out right and bottom.
  p.drawEllipse(QRect(l, t, r - l - 1, b - t - 1));
}

namespace {
// Win32 arcs and pies: the bounding box excludes right and bottom; the curve runs
// counterclockwise from the ray through (x3, y3) to the ray through (x4, y4).
void DrawCurve(TCanvas& canvas, bool pie, int l, int t, int r, int b, int x3, int y3, int x4, int y4) {
  QImage img;
  QPainter p;
  if (!CanvasQt::Begin(canvas, img, p)) return;
  CanvasQt::SetPenBrush(canvas, p);
  int start, span;
  ArcAngles(l, t, r, b, x3, y3, x4, y4, start, span);
  QRect box(l, t, r - l - 1, b - t - 1);
  if (pie) p.drawPie(box, start, span);
  else p.drawArc(box, start, span);
}
}  // namespace

void TCanvas::Pie(int l, int t, int r, int b, int x3, int y3, int x4, int y4) {
  DrawCurve(*this, true, l, t, r, b, x3, y3, x4, y4);
}

void TCanvas::Arc(int l, int t, int r, int b, int x3, int y3, int x4, int y4) {
  DrawCurve(*this, false, l, t, r, b, x3, y3, x4, y4);
}

void TCanvas::Polygon(const std::vector<TPoint>& points) {
  QImage img;
  QPainter p;
  if (points.empty() || !CanvasQt::Begin(*this, img, p)) return;
  CanvasQt::SetPenBrush(*this, p);
  QPolygon poly;
  for (const TPoint& pt : points) poly << QPoint(pt.x, pt.y);
  p.drawPolygon(poly);
}

bool TBitmap::LoadFromFile(const std::string& path) {
  QImage img;
  // When loading fails the bitmap keeps its old contents.
  if (!img.load(qt::Q(path))) return false;
  qt::ImageToBitmap(img, *this);
  return true;
}

bool TBitmap::SaveToFile(const std::string& path) const {
  if (Empty()) return false;
  return qt::CopyBitmap(*this).save(qt::Q(path));
}

}  // namespace platform::forms
