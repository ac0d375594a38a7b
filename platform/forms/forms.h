// Forms.
//
// A form is built in two phases.  The constructor of a form class builds its controls (the
// form's layout: everything exists with its design-time texts); then, once the object is
// complete, AfterConstruction runs the steps that may call back into the derived class:
// a translated form translates itself there, and finally OnCreate fires.  NewForm does both:
//
//   auto* dlg = NewForm<TdlgResize>(owner, ...);   // construct, AfterConstruction
//   if (dlg->ShowModal() == mrOk) ...
//   dlg->Free();                                   // OnDestroy, owned components, the form
//
// ShowModal shows the form and handles events until ModalResult is set (by a button's
// ModalResult, by code, or mrCancel by closing the window); then OnCloseQuery may refuse, in
// which case ModalResult goes back to 0 and the form stays.  After the form is shown, the
// first OnActivate fires exactly once; later ones fire only after the form lost activation.
//
// Width and Height include the window frame (caption and border, as the platform draws
// them); ClientWidth and ClientHeight are the area inside, below the main menu.
#pragma once
#include <memory>
#include <string>

#include "platform/forms/controls.h"

namespace platform::forms {

class TMainMenu;
class TButton;

enum class TFormBorderStyle { bsNone, bsSingle, bsSizeable, bsDialog, bsToolWindow, bsSizeToolWin };
enum class TPosition { poDesigned, poDefault, poScreenCenter, poMainFormCenter, poOwnerFormCenter };
enum class TWindowState { wsNormal, wsMinimized, wsMaximized };
enum TBorderIcon : unsigned { biSystemMenu = 1, biMinimize = 2, biMaximize = 4, biHelp = 8 };

// The non-client metrics the forms are laid out with (Windows 9x, small fonts).
inline constexpr int kCaptionHeight = 18;  // caption bar, plus the one-pixel line under it
inline constexpr int kMenuBarHeight = 19;

class TForm : public TWinControl {
  KV_FORMS_CLASS(TForm, TWinControl)
 public:
  explicit TForm(TComponent* owner);
  ~TForm() override;

  // Phase two: runs after the constructor of the most derived class.
  virtual void AfterConstruction();
  void BeforeDestruction() override;

  TFormBorderStyle BorderStyle() const { return borderStyle_; }
  void SetBorderStyle(TFormBorderStyle b);
  unsigned BorderIcons = biSystemMenu | biMinimize | biMaximize;
  TPosition Position = TPosition::poDesigned;
  TWindowState WindowState = TWindowState::wsNormal;  // applied when the form is shown
  // The form's OnKeyDown sees the keys of its controls first.
  bool KeyPreview = false;

  // The smallest size the window can be given (Width and Height, frame included; 0: none).
  int MinTrackWidth = 0, MinTrackHeight = 0;
  void SetBounds(int left, int top, int width, int height) override;

  // The frame around the client area (left, top, right, bottom thickness).
  TRect FrameInsets() const;
  TRect ClientRect() const override;

  TMainMenu* Menu() const { return menu_; }
  void SetMenu(TMainMenu* m);
  TWinControl* ActiveControl() const { return activeControl_; }
  void SetActiveControl(TWinControl* c);

  // ---- showing and closing ----
  void Show();
  void Hide() { SetVisible(false); }
  void SetVisible(bool v) override;
  TModalResult ShowModal();
  TModalResult ModalResult() const { return modalResult_; }
  void SetModalResult(TModalResult r) { modalResult_ = r; }
  bool Modal() const { return modal_; }
  // Asks OnCloseQuery, then OnClose; a modal form ends with mrCancel, a shown one hides (or
  // is released with caFree).
  void Close();
  // Frees the form from the event loop, after the pending events.  A form's own event
  // handlers use Release, never Free: the form's window is still busy with the event.
  void Release();
  virtual bool CloseQuery();
  bool Active() const { return active_; }

  // The OK / Cancel buttons that Enter and Escape press (the first Default / Cancel button).
  TButton* DefaultButton() const;
  TButton* CancelButton() const;

  TNotifyEvent OnCreate, OnDestroy, OnShow, OnHide, OnActivate, OnDeactivate;
  TCloseQueryEvent OnCloseQuery;
  TCloseEvent OnClose;

  // ---- entry points of the widget set ----
  // The window became the active one / lost it.
  void Activate();
  void Deactivate();
  // The window's close box or Alt+F4.
  void SystemClose() { Close(); }
  // Keys the focused control left alone: Enter, Escape, Alt + a label's accelerator and menu
  // shortcuts.  True when used.
  bool DialogKey(int key, unsigned shift);
  // Alt + a letter or digit, before the focused control sees it (it never reaches a text as a
  // character): a label that marks `key` gives the focus to its FocusControl, a text field
  // there with its text selected (a label without one, to the next control after it that
  // takes the focus); several such labels take the key in turn, starting after the one whose
  // control has the focus.  Else the controls' own accelerators (DialogChar).  True when used.
  bool Mnemonic(int key);
  // A key pressed anywhere in the form, before the focused control sees it: a shortcut of an
  // enabled item of the form's menu clicks the item (as the platform's accelerators come
  // first).  True when used.
  bool IsShortCut(int key, unsigned shift);

  bool CustomPainted() const override { return true; }
  void Paint(TCanvas& canvas) override;

 protected:
  virtual void DoCreate();
  virtual void DoShow();
  void Notification(TComponent* component, TOperation operation) override;

 private:
  TFormBorderStyle borderStyle_ = TFormBorderStyle::bsSizeable;
  TMainMenu* menu_ = nullptr;
  TWinControl* activeControl_ = nullptr;
  TModalResult modalResult_ = mrNone;
  bool modal_ = false, active_ = false, created_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Whether `caption` marks `key` (a letter or digit, any case) as its accelerator: the
// character after a single '&' ("&&" is a literal '&').
bool IsAccel(int key, const std::string& caption);
// The accelerator `caption` marks, in upper case; 0 when none.
int AccelChar(const std::string& caption);

// Builds a form in both phases; deletes it again and passes the exception on when
// OnCreate (or translation) fails.
template <class F, class... Args>
F* NewForm(TComponent* owner, Args&&... args) {
  F* form = new F(owner, std::forward<Args>(args)...);
  try {
    form->AfterConstruction();
  } catch (...) {
    form->Free();
    throw;
  }
  return form;
}

}  // namespace platform::forms
