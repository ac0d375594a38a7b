// The outline over Qt: four strip windows (top, bottom, left, right) filled with a checkered
// brush, above every other window and transparent for input.
#include <QPainter>
#include <QWidget>
#include <array>

#include "platform/forms/overlay.h"

namespace platform::forms {

namespace {
// Draws a rectangular outline as four separate windows, so the middle stays uncovered. Show
// records the requested rectangle and thickness, creates the strips on first use and moves them
// into place. Hide keeps the strips for the next Show, and they are destroyed with the outline.
class Strip : public QWidget {
 public:
  Strip()
      : QWidget(nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                             Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus) {
    setAttribute(Qt::WA_ShowWithoutActivating);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
    p.fillRect(rect(), QBrush(Qt::black, Qt::Dense4Pattern));
  }
};
}  // namespace

struct TOverlayOutline::Impl {
  std::array<std::unique_ptr<Strip>, 4> strips;
};

TOverlayOutline::TOverlayOutline() : impl_(std::make_unique<Impl>()) {}
TOverlayOutline::~TOverlayOutline() = default;

void TOverlayOutline::Show(const TRect& r, int t) {
  rect_ = r;
  thickness_ = t;
  visible_ = true;
  const int w = std::max(r.Width(), 1), h = std::max(r.Height(), 1);
  // Keeps a strip within the size computed above: thickness 5 on a 20 by 3 outline becomes 3, and
  // zero or less becomes 1.
  t = std::max(1, std::min({t, w, h}));
  const QRect parts[4] = {QRect(r.left, r.top, w, t), QRect(r.left, r.top + h - t, w, t),
                          QRect(r.left, r.top + t, t, std::max(h - 2 * t, 0)),
                          QRect(r.left + w - t, r.top + t, t, std::max(h - 2 * t, 0))};
  for (int i = 0; i < 4; ++i) {
    if (!impl_->strips[i]) impl_->strips[i] = std::make_unique<Strip>();
    impl_->strips[i]->setGeometry(parts[i]);
    // Height 3 with thickness 2 leaves the side strips no height, so they are hidden.
    impl_->strips[i]->setVisible(!parts[i].isEmpty());
    impl_->strips[i]->update();
  }
}

void TOverlayOutline::Hide() {
  visible_ = false;
  for (auto& s : impl_->strips)
    if (s) s->hide();
}

}  // namespace platform::forms
