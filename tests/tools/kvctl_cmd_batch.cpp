// kvctl apply BATCHFILE: runs the batch executor over the machine's disks, as the program
// does when every volume could be locked.
//
//   {"read":0, "result":0, "tagged":1, "tag":"", ...}
//
// read: ReadBatchList's code; result: ExecuteList's code (absent when the file did not read);
// tag: the message of the file's first line when it carries one.
#include <string>

#include "engine/batch/kvbatch_exec.h"
#include "tests/tools/kvctl.h"

namespace {

KVRET Apply(JsonWriter& json, const std::vector<std::string>& args, std::string& error) {
  if (args.size() != 1) {
    error = "apply takes a batch file";
    return KV_OK;
  }
  KVBatchMgrExec exec;
  KVRET ret = exec.ReadBatchList(args[0].c_str());
  json.Field("read", uint64_t{ret});
  if (ret == KV_OK) {
    ret = exec.ExecuteList();
    json.Field("result", uint64_t{ret});
  }
  std::string tag;
  const int tagged = exec.IsBatchFileTagged(tag);
  json.Field("tagged", uint64_t(tagged));
  if (tagged) json.Field("tag", AnsiText(tag));
  return ret;
}

KVCTL_COMMAND("apply", "apply BATCHFILE", Apply);

}  // namespace
