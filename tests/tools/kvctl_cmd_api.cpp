// kvctl en*: the engine API's operations by name, with their arguments.  Each prints the
// engine's result, the messages the engine gave the user (through a recording UI bridge that
// answers every question with its default), whether a restart is needed, and then every
// disk's records as they stand afterwards.
//
//   info DISK START                   enInfo: "answer" with kind, filled and PARTITION_INFO
//   enInfo DISK START                 the same
//   enGetFirstDisk                    "firstDisk": the index of the first disk
//   enCheck DISK START
//   enInfoCheck DISK START            "answer": kind and the check record
//   enConvert DISK START CLASS
//   enMove DISK START NEWSTART [OPTIONS]
//   enGetMoveInfo DISK START          "moveInfo": left, count, right
//   enDelete DISK START
//   enSetActive DISK START
//   enHide DISK START
//   enRetestBadSectors DISK START
//   enLabel DISK START [LABEL]        no LABEL: none
//   enCopyPartition DISK START FREEDISK FREESTART [OFFSET [OPTIONS [LETTER]]]
//
// START names the record that begins there (not free space; the extended partition before
// its first EPBR); FREESTART the free region that begins there.
//
//   {"messages":[{"call":"error","code":993,"severity":64,"params":[]}],"restartNeeded":false,
//    "partitions":[...],"result":0,"stopResult":0}
//
// An error with text parameters (the files a move lost) has them as "texts" after "params".
#include <cstring>
#include <string>
#include <vector>

#include "engine/kvapi.h"
#include "engine/kvlib2.h"
#include "engine/kvos.h"
#include "engine/uibridge.h"
#include "tests/tools/kvctl.h"
#include "tests/tools/kvctl_records.h"

namespace {

// ---- What the engine told the user ----------------------------------------------------------

struct Message {
  // A tag for the bridge method that made the record; WriteMessages also goes by it to decide
  // whether an answer is written.
  std::string call;
  // Holds an engine code for "error", "askfix" and "fixresult", but the text id of the box for
  // "message", "okcancel" and "yesno".
  KVRET code = 0;
  uint32_t severity = 0;
  // What it holds depends on the call: the title id of a box, the fixed flag of a "fixresult", or
  // up to two parameters of an error.
  std::vector<uint32_t> params;
  // Signed 64 bits take both the unsigned KVRET of the confirmations and the int32_t of AskFix
  // without loss. A negative answer is cast when written: -1 goes to the JSON writer as
  // 18446744073709551615.
  int64_t answer = 0;
  std::vector<KVERROR_TEXT> texts;   // of an error that carries them
};

// Records the user-facing calls and answers as the base bridge does.
class RecordingBridge : public UIBRIDGE {
 public:
  // Nothing is asked here, so the base class is not called and the recorded answer is a plain 0
  // that WriteMessages leaves out.
  KVRET MessageBox(int32_t titleId, int32_t textId, uint32_t type) override {
    Add("message", static_cast<KVRET>(textId), type, {static_cast<uint32_t>(titleId)}, 0);
    return KV_OK;
  }
  KVRET ConfirmOkCancel(int32_t titleId, int32_t textId, uint32_t type) override {
    // The base class decides first, so the recorded answer is the very value the engine gets back.
    // Recording must not change the outcome.
    KVRET answer = UIBRIDGE::ConfirmOkCancel(titleId, textId, type);
    Add("okcancel", static_cast<KVRET>(textId), type, {static_cast<uint32_t>(titleId)}, answer);
    return answer;
  }
  KVRET ConfirmYesNo(int32_t titleId, int32_t textId, KVRET defaultAnswer,
                     uint32_t type) override {
    // defaultAnswer goes on to the base class but is not recorded itself; the JSON shows just the
    // answer that came of it.
    KVRET answer = UIBRIDGE::ConfirmYesNo(titleId, textId, defaultAnswer, type);
    Add("yesno", static_cast<KVRET>(textId), type, {static_cast<uint32_t>(titleId)}, answer);
    return answer;
  }
  KVRET ShowError(KVRET code, uint32_t severity, uint32_t paramCount, uint32_t param1,
                  uint32_t param2) override {
    Add("error", code, severity, Params(paramCount, param1, param2), 0);
    // Add has no argument for texts, so they are attached to the record it has just pushed, which
    // also makes back() valid here. Keep the two lines in this order: before Add, back() would be
    // the previous message, or nothing at all.
    messages_.back().texts = kvErrorTexts(ReportedError());
    return KV_OK;
  }
  int32_t AskFix(KVRET code, uint32_t severity, uint32_t paramCount, uint32_t param1,
                 uint32_t param2, const uint32_t* items, uint32_t itemCount,
                 uint32_t* value) override {
    // The items and the value pointer pass straight through and leave no trace in the record. The
    // engine reads its reply from the return value and from what the base class does with `value`.
    int32_t answer = UIBRIDGE::AskFix(code, severity, paramCount, param1, param2, items,
                                      itemCount, value);
    Add("askfix", code, severity, Params(paramCount, param1, param2), answer);
    return answer;
  }
  // The outcome of a fix becomes a message of its own after the "askfix" one, with severity 0 and
  // the flag as its one parameter.
  void FixResult(KVRET code, uint32_t fixed) override { Add("fixresult", code, 0, {fixed}, 0); }

  // The reference points into the bridge, so it must be used while the bridge lives, as Run does.
  const std::vector<Message>& Messages() const { return messages_; }

 private:
  // A count of 0 gives an empty list, 1 gives {p1}, and 2 or more gives {p1, p2}. A count of 3
  // thus still yields two values, as the bridge call carries no third.
  static std::vector<uint32_t> Params(uint32_t count, uint32_t p1, uint32_t p2) {
    std::vector<uint32_t> params;
    if (count >= 1) params.push_back(p1);
    if (count >= 2) params.push_back(p2);
    return params;
  }
  void Add(const char* call, KVRET code, uint32_t severity, std::vector<uint32_t> params,
           int64_t answer) {
    // The initialiser stops before `texts`, which therefore starts empty; ShowError fills it
    // afterwards.
    messages_.push_back(Message{call, code, severity, std::move(params), answer});
  }
  std::vector<Message> messages_;
};

// Messages come out in the order the engine made the calls, since the bridge appends them. With no
// messages the array is still written, empty.
void WriteMessages(JsonWriter& json, const RecordingBridge& bridge) {
  json.BeginArray("messages");
  for (const Message& m : bridge.Messages()) {
    json.BeginObject()
        .Field("call", m.call)
        .Field("code", uint64_t{m.code})
        .Field("severity", uint64_t{m.severity});
    json.BeginArray("params");
    for (uint32_t p : m.params) json.Value(uint64_t{p});
    json.EndArray();
    // These three calls ask something. For the others the stored 0 is a filler and would read like
    // a real answer, so it is left out.
    if (m.call == "okcancel" || m.call == "yesno" || m.call == "askfix")
      json.Field("answer", static_cast<uint64_t>(m.answer));
    WriteErrorTexts(json, m.texts);
    json.EndObject();
  }
  json.EndArray();
}

// ---- The records written out -----------------------------------------------------------------

void WriteFatPart(JsonWriter& json, const PARTITION_INFO_FAT& f) {
  // The braces in uint64_t{...} refuse a narrowing conversion: if a field of the record became
  // signed, this would stop compiling instead of printing a huge number for a negative value. The
  // other writers here rely on the same form.
  json.Key("fat")
      .BeginObject()
      .Field("usedSectors", uint64_t{f.usedSectors})
      .Field("freeSectors", uint64_t{f.freeSectors})
      .Field("badSectors", uint64_t{f.badSectors})
      .Field("totalSectors", uint64_t{f.totalSectors})
      .Field("bytesPerSector", uint64_t{f.bytesPerSector})
      .Field("sectorsPerCluster", uint64_t{f.sectorsPerCluster})
      .Field("fatCount", uint64_t{f.fatCount})
      .Field("sectorsPerFat", uint64_t{f.sectorsPerFat})
      .Field("rootEntries", uint64_t{f.rootEntries})
      .Field("rootSectors", uint64_t{f.rootSectors})
      .Field("reservedSectors", uint64_t{f.reservedSectors})
      .Field("firstRootSector", uint64_t{f.firstRootSector})
      .Field("firstDataSector", uint64_t{f.firstDataSector})
      .EndObject();
}

// Writes six numbers, year first, with the year left as its offset: 1998 is stored and printed as
// 28. An unset, all-zero time prints as six zeros, not as a missing key.
void WriteTime(JsonWriter& json, const char* key, const KV_TIME_RECORD& t) {
  json.BeginArray(key);
  for (uint8_t v : {t.yearsSince1970, t.month, t.day, t.hour, t.minute, t.second})
    json.Value(uint64_t{v});
  json.EndArray();
}

void WriteHpfsPart(JsonWriter& json, const PARTITION_INFO_HPFS& h) {
  json.Key("hpfs")
      .BeginObject()
      .Field("usedSectors", uint64_t{h.usedSectors})
      .Field("freeSectors", uint64_t{h.freeSectors})
      .Field("badSectors", uint64_t{h.badSectors})
      .Field("totalSectors", uint64_t{h.totalSectors})
      .Field("flags", uint64_t{h.flags});
  // WriteTime takes the writer itself, so the chain of fields is broken off here. The "hpfs"
  // object stays open across the three statements, and the last chain closes it.
  WriteTime(json, "lastCheck", h.lastCheck);
  WriteTime(json, "lastOptimisation", h.lastOptimisation);
  json.Field("dirBandStart", uint64_t{h.dirBandStart})
      .Field("dirBandEnd", uint64_t{h.dirBandEnd})
      .Field("freeDirBlocks", uint64_t{h.freeDirBlocks})
      .Field("dirBlocks", uint64_t{h.dirBlocks})
      .Field("spareDirBlocksUsed", uint64_t{h.spareDirBlocksUsed})
      .Field("spareDirBlocks", uint64_t{h.spareDirBlocks})
      .Field("hotFixesUsed", uint64_t{h.hotFixesUsed})
      .Field("hotFixesMax", uint64_t{h.hotFixesMax})
      .EndObject();
}

// The file-system part of the other kinds, as the words the record holds.
void WriteWords(JsonWriter& json, const char* key, const void* part, size_t bytes) {
  // The division rounds down, so a tail shorter than a word is dropped: 10 bytes would give 2
  // words and leave 2 bytes out.
  std::vector<uint32_t> words(bytes / sizeof(uint32_t));
  // Copying the bytes avoids reading the record through a pointer of another type. The words
  // appear in the machine's own byte order.
  std::memcpy(words.data(), part, words.size() * sizeof(uint32_t));
  json.BeginArray(key);
  for (uint32_t w : words) json.Value(uint64_t{w});
  json.EndArray();
}

// Opens two nested objects, "answer" and within it "info", which the last statement closes
// together. The general fields are written even when `filled` is 0, so the caller must hand over
// an initialised answer.
void WriteInfoAnswer(JsonWriter& json, const PARTITION_INFO_ANSWER& a) {
  const PARTITION_INFO& i = a.info;
  json.Key("answer").BeginObject().Field("kind", uint64_t{a.kind}).Field("filled", uint64_t{a.filled});
  json.Key("info")
      .BeginObject()
      .Field("firstSector", uint64_t{i.firstSector})
      .Field("lastSector", uint64_t{i.lastSector})
      .Field("beginCylinder", uint64_t{i.beginCylinder})
      .Field("beginHead", uint64_t{i.beginHead})
      .Field("beginSector", uint64_t{i.beginSector})
      .Field("endCylinder", uint64_t{i.endCylinder})
      .Field("endHead", uint64_t{i.endHead})
      .Field("endSector", uint64_t{i.endSector})
      .Field("sectorCount", uint64_t{i.sectorCount})
      .Field("diskCylinders", uint64_t{i.diskCylinders})
      .Field("diskHeads", uint64_t{i.diskHeads})
      .Field("diskSectorsPerTrack", uint64_t{i.diskSectorsPerTrack})
      .Field("kindWord", uint64_t{i.kindWord});
  // The file-system part means something only when the engine filled it. `kind` is printed either
  // way, so a reader can tell a known kind without details from an unknown one.
  if (a.filled) {
    switch (a.kind) {
      case INFO_KIND_FAT: WriteFatPart(json, i.fat); break;
      case INFO_KIND_HPFS: WriteHpfsPart(json, i.hpfs); break;
      case INFO_KIND_NTFS: WriteWords(json, "ntfs", &i.ntfs, sizeof i.ntfs); break;
      case INFO_KIND_EXT2: WriteWords(json, "ext2", &i.ext2, sizeof i.ext2); break;
      case INFO_KIND_SWAP: WriteWords(json, "swap", &i.swap, sizeof i.swap); break;
      // A kind without a writer adds no part, and the "info" object still closes properly below.
      default: break;
    }
  }
  json.EndObject().EndObject();
}


// ---- Arguments ----------------------------------------------------------------------------

struct Call {
  // After Prepare, index 0 is DISK and 1 is START; a command's further numbers begin at index 2.
  // Optional ones may be absent, so check the size before reading them.
  std::vector<uint32_t> numbers;   // the numeric arguments, in order
  // Null means the lookup missed, and Run then refuses the operation. The record belongs to the
  // engine and an operation such as enDelete may change it, so afterwards the commands compare
  // this pointer with null but do not follow it.
  KVPARTITION* record = nullptr;   // DISK START
};

bool ParseNumbers(const std::vector<std::string>& args, size_t count, Call& call,
                  std::string& error) {
  // Stops at the shorter of `count` and the arguments given; checking that enough were given is
  // left to the caller.
  for (size_t i = 0; i < count && i < args.size(); ++i) {
    uint32_t v = 0;
    if (!ParseKvctlNumber(args[i], v)) {
      error = "'" + args[i] + "' is not a number";
      return false;
    }
    call.numbers.push_back(v);
  }
  return true;
}

// The record of disk `diskIndex` that starts at `start`: free space when asked for, else any
// other record; a miss is reported in the JSON.
KVPARTITION* FindRecord(JsonWriter& json, uint32_t diskIndex, uint32_t start, bool freeSpace) {
  KVDISK* disk = GetDiskByIndex(static_cast<int>(diskIndex));
  if (disk == nullptr) {
    json.Field("error", "no such disk");
    return nullptr;
  }
  // The first match in list order wins, so where two records begin in the same sector the earlier
  // one is taken. Comparing the free-space test with `freeSpace` keeps a free region from being
  // taken for a partition, and the other way round.
  for (KVPARTITION* p = disk->firstPartition; p != nullptr; p = p->next)
    if (p->firstSector == start && (p->fsClass == FS_FREE) == freeSpace) return p;
  json.Field("error", freeSpace ? "no free space starts there" : "no partition starts there");
  return nullptr;
}

// Parses "DISK START" and `extra` further numbers (`optional` of them may be left out).
bool Prepare(JsonWriter& json, const std::vector<std::string>& args, size_t extra,
             size_t optional, const char* usage, Call& call, std::string& error) {
  // For enMove, `extra` is 2 and `optional` 1, so 3 to 4 arguments are accepted.
  const size_t least = 2 + extra - optional;
  if (args.size() < least || args.size() > 2 + extra) {
    error = std::string("usage: ") + usage;
    return false;
  }
  if (!ParseNumbers(args, args.size(), call, error)) return false;
  // The size check above guarantees that both numbers exist. A miss does not make Prepare fail: it
  // returns true with a null record, so the command goes on to Run and ends as an engine error
  // (exit status 1), not as a usage error (2).
  call.record = FindRecord(json, call.numbers[0], call.numbers[1], false);
  return true;
}

// Runs an operation on the record under the recording bridge and writes what followed.
template <typename Operation>
KVRET Run(JsonWriter& json, Call& call, Operation operation) {
  // FindRecord has already written the "error" field, so the records are added and the operation
  // is never called. "messages" and "restartNeeded" are absent from this result.
  if (call.record == nullptr) {
    WriteRecords(json, nullptr);
    return ERR_BAD_ARGUMENT;
  }
  RecordingBridge bridge;
  KVRET ret;
  {
    // The inner block confines the installation to the operation itself, while `bridge` is
    // declared outside it so that the messages can still be read afterwards.
    ScopedUiBridge install(&bridge);
    ret = operation(call.record);
  }
  WriteMessages(json, bridge);
  json.Field("restartNeeded", kvIsRestartNeeded());
  // Written after the operation, also when it failed, so the output shows what a failed operation
  // left behind.
  WriteRecords(json, nullptr);
  return ret;
}

// ---- Commands -----------------------------------------------------------------------------

KVRET Info(JsonWriter& json, const std::vector<std::string>& args, std::string& error) {
  Call call;
  // KV_OK is a placeholder here: main looks at the usage error first, prints it and exits with 2
  // without writing the JSON or this code. The other commands return the same way.
  if (!Prepare(json, args, 0, 0, "info DISK START", call, error)) return KV_OK;
  // Zeroed so that, if enInfo fails before touching it, the output has zeros and `filled` 0
  // instead of random memory.
  PARTITION_INFO_ANSWER answer{};
  KVRET ret = Run(json, call, [&](KVPARTITION* p) { return enInfo(p, &answer); });
  // Without a record enInfo did not run, and an answer full of zeros would look like a real one.
  // Run has already written the records, so "answer" follows them.
  if (call.record != nullptr) WriteInfoAnswer(json, answer);
  return ret;
}

KVRET GetFirstDisk(JsonWriter& json, const std::vector<std::string>& args, std::string& error) {
  if (!args.empty()) {
    error = "enGetFirstDisk takes no arguments";
    return KV_OK;
  }
  KVDISK* first = nullptr;
  // Called without Run, as there is no record to work on; this result therefore has neither
  // messages nor records. When the engine gives no disk, the "firstDisk" field is missing.
  KVRET ret = enGetFirstDisk(&first);
  if (first != nullptr) json.Field("firstDisk", uint64_t{first->index});
  return ret;
}

KVRET Check(JsonWriter& json, const std::vector<std::string>& args, std::string& error) {
  Call call;
  if (!Prepare(json, args, 0, 0, "enCheck DISK START", call, error)) return KV_OK;
  return Run(json, call, [](KVPARTITION* p) { return enCheck(p, 0); });
}

KVRET InfoCheck(JsonWriter& json, const std::vector<std::string>& args, std::string& error) {
  Call call;
  if (!Prepare(json, args, 0, 0, "enInfoCheck DISK START", call, error)) return KV_OK;
  CHECK_ANSWER answer{};
  KVRET ret = Run(json, call, [&](KVPARTITION* p) { return enInfoCheck(p, &answer); });
  if (call.record != nullptr) WriteCheckAnswer(json, answer);
  return ret;
}

KVRET Convert(JsonWriter& json, const std::vector<std::string>& args, std::string& error) {
  Call call;
  if (!Prepare(json, args, 1, 0, "enConvert DISK START CLASS", call, error)) return KV_OK;
  // Tested before the cast to uint8_t, which would turn 256 into class 0 without notice.
  if (call.numbers[2] > UINT8_MAX) {
    error = "CLASS must be 0-255";
    return KV_OK;
  }
  CONVERT_TARGET target{static_cast<uint8_t>(call.numbers[2]), 0};
  return Run(json, call, [&](KVPARTITION* p) { return enConvert(p, &target); });
}

KVRET Move(JsonWriter& json, const std::vector<std::string>& args, std::string& error) {
  Call call;
  if (!Prepare(json, args, 2, 1, "enMove DISK START NEWSTART [OPTIONS]", call, error))
    return KV_OK;
  // OPTIONS is the fourth number, present when there are more than 3; left out, it is 0. NEWSTART
  // is passed on unchecked for the engine to judge.
  const uint32_t options = call.numbers.size() > 3 ? call.numbers[3] : 0;
  return Run(json, call, [&](KVPARTITION* p) { return enMove(p, call.numbers[2], options); });
}

KVRET GetMoveInfo(JsonWriter& json, const std::vector<std::string>& args, std::string& error) {
  Call call;
  if (!Prepare(json, args, 0, 0, "enGetMoveInfo DISK START", call, error)) return KV_OK;
  MOVE_INFO info{};
  KVRET ret = Run(json, call, [&](KVPARTITION* p) { return enGetMoveInfo(p, &info); });
  // Skipped when no record was found, since three zeros could be taken for a measured range.
  if (call.record != nullptr) {
    json.Key("moveInfo")
        .BeginObject()
        .Field("left", uint64_t{info.left})
        .Field("count", uint64_t{info.count})
        .Field("right", uint64_t{info.right})
        .EndObject();
  }
  return ret;
}

KVRET Delete(JsonWriter& json, const std::vector<std::string>& args, std::string& error) {
  Call call;
  if (!Prepare(json, args, 0, 0, "enDelete DISK START", call, error)) return KV_OK;
  return Run(json, call, [](KVPARTITION* p) { return enDelete(p); });
}

KVRET SetActive(JsonWriter& json, const std::vector<std::string>& args, std::string& error) {
  Call call;
  if (!Prepare(json, args, 0, 0, "enSetActive DISK START", call, error)) return KV_OK;
  return Run(json, call, [](KVPARTITION* p) { return enSetActive(p); });
}

KVRET Hide(JsonWriter& json, const std::vector<std::string>& args, std::string& error) {
  Call call;
  if (!Prepare(json, args, 0, 0, "enHide DISK START", call, error)) return KV_OK;
  return Run(json, call, [](KVPARTITION* p) { return enHide(p, 0); });
}

KVRET Retest(JsonWriter& json, const std::vector<std::string>& args, std::string& error) {
  Call call;
  if (!Prepare(json, args, 0, 0, "enRetestBadSectors DISK START", call, error)) return KV_OK;
  return Run(json, call, [](KVPARTITION* p) { return enRetestBadSectors(p); });
}

KVRET Label(JsonWriter& json, const std::vector<std::string>& args, std::string& error) {
  // The arguments are counted here because LABEL is text: Prepare would try to parse it as a
  // number, so it is given just the first two.
  if (args.size() < 2 || args.size() > 3) {
    error = "usage: enLabel DISK START [LABEL]";
    return KV_OK;
  }
  Call call;
  std::vector<std::string> numeric(args.begin(), args.begin() + 2);
  if (!Prepare(json, numeric, 0, 0, "enLabel DISK START [LABEL]", call, error)) return KV_OK;
  // The engine takes the label in the ANSI code page.
  const std::string ansi = args.size() == 3 ? AnsiFromUtf8(args[2]) : std::string();
  // A missing LABEL becomes a null pointer, while an empty one ("") becomes an empty string, so
  // the engine can tell them apart. The pointer refers to `ansi`, which must outlive the call to
  // Run.
  const char* label = args.size() == 3 ? ansi.c_str() : nullptr;
  return Run(json, call, [&](KVPARTITION* p) { return enLabel(p, label); });
}

KVRET CopyPartition(JsonWriter& json, const std::vector<std::string>& args,
                    std::string& error) {
  const char* usage = "enCopyPartition DISK START FREEDISK FREESTART [OFFSET [OPTIONS [LETTER]]]";
  if (args.size() < 4 || args.size() > 7) {
    error = std::string("usage: ") + usage;
    return KV_OK;
  }
  char letter = NO_LETTER;
  // Counts the arguments to parse as numbers. LETTER, possible just as the seventh, is taken off
  // first, which leaves 4 to 6.
  size_t numeric = args.size();
  if (args.size() == 7) {
    // The size is in bytes, so a letter outside ASCII, two or more bytes in UTF-8, is refused.
    if (args[6].size() != 1) {
      error = "LETTER is one character";
      return KV_OK;
    }
    letter = args[6][0];
    numeric = 6;
  }
  Call call;
  std::vector<std::string> numbers(args.begin(), args.begin() + static_cast<long>(numeric));
  // The counts follow from what was given: 5 numbers make `extra` 3 and `optional` 1, so Prepare
  // accepts 4 to 5. The least is 4 in each case, which makes FREEDISK and FREESTART certain to be
  // there below.
  if (!Prepare(json, numbers, numeric - 2, numeric - 4, usage, call, error)) return KV_OK;
  // The free region is looked up only once the source is found, so a result never carries two
  // "error" fields.
  KVPARTITION* freeSpace =
      call.record != nullptr ? FindRecord(json, call.numbers[2], call.numbers[3], true) : nullptr;
  // Clearing the record sends Run down its refusal path, which keeps a null free region from
  // reaching enCopyPartition.
  if (freeSpace == nullptr) call.record = nullptr;
  const uint32_t offset = call.numbers.size() > 4 ? call.numbers[4] : 0;
  const uint32_t options = call.numbers.size() > 5 ? call.numbers[5] : 0;
  return Run(json, call, [&](KVPARTITION* p) {
    return enCopyPartition(p, freeSpace, offset, options, letter);
  });
}

// Each use defines a static flag whose initialiser registers the command, so the table is filled
// during static initialisation. The flag's name contains the line number, so two uses cannot share
// a line. main keeps the last entry that matches a name, so names should be unique; "info" and
// "enInfo" are two names for one function.
KVCTL_COMMAND("info", "info DISK START", Info);
KVCTL_COMMAND("enInfo", "enInfo DISK START", Info);
KVCTL_COMMAND("enGetFirstDisk", "enGetFirstDisk", GetFirstDisk);
KVCTL_COMMAND("enCheck", "enCheck DISK START", Check);
KVCTL_COMMAND("enInfoCheck", "enInfoCheck DISK START", InfoCheck);
KVCTL_COMMAND("enConvert", "enConvert DISK START CLASS", Convert);
KVCTL_COMMAND("enMove", "enMove DISK START NEWSTART [OPTIONS]", Move);
KVCTL_COMMAND("enGetMoveInfo", "enGetMoveInfo DISK START", GetMoveInfo);
KVCTL_COMMAND("enDelete", "enDelete DISK START", Delete);
KVCTL_COMMAND("enSetActive", "enSetActive DISK START", SetActive);
KVCTL_COMMAND("enHide", "enHide DISK START", Hide);
KVCTL_COMMAND("enRetestBadSectors", "enRetestBadSectors DISK START", Retest);
KVCTL_COMMAND("enLabel", "enLabel DISK START [LABEL]", Label);
KVCTL_COMMAND("enCopyPartition",
              "enCopyPartition DISK START FREEDISK FREESTART [OFFSET [OPTIONS [LETTER]]]",
              CopyPartition);

}  // namespace
