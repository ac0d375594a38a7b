// Right-to-left presentation of the toolkit's widgets, from the platform's window styles and
// menu-type bits (bidi.h).  The painted controls read the styles in their own Paint.
#include "platform/forms/qt/qt_bidi.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QTextOption>

#include "platform/forms/bidi.h"
#include "platform/forms/forms.h"
#include "platform/forms/menus.h"
#include "platform/forms/stdctrls.h"

namespace platform::forms::qt {

namespace {

Qt::LayoutDirection Direction(bool rtl) { return rtl ? Qt::RightToLeft : Qt::LeftToRight; }

void SetDirection(QWidget* widget, bool rtl) {
  if (widget->layoutDirection() != Direction(rtl)) widget->setLayoutDirection(Direction(rtl));
}

}  // namespace

void ApplyBidi(QWidget* widget, TControl* control) {
  auto* w = dynamic_cast<TWinControl*>(control);
  if (!widget || !w || dynamic_cast<TForm*>(control)) return;
  const unsigned ex = w->ExStyle(), style = w->WindowStyle();
  const bool reading = ex & WS_EX_RTLREADING;
  const bool right = ex & WS_EX_RIGHT;
  // A check box or radio button whose box stands right of its text is laid out right to
  // left: by its alignment (text left of the box) or by the style.
  if (auto* box = dynamic_cast<TCheckBox*>(control)) {
    SetDirection(widget, reading || (style & BS_LEFTTEXT) || box->Alignment == TAlignment::taLeftJustify);
  } else if (auto* radio = dynamic_cast<TRadioButton*>(control)) {
    SetDirection(widget, reading || (style & BS_LEFTTEXT) || radio->Alignment == TAlignment::taLeftJustify);
  } else if (auto* edit = dynamic_cast<QLineEdit*>(widget)) {
    SetDirection(widget, reading);
    Qt::Alignment a = (right || (style & ES_RIGHT)) ? Qt::AlignRight : Qt::AlignLeft;
    if (edit->alignment() != (a | Qt::AlignVCenter)) edit->setAlignment(a | Qt::AlignVCenter);
  } else if (auto* memo = dynamic_cast<QPlainTextEdit*>(widget)) {
    SetDirection(widget, reading || (ex & WS_EX_LEFTSCROLLBAR));
    auto* m = static_cast<TMemo*>(control);
    Qt::Alignment a = right || m->Alignment == TAlignment::taRightJustify ? Qt::AlignRight
                      : m->Alignment == TAlignment::taCenter           ? Qt::AlignHCenter
                                                                       : Qt::AlignLeft;
    QTextOption option = memo->document()->defaultTextOption();
    if (option.alignment() != a) {
      option.setAlignment(a);
      memo->document()->setDefaultTextOption(option);
    }
  } else if (auto* combo = dynamic_cast<QComboBox*>(widget)) {
    // Right to left: the arrow on the left, the lines and the field's text on the right.
    SetDirection(widget, reading);
    if (QLineEdit* line = combo->lineEdit())
      line->setAlignment((right ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
  } else {
    SetDirection(widget, reading);
  }
}

void ApplyMenuBarBidi(QMenuBar* bar, const TMainMenu* menu) {
  bool rtl = false;
  for (TMenuItem* item : menu->VisibleItems()) {
    rtl = item->TypeFlags() & MFT_RIGHTORDER;
    break;
  }
  SetDirection(bar, rtl);
}

}  // namespace platform::forms::qt
