// The lock that keeps one kelvmain per machine.  A running kelvmain holds kInstanceLockName in
// its machine folder locked (flock, exclusive); the lock goes with the process, so a crash
// never blocks the next start.  Programs that must wait for kelvmain to end (the tool
// launcher) poll InstanceLockFree.  Another program keeps its own single instance with a lock
// file of another name in the same folder.  A restart of the machine keeps the lock held until
// the machine has booted again (platform/restart.h).
#pragma once
#include <string>

namespace platform {

inline constexpr const char* kInstanceLockName = "kelvmain.lock";

// The lock file of a machine folder.
std::string InstanceLockPath(const std::string& machineFolder, const char* name = kInstanceLockName);

class InstanceLock {
 public:
  // Tries once to take the machine's lock (creating the file when needed).
  explicit InstanceLock(const std::string& machineFolder, const char* name = kInstanceLockName);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Whether this object holds the lock.
  bool Held() const { return fd_ >= 0; }
  // The errno of a failed attempt other than "held elsewhere" (EWOULDBLOCK); 0 otherwise.
  int Error() const { return error_; }

 private:
  int fd_ = -1;
  int error_ = 0;
};

// Whether no open file holds the machine's lock now (true when the file does not exist).
bool InstanceLockFree(const std::string& machineFolder);

}  // namespace platform
