/*
 * Keeps one last-error value per thread and turns error codes into English text. SetLastError
 * stores and GetLastError reads the same thread-local variable, so a failure on one thread never
 * shows on another. SystemErrorMessage does not touch that variable: it works only from the code
 * it is given.
 */
#include "platform/winerror.h"

namespace platform {

namespace {
thread_local uint32_t lastError = kErrorSuccess;
}  // namespace

std::string SystemErrorMessage(uint32_t error) {
  static constexpr struct {
    uint32_t error;
    const char* text;
  } kTexts[] = {
      {kErrorSuccess, "The operation completed successfully."},
      {kErrorFileNotFound, "The system cannot find the file specified."},
      {kErrorPathNotFound, "The system cannot find the path specified."},
      {kErrorAccessDenied, "Access is denied."},
      {kErrorWriteProtect, "The media is write protected."},
      {kErrorWriteFault, "The system cannot write to the specified device."},
      {kErrorReadFault, "The system cannot read from the specified device."},
      {32, "The process cannot access the file because it is being used by another process."},
      {80, "The file exists."},
      {112, "There is not enough space on the disk."},
      {123, "The filename, directory name, or volume label syntax is incorrect."},
      {183, "Cannot create a file when that file already exists."},
  };
  // A linear scan, so the table needs no order; a code without an entry, such as 33, gives "Error
  // 33".
  for (const auto& t : kTexts)
    if (t.error == error) return t.text;
  return "Error " + std::to_string(error);
}

uint32_t GetLastError() { return lastError; }

void SetLastError(uint32_t error) { lastError = error; }

}  // namespace platform
