// The stop signals of a program that changes disks: SIGINT, SIGTERM and SIGHUP.
//
// The first one asks for a stop and nothing more: the engine's operation in progress ends at
// its next progress call where cancelling is allowed, as if the person had pressed Cancel (so
// it leaves nothing half-written), and a move past its point of no return, where cancelling is
// not allowed, runs to its end; the program then ends at its next safe point
// (EndForStopSignal).  A second signal ends the process at once, as the signal does by default
// (a move cut short so is finished at the next start, from its journal).
#pragma once

namespace platform {

// Installs the handlers of the three signals.
void InstallStopSignals();
// The signal of a stop asked for and not yet carried out; 0 for none.
int StopRequested();
// At a safe point: when a stop was asked for, the process ends with that signal's default
// action (its exit status says which); otherwise nothing happens.
void EndForStopSignal();
// Forgets a stop asked for (tests).
void ForgetStopRequest();

}  // namespace platform
