// The application object of the mover: its start (InitInstance), its end (ExitInstance), its
// two switches and its help topic.
//
// InitInstance, in order: the resource library ("Can't Load Resources." and the end when it
// is missing); the title; a second instance or a component runtime that cannot start ends
// silently; the help file beside the program; the switches; with -O only the drive dialog;
// otherwise the file database (message 1213 when its class is not there, 1214 when it cannot
// be initialised), then the wizard, run modally; the database is released when it returns.
// InitInstance always returns false: the program ends when it returns.
#pragma once
#include <string>
#include <vector>

#include "mover/utility/yresources.h"
#include "platform/forms/types.h"

namespace mover {

// The program's own string: the only text it holds besides the resource library's.
inline constexpr const char* kCantLoadResources = "Can't Load Resources.";
inline constexpr const char* kResourceLibrary = "varnolde.dll";
inline constexpr const char* kHelpFileName = "Shiftwel.hlp";

struct MoverSwitches {
  bool dryRun = false;       // -D: the move goes through its list without changing anything
  bool drivesOnly = false;   // -O: only the drive dialog
};
// The switches of the program's arguments (its own path left out): an argument that starts
// with "-" selects the switch of the letter right after it, in either case; nothing else does.
MoverSwitches ParseSwitches(const std::vector<std::string>& arguments);

class MoverApp {
 public:
  bool InitInstance(const std::vector<std::string>& arguments);
  int ExitInstance();

  // The topic the help command shows.
  void SetHelpContext(int topic) { helpContext_ = topic; }
  int HelpContext() const { return helpContext_; }
  // The help command: the current topic of the help file.
  void ShowHelp() const;
  const std::string& HelpFile() const { return helpFile_; }
  const MoverSwitches& Switches() const { return switches_; }

 private:
  utility::HINSTANCE resources_ = nullptr;
  bool oleStarted_ = false;
  int helpContext_ = 0;
  std::string helpFile_;
  MoverSwitches switches_;
};

// The one application object.
MoverApp& TheApp();

// A message box with the program's title; while it shows, the help topic is `helpTopic`
// (0: the current one).  The answer.
int AppMessageBox(const std::string& text, unsigned flags, int helpTopic = 0);

}  // namespace mover
