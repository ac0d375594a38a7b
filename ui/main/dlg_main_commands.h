// The main window's commands, one row each: where its items sit, their texts and pictures, its
// handler and when it is enabled.  The window builds its menus, pop-up menu, toolbar and wizard
// bar from the rows and enables the items by them; a new command is its enum value in
// dlg_main.h and its row in dlg_main_commands.cpp.
#pragma once
#include <cstdint>
#include <span>

#include "platform/forms/all.h"
#include "ui/main/dlg_main.h"
#include "ui/main/tools.h"

namespace ui {

// The menu a command's item sits in; the items of the operations and their two sub-menus have
// twins in the pop-up menu.
enum class CommandMenu : uint8_t { kNone, kGeneral, kOperations, kConvert, kAdvanced, kTools, kWizards, kHelp };

// When a command's items are enabled.
enum class CommandEnable : uint8_t {
  kAlways,
  kNever,      // this build has no dialog for it: its items stay off and hidden
  kSelection,  // by the selected block (`allows`)
  kHideItem,   // the hide/unhide item: HideItemFor decides
  kPending,    // while operations are pending (its wizard bar items are shown only then)
  kTool,       // while the program of `tool` exists
};

struct MainCommandRow {
  MainCommand command;
  const char* name;  // of its items, without their prefix ("mnu", "pop", "tbtn", "wbtn", "wtbtn")

  // ---- its menu item ----
  CommandMenu menu = CommandMenu::kNone;
  bool separatorBefore = false;
  const char* caption = "";
  const char* hint = "";
  pf::TShortCut shortcut = 0;  // of the main menu's item
  // The pop-up twin's caption and hint where they differ (null: the menu item's).
  const char* popupCaption = nullptr;
  const char* popupHint = nullptr;

  // ---- its toolbar button (a glyph makes one) ----
  pf::TBitmap (*glyph)() = nullptr;
  const char* toolHint = "";
  const char* toolSeparator = nullptr;  // the name of a separator before the button

  // ---- its wizard bar picture and caption buttons (a picture makes them; left to right,
  // top to bottom) ----
  pf::TBitmap (*wizardPicture)() = nullptr;
  int wizardLeft = 0, wizardTop = 0;
  const char* wizardCaption = nullptr;  // null: the menu item's

  void (TdlgMain::*handler)(pf::TObject*) = nullptr;
  CommandEnable enable = CommandEnable::kAlways;
  bool (*allows)(const TPartPanel& block) = nullptr;  // kSelection
  bool offUntilSelected = false;                       // kSelection: off before a block is selected
  Tool tool = Tool::Tesselor;                          // kTool
};

// Every command's row, in the order of MainCommand.
std::span<const MainCommandRow> CommandRows();
const MainCommandRow& CommandRow(MainCommand command);

}  // namespace ui
