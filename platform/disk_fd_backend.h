// A disk back-end over an open file descriptor, shared by the image-file and block-device
// back-ends.  Transfers go through pread/pwrite, so a sparse image stays sparse where
// nothing is written.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "platform/disk_backend.h"
#include "platform/disk_lock.h"

namespace platform {

// Takes ownership of `fd` (closed with the back-end, through the image's lock when there is
// one: the lock owns the descriptor then).  `sectors` is the disk's size; a back-end that
// is not writable refuses writes with kErrorWriteProtect, `readOnlyReason` says why.
std::unique_ptr<DiskBackend> MakeDescriptorBackend(int fd, uint64_t sectors, bool writable,
                                                   std::string description,
                                                   std::string readOnlyReason = {},
                                                   std::unique_ptr<ImageLock> lock = nullptr);

// "path: reason" for a failed system call, from errno.
std::string SystemErrorText(const std::string& path, const std::string& what, int error);

}  // namespace platform
