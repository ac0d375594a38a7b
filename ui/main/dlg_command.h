// What the dialogs that run one command object share: the command, built at construction for
// the main window's selection, and the error of that construction.  A dialog derives from its
// form class and from CommandDialog<its command>; its opener (TdlgMain::RunDialog) does
//
//   auto* dlg = NewForm<TdlgX>(owner, &selection, ...);
//   if (dlg->GetErrorCode() != 0) report it and do not show the dialog;
//   else if (dlg->ShowModal() == mrOk) refresh the map;
//   dlg->Free();
#pragma once
#include <memory>
#include <utility>

#include "engine/kvcodes.h"

namespace ui {

// The construction's error alone, for a dialog whose command is not its own.
class CommandDialogError {
 public:
  // 0 when the dialog may be shown; else the error its opener shows instead.
  KVRET GetErrorCode() const { return errorCode_; }

 protected:
  // Builds `command` from `args`.  False, the command dropped and its error kept for the
  // opener, when its construction failed.
  template <class Command, class... A>
  bool MakeCommand(std::unique_ptr<Command>& command, A&&... args) {
    command = std::make_unique<Command>(std::forward<A>(args)...);
    errorCode_ = command->GetErrorCode();
    if (errorCode_ == KV_OK) return true;
    command.reset();
    return false;
  }

  KVRET errorCode_ = KV_OK;
};

// The command the dialog runs (null once its construction failed or the form was destroyed).
template <class Cmd>
class CommandDialog : public CommandDialogError {
 public:
  Cmd* Command() const { return command_.get(); }

 protected:
  template <class... A>
  bool MakeCommand(A&&... args) {
    return CommandDialogError::MakeCommand(command_, std::forward<A>(args)...);
  }

  std::unique_ptr<Cmd> command_;
};

}  // namespace ui
