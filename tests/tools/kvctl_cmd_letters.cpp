// kvctl letters OLD NEW [OLD NEW]... [--scan-only] [--folder DIR]: runs the drive-letter
// reference changer on the machine once for each pair of drive texts ("D:" "E:"), in order,
// as the drive-letter mapper does for each TESSELOR line: a scan, then an apply of every item
// found.  DIR is the Windows folder that may hold KVMAP.DAT (default: the program's folder).
//
//   {"passes":[{"old":"D:","new":"E:","scan":0,
//               "items":[{"kind":1,"text":"C:\\AUTOEXEC.BAT","result":0}, ...],
//               "apply":0}, ...], "result":0, ...}
//
// kind: 1 file, 2 registry value, 3 read-only file; result: the item's code after the apply
// (0, or 10000 + the Windows error that stopped it).  The command's result is the first
// nonzero scan or apply code.
#include <string>
#include <vector>

#include "engine/batch/drvlet.h"
#include "platform/machine.h"
#include "tests/tools/kvctl.h"

namespace {

KVRET Letters(JsonWriter& json, const std::vector<std::string>& args, std::string& error) {
  std::vector<std::string> texts;
  bool scanOnly = false;
  std::string folder = platform::CurrentMachine().programDir;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--scan-only") {
      scanOnly = true;
    } else if (args[i] == "--folder") {
      if (i + 1 >= args.size()) {
        error = "--folder needs a folder";
        return KV_OK;
      }
      folder = args[++i];
    } else {
      texts.push_back(args[i]);
    }
  }
  if (texts.empty() || texts.size() % 2 != 0) {
    error = "letters takes pairs of old and new drive texts";
    return KV_OK;
  }

  KVRET first = KV_OK;
  json.BeginArray("passes");
  for (size_t i = 0; i < texts.size(); i += 2) {
    Tesselor changer(folder, texts[i].c_str(), texts[i + 1].c_str());
    const KVRET scan = changer.Scan();
    const KVRET apply = scanOnly ? KV_OK : changer.Apply();
    if (first == KV_OK) first = scan != KV_OK ? scan : apply;
    json.BeginObject()
        .Field("old", texts[i])
        .Field("new", texts[i + 1])
        .Field("scan", uint64_t{scan});
    json.BeginArray("items");
    for (ChangeItem* item = changer.App().List().First(); item != nullptr; item = item->GetNext()) {
      const std::string description = item->Description();
      json.BeginObject()
          .Field("kind", uint64_t(description.empty() ? 0 : static_cast<uint8_t>(description[0])))
          .Field("text", AnsiText(description.empty() ? std::string() : description.substr(1)))
          .Field("result", uint64_t{item->Result()})
          .EndObject();
    }
    json.EndArray().Field("apply", uint64_t{apply}).EndObject();
  }
  json.EndArray();
  return first;
}

KVCTL_COMMAND("letters", "letters OLD NEW [OLD NEW]... [--scan-only] [--folder DIR]", Letters);

}  // namespace
