// Fuzz target of the machine description parser and the engine's command-line splitter and
// switch matcher: whatever the text, parsing ends with a result or a message, never a crash.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/kvengine.h"
#include "engine/kvmem.h"
#include "fuzz_target.h"
#include "platform/machine.h"

namespace {

void SplitAndMatch(const std::string& line) {
  int32_t count = kvCountArgs(line.c_str());
  std::vector<char*> table(static_cast<size_t>(count));
  kvSplitArgs(line.c_str(), table.data());
  kvArgs = KVARGS{};
  kvArgs.mode = ARGS_SPLIT_DONE;
  kvArgs.count = count;
  kvArgs.table = table.data();
  for (const char* name : {"DBG", "PAM", "USG=", "IPE"}) {
    char* found = nullptr;
    kvFindSwitch(name, &found, false);
    kvFindSwitch(name, &found, true);
  }
  kvArgs = KVARGS{};
  for (char*& arg : table) kvFreeMemory(&arg);
}

}  // namespace

KV_FUZZ_TARGET(nullptr) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  platform::Machine machine;
  std::string error;
  platform::ParseMachineIni(text, "/nonexistent/machine", machine, error);
  // The command line is a C string: it ends at the first zero byte.
  SplitAndMatch(std::string(text.c_str()));
  return 0;
}
