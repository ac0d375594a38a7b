#include "platform/lock_refusals.h"

#include <array>
#include <cctype>
#include <mutex>

namespace platform {

namespace {

constexpr size_t kLetterCount = 26;

struct Refusals {
  std::mutex mutex;
  std::array<bool, kLetterCount> refused{};
};

Refusals& TheRefusals() {
  static Refusals refusals;
  return refusals;
}

// The index of a drive letter (either case), or kLetterCount when it is not one.
size_t LetterIndex(char letter) {
  const int upper = std::toupper(static_cast<unsigned char>(letter));
  return upper >= 'A' && upper <= 'Z' ? static_cast<size_t>(upper - 'A') : kLetterCount;
}

}  // namespace

void SetLockRefused(char letter, bool refused) {
  const size_t index = LetterIndex(letter);
  if (index == kLetterCount) return;
  Refusals& refusals = TheRefusals();
  std::lock_guard<std::mutex> guard(refusals.mutex);
  refusals.refused[index] = refused;
}

bool LockRefused(char letter) {
  const size_t index = LetterIndex(letter);
  if (index == kLetterCount) return false;
  Refusals& refusals = TheRefusals();
  std::lock_guard<std::mutex> guard(refusals.mutex);
  return refusals.refused[index];
}

void ClearLockRefusals() {
  Refusals& refusals = TheRefusals();
  std::lock_guard<std::mutex> guard(refusals.mutex);
  refusals.refused.fill(false);
}

}  // namespace platform
