// The window services of winhooks.h over Qt.
#include <QApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QWidget>
#include <map>

#include "platform/forms/application.h"
#include "platform/forms/forms.h"
#include "platform/forms/menus.h"
#include "platform/forms/qt/qt_handles.h"
#include "platform/forms/winhooks.h"

namespace platform::forms {

namespace {

// Sees every mouse press of the application and tells the watch of the form whose window
// it falls in, before the widget gets it.
class PressWatch : public QObject {
 public:
  std::map<TForm*, std::function<void()>> watches;
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (e->type() != QEvent::MouseButtonPress || watches.empty() || !watched->isWidgetType()) return false;
    QWidget* window = static_cast<QWidget*>(watched)->window();
    for (auto& [form, watch] : watches) {
      if (qt::WidgetOf(form) != window) continue;
      auto call = watch;  // the watch may end itself
      Application->Dispatch(call);
      break;
    }
    return false;
  }
};

PressWatch& Watch() {
  static PressWatch* watch = [] {
    auto* w = new PressWatch;
    qApp->installEventFilter(w);
    return w;
  }();
  return *watch;
}

// Marks a press outside the menu that lies on its button, so that the toolkit does not give
// it to the button again once the menu is closed.
class SwallowPress : public QObject {
 public:
  SwallowPress(QMenu* menu, QRect swallow) : menu_(menu), swallow_(swallow) {}
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() != QEvent::MouseButtonPress && e->type() != QEvent::MouseButtonDblClick) return false;
    auto* me = static_cast<QMouseEvent*>(e);
    const QPoint global = me->globalPosition().toPoint();
    if (!menu_->rect().contains(me->position().toPoint()) && swallow_.contains(global))
      menu_->setAttribute(Qt::WA_NoMouseReplay);
    return false;
  }

 private:
  QMenu* menu_;
  QRect swallow_;
};

}  // namespace

void ActivateFormWindow(TForm* form) {
  if (QWidget* w = form ? qt::WidgetOf(form) : nullptr) {
    w->raise();
    w->activateWindow();
  }
}

void RaiseFormWindow(TForm* form) {
  if (QWidget* w = form ? qt::WidgetOf(form) : nullptr) w->raise();
}

void SetMouseActivateWatch(TForm* form, std::function<void()> watch) {
  if (!qApp) return;
  if (watch)
    Watch().watches[form] = std::move(watch);
  else
    Watch().watches.erase(form);
}

void SetKeyboardCapture(TControl* control, bool capture) {
  QWidget* w = control ? qt::WidgetOf(control) : nullptr;
  if (!w) return;
  if (capture)
    w->grabKeyboard();
  else if (QWidget::keyboardGrabber() == w)
    w->releaseKeyboard();
}

void TrackDropdownMenu(TPopupMenu* menu, int x, int y, bool rightAligned, const TRect& swallow) {
  if (!qApp) return;
  QMenu q;
  qt::FillMenu(&q, menu->Items()->ItemList());
  SwallowPress filter(&q, QRect(swallow.left, swallow.top, swallow.Width(), swallow.Height()));
  q.installEventFilter(&filter);
  QPoint at(x, y);
  if (rightAligned) at.rx() -= q.sizeHint().width();
  q.exec(at);
}

}  // namespace platform::forms
