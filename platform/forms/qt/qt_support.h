// Private helpers of the Qt binding: conversions between the form layer's types and Qt's.
#pragma once
#include <QColor>
#include <QFont>
#include <QImage>
#include <QRect>
#include <QString>

#include "platform/forms/graphics.h"

namespace platform::forms::qt {

inline QString Q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }
inline std::string S(const QString& s) { return s.toStdString(); }
// A hint as a tooltip: a carriage return breaks the line as it does in a Windows hint, with or
// without the line feed after it.
inline QString HintText(const std::string& hint) {
  QString text = Q(hint);
  text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
  text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  return text;
}
inline QColor ToQColor(TColor c) {
  TColor v = ColorToRGB(c);
  return QColor(GetRValue(v), GetGValue(v), GetBValue(v));
}
inline QRect ToQRect(const TRect& r) { return QRect(r.left, r.top, r.Width(), r.Height()); }
QFont ToQFont(const TFont& font);

// A QImage sharing the pixels of a bitmap (valid while the bitmap is not resized).
QImage WrapBitmap(TBitmap& bmp);
QImage CopyBitmap(const TBitmap& bmp);
void ImageToBitmap(const QImage& image, TBitmap& bmp);

}  // namespace platform::forms::qt
