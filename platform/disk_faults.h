// Fault hooks of the disk driver stand-in: what a test or machine.ini can make a disk do.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "platform/winerror.h"

namespace platform {

struct TransientFault {
  uint32_t failures = 1;                 // how many reads fail before one succeeds
  uint32_t error = kErrorReadFault;
};

struct FaultPlan {
  // A request that touches one of these sectors fails as a whole; a failed write writes
  // none of its sectors.
  std::map<uint64_t, uint32_t> badRead;          // sector -> Windows error of a read
  std::map<uint64_t, uint32_t> badWrite;         // sector -> Windows error of a write
  // Each read that touches the sector uses up one failure.
  std::map<uint64_t, TransientFault> transient;  // sector -> reads fail this often, then succeed
  // Power loss: after this many sectors have been written, every later write is lost
  // (the request still reports success, as the program would never learn otherwise).
  // A request that crosses the limit is torn: only its first sectors reach the disk.
  std::optional<uint64_t> powerLossAfterSectors;
  bool readOnly = false;                  // writes fail with kErrorWriteProtect
  // Flushes fail with this error (the host's EIO on fdatasync: written sectors that may never
  // reach the medium) once `flushesBeforeFailure` flushes have succeeded.
  std::optional<uint32_t> flushError;
  uint32_t flushesBeforeFailure = 0;
  // A signal sent to the process itself once this many sectors have been written (after the
  // write that reaches the count), as if someone had sent it then: a test hook for the
  // programs' handling of SIGINT, SIGTERM and SIGHUP.  Each is sent once.
  struct SignalAt {
    uint64_t sectors;
    int signal;
  };
  std::vector<SignalAt> signals;
};

}  // namespace platform
