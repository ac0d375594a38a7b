// The table reader against two outside parsers: images partitioned by sfdisk (cylinder-
// aligned at 255/63 and 1 MiB-aligned) and hand-made ones, formatted with mkfs.fat, mke2fs
// and mkswap for the probes.  `kvctl list` must agree with `sfdisk -J` and `mmls` on every
// partition's start, size and type, and report the table errors the rules give.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "tests/support/test_support.h"
#include "table_image.h"

// This file's names stay its own when test files are compiled together.
namespace table_compare_test {

namespace {

using kvtest::Quote;
using kvtest::Run;
using kvtest::TempDir;
using tableimage::Chs;
using tableimage::kCylinder;
using tableimage::TableImage;
namespace ti = tableimage;

// One cylinder at 255 heads of 63 sectors is 16065 sectors, so the layouts below can be read in
// units of it: a start of 32130 is cylinder 2.
constexpr uint64_t C = kCylinder;

// ---- A small JSON reader: enough for sfdisk -J and kvctl. ----

struct Json;
using JsonObject = std::map<std::string, Json>;
using JsonArray = std::vector<Json>;
struct Json {
  std::variant<std::nullptr_t, bool, double, std::string, JsonArray, JsonObject> value;
  // A missing key and a value that is no object both give the same static null, so the returned
  // reference stays valid and json["a"]["b"].array() ends in an empty array.
  const Json& operator[](const std::string& key) const {
    static const Json kNull{};
    const auto* object = std::get_if<JsonObject>(&value);
    if (object == nullptr) return kNull;
    auto it = object->find(key);
    return it == object->end() ? kNull : it->second;
  }
  const JsonArray& array() const {
    static const JsonArray kEmpty;
    const auto* a = std::get_if<JsonArray>(&value);
    return a != nullptr ? *a : kEmpty;
  }
  // All ones marks a value that is not a number, which keeps it apart from a real 0. Numbers pass
  // through a double, which is exact up to 2^53, far beyond the sector numbers used here.
  uint64_t number() const {
    const auto* n = std::get_if<double>(&value);
    return n != nullptr ? static_cast<uint64_t>(*n) : ~0ull;
  }
  // An absent string and an empty one look the same to the caller.
  std::string text() const {
    const auto* s = std::get_if<std::string>(&value);
    return s != nullptr ? *s : std::string();
  }
};

// A recursive-descent reader over one cursor, pos_, which each step moves past what it has taken.
// A failed step does not move it back, so a reader that returned false cannot be used to try
// again.
class JsonReader {
 public:
  explicit JsonReader(const std::string& text) : text_(text) {}
  // The text must hold one value and nothing but white space after it, so stray output of a tool
  // behind its JSON makes the reading fail.
  bool Read(Json& out) {
    bool ok = Value(out);
    Skip();
    return ok && pos_ == text_.size();
  }

 private:
  void Skip() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  }
  bool Eat(char c) {
    Skip();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // The loop stops at the closing quote or at the end of the text, and the last Eat tells the two
  // apart: an unterminated string gives false.
  bool String(std::string& out) {
    if (!Eat('"')) return false;
    while (pos_ < text_.size() && text_[pos_] != '"') {
      char c = text_[pos_++];
      if (c == '\\' && pos_ < text_.size()) {
        char e = text_[pos_++];
        if (e == 'u' && pos_ + 4 <= text_.size()) {
          c = static_cast<char>(std::stoul(text_.substr(pos_, 4), nullptr, 16));
          pos_ += 4;
        } else {
          // An escape other than n, t and r stands for the character itself, which covers the
          // quote, the backslash and the slash.
          c = e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
        }
      }
      out += c;
    }
    return Eat('"');
  }
  // The first character chooses the kind of value. Containers call Value again for their members,
  // and out is assigned once the whole value has been read, so a broken member leaves the caller's
  // object as it was.
  bool Value(Json& out) {
    Skip();
    if (pos_ >= text_.size()) return false;
    const char c = text_[pos_];
    if (c == '{') {
      ++pos_;
      JsonObject object;
      if (!Eat('}')) {
        // A comma must be followed by another member: {"a":1,} goes round once more, finds no key
        // and fails. The empty object is taken by the Eat before the loop.
        do {
          std::string key;
          Json value;
          if (!String(key) || !Eat(':') || !Value(value)) return false;
          // If a key is repeated, the last value stays.
          object[key] = std::move(value);
        } while (Eat(','));
        if (!Eat('}')) return false;
      }
      out.value = std::move(object);
      return true;
    }
    if (c == '[') {
      ++pos_;
      JsonArray array;
      if (!Eat(']')) {
        do {
          Json value;
          if (!Value(value)) return false;
          array.push_back(std::move(value));
        } while (Eat(','));
        if (!Eat(']')) return false;
      }
      out.value = std::move(array);
      return true;
    }
    if (c == '"') {
      std::string s;
      if (!String(s)) return false;
      out.value = std::move(s);
      return true;
    }
    for (const auto& [word, value] : {std::pair{"true", true}, std::pair{"false", false}}) {
      // With a length given, compare stops at the end of the text, so a cut-off "tru" does not
      // match and falls through to the number, where it fails.
      if (text_.compare(pos_, std::strlen(word), word) == 0) {
        pos_ += std::strlen(word);
        out.value = value;
        return true;
      }
    }
    if (text_.compare(pos_, 4, "null") == 0) {
      pos_ += 4;
      out.value = nullptr;
      return true;
    }
    // Whatever is left must be a number. stod throws if no number starts here or if it is out of
    // range, which the catch turns into false; otherwise used tells how far the cursor moves.
    size_t used = 0;
    try {
      out.value = std::stod(text_.substr(pos_), &used);
    } catch (...) {
      return false;
    }
    pos_ += used;
    return true;
  }

  // A reference, not a copy: the string must outlive the reader. The callers make the reader as a
  // temporary over a local string.
  const std::string& text_;
  size_t pos_ = 0;
};

// ---- What each parser says. ----

struct Part {
  // The order of the fields is the sort order: start first, then size, then type. Sorting,
  // dropping repeats and the binary searches further down rest on this one comparison.
  uint64_t start, size;
  unsigned type;
  auto operator<=>(const Part&) const = default;
};

// A primary slot as sfdisk numbers it (image1-image4).
struct Slot {
  uint64_t start;
  // Counted from 0, as kvctl gives entryIndex, so sfdisk's partition 1 is entry 0.
  unsigned entry;
};

std::string Describe(const std::vector<Part>& parts) {
  std::ostringstream out;
  // Gives text such as "63+16002:6 ", with the type in hex. The stream must go back to decimal
  // after it, or the next start would come out in hex.
  for (const Part& p : parts)
    out << p.start << "+" << p.size << ":" << std::hex << p.type << std::dec << " ";
  return out.str();
}

std::vector<Part> Sorted(std::vector<Part> parts, bool distinct = true) {
  std::sort(parts.begin(), parts.end());
  // std::unique drops equal neighbours only, so the sort has to come first.
  if (distinct) parts.erase(std::unique(parts.begin(), parts.end()), parts.end());
  return parts;
}

// sfdisk -J: primary, extended and logical partitions (a repeated one only once), and the
// MBR slot of each primary one.
std::vector<Part> SfdiskParts(const std::string& image, std::vector<Slot>* slots = nullptr) {
  std::string out;
  Run("sfdisk -J " + Quote(image) + " 2>/dev/null", &out);
  Json json;
  // A fatal assertion needs a function that returns void, so this one goes on after a failure.
  // Text that cannot be parsed then gives no partitions, which ExpectAgreement stops on.
  EXPECT_TRUE(JsonReader(out).Read(json)) << out;
  std::vector<Part> parts;
  for (const Json& p : json["partitiontable"]["partitions"].array()) {
    // sfdisk writes the type as hex text without a prefix, so "c" is 12 and "83" is 131.
    parts.push_back({p["start"].number(), p["size"].number(),
                     static_cast<unsigned>(std::stoul(p["type"].text(), nullptr, 16))});
    const std::string node = p["node"].text();
    // The node is the image's path with the number behind it: ".../disk.img5" gives 5. This needs
    // a path that does not end in a digit, as sfdisk would put a "p" before the number then.
    const unsigned number = static_cast<unsigned>(std::stoul(node.substr(image.size())));
    // Numbers 1 to 4 are the MBR's slots; logical partitions count from 5 and have no slot there.
    if (slots != nullptr && number <= 4) slots->push_back({p["start"].number(), number - 1});
  }
  return Sorted(parts);
}

// mmls: the volumes, and the extended entries (the MBR's and the EPBR links).
struct Mmls {
  std::vector<Part> volumes, extendedEntries;
};

Mmls MmlsParts(const std::string& image) {
  std::string out;
  Run("mmls " + Quote(image) + " 2>/dev/null", &out);
  Mmls mmls;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    char slot[32];
    unsigned long long start = 0, end = 0, length = 0;
    // Takes lines such as "002:  000:000   0000000063   0000016064   0000016002   ...". The row
    // number is matched but not stored, so four fields mean a full row, and headings and blank
    // lines drop out. The width 31 leaves room for the terminating zero in slot.
    if (sscanf(line.c_str(), "%*[0-9]: %31s %llu %llu %llu", slot, &start, &end, &length) != 4)
      continue;
    // The type stands at the end of the description, as in "(0x06)", hence the search from the
    // right. Three characters on, stoul reads the hex digits and stops at the bracket.
    const size_t typeAt = line.rfind("(0x");
    if (typeAt == std::string::npos) continue;   // unallocated space and table sectors
    const unsigned type = static_cast<unsigned>(std::stoul(line.substr(typeAt + 3), nullptr, 16));
    // The length comes from mmls's own column. Rows with the slot "Meta" that got this far carry a
    // type, which makes them extended entries or links and not volumes.
    const Part part{start, length, type};
    (std::string(slot) == "Meta" ? mmls.extendedEntries : mmls.volumes).push_back(part);
  }
  mmls.volumes = Sorted(mmls.volumes);
  mmls.extendedEntries = Sorted(mmls.extendedEntries);
  return mmls;
}

// One member of kvctl's "partitions" array. What tableSector means depends on the kind: the sector
// of the table that holds the entry, 0 for the MBR; the error code in a "bad" record; 0xFFFFFFFF
// in an "epbr" record without an entry. The field end is the last sector itself, not the one after
// it.
struct Record {
  Part part;
  std::string kind;
  unsigned fsClass;
  std::string label;
  uint64_t serial, tableSector, entryIndex, end;
  std::string letter;
};

struct Listed {
  // The starting values differ from success, so a result that was never filled in cannot pass for
  // 0.
  int exitCode = -1;
  uint64_t result = ~0ull;
  std::vector<Record> records;
  std::string log;   // the engine's debug output
};

Listed KvctlList(const TempDir& dir, const std::string& image, const std::string& switches) {
  Listed listed;
  const std::string logFile = dir / "kvctl.log";
  std::string out;
  // The debug output goes to a file so that standard output holds JSON alone. The file is
  // overwritten by the next call with the same directory, so it is read into the result at once.
  // Without switches the option is left out altogether.
  listed.exitCode = Run(Quote(KVCTL_PATH) + " --verbose --disk " + Quote(image) +
                            (switches.empty() ? "" : " --switches " + Quote(switches)) +
                            " list 2>" + Quote(logFile),
                        &out);
  listed.log = kvtest::ReadFileText(logFile);
  Json json;
  // The JSON is expected even when the start fails, since the error code then comes from its
  // "result".
  EXPECT_TRUE(JsonReader(out).Read(json)) << out;
  listed.result = json["result"].number();
  for (const Json& p : json["partitions"].array()) {
    // The values must stand in the order of Record's fields. Here the type is a JSON number, not
    // hex text as from sfdisk, and Part's size is called "count".
    listed.records.push_back({{p["start"].number(), p["count"].number(),
                               static_cast<unsigned>(p["type"].number())},
                              p["kind"].text(),
                              static_cast<unsigned>(p["class"].number()),
                              p["label"].text(),
                              p["serial"].number(),
                              p["tableSector"].number(),
                              p["entryIndex"].number(),
                              p["end"].number(),
                              p["letter"].text()});
  }
  return listed;
}

std::vector<Part> OfKinds(const Listed& listed, std::initializer_list<const char*> kinds,
                          bool distinct = true) {
  // The result is sorted like the parsers' lists, so the two compare with == whatever order the
  // engine listed its records in.
  std::vector<Part> parts;
  for (const Record& r : listed.records)
    for (const char* kind : kinds)
      if (r.kind == kind) parts.push_back(r.part);
  return Sorted(parts, distinct);
}

// The EPBR links that have an entry (the first EPBR's record has none).
std::vector<Part> LinkEntries(const Listed& listed) {
  std::vector<Part> parts;
  for (const Record& r : listed.records)
    if (r.kind == "epbr" && r.tableSector != 0xFFFFFFFFu) parts.push_back(r.part);
  return Sorted(parts);
}

// The three lists are cut differently: sfdisk gives the extended partition among the others but no
// links, while mmls keeps volumes apart from extended entries and links. The engine's records are
// therefore regrouped by kind for each comparison.
void ExpectAgreement(const Listed& engine, const std::string& image) {
  std::vector<Slot> slots;
  const std::vector<Part> sfdisk = SfdiskParts(image, &slots);
  const Mmls mmls = MmlsParts(image);
  // Without this, an engine and a parser that both found nothing would count as agreeing.
  ASSERT_FALSE(sfdisk.empty());
  EXPECT_EQ(OfKinds(engine, {"primary", "extended", "logical"}), sfdisk)
      << "engine: " << Describe(OfKinds(engine, {"primary", "extended", "logical"}))
      << "\nsfdisk: " << Describe(sfdisk);
  EXPECT_EQ(OfKinds(engine, {"primary", "logical"}), mmls.volumes)
      << "engine: " << Describe(OfKinds(engine, {"primary", "logical"}))
      << "\nmmls:   " << Describe(mmls.volumes);
  std::vector<Part> extended = OfKinds(engine, {"extended"});
  for (const Part& link : LinkEntries(engine)) extended.push_back(link);
  EXPECT_EQ(Sorted(extended), mmls.extendedEntries)
      << "engine: " << Describe(Sorted(extended)) << "\nmmls:   " << Describe(mmls.extendedEntries);
  // Each MBR entry is where sfdisk found it.
  for (const Slot& slot : slots) {
    auto it = std::find_if(engine.records.begin(), engine.records.end(), [&](const Record& r) {
      // Start alone does not pick out an MBR entry, so records of other kinds with the same start
      // are passed over.
      return r.part.start == slot.start && (r.kind == "primary" || r.kind == "extended");
    });
    ASSERT_NE(it, engine.records.end()) << slot.start;
    EXPECT_EQ(it->tableSector, 0u);
    EXPECT_EQ(it->entryIndex, slot.entry) << slot.start;
  }
  for (const Record& r : engine.records) {
    // An empty record has no last sector, and start + size - 1 could wrap below 0. For start 63
    // and size 16002 the end is 16064.
    if (r.part.size != 0) {
      EXPECT_EQ(r.end, r.part.start + r.part.size - 1);
    }
    EXPECT_EQ(r.letter.size(), 1u);
  }
}

// A bad table replaces the partitions by one record that covers the disk from sector 0, with the
// error code in tableSector. The listing itself still succeeds, so the result is 0.
void ExpectOneBadRecord(const Listed& engine, uint64_t code, uint64_t diskSectors) {
  EXPECT_EQ(engine.result, 0u);
  ASSERT_EQ(engine.records.size(), 1u);
  EXPECT_EQ(engine.records[0].kind, "bad");
  EXPECT_EQ(engine.records[0].tableSector, code);
  EXPECT_EQ(engine.records[0].part.start, 0u);
  EXPECT_EQ(engine.records[0].part.size, diskSectors);
  // The full stop and line end after the number keep a code from matching as the beginning of a
  // longer one.
  EXPECT_NE(engine.log.find("BadMbr: Drive 0, Partition table error #" + std::to_string(code) +
                            ".\n"),
            std::string::npos)
      << engine.log;
}

// ---- Layouts made by sfdisk. ----

struct SfdiskLayout {
  const char* name;
  // In units of 16065 sectors: 20 cylinders are 321300 sectors.
  uint64_t cylinders;
  std::string script;
  uint64_t badCode;   // the table error that makes the disk bad without "IPE"; 0 for none
  std::string line;   // a line the log must hold, with and without "IPE"
};

// In the aligned layouts a partition starts one head, 63 sectors, after its table: 63 after the
// MBR, 16128 after an EPBR at 16065. Sector 2048 is head 32, sector 33, since 32 * 63 = 2016. How
// strict the engine is depends on the type: that start is an "Info" for type 83 but error 105 for
// type 6. The last layout begins a partition at 16450560 = 1024 * 16065, the first cylinder that
// the 10-bit C,H,S field cannot hold.
const SfdiskLayout kLayouts[] = {
    {"cylinder-aligned FAT16 primary", 20, "start=63, size=16002, type=6\n", 0,
     "      0 0 00     0    1    1 06    0  254   63      63   16002\n"},
    {"cylinder-aligned, all four slots", 20,
     "start=63, size=16002, type=6\nstart=16065, size=32130, type=b\n"
     "start=48195, size=16065, type=83\nstart=64260, size=16065, type=82\n",
     0, "      0 3 00     4    0    1 82    4  254   63   64260   16065\n"},
    {"cylinder-aligned extended with three logicals", 20,
     "start=63, size=16002, type=6\nstart=16065, size=96390, type=5\n"
     "start=112455, size=16065, type=c\nstart=16128, size=16002, type=6\n"
     "start=32193, size=16002, type=83\nstart=48258, size=64197, type=82\n",
     0, "Info: Logical starting at 32193 is not one head away from EPBR.\n"},
    {"cylinder-aligned LBA extended, extended first", 20,
     "start=16065, size=160650, type=f\nstart=176715, size=16065, type=83\n"
     "start=16128, size=16002, type=83\nstart=32193, size=16002, type=a5\n"
     "start=48258, size=32067, type=82\n",
     0, "Info: Begin C,H,S values were large drive placeholders.\n"},
    {"cylinder-aligned strict logical after a one-sector EPBR gap", 20,
     "start=16065, size=64260, type=5\nstart=16128, size=16002, type=6\n"
     "start=32193, size=16002, type=b\n",
     114, "Error #114: Logical starting at 32193 is not one head away from EPBR.\n"},
    {"cylinder-aligned active IFS, boot manager and recovery", 20,
     "start=63, size=16002, type=7, bootable\nstart=16065, size=16065, type=a\n"
     "start=32130, size=16065, type=3c\n",
     0, "      0 0 80     0    1    1 07    0  254   63      63   16002\n"},
    {"1 MiB-aligned Linux primaries", 20,
     "start=2048, size=20480, type=83\nstart=22528, size=20480, type=83\n", 0,
     "Info: Partition didn't begin on head boundary.\n  ucBeginHead expected to be 0 or 1, not "
     "32.\n"},
    {"1 MiB-aligned Linux and swap logicals", 20,
     "start=2048, size=20480, type=83\nstart=22528, size=100000, type=5\n"
     "start=24576, size=20480, type=83\nstart=47104, size=20480, type=82\n"
     "start=69632, size=20480, type=83\n",
     0, "Info: Logical starting at 24576 is not one head away from EPBR.\n"},
    {"1 MiB-aligned FAT16", 20, "start=2048, size=40960, type=6\n", 105,
     "Error #105: Partition didn't begin on head boundary.\n  ucBeginHead expected to be 0 or 1, "
     "not 32.\n"},
    {"1 MiB-aligned FAT32 with FAT logicals", 20,
     "start=2048, size=40960, type=c\nstart=43008, size=100000, type=f\n"
     "start=45056, size=20480, type=b\nstart=67584, size=20480, type=e\n",
     105, "Info: Begin C,H,S values were large drive placeholders.\n"},
    {"1 MiB-aligned, all four slots with IFS", 20,
     "start=2048, size=20480, type=83\nstart=22528, size=20480, type=82\n"
     "start=43008, size=20480, type=7\nstart=63488, size=20480, type=83\n",
     105, "Error #105"},
    {"LBA types beyond cylinder 1023 with placeholder CHS", 1100,
     "start=63, size=16002, type=6\nstart=16450560, size=160650, type=c\n"
     "start=16611210, size=160650, type=e\nstart=16771860, size=321300, type=f\n"
     "start=16771923, size=160587, type=e\nstart=16932573, size=160587, type=83\n",
     0, "Info: End C,H,S values were large drive placeholders.\n  Actual values are:\n"},
};

TEST(TableCompare, SfdiskLayoutsAgreeWithSfdiskAndMmls) {
  for (const SfdiskLayout& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    TempDir dir;
    const std::string image = dir / "disk.img";
    kvtest::MakeSparseImage(image, layout.cylinders * C);
    kvtest::Sfdisk(image, layout.script);

    const Listed plain = KvctlList(dir, image, "");
    EXPECT_EQ(plain.exitCode, 0) << plain.log;
    EXPECT_NE(plain.log.find(layout.line), std::string::npos) << plain.log;
    // The plain run shows a bad disk as one record, which leaves no partitions to compare. The
    // second run, with "/IPE", reads the same image and must still log the finding, but without
    // condemning the disk.
    if (layout.badCode != 0) {
      ExpectOneBadRecord(plain, layout.badCode, layout.cylinders * C);
      const Listed ipe = KvctlList(dir, image, "/IPE");
      EXPECT_EQ(ipe.result, 0u);
      EXPECT_EQ(ipe.log.find("BadMbr"), std::string::npos) << ipe.log;
      EXPECT_NE(ipe.log.find(layout.line), std::string::npos) << ipe.log;
      ExpectAgreement(ipe, image);
    } else {
      // These layouts may cause "Info" lines but no "Error".
      EXPECT_EQ(plain.log.find("Error #"), std::string::npos) << plain.log;
      ExpectAgreement(plain, image);
    }
  }
}

// Formats a partition of an image with an outside tool, on a file of its own.
void Format(const TempDir& dir, const std::string& image, uint64_t start, uint64_t count,
            const std::string& command) {
  // The file has just the partition's size, so the tool sizes its file system to the partition and
  // cannot touch the table or the neighbours.
  const std::string part = dir / "part.img";
  kvtest::MakeSparseImage(part, count);
  std::string out;
  ASSERT_EQ(kvtest::Run(command + " " + Quote(part) + " 2>&1", &out), 0) << command << "\n" << out;
  // With 512-byte blocks, seek is the partition's start sector. Without conv=notrunc dd would cut
  // the image off at that point and lose the partitions behind it.
  ASSERT_EQ(kvtest::Run("dd if=" + Quote(part) + " of=" + Quote(image) + " bs=512 seek=" +
                    std::to_string(start) + " conv=notrunc status=none 2>&1",
                &out),
            0)
      << out;
  std::remove(part.c_str());
}

TEST(TableCompare, FormattedPartitionsAreClassifiedWithTheirLabelsAndSerials) {
  TempDir dir;
  const std::string image = dir / "disk.img";
  kvtest::MakeSparseImage(image, 12 * C);
  // The entries fill the disk without gaps: the extended one ends at 112455 + 80325 = 192780,
  // which is 12 cylinders. The start and size in the Format calls below must match these lines.
  kvtest::Sfdisk(image,
                 "start=63, size=16002, type=6\nstart=16065, size=80325, type=b\n"
                 "start=96390, size=16065, type=83\nstart=112455, size=80325, type=5\n"
                 "start=112518, size=16002, type=82\nstart=128583, size=16002, type=82\n");
  Format(dir, image, 63, 16002, "mkfs.fat -F 16 -s 1 -n KVFAT16 -i 1234ABCD");
  // One sector per cluster is needed for a partition this small: FAT32 takes at least 65525
  // clusters, which 80325 sectors still give.
  Format(dir, image, 16065, 80325, "mkfs.fat -F 32 -s 1 -n KVFAT32 -i CAFEF00D");
  Format(dir, image, 96390, 16065, "mke2fs -q -t ext2 -L kvext2");
  Format(dir, image, 112518, 16002, "mkswap");   // the second swap entry stays unformatted

  const Listed listed = KvctlList(dir, image, "");
  ASSERT_EQ(listed.exitCode, 0) << listed.log;
  EXPECT_EQ(listed.log.find("Error #"), std::string::npos) << listed.log;
  ExpectAgreement(listed, image);
  EXPECT_NE(listed.log.find("CheckSuperBlock: ext2 fs\n"), std::string::npos);
  struct Expect {
    uint64_t start;
    unsigned fsClass;
    const char* label;
    uint64_t serial;
  };
  // The serials are the IDs given to mkfs.fat. The last two entries have the same type, 82, and
  // differ only in mkswap having run on the first, so the class must come from the contents and
  // not from the type.
  const Expect expected[] = {
      {63, 1, "KVFAT16", 0x1234ABCD}, {16065, 13, "KVFAT32", 0xCAFEF00D}, {96390, 9, "kvext2", 0},
      {112518, 12, "", 0},            {128583, 0, "", 0},
  };
  for (const Expect& e : expected) {
    SCOPED_TRACE(e.start);
    auto it = std::find_if(listed.records.begin(), listed.records.end(), [&](const Record& r) {
      // A free or EPBR record could have the same start, so those kinds are left out of the
      // search.
      return r.part.start == e.start && r.kind != "free" && r.kind != "epbr";
    });
    ASSERT_NE(it, listed.records.end());
    EXPECT_EQ(it->fsClass, e.fsClass);
    EXPECT_EQ(it->label, e.label);
    EXPECT_EQ(it->serial, e.serial);
  }
}

// ---- Hand-made tables. ----

TEST(TableCompare, AnUnsignedMbrIsFreeSpaceWhereTheParsersFindNoTable) {
  TempDir dir;
  const std::string image = dir / "disk.img";
  TableImage table(20 * C);
  // Clears the signature in the last two bytes of sector 0 but leaves a valid entry in place, so
  // the missing signature alone decides. The length is given because the data are zero bytes,
  // which would end a C string.
  table.Primary(0, ti::kLinux, 63, C - 63).Bytes(0, 510, "\0\0", 2);
  table.WriteTo(image);
  EXPECT_NE(kvtest::Run("sfdisk -J " + Quote(image) + " >/dev/null 2>&1"), 0);
  EXPECT_TRUE(MmlsParts(image).volumes.empty());

  const Listed listed = KvctlList(dir, image, "");
  EXPECT_EQ(listed.result, 0u);
  ASSERT_EQ(listed.records.size(), 1u);
  EXPECT_EQ(listed.records[0].kind, "free");
  EXPECT_EQ(listed.records[0].part.start, 0u);
  EXPECT_EQ(listed.records[0].part.size, 20 * C);
}

struct HandMade {
  const char* name;
  std::function<void(TableImage&)> build;
  uint64_t badCode;       // without "IPE": this table error, or the start fails with it
  // True if kvctl must exit with 1 and give badCode as its result; false if it must succeed with a
  // single bad record.
  bool startFails;
  // With "IPE": what the outside parsers find beyond the engine (a second chain, or one
  // that leaves the extended partition) must lie in this range.
  uint64_t extraFrom, extraTo;
};

// A table with three damaged entries: `kvctl list` gives the bad-table record every one of them
// with its reason, in the order found, the first one's code as the record's.
TEST(TableCompare, KvctlListsEveryDamagedEntryWithItsReason) {
  TempDir dir;
  const std::string image = dir / "disk.img";
  TableImage table(20 * C);
  // The first entry runs from 2 * 63 = 126 to 16064 and the second from 63 to 16064, so by start
  // sector the first comes after the second. The third runs from 80325 to 96389, cylinder 5, while
  // its C,H,S end lies in cylinder 6.
  table.Primary(0, ti::kFat16, 2 * ti::kSpt, C - 2 * ti::kSpt)   // begins on head 2
      .Primary(1, ti::kLinux, 63, C - 63)                        // under the first one
      .Primary(2, ti::kLinux, 5 * C, C)
      .SetEnd(0, 2, Chs{6, 254, 63});                            // its C,H,S end a cylinder late
  table.WriteTo(image);
  std::string out;
  // Run directly and not through KvctlList, because Record does not keep "tableErrors".
  ASSERT_EQ(kvtest::Run(Quote(KVCTL_PATH) + " --disk " + Quote(image) + " list", &out), 0) << out;
  Json json;
  ASSERT_TRUE(JsonReader(out).Read(json)) << out;
  const JsonArray& records = json["partitions"].array();
  ASSERT_EQ(records.size(), 1u) << out;
  EXPECT_EQ(records[0]["kind"].text(), "bad");
  EXPECT_EQ(records[0]["tableSector"].number(), 105u);
  std::vector<std::string> errors;
  for (const Json& e : records[0]["tableErrors"].array())
    errors.push_back(std::to_string(e["code"].number()) + " " + e["entry"].text() + ": " + e["reason"].text());
  // Entries are counted from 1 here, so slot 0 is "MBR entry 1". It appears twice, and not in a
  // row: the overlap is reported after the findings on single entries. The 32130 sectors are the
  // two cylinders, 5 and 6, that the C,H,S values span.
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "105 MBR entry 1, sectors 126 to 16064: begins on head 2; a partition begins on head 0 or 1",
                        "110 MBR entry 3, sectors 80325 to 96389: holds 16065 sectors, but its C,H,S begin and end "
                        "give 32130",
                        "113 MBR entry 1, sectors 126 to 16064: overlaps the partition before it, which ends at "
                        "sector 16064",
                    }))
      << out;
}

TEST(TableCompare, BrokenChainsAreTableErrorsAndWithIpeOnlyTheSoundPartIsRead) {
  // The ranges follow from the layouts. With two extended entries, the second one and its logical
  // lie from 6 * C up to 10 * C. The self-linking EPBR allows no extras, so its range is empty. In
  // the last case the extended partition ends before 5 * C, and the link leads to 10 * C.
  const HandMade cases[] = {
      {"two extended entries",
       [](TableImage& t) {
         t.Primary(0, ti::kFat16, 63, C - 63)
             .Primary(1, ti::kExtended, C, 4 * C)
             .Primary(2, ti::kExtendedLba, 6 * C, 4 * C)
             .Logical(C, ti::kLinux, C + 63, C - 63)
             .Logical(6 * C, ti::kLinux, 6 * C + 63, C - 63);
       },
       100, true, 6 * C, 10 * C},
      {"an EPBR that links to itself",
       [](TableImage& t) {
         t.Primary(0, ti::kFat16, 63, C - 63)
             .Primary(1, ti::kExtended, C, 4 * C)
             .Logical(C, ti::kFat16, C + 63, C - 63)
             .Link(C, C, C, C);
       },
       120, false, 0, 0},
      {"an EPBR chain leaving the extended partition",
       [](TableImage& t) {
         t.Primary(1, ti::kExtended, C, 4 * C)
             .Logical(C, ti::kFat16, C + 63, C - 63)
             .Link(C, C, 10 * C, C)
             .Logical(10 * C, ti::kFat16, 10 * C + 63, C - 63);
       },
       120, false, 5 * C, 20 * C},
  };
  for (const HandMade& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string image = dir / "disk.img";
    TableImage table(20 * C);
    c.build(table);
    table.WriteTo(image);

    const Listed plain = KvctlList(dir, image, "");
    if (c.startFails) {
      EXPECT_EQ(plain.exitCode, 1);
      EXPECT_EQ(plain.result, c.badCode);
    } else {
      ExpectOneBadRecord(plain, c.badCode, 20 * C);
    }

    const Listed ipe = KvctlList(dir, image, "/IPE");
    ASSERT_EQ(ipe.result, 0u) << ipe.log;
    // sfdisk's list includes the extended partition, but the volumes from mmls do not, so each is
    // compared with its own selection.
    const std::vector<Part> engine = OfKinds(ipe, {"primary", "extended", "logical"});
    const std::vector<Part> engineVolumes = OfKinds(ipe, {"primary", "logical"});
    // Every partition the engine shows, the parsers show too; what it leaves out lies
    // where the chain went wrong.
    const std::pair<std::vector<Part>, std::vector<Part>> comparisons[] = {
        {SfdiskParts(image), engine}, {MmlsParts(image).volumes, engineVolumes}};
    // Both lists are sorted, as binary_search requires. The first loop catches a partition the
    // engine made up, the second one it left out without cause.
    for (const auto& [parser, mine] : comparisons) {
      for (const Part& p : mine)
        EXPECT_TRUE(std::binary_search(parser.begin(), parser.end(), p))
            << p.start << " not found by a parser: " << Describe(parser);
      for (const Part& p : parser) {
        if (std::binary_search(mine.begin(), mine.end(), p)) continue;
        // The end of the range is exclusive, so a range of 0 to 0 accepts no start.
        EXPECT_TRUE(p.start >= c.extraFrom && p.start < c.extraTo)
            << p.start << " found by a parser only: " << Describe(parser);
      }
    }
  }
}

}  // namespace

}  // namespace table_compare_test
