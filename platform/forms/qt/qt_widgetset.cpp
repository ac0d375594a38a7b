// The Qt widget set: event loop, timers, posted calls, menus, message boxes and rendering.
#include "platform/forms/qt/qt_widgetset.h"

#include <QApplication>
#include <QEventLoop>
#include <QMenu>
#include <QMessageBox>
#include <QPalette>
#include <QPushButton>
#include <QStyleFactory>
#include <QThreadPool>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "platform/forms/application.h"
#include "platform/forms/extctrls.h"
#include "platform/forms/menus.h"
#include "platform/forms/qt/qt_handles.h"
#include "platform/forms/qt/qt_support.h"

namespace platform::forms::qt {

namespace {

QPalette SchemePalette() {
  QPalette p;
  auto set = [&](QPalette::ColorRole role, TColor c) {
    p.setColor(QPalette::All, role, ToQColor(c));
  };
  set(QPalette::Window, clBtnFace);
  set(QPalette::WindowText, clWindowText);
  set(QPalette::Base, clWindow);
  set(QPalette::AlternateBase, clBtnFace);
  set(QPalette::Text, clWindowText);
  set(QPalette::Button, clBtnFace);
  set(QPalette::ButtonText, clBtnText);
  set(QPalette::Light, clBtnHighlight);
  set(QPalette::Midlight, cl3DLight);
  set(QPalette::Mid, clBtnShadow);
  set(QPalette::Dark, clBtnShadow);
  set(QPalette::Shadow, cl3DDkShadow);
  set(QPalette::Highlight, clHighlight);
  set(QPalette::HighlightedText, clHighlightText);
  set(QPalette::ToolTipBase, clInfoBk);
  set(QPalette::ToolTipText, clInfoText);
  p.setColor(QPalette::Disabled, QPalette::WindowText, ToQColor(clGrayText));
  p.setColor(QPalette::Disabled, QPalette::Text, ToQColor(clGrayText));
  p.setColor(QPalette::Disabled, QPalette::ButtonText, ToQColor(clGrayText));
  p.setColor(QPalette::Disabled, QPalette::Base, ToQColor(clBtnFace));
  return p;
}

// Qt's notices that say nothing about the program (the offscreen platform cannot raise
// windows; no per-user runtime folder) are dropped; everything else goes on as before.
QtMessageHandler g_previousHandler = nullptr;
void FilterQtMessages(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (message.startsWith(QLatin1String("This plugin does not support")) ||
      message.contains(QLatin1String("XDG_RUNTIME_DIR not set")))
    return;
  if (g_previousHandler) g_previousHandler(type, context, message);
  else fprintf(stderr, "%s\n", qPrintable(message));
}

QMessageBox::Icon BoxIcon(unsigned flags) {
  switch (flags & 0xF0) {
    case MB_ICONHAND: return QMessageBox::Critical;
    case MB_ICONQUESTION: return QMessageBox::Question;
    case MB_ICONEXCLAMATION: return QMessageBox::Warning;
    case MB_ICONASTERISK: return QMessageBox::Information;
    default: return QMessageBox::NoIcon;
  }
}

// Whether a thread of that name is still in the process.
bool ThreadAlive(const std::string& wanted) {
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == wanted) return true;
  }
  return false;
}

// Waits, at most 5 s, until no thread of that name is left in the process.
void WaitForThreadsToLeave(const std::string& name) {
  for (int waited = 0; waited < 5000 && ThreadAlive(name); ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The toolkit converts and scales large images on its global pool's threads. Those threads
// are detached: the pool's wait for them returns before they have run their thread-exit
// cleanup, which still holds each thread's data. Waiting until they have left the process
// makes the exit deterministic: a leak check at exit finds every toolkit object freed.
void EndPoolThreads() {
  if (QThreadPool* pool = QThreadPool::globalInstance()) pool->waitForDone();
  WaitForThreadsToLeave("Thread (pooled)");
}

// The X11 platform's accessibility bridge talks to the session bus from a thread that the
// toolkit ends among the program's static objects, after main has returned; like the pool's,
// its wait returns before the thread has freed its data.  Registered before the toolkit
// starts, this runs after that end (exit handlers run in reverse order) and before the exit's
// leak check.
void EndSessionBusThread() { WaitForThreadsToLeave("QDBusConnection"); }

class QtWidgetSet : public TWidgetSet {
 public:
  QtWidgetSet(int argc, char** argv) {
    if (!g_previousHandler) g_previousHandler = qInstallMessageHandler(FilterQtMessages);
    if (QApplication::instance()) {
      app_ = qobject_cast<QApplication*>(QApplication::instance());
    } else {
      // A window's menu bar stays in its window, as on Windows; a desktop's global menu would
      // also open a session-bus connection whose thread outlives the program's end.
      QCoreApplication::setAttribute(Qt::AA_DontUseNativeMenuBar);
      static const bool s_busEndRegistered = std::atexit(EndSessionBusThread) == 0;
      (void)s_busEndRegistered;
      static int s_argc = 1;
      static char name[] = "kelvane";
      static char* s_argv[] = {name, nullptr};
      if (argc > 0 && argv) {
        s_argc = argc;
        owned_.reset(new QApplication(s_argc, argv));
      } else {
        owned_.reset(new QApplication(s_argc, s_argv));
      }
      app_ = owned_.get();
    }
    if (QStyle* style = QStyleFactory::create("Windows")) app_->setStyle(style);
    app_->setPalette(SchemePalette());
    TFont font;
    app_->setFont(ToQFont(font));
    app_->setQuitOnLastWindowClosed(false);
    QObject::connect(app_, &QGuiApplication::applicationStateChanged, app_,
                     [](Qt::ApplicationState st) { Application->SetActive(st == Qt::ApplicationActive); });
    app_->setEffectEnabled(Qt::UI_AnimateMenu, false);
    app_->setEffectEnabled(Qt::UI_AnimateCombo, false);
    app_->setEffectEnabled(Qt::UI_AnimateTooltip, false);
  }

  ~QtWidgetSet() override {
    timers_.clear();
    if (!owned_) return;
    owned_.reset();
    EndPoolThreads();
  }

  std::unique_ptr<TWidgetHandle> CreateHandle(TControl* control) override { return MakeHandle(control); }

  void HandleMessage() override {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }

  void ProcessMessages() override {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  }

  void PostCall(std::function<void()> call) override {
    QMetaObject::invokeMethod(
        app_, [call = std::move(call)] { Application->Dispatch(call); }, Qt::QueuedConnection);
  }

  void StartTimer(TTimer* timer) override {
    auto& t = timers_[timer];
    if (!t) {
      t = std::make_unique<QTimer>();
      QObject::connect(t.get(), &QTimer::timeout, [timer] { timer->Timer(); });
    }
    t->start(static_cast<int>(timer->Interval()));
  }

  void StopTimer(TTimer* timer) override { timers_.erase(timer); }

  void PopupMenu(TPopupMenu* menu, int x, int y) override {
    QMenu q;
    FillMenu(&q, menu->Items()->ItemList());
    q.exec(QPoint(x, y));
  }

  int ShowMessageBox(const TMessageBoxRequest& r) override {
    QMessageBox box(BoxIcon(r.flags), Q(r.caption), Q(r.text));
    struct B {
      int id;
      const char* text;
      QMessageBox::ButtonRole role;
    };
    static const std::vector<std::vector<B>> kSets = {
        {{IDOK, "OK", QMessageBox::AcceptRole}},
        {{IDOK, "OK", QMessageBox::AcceptRole}, {IDCANCEL, "Cancel", QMessageBox::RejectRole}},
        {{IDABORT, "&Abort", QMessageBox::RejectRole}, {IDRETRY, "&Retry", QMessageBox::AcceptRole},
         {IDIGNORE, "&Ignore", QMessageBox::AcceptRole}},
        {{IDYES, "&Yes", QMessageBox::YesRole}, {IDNO, "&No", QMessageBox::NoRole},
         {IDCANCEL, "Cancel", QMessageBox::RejectRole}},
        {{IDYES, "&Yes", QMessageBox::YesRole}, {IDNO, "&No", QMessageBox::NoRole}},
        {{IDRETRY, "&Retry", QMessageBox::AcceptRole}, {IDCANCEL, "Cancel", QMessageBox::RejectRole}},
    };
    unsigned set = (r.flags & 0xF) <= 5 ? (r.flags & 0xF) : 0;
    std::map<QAbstractButton*, int> ids;
    int def = DefaultAnswer(r.flags);
    for (const B& b : kSets[set]) {
      QPushButton* pb = box.addButton(QString::fromLatin1(b.text), b.role);
      ids[pb] = b.id;
      if (b.id == def) box.setDefaultButton(pb);
    }
    box.exec();
    auto it = ids.find(box.clickedButton());
    return it == ids.end() ? (set == 0 ? IDOK : IDCANCEL) : it->second;
  }

  void Render(TControl* control, TBitmap& out) override {
    QWidget* w = WidgetOf(control);
    if (!w) {
      out.SetSize(control->Width(), control->Height());
      return;
    }
    ImageToBitmap(w->grab().toImage(), out);
  }

  void SetScreenCursor(int cursor) override {
    while (QApplication::overrideCursor()) QApplication::restoreOverrideCursor();
    if (cursor != crDefault) QApplication::setOverrideCursor(ToQCursor(cursor));
  }

  void Beep() override { QApplication::beep(); }

 private:
  std::unique_ptr<QApplication> owned_;
  QApplication* app_ = nullptr;
  std::map<TTimer*, std::unique_ptr<QTimer>> timers_;
};

}  // namespace

void FillMenu(QMenu* menu, const std::vector<TMenuItem*>& items) {
  for (TMenuItem* item : items) {
    if (!item->Visible()) continue;
    if (item->IsLine()) {
      menu->addSeparator();
      continue;
    }
    if (item->Count() > 0) {
      QMenu* sub = menu->addMenu(Q(item->Caption()));
      sub->setEnabled(item->Enabled());
      FillMenu(sub, item->ItemList());
      continue;
    }
    // The shortcut's text after a tab: the menu shows it in its own column, and the key stays
    // the form's to handle (TForm::IsShortCut).
    const std::string shortcut = ShortCutToText(item->ShortCut);
    QAction* a = menu->addAction(Q(shortcut.empty() ? item->Caption() : item->Caption() + "\t" + shortcut));
    a->setEnabled(item->Enabled());
    a->setCheckable(item->Checked() || item->RadioItem);
    a->setChecked(item->Checked());
    if (item->Default) {
      QFont f = a->font();
      f.setBold(true);
      a->setFont(f);
    }
    QObject::connect(a, &QAction::triggered, [item] { item->Click(); });
    QObject::connect(a, &QAction::hovered, [item] { Application->SetHint(GetLongHint(item->Hint)); });
  }
}

std::unique_ptr<TWidgetSet> CreateQtWidgetSet(int argc, char** argv) {
  return std::make_unique<QtWidgetSet>(argc, argv);
}

}  // namespace platform::forms::qt
