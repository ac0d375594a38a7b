// The window services of winhooks.h over Qt.
#include <QApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QWidget>
#include <map>
#include <vector>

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

// Watches the presses that close a menu: the toolkit itself gives none of them on (Qt replays
// them only on some platforms), the one on the menu's button is dropped, and the others are
// posted again, each with its release, once the menu is closed, for the window under the
// mouse.
class ClosingPresses : public QObject {
 public:
  ClosingPresses(QMenu* menu, QRect swallow) : menu_(menu), swallow_(swallow) {}
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() != QEvent::MouseButtonPress && e->type() != QEvent::MouseButtonDblClick) return false;
    auto* me = static_cast<QMouseEvent*>(e);
    if (menu_->rect().contains(me->position().toPoint())) return false;
    menu_->setAttribute(Qt::WA_NoMouseReplay);
    const QPoint global = me->globalPosition().toPoint();
    if (!swallow_.contains(global))
      presses_.push_back({global, me->button(), me->buttons(), me->modifiers()});
    return false;
  }
  void PostAgain() {
    for (const Press& p : presses_) {
      QWidget* w = QApplication::widgetAt(p.global);
      if (!w) continue;
      const QPointF local = w->mapFromGlobal(QPointF(p.global));
      QCoreApplication::postEvent(
          w, new QMouseEvent(QEvent::MouseButtonPress, local, QPointF(p.global), p.button, p.buttons, p.modifiers));
      // The toolkit drops the release of a press that closed a menu: it goes with the press.
      QCoreApplication::postEvent(w, new QMouseEvent(QEvent::MouseButtonRelease, local, QPointF(p.global), p.button,
                                                     p.buttons & ~p.button, p.modifiers));
    }
  }

 private:
  struct Press {
    QPoint global;
    Qt::MouseButton button;
    Qt::MouseButtons buttons;
    Qt::KeyboardModifiers modifiers;
  };
  QMenu* menu_;
  QRect swallow_;
  std::vector<Press> presses_;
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
  ClosingPresses presses(&q, QRect(swallow.left, swallow.top, swallow.Width(), swallow.Height()));
  q.installEventFilter(&presses);
  QPoint at(x, y);
  if (rightAligned) at.rx() -= q.sizeHint().width();
  q.exec(at);
  presses.PostAgain();
}

}  // namespace platform::forms
