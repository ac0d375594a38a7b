/*
 * Holds the list of kvctl commands and parses the numbers given to them.
 */
#include <cerrno>
#include <cstdlib>

#include "tests/tools/kvctl.h"

namespace {
std::vector<KvctlCommand>& Registry() {
  // Built on first use, so a command may register during static initialisation, whatever the order
  // of the source files.
  static std::vector<KvctlCommand> commands;
  return commands;
}
}  // namespace

bool RegisterKvctlCommand(const KvctlCommand& command) {
  Registry().push_back(command);
  return true;
}

const std::vector<KvctlCommand>& KvctlCommands() { return Registry(); }

// "0x10" gives 16 and "010" gives 10, not octal 8. "0x", "-1" and 4294967296 fail and leave
// `value` untouched.
bool ParseKvctlNumber(const std::string& text, uint32_t& value) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  const char* allowed = hex ? "0123456789abcdefABCDEF" : "0123456789";
  if (digits.empty() || digits.find_first_not_of(allowed) != std::string::npos) return false;
  // strtoull sets errno on overflow but never clears it.
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(digits.c_str(), &end, hex ? 16 : 10);
  if (errno != 0 || *end != '\0' || v > UINT32_MAX) return false;
  value = static_cast<uint32_t>(v);
  return true;
}
