// The local socket through which a second start of kelvmain on a machine asks the running one
// to show its main window.  The first instance, holding the machine's instance lock, listens;
// a start that cannot take the lock calls RequestActivation and ends.
//
// The socket lives in Linux's abstract namespace: it has no file, so nothing is left behind
// when the process dies.  Its name is made from the user id and the machine folder
// ("kelvane-<uid>-<hash of the absolute folder>"), and the listener serves only connections of
// its own user.  A request is the line "activate\n"; the answer "ok\n" says it was taken.
#pragma once
#include <string>

namespace platform {

// The socket name of a machine folder for the current user (without the leading NUL of the
// abstract namespace).
std::string InstanceSocketName(const std::string& machineFolder);

class InstanceListener {
 public:
  // Starts listening for the machine; see Listening and Error.
  explicit InstanceListener(const std::string& machineFolder);
  ~InstanceListener();
  InstanceListener(const InstanceListener&) = delete;
  InstanceListener& operator=(const InstanceListener&) = delete;

  bool Listening() const { return fd_ >= 0; }
  // The errno of a failed start (EADDRINUSE: another process listens for the machine).
  int Error() const { return error_; }
  // Serves the connections waiting now, without blocking for new ones: returns how many
  // activation requests came.  Connections of other users and other requests are closed
  // unanswered.
  int Poll();

 private:
  int fd_ = -1;
  int error_ = 0;
};

// Asks the instance listening for the machine to show and activate its main window, trying
// for up to timeoutMs (the first instance may still be starting).  True when the request was
// taken.
bool RequestActivation(const std::string& machineFolder, int timeoutMs);

}  // namespace platform
