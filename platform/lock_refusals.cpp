/*
 * Keeps one process-wide set of refused drive letters behind a mutex. Setting and asking both fold
 * the letter to upper case first, so c and C are the same drive.
 */
#include "platform/lock_refusals.h"

#include <cctype>
#include <mutex>
#include <string>

namespace platform {

namespace {

struct Refusals {
  std::mutex mutex;
  std::string letters;  // upper case, each once
};

// Built on first use, so it is ready even for a caller that runs during static initialization.
Refusals& TheRefusals() {
  static Refusals refusals;
  return refusals;
}

// The upper-case drive letter, or 0 when `letter` is none.
char DriveLetter(char letter) {
  const int upper = std::toupper(static_cast<unsigned char>(letter));
  return upper >= 'A' && upper <= 'Z' ? static_cast<char>(upper) : 0;
}

}  // namespace

void SetLockRefused(char letter, bool refused) {
  const char drive = DriveLetter(letter);
  if (drive == 0) return;
  Refusals& refusals = TheRefusals();
  std::lock_guard<std::mutex> guard(refusals.mutex);
  // Erasing first keeps a letter from being stored twice, and is all that lifting a refusal needs.
  std::erase(refusals.letters, drive);
  if (refused) refusals.letters += drive;
}

bool LockRefused(char letter) {
  const char drive = DriveLetter(letter);
  Refusals& refusals = TheRefusals();
  std::lock_guard<std::mutex> guard(refusals.mutex);
  return drive != 0 && refusals.letters.find(drive) != std::string::npos;
}

void ClearLockRefusals() {
  Refusals& refusals = TheRefusals();
  std::lock_guard<std::mutex> guard(refusals.mutex);
  refusals.letters.clear();
}

}  // namespace platform
