// Windows error codes that the stand-ins report through GetLastError.
#pragma once
#include <cstdint>
#include <string>

namespace platform {

constexpr uint32_t kErrorSuccess = 0;
constexpr uint32_t kErrorInvalidFunction = 1;
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorPathNotFound = 3;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorInvalidDrive = 15;
constexpr uint32_t kErrorWriteProtect = 19;
constexpr uint32_t kErrorNotReady = 21;
constexpr uint32_t kErrorCrc = 23;
constexpr uint32_t kErrorSectorNotFound = 27;
constexpr uint32_t kErrorWriteFault = 29;
constexpr uint32_t kErrorReadFault = 30;
constexpr uint32_t kErrorGenFailure = 31;
constexpr uint32_t kErrorLockViolation = 33;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorDriveLocked = 108;
constexpr uint32_t kErrorNotSupported = 50;

// The system's text of an error, as FormatMessage gives it ("The system cannot find the path
// specified."); "Error N" for one it has no text for.
std::string SystemErrorMessage(uint32_t error);

// The calling thread's last error, as Win32 keeps it.
uint32_t GetLastError();
void SetLastError(uint32_t error);

}  // namespace platform
