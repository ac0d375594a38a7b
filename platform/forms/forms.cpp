/*
 * Takes a form through creation, showing, activation, closing and deletion, and routes its dialog
 * keys. Most event handlers run through Application->Dispatch, while work that must wait for the
 * event loop goes through PostCall. Posted calls hold a weak pointer to alive_ and check it before
 * touching the form, which may be gone by then. A modal form is closed by setting modalResult_,
 * which the loop in ShowModal picks up.
 */
#include "platform/forms/forms.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "platform/forms/application.h"
#include "platform/forms/menus.h"
#include "platform/forms/stdctrls.h"
#include "platform/forms/winhooks.h"

namespace platform::forms {

TForm::TForm(TComponent* owner) : TWinControl(owner) {
  SetState(csCreating);
  // Goes past TForm::SetVisible, whose hide path would notify the window layer about a form still
  // under construction.
  TControl::SetVisible(false);
  SetParentFont(false);
  SetBounds(0, 0, 320 + 8, 240 + 27);
}

// Clearing the shared flag turns calls that are still posted for this form into no-ops.
TForm::~TForm() {
  *alive_ = false;
  if (Application->mainForm_ == this) Application->mainForm_ = nullptr;
}

void TForm::AfterConstruction() {
  ClearState(csCreating);
  // Walks a copy, so a Loaded that adds or removes components does not upset the iteration. It
  // comes before DoCreate so that OnCreate finds the components loaded.
  for (TComponent* c : std::vector<TComponent*>(Components())) c->Loaded();
  created_ = true;
  DoCreate();
}

void TForm::DoCreate() {
  if (OnCreate) OnCreate(this);
}

void TForm::BeforeDestruction() {
  SetState(csDestroying);
  if (OnDestroy) {
    // The handler is copied first so that it can replace or clear OnDestroy while it runs. The
    // base class is called last, after the handler has finished with the form.
    TNotifyEvent handler = OnDestroy;
    Application->Dispatch([&] { handler(this); });
  }
  if (Application->mainForm_ == this) Application->mainForm_ = nullptr;
  TWinControl::BeforeDestruction();
}

void TForm::SetBorderStyle(TFormBorderStyle b) {
  // Measured under the old style and applied again under the new one, so the client area keeps its
  // size and the outer size changes. A client width of 320 is 328 outside when sizeable and 320
  // with bsNone, unless the minimum size applies.
  TRect client = ClientRect();
  borderStyle_ = b;
  SetClientSize(client.Width(), client.Height());
  Changed(TAspect::Style);
}

void TForm::SetBounds(int left, int top, int width, int height) {
  TWinControl::SetBounds(left, top, std::max(width, MinTrackWidth), std::max(height, MinTrackHeight));
}

TRect TForm::FrameInsets() const {
  int frame = 0, caption = 0;
  switch (borderStyle_) {
    case TFormBorderStyle::bsNone: break;
    case TFormBorderStyle::bsSizeable: frame = 4; caption = kCaptionHeight + 1; break;
    case TFormBorderStyle::bsToolWindow: frame = 3; caption = 15; break;
    case TFormBorderStyle::bsSizeToolWin: frame = 4; caption = 15; break;
    default: frame = 3; caption = kCaptionHeight + 1; break;
  }
  int menu = menu_ ? kMenuBarHeight : 0;
  // The caption and menu bar count only towards the top: a bsToolWindow form without a menu has 3
  // + 15 = 18 there and 3 on the other sides.
  return Rect(frame, frame + caption + menu, frame, frame);
}

TRect TForm::ClientRect() const {
  TRect f = FrameInsets();
  return Rect(0, 0, std::max(0, Width() - f.left - f.right), std::max(0, Height() - f.top - f.bottom));
}

// As with the border style, the client size is read before the insets change. The old menu's
// callback is removed because it captures this form, and the free notification lets Notification
// clear menu_ when the menu is deleted.
void TForm::SetMenu(TMainMenu* m) {
  TRect client = ClientRect();
  if (menu_) {
    menu_->OnMenuChanged = nullptr;
    RemoveFreeNotification(menu_);
  }
  menu_ = m;
  if (m) {
    FreeNotification(m);
    m->OnMenuChanged = [this] { Changed(TAspect::Menu); };
  }
  SetClientSize(client.Width(), client.Height());
  Changed(TAspect::Menu);
}

void TForm::SetActiveControl(TWinControl* c) {
  if (activeControl_) RemoveFreeNotification(activeControl_);
  activeControl_ = c;
  if (c) FreeNotification(c);
}

void TForm::Notification(TComponent* component, TOperation operation) {
  TWinControl::Notification(component, operation);
  if (operation != TOperation::opRemove) return;
  if (component == menu_) menu_ = nullptr;
  if (component == activeControl_) activeControl_ = nullptr;
}

void TForm::Show() { SetVisible(true); }

void TForm::SetVisible(bool v) {
  if (v == Visible()) return;
  if (v) {
    HandleNeeded();
    // OnShow runs with the window handle present but Visible() still false, so the handler can
    // prepare the form before it appears.
    DoShow();
    TControl::SetVisible(true);
    NotifyFormWindowChanged(this);
    // The first activation comes from the event loop once the window is up, whether or not
    // the toolkit reports one.
    if (WidgetSet()) {
      std::weak_ptr<bool> alive = alive_;
      WidgetSet()->PostCall([this, alive] {
        if (auto a = alive.lock(); a && *a && Visible()) Activate();
      });
    }
  } else {
    TControl::SetVisible(false);
    NotifyFormWindowChanged(this);
    if (OnHide && !Destroying()) Application->Dispatch([&] { OnHide(this); });
    // Hiding clears the flag without calling OnDeactivate, so the next show can activate the form
    // again.
    active_ = false;
  }
}

void TForm::DoShow() {
  if (OnShow && !Destroying()) Application->Dispatch([&] { OnShow(this); });
}

// The active_ test makes repeated calls harmless: the posted activation and one reported by the
// toolkit together give a single OnActivate.
void TForm::Activate() {
  if (active_ || Destroying()) return;
  active_ = true;
  if (OnActivate) Application->Dispatch([&] { OnActivate(this); });
}

void TForm::Deactivate() {
  if (!active_ || Destroying()) return;
  active_ = false;
  if (OnDeactivate) Application->Dispatch([&] { OnDeactivate(this); });
}

bool TForm::CloseQuery() {
  bool canClose = true;
  if (OnCloseQuery) Application->Dispatch([&] { OnCloseQuery(this, canClose); });
  return canClose;
}

TModalResult TForm::ShowModal() {
  if (Visible() || modal_) throw EFormError("Cannot make a visible window modal");
  if (!WidgetSet()) throw EFormError("The application is not initialised");
  std::weak_ptr<bool> alive = alive_;
  SendCancelMode();  // a press or drag under way ends before the modal form takes the mouse
  // Set together with the result before Show, so a Close or a result set from OnShow is kept and
  // seen by the loop below.
  modal_ = true;
  modalResult_ = mrNone;
  Changed(TAspect::Style);
  Show();
  // A modal-form service answers in place of a user, from the event loop, until the form has
  // a result.
  auto answer = std::make_shared<std::function<void()>>();
  *answer = [this, alive, weak = std::weak_ptr<std::function<void()>>(answer)] {
    // The function holds only a weak pointer to itself, as a shared one would keep it alive for
    // ever. Each posted call gives the service one turn and posts the next while there is no
    // result; once ShowModal returns, the pointer has expired and the chain ends.
    if (!Application->ModalFormService() || !WidgetSet()) return;
    WidgetSet()->PostCall([this, alive, weak] {
      TModalFormService* service = Application->ModalFormService();
      auto a = alive.lock();
      if (!a || !*a || !modal_ || modalResult_ != mrNone || !service) return;
      Application->Dispatch([&] { service->Answer(*this); });
      if (auto again = weak.lock(); again && *a && modal_ && modalResult_ == mrNone) (*again)();
    });
  };
  (*answer)();
  while (true) {
    Application->HandleMessage();
    // Must come before any member is read, because handling a message may have deleted the form.
    if (alive.expired() || !*alive.lock()) throw EFormError("A modal form was deleted while shown");
    // Termination ends the loop without asking OnCloseQuery or OnClose, so a handler cannot hold
    // it up.
    if (Application->Terminated()) {
      modalResult_ = mrCancel;
      break;
    }
    if (modalResult_ == mrNone) continue;
    if (!CloseQuery()) {
      // A refused close clears the result, or the loop would ask again after each message, and
      // restarts the service's turns, which stopped when a result was set.
      modalResult_ = mrNone;
      (*answer)();
      continue;
    }
    TCloseAction action = TCloseAction::caHide;
    if (OnClose) Application->Dispatch([&] { OnClose(this, action); });
    if (action == TCloseAction::caNone) {
      modalResult_ = mrNone;
      (*answer)();
      continue;
    }
    // Release only posts the deletion, so the members used below are still there.
    if (action == TCloseAction::caFree) Release();
    break;
  }
  // Saved before Hide, whose OnHide handler could change it.
  TModalResult result = modalResult_;
  Hide();
  modal_ = false;
  Changed(TAspect::Style);
  return result;
}

void TForm::Close() {
  if (modal_) {
    modalResult_ = mrCancel;  // ShowModal asks OnCloseQuery and OnClose
    return;
  }
  if (!CloseQuery()) return;
  TCloseAction action = TCloseAction::caHide;
  if (OnClose) Application->Dispatch([&] { OnClose(this, action); });
  if (action == TCloseAction::caNone) return;
  // Closing the main form ends the application for every action except caNone.
  if (Application->MainForm() == this) {
    Application->Terminate();
    return;
  }
  if (action == TCloseAction::caFree) Release();
  else Hide();
}

// Deletion waits for the event loop so that handlers of this form still on the stack can finish.
// After two calls, the second finds the flag cleared and does nothing.
void TForm::Release() {
  if (!WidgetSet()) return;
  std::weak_ptr<bool> alive = alive_;
  WidgetSet()->PostCall([this, alive] {
    if (auto a = alive.lock(); a && *a) Free();
  });
}

// A doubled ampersand is literal text and is skipped as a pair, so "A&&B &Copy" gives 'C'. A
// single one at the end marks nothing, and 0 means no accelerator.
int AccelChar(const std::string& caption) {
  for (size_t i = 0; i + 1 < caption.size(); ++i) {
    if (caption[i] != '&') continue;
    if (caption[i + 1] == '&') {
      ++i;
      continue;
    }
    return std::toupper(static_cast<unsigned char>(caption[i + 1]));
  }
  return 0;
}

bool IsAccel(int key, const std::string& caption) {
  const int accel = AccelChar(caption);
  return accel != 0 && accel == std::toupper(key);
}

namespace {
// Searches depth first in child order. Hidden containers are skipped with all they hold, and a
// hidden or disabled button does not count.
TButton* FindButton(const TWinControl* parent, bool wantDefault) {
  for (TControl* c : parent->Controls()) {
    if (auto* b = dynamic_cast<TButton*>(c)) {
      if ((wantDefault ? b->Default() : b->Cancel) && b->Visible() && b->Enabled()) return b;
    } else if (auto* w = dynamic_cast<TWinControl*>(c)) {
      if (!w->Visible()) continue;
      if (TButton* found = FindButton(w, wantDefault)) return found;
    }
  }
  return nullptr;
}

// The enabled labels whose caption marks `key` as their accelerator ("&Name" for N), through
// the visible children in creation order.
void FindAccelLabels(const TWinControl* parent, int key, std::vector<TLabel*>& out) {
  for (TControl* c : parent->Controls()) {
    if (!c->Visible()) continue;
    if (auto* l = dynamic_cast<TLabel*>(c); l && l->ShowAccelChar && l->Enabled() && IsAccel(key, l->Caption()))
      out.push_back(l);
    if (auto* w = dynamic_cast<TWinControl*>(c)) FindAccelLabels(w, key, out);
  }
}

// The first control of `c`'s subtree that Tab stops at.
TWinControl* FirstTabStop(TControl* c) {
  auto* w = dynamic_cast<TWinControl*>(c);
  // A hidden or disabled container rules out its whole subtree.
  if (w == nullptr || !w->Visible() || !w->Enabled()) return nullptr;
  if (w->TabStop() && w->CanFocus()) return w;
  for (TControl* child : w->Controls())
    if (TWinControl* found = FirstTabStop(child)) return found;
  return nullptr;
}

// The control a label's accelerator focuses: its FocusControl, else the first control after
// it (its later siblings, then those of its parents) that Tab stops at.
TWinControl* AccelTarget(TLabel* label) {
  // An explicit FocusControl that cannot take the focus yields nothing; the search below is not
  // tried in its place.
  if (label->FocusControl != nullptr) return label->FocusControl->CanFocus() ? label->FocusControl : nullptr;
  // Climbs one parent at a time and looks only at later siblings, so a label that is last in its
  // panel goes on to the controls after the panel.
  for (const TControl* c = label; c->Parent() != nullptr; c = c->Parent()) {
    const std::vector<TControl*>& siblings = c->Parent()->Controls();
    for (auto it = std::find(siblings.begin(), siblings.end(), c) + 1; it < siblings.end(); ++it)
      if (TWinControl* found = FirstTabStop(*it)) return found;
  }
  return nullptr;
}

// Offers an accelerator to the visible controls, depth first, until one takes it.
bool OfferDialogChar(const TWinControl* parent, int key) {
  for (TControl* c : parent->Controls()) {
    if (!c->Visible()) continue;
    if (c->DialogChar(key)) return true;
    if (auto* w = dynamic_cast<TWinControl*>(c); w && OfferDialogChar(w, key)) return true;
  }
  return false;
}
}  // namespace

TButton* TForm::DefaultButton() const { return FindButton(this, true); }
TButton* TForm::CancelButton() const { return FindButton(this, false); }

// Plain Return and Escape go to the buttons first, then Alt with a character to the accelerators.
// Whatever finds no taker, such as Return without a default button, is tried as a menu shortcut.
bool TForm::DialogKey(int key, unsigned shift) {
  if (key == VK_RETURN && shift == 0) {
    if (TButton* b = DefaultButton()) {
      Application->Dispatch([&] { b->Click(); });
      return true;
    }
  }
  if (key == VK_ESCAPE && shift == 0) {
    if (TButton* b = CancelButton()) {
      Application->Dispatch([&] { b->Click(); });
      return true;
    }
  }
  if ((shift & ssAlt) && key > 0 && key < 128 && Mnemonic(key)) return true;
  return IsShortCut(key, shift);
}

bool TForm::Mnemonic(int key) {
  std::vector<TLabel*> labels;
  FindAccelLabels(this, key, labels);
  std::vector<TWinControl*> targets;
  for (TLabel* l : labels)
    if (TWinControl* target = AccelTarget(l)) targets.push_back(target);
  if (!targets.empty()) {
    // With several, the one after the control that has the focus.
    size_t next = 0;
    // The modulo wraps round: with three targets and the focus on index 2, the next is 0. If none
    // has the focus, the first is used.
    for (size_t i = 0; i < targets.size(); ++i)
      if (targets[i] == activeControl_) next = (i + 1) % targets.size();
    TWinControl* target = targets[next];
    Application->Dispatch([&] {
      target->SetFocus();
      // A leave check of the control that had the focus may have kept it.
      if (auto* edit = dynamic_cast<TEdit*>(target); edit && edit->AutoSelect && activeControl_ == edit)
        edit->SelectAll();
    });
    return true;
  }
  bool taken = false;
  // Controls see the key only when no label led to a target.
  Application->Dispatch([&] { taken = OfferDialogChar(this, key); });
  return taken;
}

bool TForm::IsShortCut(int key, unsigned shift) {
  if (!menu_ || key <= 0) return false;
  TShortCut sc = static_cast<unsigned>(key) | ((shift & ssShift) ? scShift : 0) |
                 ((shift & ssCtrl) ? scCtrl : 0) | ((shift & ssAlt) ? scAlt : 0);
  // A disabled item does not consume the key, so the caller can still use it.
  if (TMenuItem* item = menu_->FindItem(sc); item && item->Enabled()) {
    item->Click();
    return true;
  }
  return false;
}

void TForm::Paint(TCanvas&) {}

}  // namespace platform::forms
