// One handle per control: a Qt widget that mirrors the control and reports user input back.
//
// Painted controls (labels, panels, lists, the form's client area ...) are plain widgets whose
// paint event runs the control's Paint on a canvas; the input controls (buttons, check boxes,
// radio buttons, edits, memos, combo boxes) are Qt's own widgets in the "Windows" style.
#include "platform/forms/qt/qt_handles.h"

#include <QApplication>
#include <algorithm>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenuBar>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStyleOptionComboBox>
#include <QStyledItemDelegate>
#include <QStylePainter>
#include <QWidget>

#include "platform/forms/application.h"
#include "platform/forms/extctrls.h"
#include "platform/forms/menus.h"
#include "platform/forms/qt/qt_bidi.h"
#include "platform/forms/qt/qt_support.h"
#include "platform/forms/stdctrls.h"
#include "platform/forms/winhooks.h"

namespace platform::forms::qt {

namespace {

// Qt's codes for A to Z and 0 to 9 equal the virtual key codes and pass unchanged. Function keys
// are mapped by distance, so Key_F5 is VK_F1 + 4. The result 0 means there is no counterpart, and
// eventFilter does not send such a key to the control's KeyDown or KeyUp.
int ToVirtualKey(int qtKey) {
  if (qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z) return qtKey;
  if (qtKey >= Qt::Key_0 && qtKey <= Qt::Key_9) return qtKey;
  if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F24) return VK_F1 + (qtKey - Qt::Key_F1);
  switch (qtKey) {
    case Qt::Key_Return:
    case Qt::Key_Enter: return VK_RETURN;
    case Qt::Key_Escape: return VK_ESCAPE;
    case Qt::Key_Shift: return VK_SHIFT;
    case Qt::Key_Control: return VK_CONTROL;
    case Qt::Key_Tab: return VK_TAB;
    case Qt::Key_Backspace: return VK_BACK;
    case Qt::Key_Space: return VK_SPACE;
    case Qt::Key_PageUp: return VK_PRIOR;
    case Qt::Key_PageDown: return VK_NEXT;
    case Qt::Key_End: return VK_END;
    case Qt::Key_Home: return VK_HOME;
    case Qt::Key_Left: return VK_LEFT;
    case Qt::Key_Up: return VK_UP;
    case Qt::Key_Right: return VK_RIGHT;
    case Qt::Key_Down: return VK_DOWN;
    case Qt::Key_Delete: return VK_DELETE;
    default: return 0;
  }
}

// Alt (without Ctrl, which AltGr may stand for) and a letter or digit.
bool IsMnemonicKey(int key, Qt::KeyboardModifiers m) {
  const bool letterOrDigit = (key >= 'A' && key <= 'Z') || (key >= '0' && key <= '9');
  return letterOrDigit && (m & Qt::AltModifier) && !(m & Qt::ControlModifier);
}

// Key and wheel events leave the button argument out, so their state holds only modifiers.
unsigned ToShift(Qt::KeyboardModifiers m, Qt::MouseButtons b = Qt::NoButton) {
  unsigned s = 0;
  if (m & Qt::ShiftModifier) s |= ssShift;
  if (m & Qt::ControlModifier) s |= ssCtrl;
  if (m & Qt::AltModifier) s |= ssAlt;
  if (b & Qt::LeftButton) s |= ssLeft;
  if (b & Qt::RightButton) s |= ssRight;
  if (b & Qt::MiddleButton) s |= ssMiddle;
  return s;
}

// Whatever is neither right nor middle counts as left. That includes the NoButton of a plain move,
// where eventFilter ignores the result.
TMouseButton ToButton(Qt::MouseButton b) {
  return b == Qt::RightButton ? TMouseButton::mbRight : b == Qt::MiddleButton ? TMouseButton::mbMiddle : TMouseButton::mbLeft;
}

// A widget that paints its control through the canvas.
class PaintedWidget : public QWidget {
 public:
  PaintedWidget(TControl* control, QWidget* parent) : QWidget(parent), control_(control) {
    // An opaque control fills its whole area in PaintControl, so Qt need not erase the background
    // first. The choice is made once, when the widget is created.
    setAttribute(Qt::WA_OpaquePaintEvent, !control->Transparent());
    setMouseTracking(true);
  }
  // QtHandle's destructor sets this to null before the widget goes, and paintEvent checks it.
  TControl* control_;

 protected:
  // The control paints into a bitmap of its own size, which is then copied to the widget in one
  // step. img only wraps bmp, so bmp has to live until drawImage is done.
  void paintEvent(QPaintEvent*) override {
    if (!control_ || control_->Destroying()) return;
    TBitmap bmp;
    bool transparent = control_->Transparent();
    PaintControl(control_, bmp, transparent);
    QPainter p(this);
    QImage img = WrapBitmap(bmp);
    // PaintControl starts a transparent bitmap at pixel value 0. Read as ARGB32 those pixels have
    // alpha 0 and let the parent show through, while RGB32 would show them black.
    if (transparent) img.reinterpretAsFormat(QImage::Format_ARGB32);
    p.drawImage(0, 0, img);
  }
};

// The window of a form: the menu bar on top, the client area below.
class FormWindow : public QWidget {
 public:
  explicit FormWindow(TForm* form) : QWidget(nullptr, Qt::Window), form_(form) {
    client_ = new PaintedWidget(form, this);
  }
  TForm* form_;
  PaintedWidget* client_;
  QMenuBar* menuBar_ = nullptr;
  // Set while ApplyGeometry sizes the window, so that resizeEvent does not report the form's own
  // size back to it as a user's resize.
  bool applying_ = false;

 protected:
  // Qt must not close the window by itself. The event is refused and the form decides through
  // SystemClose what happens.
  void closeEvent(QCloseEvent* e) override {
    e->ignore();
    if (form_) Application->Dispatch([&] { form_->SystemClose(); });
  }
  void changeEvent(QEvent* e) override {
    if (e->type() == QEvent::ActivationChange && form_)
      Application->Dispatch([&] { isActiveWindow() ? form_->Activate() : form_->Deactivate(); });
    // A window with a parent widget, such as a form embedded in another, leaves WindowState alone.
    if (e->type() == QEvent::WindowStateChange && form_ && !parentWidget()) {
      // Minimised or restored by the user or the desktop: the form follows, and its floating
      // windows hear of it.
      const Qt::WindowStates st = windowState();
      form_->WindowState = st & Qt::WindowMinimized   ? TWindowState::wsMinimized
                           : st & Qt::WindowMaximized ? TWindowState::wsMaximized
                                                      : TWindowState::wsNormal;
      NotifyFormWindowChanged(form_);
    }
    QWidget::changeEvent(e);
  }
  // Divides the window between the bar and the client area: a window 300 high with a bar of 20
  // gives the client 280 from y = 20. The form is told only when its client size really differs,
  // which ends the exchange once both agree.
  void resizeEvent(QResizeEvent* e) override {
    QWidget::resizeEvent(e);
    int menu = menuBar_ ? menuBar_->height() : 0;
    client_->setGeometry(0, menu, width(), height() - menu);
    if (menuBar_) menuBar_->setGeometry(0, 0, width(), menu);
    if (form_ && !applying_ && (form_->ClientWidth() != width() || form_->ClientHeight() != height() - menu))
      Application->Dispatch([&] { form_->SetClientSize(width(), height() - menu); });
  }
  // Keys arrive here when the focused child has not accepted them, since Qt passes ignored key
  // events up to the parent. DialogKey gets the first chance before Qt's own handling.
  void keyPressEvent(QKeyEvent* e) override {
    if (form_ && form_->DialogKey(ToVirtualKey(e->key()), ToShift(e->modifiers()))) return;
    QWidget::keyPressEvent(e);
  }
};

// Draws the lines of an owner-drawn combo box through the control.
class OwnerDrawDelegate : public QStyledItemDelegate {
 public:
  OwnerDrawDelegate(TCustomComboBox* combo, QObject* parent) : QStyledItemDelegate(parent), combo_(combo) {}
  TCustomComboBox* combo_;
  // The line is drawn at 0,0 in a bitmap of its own and then placed at the row's position, so
  // DrawItem needs no knowledge of the list's coordinates. Font and colours are set beforehand for
  // the selected or the normal state.
  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    TBitmap bmp(option.rect.width(), option.rect.height(), clWindow);
    bool selected = option.state & QStyle::State_Selected;
    TCanvas& c = bmp.Canvas();
    c.Font.Assign(combo_->Font());
    c.Brush.Color = selected ? clHighlight : combo_->Color();
    if (selected) c.Font.SetColor(clHighlightText);
    Application->Dispatch([&] {
      combo_->DrawItem(c, index.row(), Rect(0, 0, bmp.Width(), bmp.Height()), selected ? unsigned(odSelected) : 0u);
    });
    p->drawImage(option.rect.topLeft(), WrapBitmap(bmp));
  }
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
    return QSize(option.rect.width(), combo_->ItemHeight());
  }
};

class OwnerDrawCombo : public QComboBox {
 public:
  OwnerDrawCombo(TCustomComboBox* combo, QWidget* parent) : QComboBox(parent), combo_(combo) {}
  TCustomComboBox* combo_;

 protected:
  // Lists without an edit field draw their field through the control (white, as the
  // platform draws it, or owner-drawn); the toolkit draws only the frame and the arrow.
  void paintEvent(QPaintEvent* e) override {
    // With an edit field Qt paints everything, because the line edit shows the text. The same
    // holds once the destructor has cleared combo_.
    if (!combo_ || isEditable()) {
      QComboBox::paintEvent(e);
      return;
    }
    QStylePainter p(this);
    QStyleOptionComboBox opt;
    initStyleOption(&opt);
    opt.currentText.clear();
    p.drawComplexControl(QStyle::CC_ComboBox, opt);
    // The style tells where the field lies between frame and arrow. The bitmap has exactly that
    // size, so DrawItem cannot paint over either of them.
    QRect field = style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, this);
    TBitmap bmp(field.width(), field.height(), clWindow);
    TCanvas& c = bmp.Canvas();
    c.Font.Assign(combo_->Font());
    bool focused = hasFocus();
    c.Brush.Color = focused ? clHighlight : combo_->Color();
    if (focused) c.Font.SetColor(clHighlightText);
    unsigned state = focused ? unsigned(odSelected | odFocused) : 0u;
    Application->Dispatch([&] { combo_->DrawItem(c, combo_->ItemIndex(), Rect(0, 0, bmp.Width(), bmp.Height()), state); });
    p.drawImage(field.topLeft(), WrapBitmap(bmp));
  }
};

class QtHandle;

// Feeds the widget's input to the control.
class EventBridge : public QObject {
 public:
  explicit EventBridge(QtHandle* h) : handle_(h) {}
  bool eventFilter(QObject* watched, QEvent* e) override;
  QtHandle* handle_;
  // Remembers that the last press was a left one, so a release clicks a painted control only after
  // a press on it.
  bool leftPressed_ = false;
};

class QtHandle : public TWidgetHandle {
 public:
  QtHandle(TControl* control) : control_(control), bridge_(this) {}

  // The back pointers are cleared first, because deleting the widget can still deliver events to
  // it. The filter and the signal connections go next, while bridge_ is still alive.
  ~QtHandle() override {
    if (auto* pw = dynamic_cast<PaintedWidget*>(widget_.data())) pw->control_ = nullptr;
    if (auto* fw = dynamic_cast<FormWindow*>(widget_.data())) {
      fw->form_ = nullptr;
      fw->client_->control_ = nullptr;
    }
    if (auto* oc = dynamic_cast<OwnerDrawCombo*>(widget_.data())) oc->combo_ = nullptr;
    // widget_ is already null when Qt deleted this widget along with its parent, and then nothing
    // is left to release.
    if (widget_) {
      widget_->removeEventFilter(&bridge_);
      if (client_ && client_ != widget_) client_->removeEventFilter(&bridge_);
      QObject::disconnect(widget_, nullptr, &bridge_, nullptr);
      delete widget_.data();
    }
  }

  // Makes the widget that fits the control's class, wires its signals to the control and then
  // applies the whole state with Update(All). Signals use bridge_ as their context, which is what
  // lets the destructor cut them all with one disconnect.
  void Create() {
    QWidget* parent = nullptr;
    if (TWinControl* p = control_->Parent())
      if (auto* ph = dynamic_cast<QtHandle*>(p->Handle())) parent = ph->client_;
    // A child sits in its parent's client area, not in the outer window, so a form's controls keep
    // their coordinates when a menu bar is present.
    if (auto* form = dynamic_cast<TForm*>(control_)) {
      auto* w = new FormWindow(form);
      if (parent) w->setParent(parent, Qt::Widget);
      // A form without a border is a bare window; owned by a form, it stays above that form.
      if (!parent && form->BorderStyle() == TFormBorderStyle::bsNone) {
        auto* ownerForm = dynamic_cast<TForm*>(form->Owner());
        auto* oh = ownerForm ? dynamic_cast<QtHandle*>(ownerForm->Handle()) : nullptr;
        w->setParent(oh ? oh->widget_.data() : nullptr, Qt::Tool | Qt::FramelessWindowHint);
      }
      widget_ = w;
      client_ = w->client_;
      // The client area is a widget of its own inside the window, and the form's mouse events
      // arrive there, so it needs the filter too.
      client_->installEventFilter(&bridge_);
    } else if (auto* b = dynamic_cast<TButton*>(control_)) {
      auto* w = new QPushButton(parent);
      QObject::connect(w, &QPushButton::clicked, &bridge_, [b] { Application->Dispatch([&] { b->Click(); }); });
      widget_ = w;
    } else if (auto* cb = dynamic_cast<TCheckBox*>(control_)) {
      auto* w = new QCheckBox(parent);
      QObject::connect(w, &QCheckBox::clicked, &bridge_, [this, cb] {
        Application->Dispatch([&] { cb->Toggle(); });
        // Qt has already changed the box's mark by itself when clicked arrives. Update puts back
        // the state the control holds after Toggle.
        Update(TAspect::Checked);
      });
      widget_ = w;
    } else if (auto* rb = dynamic_cast<TRadioButton*>(control_)) {
      auto* w = new QRadioButton(parent);
      // Qt would otherwise uncheck the sibling buttons on its own, without the controls knowing.
      // Without it a click on a checked button would clear it, which the Update below undoes.
      w->setAutoExclusive(false);
      QObject::connect(w, &QRadioButton::clicked, &bridge_, [this, rb] {
        Application->Dispatch([&] { rb->SetChecked(true); });
        Update(TAspect::Checked);
      });
      widget_ = w;
    } else if (auto* memo = dynamic_cast<TMemo*>(control_)) {
      auto* w = new QPlainTextEdit(parent);
      QObject::connect(w, &QPlainTextEdit::textChanged, &bridge_, [this, memo, w] {
        // textChanged is also emitted for text set by ApplyContent; only the user's changes may
        // reach the control.
        if (applying_) return;
        std::string t = S(w->toPlainText());
        // The toolkit ends lines with a bare line feed and the control gets a carriage return
        // before each: "a\nb" is passed on as "a\r\nb". ApplyContent strips them on the way back.
        std::string crlf;
        for (char ch : t) {
          if (ch == '\n') crlf += '\r';
          crlf += ch;
        }
        Application->Dispatch([&] { memo->UserChangedText(crlf); });
      });
      widget_ = w;
    } else if (auto* edit = dynamic_cast<TCustomEdit*>(control_)) {
      auto* w = new QLineEdit(parent);
      // textEdited is emitted for the user's typing but not for setText, so no applying_ check is
      // needed.
      QObject::connect(w, &QLineEdit::textEdited, &bridge_, [edit](const QString& s) {
        Application->Dispatch([&] { edit->UserChangedText(S(s)); });
      });
      const auto selected = [this, edit, w] {
        if (applying_) return;
        const bool any = w->hasSelectedText();
        // Without a selection the caret position is reported as the start, with length 0.
        edit->UserSelected(any ? w->selectionStart() : w->cursorPosition(), any ? int(w->selectedText().size()) : 0);
      };
      QObject::connect(w, &QLineEdit::selectionChanged, &bridge_, selected);
      QObject::connect(w, &QLineEdit::cursorPositionChanged, &bridge_, selected);
      widget_ = w;
    } else if (auto* combo = dynamic_cast<TCustomComboBox*>(control_)) {
      auto* w = new OwnerDrawCombo(combo, parent);
      QObject::connect(w, QOverload<int>::of(&QComboBox::activated), &bridge_, [this, combo](int i) {
        if (!applying_) Application->Dispatch([&] { combo->UserSelected(i); });
      });
      QObject::connect(w, &QComboBox::editTextChanged, &bridge_, [this, combo](const QString& s) {
        // editTextChanged also fires when a program sets the text or the current line, hence the
        // check.
        if (!applying_) Application->Dispatch([&] { combo->UserChangedText(S(s)); });
      });
      widget_ = w;
    } else {
      widget_ = new PaintedWidget(control_, parent);
    }
    // Outside forms the widget and its client area are the same, and the comparisons of client_
    // with widget_ elsewhere depend on that.
    if (!client_) client_ = widget_;
    widget_->installEventFilter(&bridge_);
    if (widget_ != client_) widget_->setMouseTracking(true);
    Update(TAspect::All);
  }

  // Copies one aspect of the control, or all of them, to the widget. applying_ is set meanwhile so
  // that signals raised by these setters are not taken for user input.
  void Update(TAspect aspect) override {
    if (!widget_) return;
    applying_ = true;
    bool all = aspect == TAspect::All;
    if (all || aspect == TAspect::Font) widget_->setFont(ToQFont(control_->Font()));
    // A menu changes the height of a form's window and the border style decides whether it can be
    // resized, so both need the geometry again.
    if (all || aspect == TAspect::Bounds || aspect == TAspect::Menu || aspect == TAspect::Style) ApplyGeometry();
    if (all || aspect == TAspect::Enabled) widget_->setEnabled(control_->Enabled());
    if (all || aspect == TAspect::Hint)
      widget_->setToolTip(control_->ShowHint() ? HintText(GetShortHint(control_->Hint()))
                                               : QString());
    if (all || aspect == TAspect::Cursor) {
      if (control_->Cursor() == crDefault) widget_->unsetCursor();
      else widget_->setCursor(ToQCursor(control_->Cursor()));
    }
    if (all || aspect == TAspect::Capture) {
      if (control_->MouseCapture()) client_->grabMouse();
      else client_->releaseMouse();
    }
    if (all || aspect == TAspect::ZOrder) ApplyZOrder();
    if (all || aspect == TAspect::Focus) ApplyTabOrder();
    // Scrolling a scroll box moves its children, whose widget positions include the scroll offset,
    // so each child is placed again.
    if (all || aspect == TAspect::Value) {
      if (auto* sb = dynamic_cast<TScrollBox*>(control_))
        for (TControl* c : sb->Controls())
          if (auto* h = dynamic_cast<QtHandle*>(c->Handle())) h->ApplyGeometry();
    }
    if (all || aspect == TAspect::Color) ApplyColor();
    if (all || aspect == TAspect::Menu) ApplyMenu();
    ApplyContent(aspect);
    // This has to follow ApplyContent, which sets the direction of check boxes and radio buttons
    // from Alignment alone; ApplyBidi then takes the window styles into account.
    ApplyBidi(widget_, control_);
    // Showing comes last, so a new window appears with its size, colours, menu and contents in
    // place.
    if (all || aspect == TAspect::Visible) ApplyVisible();
    widget_->update();
    if (client_ != widget_) client_->update();
    applying_ = false;
  }

  void Invalidate() override {
    if (widget_) widget_->update();
    if (client_ && client_ != widget_) client_->update();
  }

  void PaintNow() override {
    // repaint draws at once, while the update used by Invalidate waits for the event loop.
    if (client_ && client_->isVisible()) client_->repaint();
  }

  void SetFocus() override {
    if (client_) client_->setFocus(Qt::OtherFocusReason);
  }

  bool Focused() const override { return client_ && client_->hasFocus(); }

  void ApplyGeometry() {
    if (auto* form = dynamic_cast<TForm*>(control_)) {
      auto* fw = static_cast<FormWindow*>(widget_.data());
      fw->applying_ = true;
      int menu = form->Menu() ? kMenuBarHeight : 0;
      // The top inset includes the menu bar, so the bar's height is taken off again to find where
      // the window's own area starts. With Top 100, an inset of 42 and a bar of 20, the window
      // starts at y = 122 and the client area at 142.
      TRect frame = form->FrameInsets();
      if (!form->Parent()) {
        // An earlier setFixedSize may have pinned both limits. They are lifted first, or
        // setGeometry would be held to the old size.
        fw->setFixedSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        // The window's own area is the form less its frame (the menu bar belongs to it).
        fw->setMinimumSize(std::max(0, form->MinTrackWidth - frame.left - frame.right),
                           std::max(0, form->MinTrackHeight - frame.top - frame.bottom + menu));
        // The window's own area (without whatever frame the desktop adds) starts inside the
        // form's frame.
        fw->setGeometry(form->Left() + frame.left, form->Top() + frame.top - menu, form->ClientWidth(),
                        form->ClientHeight() + menu);
      } else {
        fw->move(form->Left(), form->Top());
        fw->resize(form->ClientWidth(), form->ClientHeight() + menu);
      }
      bool sizeable = form->BorderStyle() == TFormBorderStyle::bsSizeable ||
                      form->BorderStyle() == TFormBorderStyle::bsSizeToolWin;
      // Fixing the size comes after setGeometry and only for a top-level form whose border cannot
      // be dragged.
      if (!sizeable && !form->Parent()) fw->setFixedSize(form->ClientWidth(), form->ClientHeight() + menu);
      fw->applying_ = false;
      return;
    }
    int dx = 0, dy = 0;
    // Children of a scroll box are shifted by 2 both ways and moved left by the scroll position:
    // Left 10 with a position of 30 gives x = 10 + 2 - 30 = -18. The vertical offset does not
    // depend on scrolling.
    if (auto* sb = dynamic_cast<TScrollBox*>(control_->Parent())) {
      dx = 2 - sb->HorzPosition();
      dy = 2;
    }
    widget_->setGeometry(control_->Left() + dx, control_->Top() + dy, control_->Width(), control_->Height());
  }

  void ApplyZOrder() {
    TWinControl* parent = control_->Parent();
    if (!parent) return;
    // Later controls in the parent's list lie above the earlier ones.  The control's own
    // widget counts while it is being made (before the control holds its handle), else a new
    // control would end below the siblings made before it.
    for (TControl* c : parent->Controls()) {
      auto* h = c == control_ ? this : dynamic_cast<QtHandle*>(c->Handle());
      if (h != nullptr && h->widget_) h->widget_->raise();
    }
  }

  // Painted windowed controls take the focus by Tab (when TabStop) and by click; painted
  // graphic controls never.  Tab walks the children in TabOrder (creation order for -1).
  void ApplyTabOrder() {
    if (auto* pw = dynamic_cast<PaintedWidget*>(client_.data()); pw && !dynamic_cast<TForm*>(control_)) {
      auto* w = dynamic_cast<TWinControl*>(control_);
      // A control that is no TWinControl gets no focus at all. StrongFocus accepts both Tab and
      // click, ClickFocus the click alone.
      pw->setFocusPolicy(!w ? Qt::NoFocus : w->TabStop() ? Qt::StrongFocus : Qt::ClickFocus);
    } else if (auto* w = dynamic_cast<TWinControl*>(control_); w && widget_ && !dynamic_cast<TForm*>(control_) &&
                                                               widget_->focusPolicy() != Qt::NoFocus) {
      // A toolkit control that takes the focus takes it by Tab only with TabStop.
      const int policy = widget_->focusPolicy();
      // Only the Tab bit is changed, so a widget that also takes the focus by click goes on doing
      // so.
      widget_->setFocusPolicy(static_cast<Qt::FocusPolicy>(w->TabStop() ? policy | Qt::TabFocus : policy & ~Qt::TabFocus));
    }
    auto* parent = dynamic_cast<TWinControl*>(control_);
    if (!parent) return;
    // One chain through the whole subtree: the controls inside a group box come where the
    // group box comes, not after everything else.
    std::vector<QWidget*> chain;
    CollectTabChain(parent, chain);
    // Qt links tab order pairwise, each widget after the one before it. With fewer than two
    // entries there is nothing to link.
    for (size_t i = 1; i < chain.size(); ++i) QWidget::setTabOrder(chain[i - 1], chain[i]);
  }

  // The windows of `parent`'s children in TabOrder (creation order for -1), each followed by
  // its own children's.
  static void CollectTabChain(TWinControl* parent, std::vector<QWidget*>& chain) {
    std::vector<std::pair<int, TWinControl*>> order;
    int index = 0;
    for (TControl* c : parent->Controls()) {
      // Controls without a TabOrder rank behind the numbered ones by their place in the list: the
      // third child gets 100002. The index also counts children that are no TWinControl, which
      // leaves gaps but keeps the order.
      if (auto* w = dynamic_cast<TWinControl*>(c)) order.push_back({w->TabOrder >= 0 ? w->TabOrder : 100000 + index, w});
      ++index;
    }
    // The sort must be stable so that controls with equal TabOrder stay in list order.
    std::stable_sort(order.begin(), order.end(), [](auto& a, auto& b) { return a.first < b.first; });
    for (const auto& [rank, w] : order) {
      auto* h = dynamic_cast<QtHandle*>(w->Handle());
      // A child without a widget is left out together with everything inside it.
      if (!h || !h->widget_) continue;
      chain.push_back(h->widget_);
      CollectTabChain(w, chain);
    }
  }

  void ApplyColor() {
    QPalette p = widget_->palette();
    QColor c = ToQColor(control_->Color());
    // Qt paints the background of entry fields with Base and that of other widgets with Window or
    // Button, so the control's colour goes to the matching role.
    if (dynamic_cast<TCustomEdit*>(control_) || dynamic_cast<TCustomComboBox*>(control_)) {
      p.setColor(QPalette::Base, c);
    } else {
      p.setColor(QPalette::Window, c);
      p.setColor(QPalette::Button, c);
    }
    // Only the active and inactive groups get the font's colour. The disabled group keeps its own,
    // so disabled text still looks disabled.
    p.setColor(QPalette::Active, QPalette::WindowText, ToQColor(control_->Font().Color()));
    p.setColor(QPalette::Inactive, QPalette::WindowText, ToQColor(control_->Font().Color()));
    p.setColor(QPalette::Active, QPalette::Text, ToQColor(control_->Font().Color()));
    p.setColor(QPalette::Inactive, QPalette::Text, ToQColor(control_->Font().Color()));
    widget_->setPalette(p);
  }

  // Rebuilds the whole bar from the form's menu each time, so no old entries have to be matched
  // with new ones. For controls other than forms it does nothing.
  void ApplyMenu() {
    auto* form = dynamic_cast<TForm*>(control_);
    if (!form) return;
    auto* fw = static_cast<FormWindow*>(widget_.data());
    TMainMenu* menu = form->Menu();
    if (!menu) {
      delete fw->menuBar_;
      fw->menuBar_ = nullptr;
    } else {
      if (!fw->menuBar_) fw->menuBar_ = new QMenuBar(fw);
      QMenuBar* bar = fw->menuBar_;
      bar->clear();
      for (TMenuItem* item : menu->VisibleItems()) {
        if (!item->Visible()) continue;
        // An item without children becomes an entry that acts directly; the others open a submenu.
        if (item->Count() == 0) {
          QAction* a = bar->addAction(Q(item->Caption()));
          a->setEnabled(item->Enabled());
          QObject::connect(a, &QAction::triggered, [item] { item->Click(); });
          continue;
        }
        QMenu* sub = bar->addMenu(Q(item->Caption()));
        sub->setEnabled(item->Enabled());
        FillMenu(sub, item->ItemList());
      }
      ApplyMenuBarBidi(bar, menu);
      bar->setFixedHeight(kMenuBarHeight);
      bar->show();
    }
    // Resizing to the present size makes Qt send no resize event, so one is sent by hand. It makes
    // resizeEvent lay out the bar and the client area after the bar has come or gone.
    fw->resize(fw->size());
    QResizeEvent ev(fw->size(), fw->size());
    QCoreApplication::sendEvent(fw, &ev);
  }

  void ApplyContent(TAspect aspect) {
    bool all = aspect == TAspect::All;
    if (auto* fw = dynamic_cast<FormWindow*>(widget_.data()); fw && (all || aspect == TAspect::Text))
      fw->setWindowTitle(Q(control_->Caption()));
    if (auto* b = dynamic_cast<QPushButton*>(widget_.data())) {
      auto* btn = static_cast<TButton*>(control_);
      if (all || aspect == TAspect::Text) b->setText(Q(btn->Caption()));
      if (all || aspect == TAspect::Style) b->setDefault(btn->Default());
      if (auto* bb = dynamic_cast<TBitBtn*>(control_); bb && !bb->Glyph.Empty() && all) {
        TBitmap g = bb->Glyph;
        if (bb->NumGlyphs > 1) g.SetSize(g.Width() / bb->NumGlyphs, g.Height());
        QImage img = CopyBitmap(g).convertToFormat(QImage::Format_ARGB32);
        // The bottom left pixel gives the transparent colour: every pixel equal to it is set to 0,
        // which in ARGB32 is fully transparent. The conversion from RGB32 above provides the alpha
        // channel for this.
        QRgb key = img.pixel(0, img.height() - 1);
        for (int y = 0; y < img.height(); ++y)
          for (int x = 0; x < img.width(); ++x)
            if (img.pixel(x, y) == key) img.setPixel(x, y, 0);
        b->setIcon(QIcon(QPixmap::fromImage(img)));
        b->setIconSize(img.size());
      }
    } else if (auto* c = dynamic_cast<QCheckBox*>(widget_.data())) {
      auto* cb = static_cast<TCheckBox*>(control_);
      if (all || aspect == TAspect::Text) c->setText(Q(cb->Caption()));
      c->setTristate(cb->AllowGrayed);
      // The state is set for every aspect, not just Checked. setCheckState does not emit clicked,
      // so this does not run Toggle again.
      c->setCheckState(cb->State() == TCheckBoxState::cbChecked   ? Qt::Checked
                       : cb->State() == TCheckBoxState::cbGrayed ? Qt::PartiallyChecked
                                                                 : Qt::Unchecked);
      c->setLayoutDirection(cb->Alignment == TAlignment::taLeftJustify ? Qt::RightToLeft : Qt::LeftToRight);
    } else if (auto* r = dynamic_cast<QRadioButton*>(widget_.data())) {
      auto* rb = static_cast<TRadioButton*>(control_);
      if (all || aspect == TAspect::Text) r->setText(Q(rb->Caption()));
      r->setChecked(rb->Checked());
      r->setLayoutDirection(rb->Alignment == TAlignment::taLeftJustify ? Qt::RightToLeft : Qt::LeftToRight);
    } else if (auto* m = dynamic_cast<QPlainTextEdit*>(widget_.data())) {
      auto* memo = static_cast<TMemo*>(control_);
      if (all || aspect == TAspect::Text) {
        std::string t;
        for (char ch : memo->Text())
          if (ch != '\r') t += ch;
        // Text that is already equal is not set again, since setPlainText would move the caret to
        // the start and drop the undo history while the user types.
        if (S(m->toPlainText()) != t) m->setPlainText(Q(t));
      }
      m->setReadOnly(memo->ReadOnly());
      m->setFrameShape(memo->BorderStyle() == TBorderStyle::bsSingle ? QFrame::StyledPanel : QFrame::NoFrame);
      m->setLineWrapMode(memo->WordWrap() ? QPlainTextEdit::WidgetWidth : QPlainTextEdit::NoWrap);
      m->setVerticalScrollBarPolicy((memo->ScrollBars == TScrollStyle::ssVertical || memo->ScrollBars == TScrollStyle::ssBoth)
                                        ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
      m->setHorizontalScrollBarPolicy((memo->ScrollBars == TScrollStyle::ssHorizontal || memo->ScrollBars == TScrollStyle::ssBoth)
                                          ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    } else if (auto* e = dynamic_cast<QLineEdit*>(widget_.data())) {
      auto* edit = static_cast<TCustomEdit*>(control_);
      const bool newText = (all || aspect == TAspect::Text) && S(e->text()) != edit->Text();
      if (newText) e->setText(Q(edit->Text()));
      e->setReadOnly(edit->ReadOnly());
      e->setTextMargins(1, 0, 1, 0);
      e->setFrame(edit->BorderStyle() == TBorderStyle::bsSingle);
      // A new limit sets the text again, which puts the caret at its end.
      const int maxLength = edit->MaxLength > 0 ? edit->MaxLength : 32767;
      const bool newLimit = e->maxLength() != maxLength;
      if (newLimit) e->setMaxLength(maxLength);
      if (auto* te = dynamic_cast<TEdit*>(control_))
        e->setEchoMode(te->PasswordChar ? QLineEdit::Password : QLineEdit::Normal);
      // Setting the text or the limit disturbs the caret, so the control's own selection is put
      // back after either. Other aspects leave the caret where the user has it.
      if (all || newText || newLimit || aspect == TAspect::Selection) {
        if (edit->SelLength() > 0) e->setSelection(edit->SelStart(), edit->SelLength());
        else e->setCursorPosition(edit->SelStart());
      }
    } else if (auto* q = dynamic_cast<OwnerDrawCombo*>(widget_.data())) {
      auto* combo = static_cast<TCustomComboBox*>(control_);
      bool editable = combo->Style() == TComboBoxStyle::csDropDown || combo->Style() == TComboBoxStyle::csSimple;
      if (all || aspect == TAspect::Style) {
        q->setEditable(editable);
        if (auto* line = q->lineEdit()) line->setTextMargins(1, 0, 0, 0);
        // The owner-drawn style gets a delegate that calls the control's DrawItem; the other
        // styles get Qt's ordinary one.
        bool owner = combo->Style() == TComboBoxStyle::csOwnerDrawFixed;
        QAbstractItemDelegate* old = q->itemDelegate();
        QAbstractItemDelegate* fresh = owner ? static_cast<QAbstractItemDelegate*>(new OwnerDrawDelegate(combo, q))
                                             : static_cast<QAbstractItemDelegate*>(new QStyledItemDelegate(q));
        fresh->setObjectName("kvdelegate");
        q->setItemDelegate(fresh);
        if (old && old->objectName() == "kvdelegate") delete old;
      }
      if (all || aspect == TAspect::Items || aspect == TAspect::ItemIndex || aspect == TAspect::Text) {
        // Clearing, filling and selecting would each emit signals that look like the user's
        // choice, so they are held back until the list is complete.
        q->blockSignals(true);
        if (all || aspect == TAspect::Items) {
          q->clear();
          for (const std::string& s : combo->Items.Lines()) q->addItem(Q(s));
        }
        // Clearing the list loses the current line, so it is set again from the control after
        // filling.
        q->setCurrentIndex(combo->ItemIndex());
        // This follows setCurrentIndex, which writes the chosen line into the edit field and would
        // overwrite text that matches no line.
        if (editable) q->setEditText(Q(combo->Text()));
        q->blockSignals(false);
      }
      q->setMaxVisibleItems(combo->DropDownCount);
    }
  }

  void ApplyVisible() {
    if (auto* form = dynamic_cast<TForm*>(control_)) {
      if (form->Visible() && !form->Parent()) {
        widget_->setWindowTitle(Q(form->Caption()));
        widget_->setWindowModality(form->Modal() ? Qt::ApplicationModal : Qt::NonModal);
        // The form is placed before it is shown, so it does not appear at one spot and jump to
        // another.
        PlaceForm(form);
      }
      if (form->Visible() && !form->Parent() && form->WindowState == TWindowState::wsMaximized) widget_->showMaximized();
      else if (form->Visible() && !form->Parent() && form->WindowState == TWindowState::wsMinimized) widget_->showMinimized();
      else widget_->setVisible(form->Visible());
      if (form->Visible() && !form->Parent()) {
        widget_->raise();
        widget_->activateWindow();
        // The focus is given after the window is shown and activated, and only to a control that
        // can take it.
        if (TWinControl* ac = form->ActiveControl(); ac && ac->CanFocus()) ac->SetFocus();
      }
      return;
    }
    widget_->setVisible(control_->Visible());
  }

  void PlaceForm(TForm* form) {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    QRect s = screen->geometry();
    TForm* center = nullptr;
    if (form->Position == TPosition::poMainFormCenter) center = Application->MainForm();
    if (form->Position == TPosition::poOwnerFormCenter) center = dynamic_cast<TForm*>(form->Owner());
    // A form cannot be centred on itself. The main form with poMainFormCenter therefore falls back
    // to the screen, as does a form whose owner is no form.
    if (center == form) center = nullptr;
    if (form->Position == TPosition::poScreenCenter || ((form->Position == TPosition::poMainFormCenter ||
                                                          form->Position == TPosition::poOwnerFormCenter) && !center)) {
      // Half of the remaining space goes on each side: a form 400 wide on a screen 1920 wide
      // starts 760 from the screen's left edge.
      form->SetBounds(s.x() + (s.width() - form->Width()) / 2, s.y() + (s.height() - form->Height()) / 2,
                      form->Width(), form->Height());
    } else if (center) {
      form->SetBounds(center->Left() + (center->Width() - form->Width()) / 2,
                      center->Top() + (center->Height() - form->Height()) / 2, form->Width(), form->Height());
    }
    ApplyGeometry();
  }

  TControl* control_;
  EventBridge bridge_;
  // A QPointer turns null when Qt deletes the widget, for example with its parent, so the methods
  // here can test it before use.
  QPointer<QWidget> widget_;
  QPointer<QWidget> client_;
  bool applying_ = false;
};

// Translates Qt events into calls on the control. Returning true stops the event, and false lets
// the widget handle it as usual. Each handler may run application code, so alive is tested before
// the control or widget is used again.
bool EventBridge::eventFilter(QObject* watched, QEvent* e) {
  TControl* c = handle_->control_;
  if (!c || c->Destroying()) return false;
  bool painted = c->CustomPainted();
  bool onClient = watched == handle_->client_;
  // A handler may delete the control, and with it this filter and the widget: then nothing
  // here is touched again and the event stops.
  QPointer<QObject> alive(watched);
  switch (e->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove: {
      auto* me = static_cast<QMouseEvent*>(e);
      QPoint p = me->position().toPoint();
      if (watched != handle_->widget_ && !onClient) return false;
      // On a release Qt's buttons() no longer holds the button let go, so the shift state names
      // only those still down.
      unsigned shift = ToShift(me->modifiers(), me->buttons());
      TMouseButton b = ToButton(me->button());
      if (e->type() == QEvent::MouseButtonPress) {
        leftPressed_ = b == TMouseButton::mbLeft;
        Application->Dispatch([&] { c->MouseDown(b, shift, p.x(), p.y()); });
      } else if (e->type() == QEvent::MouseButtonRelease) {
        // The click is decided before MouseUp runs, because that handler may delete the widget
        // whose rectangle is needed. Only painted controls click here; Qt's own buttons report
        // theirs through the clicked signal.
        bool click = painted && leftPressed_ && b == TMouseButton::mbLeft && c->ClicksOnRelease() &&
                     static_cast<QWidget*>(watched)->rect().contains(p);
        if (b == TMouseButton::mbLeft) leftPressed_ = false;
        Application->Dispatch([&] { c->MouseUp(b, shift, p.x(), p.y()); });
        if (click && alive) Application->Dispatch([&] { c->Click(); });
      } else if (e->type() == QEvent::MouseButtonDblClick) {
        // The second press of a double click is a press too (marked ssDouble), as the
        // platform gives it; its release makes no click.
        Application->Dispatch([&] { c->DblClick(); });
        if (alive && !c->Destroying()) Application->Dispatch([&] { c->MouseDown(b, shift | ssDouble, p.x(), p.y()); });
      } else {
        Application->Dispatch([&] { c->MouseMove(shift, p.x(), p.y()); });
      }
      // A painted control keeps its mouse events: its parents never see them too (a press
      // on a toolbar button is no press on the toolbar).
      return !alive || painted;
    }
    case QEvent::Enter:
      Application->Dispatch([&] { c->MouseEnter(); });
      return !alive;
    case QEvent::Leave:
      Application->Dispatch([&] { c->MouseLeave(); });
      return !alive;
    case QEvent::Wheel: {
      auto* we = static_cast<QWheelEvent*>(e);
      // Qt's own widgets scroll by themselves, so the wheel is left to them.
      if (!painted) return false;
      Application->Dispatch([&] { c->MouseWheel(we->angleDelta().y(), ToShift(we->modifiers())); });
      return true;
    }
    case QEvent::KeyPress: {
      auto* w = dynamic_cast<TWinControl*>(c);
      // Keys for a form are not handled here but in FormWindow::keyPressEvent.
      if (!w || dynamic_cast<TForm*>(c)) return false;
      auto* ke = static_cast<QKeyEvent*>(e);
      int key = ToVirtualKey(ke->key());
      bool handled = false;
      // With KeyPreview the form sees the key first; a key it sets to 0 goes no further.
      if (TForm* f = w->ParentForm(); key && f && f->KeyPreview)
        Application->Dispatch([&] { handled = f->KeyDown(key, ToShift(ke->modifiers())); });
      if (handled || !alive) return true;
      // The form's menu shortcuts come before the control's own keys.
      if (TForm* f = w->ParentForm(); key && f)
        Application->Dispatch([&] { handled = f->IsShortCut(key, ToShift(ke->modifiers())); });
      if (handled || !alive) return true;
      // Alt + a letter or digit is the window's mnemonic, never a character of the control; one
      // that nothing takes sounds the beep.  (The toolkit's buttons took theirs before.)
      if (IsMnemonicKey(key, ke->modifiers())) {
        if (TForm* f = w->ParentForm()) Application->Dispatch([&] { handled = f->Mnemonic(key); });
        if (!handled && alive) Application->MessageBeep(0);
        return true;
      }
      if (key) Application->Dispatch([&] { handled = w->KeyDown(key, ToShift(ke->modifiers())); });
      if (handled || !alive) return true;
      QString text = ke->text();
      // KeyPress gets single ASCII characters only. Other text skips it and goes straight to the
      // widget.
      if (text.size() == 1 && text[0].unicode() < 128) {
        char ch = static_cast<char>(text[0].unicode());
        Application->Dispatch([&] { w->KeyPress(ch); });
        // A character that is 0 after KeyPress is swallowed and does not reach the widget.
        if (ch == 0 || !alive) return true;
      }
      // Qt's push buttons answer the space bar by themselves; Enter is turned into a click here
      // and stopped, so the form does not see it too.
      if (key == VK_RETURN && dynamic_cast<TButton*>(c)) {
        Application->Dispatch([&] { c->Click(); });
        return true;
      }
      // An unhandled key goes on to the widget, which is how typing reaches edits and memos.
      return false;
    }
    case QEvent::KeyRelease: {
      auto* w = dynamic_cast<TWinControl*>(c);
      if (!w) return false;
      int key = ToVirtualKey(static_cast<QKeyEvent*>(e)->key());
      if (key) Application->Dispatch([&] { w->KeyUp(key, ToShift(static_cast<QKeyEvent*>(e)->modifiers())); });
      return !alive;
    }
    case QEvent::FocusIn:
      if (auto* w = dynamic_cast<TWinControl*>(c); w && !dynamic_cast<TForm*>(c)) {
        // The form learns of its new active control before DoEnter runs, so a handler there
        // already finds it set.
        if (TForm* f = w->ParentForm()) f->SetActiveControl(w);
        Application->NotifyFocusChanged(w);
        Application->Dispatch([&] { w->DoEnter(); });
        if (alive) w->Invalidate();
      }
      return !alive;
    case QEvent::FocusOut: {
      auto reason = static_cast<QFocusEvent*>(e)->reason();
      // Switching to another window or opening a popup is no exit: the control remains the form's
      // active one, and DoExit is not called.
      if (reason == Qt::ActiveWindowFocusReason || reason == Qt::PopupFocusReason) return false;
      if (auto* w = dynamic_cast<TWinControl*>(c); w && !dynamic_cast<TForm*>(c)) {
        Application->Dispatch([&] { w->DoExit(); });
        if (alive) w->Invalidate();
      }
      return !alive;
    }
    case QEvent::Resize:
      // Resizing done by Update is left out through applying_, as it comes from the control
      // itself.
      if (watched == handle_->widget_ && !dynamic_cast<TForm*>(c) && !handle_->applying_) {
        // Only the toolkit's own resizing of a native widget reaches here; the control wins.
        QSize s = static_cast<QResizeEvent*>(e)->size();
        if (s.width() != c->Width() || s.height() != c->Height()) handle_->ApplyGeometry();
      }
      return false;
    default:
      return false;
  }
}

}  // namespace

std::unique_ptr<TWidgetHandle> MakeHandle(TControl* control) {
  // Create runs before the control holds this handle, so code that asks the control for its handle
  // meanwhile does not find the new one.
  auto h = std::make_unique<QtHandle>(control);
  h->Create();
  if (TWinControl* p = control->Parent())
    if (auto* ph = dynamic_cast<QtHandle*>(p->Handle())) ph->ApplyZOrder();
  (void)h;
  std::unique_ptr<TWidgetHandle> out = std::move(h);
  return out;
}

// Returns null for a control that has no handle yet, or whose widget Qt has already deleted.
QWidget* WidgetOf(const TControl* control) {
  auto* h = dynamic_cast<QtHandle*>(control->Handle());
  return h ? h->widget_.data() : nullptr;
}

// Values without a case, crDefault among them, give the arrow. Update removes the cursor for
// crDefault instead of calling this, so the widget inherits its parent's.
QCursor ToQCursor(int cursor) {
  switch (cursor) {
    case crCross: return Qt::CrossCursor;
    case crIBeam: return Qt::IBeamCursor;
    case crSizeNESW: return Qt::SizeBDiagCursor;
    case crSizeNS: return Qt::SizeVerCursor;
    case crSizeNWSE: return Qt::SizeFDiagCursor;
    case crSizeWE: return Qt::SizeHorCursor;
    case crHourGlass: return Qt::WaitCursor;
    case crAppStart: return Qt::BusyCursor;
    case crDrag: return Qt::DragMoveCursor;
    case crNo: return Qt::ForbiddenCursor;
    case crHSplit: return Qt::SplitHCursor;
    case crVSplit: return Qt::SplitVCursor;
    case crHandPoint: return Qt::PointingHandCursor;
    case crSizeAll: return Qt::SizeAllCursor;
    default: return Qt::ArrowCursor;
  }
}

// Sizes the bitmap to the control, fills the background and runs Paint on it. A form is painted at
// its client size, since the frame and the menu bar are not part of its canvas. With an empty size
// Paint is not called.
void PaintControl(TControl* control, TBitmap& bmp, bool transparentBackground) {
  bmp.SetSize(control->Width(), control->Height());
  if (auto* f = dynamic_cast<TForm*>(control)) bmp.SetSize(f->ClientWidth(), f->ClientHeight());
  if (bmp.Empty()) return;
  if (transparentBackground) {
    for (int y = 0; y < bmp.Height(); ++y) std::fill(bmp.ScanLine(y), bmp.ScanLine(y) + bmp.Width(), 0u);
  } else {
    uint32_t fill = ColorToPixel(control->Color());
    for (int y = 0; y < bmp.Height(); ++y) std::fill(bmp.ScanLine(y), bmp.ScanLine(y) + bmp.Width(), fill);
  }
  TCanvas canvas(&bmp);
  // Paint finds the control's font and colour already selected on the canvas.
  canvas.Font.Assign(control->Font());
  canvas.Brush.Color = control->Color();
  Application->Dispatch([&] { control->Paint(canvas); });
}

}  // namespace platform::forms::qt
