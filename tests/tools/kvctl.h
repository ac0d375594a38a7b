// The test driver's commands.  Each command lives in its own kvctl_cmd_*.cpp and registers
// itself; it runs with the engine started and writes its fields into the result object.
#pragma once
#include <string>
#include <vector>

#include "engine/kvcodes.h"
#include "tests/tools/kvctl_json.h"

struct KvctlCommand {
  const char* name;
  const char* usage;       // "create DISK TYPE START COUNT [SLOT]"
  // Returns the engine code; a usage error is reported through `error` (exit status 2).
  KVRET (*run)(JsonWriter& json, const std::vector<std::string>& args, std::string& error);
};

bool RegisterKvctlCommand(const KvctlCommand& command);
const std::vector<KvctlCommand>& KvctlCommands();

// Argument helpers: decimal ("077" is 77) or 0x-hexadecimal numbers within 32 bits; no
// sign, no blanks.
bool ParseKvctlNumber(const std::string& text, uint32_t& value);

#define KVCTL_CONCAT2(a, b) a##b
#define KVCTL_CONCAT(a, b) KVCTL_CONCAT2(a, b)
#define KVCTL_COMMAND(...) \
  static const bool KVCTL_CONCAT(kvctlRegistered, __LINE__) = RegisterKvctlCommand({__VA_ARGS__})
