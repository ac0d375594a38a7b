#include <cerrno>
#include <cstdlib>

#include "tests/tools/kvctl.h"

namespace {
std::vector<KvctlCommand>& Registry() {
  static std::vector<KvctlCommand> commands;
  return commands;
}
}  // namespace

bool RegisterKvctlCommand(const KvctlCommand& command) {
  Registry().push_back(command);
  return true;
}

const std::vector<KvctlCommand>& KvctlCommands() { return Registry(); }

bool ParseKvctlNumber(const std::string& text, uint32_t& value) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || v > UINT32_MAX) return false;
  value = static_cast<uint32_t>(v);
  return true;
}
