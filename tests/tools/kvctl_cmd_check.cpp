// kvctl check: the file-system check of one partition with its figures (enInfoCheck).
//
//   check DISK START [--fix]
//
// Prints every finding the check reported (code, severity, parameters, in order), every fix
// it offered with the answer (applied with --fix, declined without), the figures of the check
// record and the engine's result.  START names the record that begins there.
//
//   {"findings":[{"code":2005,"severity":96,"params":[23]}],"fixes":[],
//    "answer":{"kind":1,"fat":{"usedClusters":..,...}},"result":2005,"stopResult":0}
#include <string>
#include <vector>

#include "engine/kvapi.h"
#include "engine/kvlib2.h"
#include "engine/uibridge.h"
#include "tools/kvctl.h"
#include "tools/kvctl_records.h"

namespace {

struct Report {
  KVRET code;
  uint32_t severity;
  std::vector<uint32_t> params;
  int32_t answer;
};

std::vector<uint32_t> Params(uint32_t count, uint32_t p1, uint32_t p2) {
  std::vector<uint32_t> params;
  if (count >= 1) params.push_back(p1);
  if (count >= 2) params.push_back(p2);
  return params;
}

// Records what the check shows and answers fix offers as told.
class CheckBridge : public UIBRIDGE {
 public:
  explicit CheckBridge(bool fix) : fix_(fix) {}
  KVRET ShowError(KVRET code, uint32_t severity, uint32_t count, uint32_t p1,
                  uint32_t p2) override {
    findings.push_back(Report{code, severity, Params(count, p1, p2), 0});
    return KV_OK;
  }
  int32_t AskFix(KVRET code, uint32_t severity, uint32_t count, uint32_t p1, uint32_t p2,
                 const uint32_t*, uint32_t, uint32_t*) override {
    const int32_t answer = fix_ ? KVFIX_APPLY : KVFIX_NONE;
    fixes.push_back(Report{code, severity, Params(count, p1, p2), answer});
    return answer;
  }

  std::vector<Report> findings;
  std::vector<Report> fixes;

 private:
  bool fix_;
};

void WriteReports(JsonWriter& json, const char* key, const std::vector<Report>& reports,
                  bool withAnswer) {
  json.BeginArray(key);
  for (const Report& r : reports) {
    json.BeginObject().Field("code", uint64_t{r.code}).Field("severity", uint64_t{r.severity});
    json.BeginArray("params");
    for (uint32_t p : r.params) json.Value(uint64_t{p});
    json.EndArray();
    if (withAnswer) json.Field("answer", static_cast<uint64_t>(r.answer));
    json.EndObject();
  }
  json.EndArray();
}


KVRET Check(JsonWriter& json, const std::vector<std::string>& args, std::string& error) {
  const char* usage = "usage: check DISK START [--fix]";
  std::vector<std::string> numbers;
  bool fix = false;
  for (const std::string& a : args) {
    if (a == "--fix")
      fix = true;
    else
      numbers.push_back(a);
  }
  uint32_t diskIndex = 0;
  uint32_t start = 0;
  if (numbers.size() != 2 || !ParseKvctlNumber(numbers[0], diskIndex) ||
      !ParseKvctlNumber(numbers[1], start)) {
    error = usage;
    return KV_OK;
  }
  KVDISK* disk = GetDiskByIndex(static_cast<int>(diskIndex));
  KVPARTITION* record = nullptr;
  for (KVPARTITION* p = disk != nullptr ? disk->firstPartition : nullptr; p != nullptr; p = p->next)
    if (p->firstSector == start && p->fsClass != FS_FREE) record = p;
  if (record == nullptr) {
    json.Field("error", disk == nullptr ? "no such disk" : "no partition starts there");
    return ERR_BAD_ARGUMENT;
  }
  CheckBridge bridge(fix);
  CHECK_ANSWER answer{};
  KVRET ret;
  {
    ScopedUiBridge install(&bridge);
    ret = enInfoCheck(record, &answer);
  }
  WriteReports(json, "findings", bridge.findings, false);
  WriteReports(json, "fixes", bridge.fixes, true);
  WriteCheckAnswer(json, answer);
  return ret;
}

}  // namespace

KVCTL_COMMAND("check", "check DISK START [--fix]", Check);
