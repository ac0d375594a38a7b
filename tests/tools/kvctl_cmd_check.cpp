// kvctl check: the file-system check of one partition with its figures (enInfoCheck).
//
//   check DISK START [--fix] [--answer CHOICE[:PICK]]...
//
// Prints every finding the check reported (code, severity, parameters, in order), every fix
// it offered with the answer, the figures of the check record and the engine's result.  START
// names the record that begins there.  The offers are answered in turn by the --answer
// options (a fix choice, and for a choice that picks an item the value it picks); once they
// are used up, by 1 (apply) with --fix and by 0 (no fix) without.  An offer with items (the
// cross-linked files of 501) lists them.
//
//   {"findings":[{"code":2005,"severity":96,"params":[23]}],"fixes":[],
//    "answer":{"kind":1,"fat":{"usedClusters":..,...}},"result":2005,"stopResult":0}
//
// The NTFS check's figures are also given by name ("ntfs":{"fileClusters":..,...}).
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "engine/kvapi.h"
#include "engine/ntfs/ntfs_check.h"
#include "engine/kvlib2.h"
#include "engine/uibridge.h"
#include "tests/tools/kvctl.h"
#include "tests/tools/kvctl_records.h"

namespace {

struct Report {
  KVRET code;
  uint32_t severity;
  std::vector<uint32_t> params;
  int32_t answer;
  std::vector<uint32_t> items;
  bool picked = false;
  uint32_t pick = 0;
};

// One scripted answer to a fix offer.
struct FixAnswer {
  int32_t choice;
  bool picks;
  uint32_t pick;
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
  CheckBridge(bool fix, std::deque<FixAnswer> answers) : fix_(fix), answers_(std::move(answers)) {}
  KVRET ShowError(KVRET code, uint32_t severity, uint32_t count, uint32_t p1,
                  uint32_t p2) override {
    findings.push_back(Report{code, severity, Params(count, p1, p2), 0, {}, false, 0});
    return KV_OK;
  }
  int32_t AskFix(KVRET code, uint32_t severity, uint32_t count, uint32_t p1, uint32_t p2,
                 const uint32_t* items, uint32_t itemCount, uint32_t* value) override {
    FixAnswer answer{fix_ ? KVFIX_APPLY : KVFIX_NONE, false, 0};
    if (!answers_.empty()) {
      answer = answers_.front();
      answers_.pop_front();
    }
    Report report{code, severity, Params(count, p1, p2), answer.choice, {}, false, 0};
    if (items != nullptr) report.items.assign(items, items + itemCount);
    if (answer.picks && value != nullptr) {
      *value = answer.pick;
      report.picked = true;
      report.pick = answer.pick;
    }
    fixes.push_back(report);
    return answer.choice;
  }

  std::vector<Report> findings;
  std::vector<Report> fixes;

 private:
  bool fix_;
  std::deque<FixAnswer> answers_;
};

// "CHOICE" or "CHOICE:PICK".
bool ParseAnswer(const std::string& text, FixAnswer& answer) {
  const size_t colon = text.find(':');
  uint32_t choice = 0;
  if (!ParseKvctlNumber(text.substr(0, colon), choice)) return false;
  answer = FixAnswer{static_cast<int32_t>(choice), false, 0};
  if (colon == std::string::npos) return true;
  answer.picks = true;
  return ParseKvctlNumber(text.substr(colon + 1), answer.pick);
}

void WriteNtfsFigures(JsonWriter& json, const CHECK_ANSWER& a) {
  FS_CHECK_NTFS n;
  std::memcpy(&n, &a.info, sizeof n);
  json.Key("ntfs")
      .BeginObject()
      .Field("fileBytes", n.fileBytes.Get())
      .Field("slackBytes", uint64_t{n.slackBytes})
      .Field("directoryBytes", n.directoryBytes.Get())
      .Field("systemBytes", n.systemBytes.Get())
      .Field("usedBytes", n.usedBytes.Get())
      .Field("freeBytes", n.freeBytes.Get())
      .Field("badBytes", n.badBytes.Get())
      .Field("totalBytes", n.totalBytes.Get())
      .Field("fileClusters", uint64_t{n.fileClusters})
      .Field("directoryClusters", uint64_t{n.directoryClusters})
      .Field("systemClusters", uint64_t{n.systemClusters})
      .Field("usedClusters", uint64_t{n.usedClusters})
      .Field("freeClusters", uint64_t{n.freeClusters})
      .Field("badClusters", uint64_t{n.badClusters})
      .Field("totalClusters", uint64_t{n.totalClusters})
      .Field("userFiles", uint64_t{n.userFiles})
      .Field("systemRecords", uint64_t{n.systemRecords})
      .Field("directories", uint64_t{n.directories})
      .EndObject();
}

void WriteReports(JsonWriter& json, const char* key, const std::vector<Report>& reports,
                  bool withAnswer) {
  json.BeginArray(key);
  for (const Report& r : reports) {
    json.BeginObject().Field("code", uint64_t{r.code}).Field("severity", uint64_t{r.severity});
    json.BeginArray("params");
    for (uint32_t p : r.params) json.Value(uint64_t{p});
    json.EndArray();
    if (withAnswer) {
      json.Field("answer", static_cast<uint64_t>(r.answer));
      if (!r.items.empty()) {
        json.BeginArray("items");
        for (uint32_t item : r.items) json.Value(uint64_t{item});
        json.EndArray();
      }
      if (r.picked) json.Field("pick", uint64_t{r.pick});
    }
    json.EndObject();
  }
  json.EndArray();
}


KVRET Check(JsonWriter& json, const std::vector<std::string>& args, std::string& error) {
  const char* usage = "usage: check DISK START [--fix] [--answer CHOICE[:PICK]]...";
  std::vector<std::string> numbers;
  std::deque<FixAnswer> answers;
  bool fix = false;
  for (size_t i = 0; i < args.size(); ++i) {
    FixAnswer answer{};
    if (args[i] == "--fix") {
      fix = true;
    } else if (args[i] == "--answer") {
      if (i + 1 >= args.size() || !ParseAnswer(args[++i], answer)) {
        error = usage;
        return KV_OK;
      }
      answers.push_back(answer);
    } else {
      numbers.push_back(args[i]);
    }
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
  CheckBridge bridge(fix, std::move(answers));
  CHECK_ANSWER answer{};
  KVRET ret;
  {
    ScopedUiBridge install(&bridge);
    ret = enInfoCheck(record, &answer);
  }
  WriteReports(json, "findings", bridge.findings, false);
  WriteReports(json, "fixes", bridge.fixes, true);
  WriteCheckAnswer(json, answer);
  if (answer.kind == INFO_KIND_NTFS) WriteNtfsFigures(json, answer);
  return ret;
}

}  // namespace

KVCTL_COMMAND("check", "check DISK START [--fix] [--answer CHOICE[:PICK]]...", Check);
