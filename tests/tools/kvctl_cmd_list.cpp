// kvctl list: every disk's partition records in the engine's list order, free space
// included (the fields are those of tools/kvctl_records.h).
#include "tests/tools/kvctl.h"
#include "tests/tools/kvctl_records.h"

namespace {

KVRET List(JsonWriter& json, const std::vector<std::string>& args, std::string& error) {
  if (!args.empty()) {
    error = "list takes no arguments";
    return KV_OK;
  }
  WriteRecords(json, nullptr);
  return KV_OK;
}

KVCTL_COMMAND("list", "list", List);

}  // namespace
