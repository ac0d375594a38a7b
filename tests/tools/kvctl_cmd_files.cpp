// kvctl file commands: files and directories of a FAT partition through the engine's own FAT
// code (no operating system); on an NTFS partition kvctl_ntfs_files.cpp serves them.  The partition is the record of disk DISK that starts at
// sector START.  Paths are UTF-8 with "/" (or "\") separators, from the root; a component
// may be a long name or a short name.
//
//   ls DISK START [PATH] [-r]          the entries of a directory (the root by default), with
//                                      -r those of the whole tree below it, depth first:
//                                      "entries": path, name, shortName, attributes, size,
//                                      start, date ("YYYY-MM-DD"), time ("HH:MM:SS")
//   cat DISK START PATH                a file's bytes as "hex"
//   get DISK START PATH HOSTFILE       a file's bytes written to a host file
//   put DISK START HOSTFILE PATH       a host file written in (created, or replaced in place)
//   rm DISK START PATH                 deletes a file or an empty directory
//   mv DISK START OLD NEW              renames, also into another directory
//   cp DISK START SOURCE DESTINATION   copies a file
//   mkdir DISK START PATH              creates a directory
//   label DISK START [LABEL]           sets the label ("" clears it), then shows it
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/fat/fatfile.h"
#include "engine/fat/kvfat.h"
#include "engine/kvlib2.h"
#include "engine/kvname.h"
#include "tests/support/utf8.h"
#include "tests/tools/kvctl.h"
#include "tests/tools/kvctl_ntfs_files.h"

namespace {

// Bytes moved through the engine per call.
constexpr uint32_t kChunk = 1 << 20;
constexpr size_t kMaxPathBytes = 1024;

// A command-line path in the engine's form: OEM bytes, "\"-separated, from the root.
std::string EnginePath(const std::string& path) {
  const std::u16string wide = KvctlVolumePath(path);
  char oem[kMaxPathBytes] = {};
  ConvertName(NAME_OEM, oem, NAME_UTF16, wide.c_str(), sizeof oem - 1);
  return oem;
}

std::string Hex(const uint8_t* data, size_t size) { return KvctlHex(data, size); }

// The FAT volume of the record of disk `disk` that starts at `start`, open.
class Volume {
 public:
  KVRET Open(JsonWriter& json, const std::string& diskText, const std::string& startText,
             std::string& error) {
    uint32_t disk = 0;
    uint32_t start = 0;
    if (!ParseKvctlNumber(diskText, disk) || !ParseKvctlNumber(startText, start)) {
      error = "DISK and START must be numbers";
      return KV_OK;
    }
    KVDISK* d = GetDiskByIndex(static_cast<int>(disk));
    if (d == nullptr) {
      json.Field("error", "no such disk");
      return ERR_BAD_ARGUMENT;
    }
    KVPARTITION* record = nullptr;
    for (KVPARTITION* p = d->firstPartition; p != nullptr && record == nullptr; p = p->next)
      if (p->firstSector == start && p->fsClass != FS_FREE) record = p;
    if (record == nullptr) {
      json.Field("error", "no partition starts there");
      return ERR_BAD_ARGUMENT;
    }
    if (record->fsClass != FS_FAT && record->fsClass != FS_FAT32) {
      json.Field("error", "not a FAT partition");
      return ERR_UNKNOWN_FS;
    }
    volume_ = std::make_unique<FAT_VOLUME>(record);
    return volume_->Open();
  }
  FAT_VOLUME* operator->() { return volume_.get(); }
  FAT_VOLUME& get() { return *volume_; }

 private:
  std::unique_ptr<FAT_VOLUME> volume_;
};

bool Arguments(const std::vector<std::string>& args, size_t least, size_t most,
               const char* usage, std::string& error) {
  if (args.size() >= least && args.size() <= most) return true;
  error = std::string("usage: ") + usage;
  return false;
}

// The entries of the walk below one directory (or of that directory alone).
class ListVisitor : public FAT_NAMED_VISITOR {
 public:
  ListVisitor(JsonWriter& json, const FAT_VARS& vars, uint32_t top, bool recursive)
      : json_(json), vars_(vars), recursive_(recursive) {
    inside_.insert(top);
  }
  KVRET OnNamedEntry(const FAT_DIR_MARKER& marker, const std::u16string& directory,
                     const std::u16string& name, FAT_DIRENTRY* e, bool*) override {
    if (e->attribute & FAT_ATTR_VOLUME) return KV_OK;
    if (inside_.count(marker.firstCluster) == 0) return KV_OK;
    const uint32_t start = FatEntryStartCluster(vars_, *e);
    if (recursive_ && FatIsSubdirectory(*e)) inside_.insert(start);
    std::u16string full = u"/" + (directory.empty() ? name : directory + u"\\" + name);
    for (char16_t& c : full)
      if (c == u'\\') c = u'/';
    char shortName[FAT_SHORT_TEXT_SIZE];
    FatShortNameText(*e, false, shortName);
    char16_t wideShort[FAT_SHORT_TEXT_SIZE];
    ConvertName(NAME_UTF16, wideShort, NAME_OEM, shortName, sizeof wideShort);
    wideShort[FAT_SHORT_TEXT_SIZE - 1] = 0;
    uint32_t day = 0, month = 0, year = 0;
    FAT_VOLUME::DecodeDosDate(e->date.Get(), &day, &month, &year);
    const uint16_t t = e->time.Get();
    char date[16];
    char time[16];
    snprintf(date, sizeof date, "%04u-%02u-%02u", year, month, day);
    snprintf(time, sizeof time, "%02u:%02u:%02u", t >> 11, (t >> 5) & 0x3F, (t & 0x1F) * 2);
    json_.BeginObject()
        .Field("path", kvtest::Utf8(full))
        .Field("name", kvtest::Utf8(name))
        .Field("shortName", kvtest::Utf8(wideShort))
        .Field("attributes", uint64_t{e->attribute})
        .Field("directory", (e->attribute & FAT_ATTR_DIRECTORY) != 0)
        .Field("size", uint64_t{e->size.Get()})
        .Field("start", uint64_t{start})
        .Field("date", std::string(date))
        .Field("time", std::string(time))
        .EndObject();
    return KV_OK;
  }

 private:
  JsonWriter& json_;
  const FAT_VARS& vars_;
  bool recursive_;
  std::set<uint32_t> inside_;   // the directories whose entries are listed
};

KVRET List(JsonWriter& json, const std::vector<std::string>& raw, std::string& error) {
  std::vector<std::string> args;
  bool recursive = false;
  for (const std::string& a : raw) {
    if (a == "-r")
      recursive = true;
    else
      args.push_back(a);
  }
  if (!Arguments(args, 2, 3, "ls DISK START [PATH] [-r]", error)) return KV_OK;
  if (KVRET served; ServeNtfsFileCommand("ls", json, raw, error, &served)) return served;
  Volume volume;
  KVRET ret = volume.Open(json, args[0], args[1], error);
  if (ret != KV_OK || !error.empty()) return ret;
  const FAT_VARS& vars = *volume->Vars();
  uint32_t top = vars.rootCluster;
  const std::string path = args.size() > 2 ? EnginePath(args[2]) : "\\";
  if (path != "\\") {
    FAT_FILE* file = nullptr;
    ret = volume->OpenFile(path.c_str(), &file, FAT_ATTR_DIRECTORY);
    if (ret != KV_OK) return ret;
    top = FatEntryStartCluster(vars, file->entry);
    if (top == 0) top = vars.rootCluster;
    volume->CloseFile(file);
  }
  json.BeginArray("entries");
  ListVisitor visitor(json, vars, top, recursive);
  ret = volume->WalkDirectories(&visitor);
  json.EndArray();
  return ret;
}

// Reads a whole file; its size in `bytes`.
KVRET ReadWhole(Volume& volume, const std::string& path, std::vector<uint8_t>& bytes) {
  FAT_FILE* file = nullptr;
  KVRET ret = volume->OpenFile(path.c_str(), &file, 0);
  if (ret != KV_OK) return ret;
  bytes.resize(file->entry.size.Get());
  uint32_t done = 0;
  while (ret == KV_OK && done < bytes.size()) {
    const uint32_t n = std::min<uint32_t>(kChunk, static_cast<uint32_t>(bytes.size()) - done);
    uint32_t got = 0;
    ret = volume->ReadFile(file, bytes.data() + done, n, &got);
    done += got;
  }
  bytes.resize(done);
  volume->CloseFile(file);
  return ret;
}

KVRET Cat(JsonWriter& json, const std::vector<std::string>& args, std::string& error) {
  if (!Arguments(args, 3, 3, "cat DISK START PATH", error)) return KV_OK;
  if (KVRET served; ServeNtfsFileCommand("cat", json, args, error, &served)) return served;
  Volume volume;
  KVRET ret = volume.Open(json, args[0], args[1], error);
  if (ret != KV_OK || !error.empty()) return ret;
  std::vector<uint8_t> bytes;
  ret = ReadWhole(volume, EnginePath(args[2]), bytes);
  json.Field("size", uint64_t{bytes.size()}).Field("hex", Hex(bytes.data(), bytes.size()));
  return ret;
}

KVRET Get(JsonWriter& json, const std::vector<std::string>& args, std::string& error) {
  if (!Arguments(args, 4, 4, "get DISK START PATH HOSTFILE", error)) return KV_OK;
  if (KVRET served; ServeNtfsFileCommand("get", json, args, error, &served)) return served;
  Volume volume;
  KVRET ret = volume.Open(json, args[0], args[1], error);
  if (ret != KV_OK || !error.empty()) return ret;
  std::vector<uint8_t> bytes;
  ret = ReadWhole(volume, EnginePath(args[2]), bytes);
  json.Field("size", uint64_t{bytes.size()});
  if (ret != KV_OK) return ret;
  std::ofstream out(args[3], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    error = "cannot write " + args[3];
    return KV_OK;
  }
  return KV_OK;
}

KVRET Put(JsonWriter& json, const std::vector<std::string>& args, std::string& error) {
  if (!Arguments(args, 4, 4, "put DISK START HOSTFILE PATH", error)) return KV_OK;
  if (KVRET served; ServeNtfsFileCommand("put", json, args, error, &served)) return served;
  std::vector<uint8_t> bytes;
  if (!KvctlReadHostFile(args[2], &bytes, error)) return KV_OK;
  Volume volume;
  KVRET ret = volume.Open(json, args[0], args[1], error);
  if (ret != KV_OK || !error.empty()) return ret;
  const std::string path = EnginePath(args[3]);
  ret = volume->CreateFile(path.c_str(), FAT_ATTR_ARCHIVE);
  json.Field("created", ret == KV_OK);
  if (ret != KV_OK && ret != ERR_FAT_EXISTS) return ret;
  FAT_FILE* file = nullptr;
  ret = volume->OpenFile(path.c_str(), &file, 0);
  if (ret != KV_OK) return ret;
  // The chain is made to fit first, so that the data goes into clusters the file owns.
  ret = volume->SetFileSize(file, static_cast<uint32_t>(bytes.size()));
  if (ret == KV_OK) ret = volume->SeekFile(file, 0);
  for (uint32_t done = 0; ret == KV_OK && done < bytes.size();) {
    const uint32_t n = std::min<uint32_t>(kChunk, static_cast<uint32_t>(bytes.size()) - done);
    ret = volume->WriteFile(file, bytes.data() + done, n);
    done += n;
  }
  json.Field("size", uint64_t{bytes.size()});
  volume->CloseFile(file);
  return ret;
}

KVRET Remove(JsonWriter& json, const std::vector<std::string>& args, std::string& error) {
  if (!Arguments(args, 3, 3, "rm DISK START PATH", error)) return KV_OK;
  if (KVRET served; ServeNtfsFileCommand("rm", json, args, error, &served)) return served;
  Volume volume;
  KVRET ret = volume.Open(json, args[0], args[1], error);
  if (ret != KV_OK || !error.empty()) return ret;
  return volume->DeleteFile(EnginePath(args[2]).c_str(), 0);
}

KVRET Move(JsonWriter& json, const std::vector<std::string>& args, std::string& error) {
  if (!Arguments(args, 4, 4, "mv DISK START OLD NEW", error)) return KV_OK;
  if (KVRET served; ServeNtfsFileCommand("mv", json, args, error, &served)) return served;
  Volume volume;
  KVRET ret = volume.Open(json, args[0], args[1], error);
  if (ret != KV_OK || !error.empty()) return ret;
  return volume->RenameFile(EnginePath(args[2]).c_str(), EnginePath(args[3]).c_str(), 0);
}

KVRET Copy(JsonWriter& json, const std::vector<std::string>& args, std::string& error) {
  if (!Arguments(args, 4, 4, "cp DISK START SOURCE DESTINATION", error)) return KV_OK;
  if (KVRET served; ServeNtfsFileCommand("cp", json, args, error, &served)) return served;
  Volume volume;
  KVRET ret = volume.Open(json, args[0], args[1], error);
  if (ret != KV_OK || !error.empty()) return ret;
  return volume->CopyFile(EnginePath(args[2]).c_str(), EnginePath(args[3]).c_str(), 0);
}

KVRET MakeDirectory(JsonWriter& json, const std::vector<std::string>& args, std::string& error) {
  if (!Arguments(args, 3, 3, "mkdir DISK START PATH", error)) return KV_OK;
  if (KVRET served; ServeNtfsFileCommand("mkdir", json, args, error, &served)) return served;
  Volume volume;
  KVRET ret = volume.Open(json, args[0], args[1], error);
  if (ret != KV_OK || !error.empty()) return ret;
  return volume->CreateFile(EnginePath(args[2]).c_str(), FAT_ATTR_DIRECTORY);
}

KVRET Label(JsonWriter& json, const std::vector<std::string>& args, std::string& error) {
  if (!Arguments(args, 2, 3, "label DISK START [LABEL]", error)) return KV_OK;
  if (KVRET served; ServeNtfsFileCommand("label", json, args, error, &served)) return served;
  Volume volume;
  KVRET ret = volume.Open(json, args[0], args[1], error);
  if (ret != KV_OK || !error.empty()) return ret;
  if (args.size() > 2) {
    // The label in the ANSI code page, as the engine takes it.
    ret = volume->SetVolumeLabel(AnsiFromUtf8(args[2]).c_str());
    if (ret != KV_OK) return ret;
  }
  // The volume gives its label in ANSI characters (read from the volume's OEM code page).
  char label[VOLUME_LABEL_BUFFER] = {};
  ret = volume->GetVolumeLabel(label);
  label[VOLUME_LABEL_BUFFER - 1] = '\0';
  json.Field("label", AnsiText(label));
  return ret;
}

}  // namespace

KVCTL_COMMAND("ls", "ls DISK START [PATH] [-r]", List);
KVCTL_COMMAND("cat", "cat DISK START PATH", Cat);
KVCTL_COMMAND("get", "get DISK START PATH HOSTFILE", Get);
KVCTL_COMMAND("put", "put DISK START HOSTFILE PATH", Put);
KVCTL_COMMAND("rm", "rm DISK START PATH", Remove);
KVCTL_COMMAND("mv", "mv DISK START OLD NEW", Move);
KVCTL_COMMAND("cp", "cp DISK START SOURCE DESTINATION", Copy);
KVCTL_COMMAND("mkdir", "mkdir DISK START PATH", MakeDirectory);
KVCTL_COMMAND("label", "label DISK START [LABEL]", Label);
