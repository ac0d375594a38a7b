// How a program of the project starts: the one place that picks the toolkit's widget set.
//
// The form classes know the toolkit only through the widget set (widgetset.h); the program
// installs one at its start.  Every program (kelvmain, tessmain, mover, the tools) and every
// test program's main starts the application object through InitializeApplication; the three
// programs with windows start through StartProgram, which does that among the other steps
// every start shares:
//
//   std::vector<std::string> arguments;
//   if (platform::forms::StartProgram("mover", "Mover", argc, argv, {}, arguments))
//     ... platform::CurrentMachine(), arguments ...
//   platform::forms::Application->Finalize();   // in main, on every road
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace platform {
struct Machine;
}

namespace platform::forms {

// Starts the application object with the Qt widget set (once; later calls do nothing).  The
// toolkit takes its own options ("-platform offscreen") out of `argv`, which must live as long
// as the program (it ends with a null).
void InitializeApplication(int argc = 0, char** argv = nullptr);

// Loads the machine a program runs on into `machine`; false and the message in `error`.
using TMachineLoader = std::function<bool(Machine& machine, std::string& error)>;

// The machine folder's machine (platform::LoadMachine of MachineFolder()), with the program
// folder and module name of the stub that started the program (AdoptLaunchModule).
bool LoadProgramMachine(Machine& machine, std::string& error);

// The start, in order: the machine loaded (`load`; empty: LoadProgramMachine); the
// application object started with the arguments (InitializeApplication, on a copy of them kept
// for the whole run); the answers of KV_UI_SCRIPT installed (script_answers.h); then a machine
// that did not load is told on standard error and in a box (its message under `errorCaption`,
// OK with the error icon); otherwise it becomes the current machine (platform::CurrentMachine)
// and `arguments` gets the words after the program's path, without the toolkit's own options.
// False when the program ends there with exit status 1: a script that cannot be read (said on
// standard error, "NAME: message") or a machine that did not load.
bool StartProgram(const char* name, const std::string& errorCaption, int argc, char** argv,
                  const TMachineLoader& load, std::vector<std::string>& arguments);

}  // namespace platform::forms
