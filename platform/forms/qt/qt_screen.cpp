// The screen services over Qt.
#include <QCursor>
#include <QGuiApplication>
#include <QScreen>

#include "platform/forms/screen.h"

namespace platform::forms {

namespace {
// Cursor and work-area queries answer from these overrides while they hold a value and otherwise
// ask Qt; setting an empty optional brings the live answer back.
std::optional<TPoint> g_cursor;
std::optional<TRect> g_workArea;
}  // namespace

void SetCursorPosOverride(std::optional<TPoint> p) { g_cursor = p; }
void SetWorkAreaOverride(std::optional<TRect> r) { g_workArea = r; }

TPoint GetCursorPos() {
  if (g_cursor) return *g_cursor;
  const QPoint p = QCursor::pos();
  return {p.x(), p.y()};
}

TRect GetWorkArea() {
  if (g_workArea) return *g_workArea;
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return Rect(0, 0, 640, 480);
  QRect r = screen->availableGeometry();
  if (r.isEmpty()) r = screen->geometry();
  // QRect::right() is left + width - 1, so the exclusive edge is summed instead: left 0 and width
  // 1920 give 1920.
  return Rect(r.left(), r.top(), r.left() + r.width(), r.top() + r.height());
}

}  // namespace platform::forms
