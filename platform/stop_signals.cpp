#include "platform/stop_signals.h"

#include <csignal>

namespace platform {

namespace {

volatile std::sig_atomic_t gRequested = 0;

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Ends the process with the signal's default action.
void DieBy(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal);
}

void OnStopSignal(int signal) {
  if (gRequested != 0) {
    DieBy(signal);   // the second: at once
    return;
  }
  gRequested = signal;
}

}  // namespace

void InstallStopSignals() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  for (int signal : kSignals) sigaction(signal, &action, nullptr);
}

int StopRequested() { return gRequested; }

void EndForStopSignal() {
  if (gRequested != 0) DieBy(gRequested);
}

void ForgetStopRequest() { gRequested = 0; }

}  // namespace platform
