// kvctl's file commands on NTFS partitions: the same commands and fields as on FAT, through
// the NTFS engine's index walk, its open files, its file creation and deletion, and its label.
//
//   ls DISK START [PATH] [-r]     "entries": path, name, record, attributes, directory, size
//   cat / get                     a file's bytes (through NtfsOpenFile and NtfsReadFile)
//   put                           creates the file when missing, writes the bytes at 0 and
//                                 cuts what lies beyond them
//   rm                            removes a file's entries and frees its record (not a
//                                 directory)
//   label [LABEL]                 ntfsSetVolumeLabel, then ntfsGetVolumeLabel
//   mv, cp, mkdir                 not offered by the NTFS engine: ERR_NOT_SUPPORTED_FOR_FS
#include "tests/tools/kvctl_ntfs_files.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "engine/ntfs/ntfs_services.h"
#include "engine/kvlib2.h"
#include "engine/kvmem.h"
#include "engine/kvname.h"
#include "engine/kvpart.h"
#include "engine/ntfs/ntfs_index.h"
#include "tests/support/utf8.h"
#include "tests/tools/kvctl.h"

namespace {

// File contents pass to and from the engine in pieces of at most 1 MiB.
constexpr uint32_t kChunk = 1 << 20;
constexpr size_t kMaxPathBytes = 1024;
// The directory bit as the file name key of an index entry holds it; ListTree tests it without
// loading the file's record.
constexpr uint32_t kDirectoryAttribute = 0x10000000;
constexpr uint8_t kDosNameSpace = 2;   // the short twin of a long name: listed once
constexpr uint32_t kLabelChars = 256;

// A command-line path in the engine's form: ANSI, "\"-separated, from the root.
std::string AnsiPath(const std::string& path) {
  const std::u16string wide = KvctlVolumePath(path);
  // The buffer starts zeroed and the conversion is given one byte less than its size, which leaves
  // room for the terminating zero.
  char ansi[kMaxPathBytes] = {};
  ConvertName(NAME_ANSI, ansi, NAME_UTF16, wide.c_str(), sizeof ansi - 1);
  return ansi;
}

// The first record at START that is not free space decides. Null covers missing or malformed
// numbers, an unknown disk, no such record and a record of another file system;
// ServeNtfsFileCommand treats them all alike.
KVPARTITION* NtfsRecord(const std::vector<std::string>& args) {
  uint32_t disk = 0;
  uint32_t start = 0;
  if (args.size() < 2 || !ParseKvctlNumber(args[0], disk) || !ParseKvctlNumber(args[1], start))
    return nullptr;
  KVDISK* d = GetDiskByIndex(static_cast<int>(disk));
  for (KVPARTITION* p = d != nullptr ? d->firstPartition : nullptr; p != nullptr; p = p->next)
    if (p->firstSector == start && p->fsClass != FS_FREE)
      return p->fsClass == FS_NTFS ? p : nullptr;
  return nullptr;
}

// The volume of the partition, locked and loaded; or, only to be read, loaded without the
// lock (which a read-only disk cannot give: its proof is a write).
struct Volume {
  explicit Volume(KVPARTITION* p) : v(p) {}
  // For the commands that change the volume (put, rm); ls, cat and get use OpenToRead.
  KVRET Open() {
    const KVRET ret = v.Lock();
    return ret != KV_OK ? ret : v.Open();
  }
  KVRET OpenToRead() { return v.LoadVolume(0, false, false); }
  NTFS_VOLUME v;
};

// ---- ls -------------------------------------------------------------------------------------

struct Entry {
  std::u16string name;
  uint32_t record = 0;
  uint32_t attributes = 0;
};

// The keyed entries of one node and, first, of the blocks below each of them, in order.
KVRET WalkNode(NTFS_INDEX* index, const uint8_t* node, uint32_t first, uint32_t end,
               uint32_t depth, std::vector<Entry>* out) {
  // Ends the recursion on a damaged index whose blocks lead back to each other.
  if (depth > NTFS_MAX_INDEX_DEPTH) return ERR_NTFS_ENTRY_TOO_LONG;
  for (uint32_t at = first; at + IE_HEADER <= end;) {
    const uint16_t length = NtfsGet16(node + at + IE_LENGTH);
    const uint16_t flags = NtfsGet16(node + at + IE_FLAGS);
    // An entry shorter than its header could keep the loop from advancing (length 0 would repeat
    // forever), and one that runs past the end would be read outside the node.
    if (length < IE_HEADER || at + length > end) return ERR_NTFS_ENTRY_TOO_LONG;
    // The block number of the child node sits in the last bytes of the entry. The child holds the
    // names that sort before this entry, so walking it first gives the listing in index order.
    if (flags & IE_FLAG_SUBNODE) {
      std::vector<uint8_t> block(index->BlockSize());
      KVRET ret = index->ReadBlock(NtfsGet64(node + at + length - IE_VCN_SIZE), block.data());
      const uint8_t* header = block.data() + INDX_HEADER;
      // Offsets and the byte count in the index header are relative to that header, not to the
      // block. The count comes from the disk, so it is capped at what the block holds after
      // INDX_HEADER.
      if (ret == KV_OK)
        ret = WalkNode(index, header, NtfsGet32(header + IH_FIRST_ENTRY),
                       std::min<uint32_t>(NtfsGet32(header + IH_BYTES_IN_USE),
                                          index->BlockSize() - INDX_HEADER),
                       depth + 1, out);
      if (ret != KV_OK) return ret;
    }
    // The closing entry carries no name but may still have a child node, so this test has to
    // follow the descent.
    if (flags & IE_FLAG_LAST) break;
    const uint8_t* key = node + at + IE_HEADER;
    if (key[FILENAME_NAME_SPACE] != kDosNameSpace) {
      char16_t name[NTFS_MAX_NAME + 1] = {};
      const uint32_t n = NtfsEntryName(node + at, name);
      // The low 32 bits of the file reference serve as the record number.
      out->push_back(Entry{std::u16string(name, n), NtfsGet32(node + at + IE_REFERENCE),
                           NtfsGet32(key + FILENAME_ATTRIBUTES)});
    }
    at += length;
  }
  return KV_OK;
}

// Starts the walk at the index root, which lies in the directory's own record, and lets WalkNode
// follow the blocks below it. The entries are copied into out, so the record and index can be let
// go before the caller uses them. On failure out may hold the entries found so far.
KVRET ListDirectory(NTFS_VOLUME& v, uint32_t directory, std::vector<Entry>* out) {
  NTFS_FRS* record = nullptr;
  NTFS_INDEX* index = nullptr;
  KVRET ret = v.GetFrs(directory, FRS_MODE_READ_IN_USE, &record);
  if (ret == KV_OK) ret = NTFS_INDEX::Create(record, NI_MODE_OPEN, &index);
  if (ret == KV_OK) {
    uint32_t length = 0;
    const uint8_t* value = index->root_->GetResidentValue(&length);
    const uint8_t* header = value + IROOT_HEADER;
    // A missing value, or one too short for an index header, is refused before any offset in it is
    // read. The root's entries are laid out as in a block, so the same walk serves both, with the
    // cap taken from the value's length.
    ret = value == nullptr || length < IROOT_HEADER + IH_SIZE
              ? ERR_NTFS_NON_RESIDENT
              : WalkNode(index, header, NtfsGet32(header + IH_FIRST_ENTRY),
                         std::min<uint32_t>(NtfsGet32(header + IH_BYTES_IN_USE),
                                            length - IROOT_HEADER),
                         0, out);
  }
  // The index was created from the record, so it goes before the record is released.
  NTFS_INDEX::Destroy(&index);
  if (record != nullptr) v.ReleaseFrs(&record);
  return ret;
}

// A file whose data attribute cannot be found or read counts as 0 bytes, so one such file does not
// end the listing.
uint64_t DataSize(NTFS_VOLUME& v, uint32_t number) {
  NTFS_FRS* record = nullptr;
  NTFS_ATTRIBUTE* data = nullptr;
  uint64_t size = 0;
  if (v.GetFrsAttribute(number, ATTR_DATA, 0, nullptr, &record, &data) == KV_OK)
    size = data->GetDataSize();
  v.ReleaseFrsAttribute(&record, &data);
  return size;
}

// Writes one flat list into the array List has opened, each directory followed at once by its
// contents. ListDirectory has released its record before the recursion starts, so no records stay
// held for the parent levels.
KVRET ListTree(JsonWriter& json, NTFS_VOLUME& v, uint32_t directory, const std::u16string& path,
               bool recursive, uint32_t depth) {
  std::vector<Entry> entries;
  KVRET ret = ListDirectory(v, directory, &entries);
  for (const Entry& e : entries) {
    // Covers both a failed ListDirectory, whose partial entries are not printed, and a failure in
    // a subdirectory, which stops the rest of the listing.
    if (ret != KV_OK) break;
    // Without this, -r would enter the root again from within itself, down to the depth limit.
    if (e.record == FRS_ROOT && directory == FRS_ROOT) continue;   // the root's own "."
    const bool isDirectory = (e.attributes & kDirectoryAttribute) != 0;
    const std::u16string full = path + u"/" + e.name;
    json.BeginObject()
        .Field("path", kvtest::Utf8(full))
        .Field("name", kvtest::Utf8(e.name))
        .Field("record", uint64_t{e.record})
        .Field("attributes", uint64_t{e.attributes})
        .Field("directory", isDirectory)
        .Field("size", isDirectory ? uint64_t{0} : DataSize(v, e.record))
        .EndObject();
    // A directory at the depth limit is still listed, but not entered.
    if (recursive && isDirectory && depth < NTFS_MAX_INDEX_DEPTH)
      ret = ListTree(json, v, e.record, full, recursive, depth + 1);
  }
  return ret;
}

// The -r option is taken out before PATH is looked up by position, so it may stand before or after
// PATH.
KVRET List(JsonWriter& json, KVPARTITION* p, const std::vector<std::string>& raw) {
  std::vector<std::string> args;
  bool recursive = false;
  for (const std::string& a : raw) {
    if (a == "-r") recursive = true;
    else args.push_back(a);
  }
  Volume volume(p);
  KVRET ret = volume.OpenToRead();
  uint32_t directory = FRS_ROOT;
  std::u16string path;
  // The root needs no lookup: directory stays FRS_ROOT and path stays empty, which gives entries
  // such as "/a.txt".
  if (ret == KV_OK && args.size() > 2 && AnsiPath(args[2]) != "\\") {
    uint32_t parent = 0;
    ret = volume.v.ResolvePath(AnsiPath(args[2]).c_str(), &directory, &parent);
    // Printed paths keep the spelling of the command line with a leading slash: "docs" gives
    // "/docs/a.txt".
    path = kvtest::Utf16(args[2]);
    if (!path.empty() && path[0] != u'/') path.insert(path.begin(), u'/');
  }
  // The array is written even when opening or resolving failed, so the result has "entries" in
  // either case.
  json.BeginArray("entries");
  if (ret == KV_OK) ret = ListTree(json, volume.v, directory, path, recursive, 0);
  json.EndArray();
  return ret;
}

// ---- Files ----------------------------------------------------------------------------------

KVRET ReadWhole(NTFS_VOLUME& v, const std::string& path, std::vector<uint8_t>& bytes) {
  NTFS_OPEN_FILE* file = nullptr;
  KVRET ret = v.NtfsOpenFile(AnsiPath(path).c_str(), &file);
  if (ret != KV_OK) return ret;
  bytes.resize(v.NtfsGetFileSize(file));
  // A file of 2.5 MiB takes three reads, of 1, 1 and 0.5 MiB; an empty file takes none.
  for (uint32_t done = 0; ret == KV_OK && done < bytes.size();) {
    const uint32_t n = std::min<uint32_t>(kChunk, static_cast<uint32_t>(bytes.size()) - done);
    ret = v.NtfsReadFile(file, bytes.data() + done, n);
    done += n;
  }
  const KVRET closed = v.NtfsCloseFile(file);
  // A read error takes precedence over the status of the close.
  return ret != KV_OK ? ret : closed;
}

// Without hostFile the bytes go into the result as hex, otherwise into that host file. PATH must
// be present as args[2]. A host file that cannot be written is reported through error, while the
// return value stays for the engine's own failures.
KVRET Read(JsonWriter& json, KVPARTITION* p, const std::vector<std::string>& args,
           const std::string* hostFile, std::string& error) {
  Volume volume(p);
  KVRET ret = volume.OpenToRead();
  std::vector<uint8_t> bytes;
  if (ret == KV_OK) ret = ReadWhole(volume.v, args[2], bytes);
  json.Field("size", uint64_t{bytes.size()});
  if (ret != KV_OK) return ret;
  if (hostFile == nullptr) {
    json.Field("hex", KvctlHex(bytes.data(), bytes.size()));
    return KV_OK;
  }
  std::ofstream out(*hostFile, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) error = "cannot write " + *hostFile;
  return KV_OK;
}

// The host file comes first (args[2]) and the volume path second (args[3]), the reverse of get.
KVRET Put(JsonWriter& json, KVPARTITION* p, const std::vector<std::string>& args,
          std::string& error) {
  std::vector<uint8_t> bytes;
  // The host file is read before the volume is locked, so an unreadable one leaves the volume
  // untouched.
  if (!KvctlReadHostFile(args[2], &bytes, error)) return KV_OK;
  Volume volume(p);
  KVRET ret = volume.Open();
  const std::string path = AnsiPath(args[3]);
  uint32_t record = 0, directory = 0;
  if (ret == KV_OK) {
    ret = NtfsCreateFile(&volume.v, path.c_str(), 0x20, &record, &directory);
    json.Field("created", ret == KV_OK);
    // An existing file is not an error here: "created" is false and its contents are overwritten
    // from the start.
    if (ret == ERR_NTFS_NAME_EXISTS) ret = KV_OK;
  }
  NTFS_OPEN_FILE* file = nullptr;
  if (ret == KV_OK) ret = volume.v.NtfsOpenFile(path.c_str(), &file);
  if (ret != KV_OK) return ret;
  // With 4 new bytes over an old file of 10, this writes bytes 0 to 3 and the size is then set to
  // 4. An empty host file skips the loop and leaves only the cut.
  for (uint32_t done = 0; ret == KV_OK && done < bytes.size();) {
    const uint32_t n = std::min<uint32_t>(kChunk, static_cast<uint32_t>(bytes.size()) - done);
    ret = volume.v.NtfsWriteFile(file, bytes.data() + done, n);   // closes the file on failure
    done += n;
  }
  // Returns without a close because the failed write has already closed the file.
  if (ret != KV_OK) return ret;
  // A longer old file is cut to the new bytes.
  if (volume.v.NtfsGetFileSize(file) > bytes.size())
    ret = volume.v.NtfsSetFileSize(file, static_cast<uint32_t>(bytes.size()));
  const KVRET closed = volume.v.NtfsCloseFile(file);
  json.Field("size", uint64_t{bytes.size()});
  return ret != KV_OK ? ret : closed;
}

// The directory entries go before the record is freed. If the second step fails, a record without
// a name remains, rather than a name that leads to a freed record.
KVRET Remove(JsonWriter& json, KVPARTITION* p, const std::vector<std::string>& args) {
  Volume volume(p);
  KVRET ret = volume.Open();
  uint32_t record = 0, directory = 0;
  if (ret == KV_OK) ret = volume.v.ResolvePath(AnsiPath(args[2]).c_str(), &record, &directory);
  NTFS_FRS* frs = nullptr;
  if (ret == KV_OK) ret = volume.v.GetFrs(record, FRS_MODE_READ_IN_USE, &frs);
  // The flag has to be read while the record is held, and only if GetFrs succeeded, since frs is
  // null otherwise.
  const bool isDirectory =
      ret == KV_OK && (NtfsGet16(frs->Buffer() + FRS_FLAGS) & FRS_FLAG_DIRECTORY) != 0;
  if (frs != nullptr) volume.v.ReleaseFrs(&frs);
  if (isDirectory) {
    json.Field("error", "the NTFS engine removes files only");
    return ERR_NOT_SUPPORTED_FOR_FS;
  }
  if (ret == KV_OK) ret = DeleteFrsFromIndexes(&volume.v, record);
  if (ret == KV_OK) ret = NtfsDeleteFrs(&volume.v, record);
  return ret;
}

// Works through a partition handle instead of Volume, and takes the lock only when a new label is
// given. The label is read back after it is set, so the output shows what the volume now holds;
// after a failed set it is empty.
KVRET Label(JsonWriter& json, KVPARTITION* p, const std::vector<std::string>& args) {
  KVHANDLE handle = 0;
  KVRET ret = kvLogOpen(p, &handle);
  if (ret != KV_OK) return ret;
  if (args.size() > 2) {
    ret = kvLogLock(handle);
    const std::u16string wide = kvtest::Utf16(args[2]);
    if (ret == KV_OK) ret = ntfsSetVolumeLabel(p, wide.c_str());
    kvLogUnlock(handle, 0);
  }
  char16_t label[kLabelChars] = {};
  if (ret == KV_OK) ret = ntfsGetVolumeLabel(p, label);
  kvLogClose(handle);
  json.Field("label", kvtest::Utf8(label));
  return ret;
}

}  // namespace

// "docs/a.txt" becomes "\docs\a.txt", and an empty path becomes "\", the form List compares with
// to recognise the root.
std::u16string KvctlVolumePath(const std::string& path) {
  std::u16string wide = kvtest::Utf16(path);
  for (char16_t& c : wide)
    if (c == u'/') c = u'\\';
  if (wide.empty() || wide[0] != u'\\') wide.insert(wide.begin(), u'\\');
  return wide;
}

bool KvctlReadHostFile(const std::string& path, std::vector<uint8_t>* bytes, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read " + path;
    return false;
  }
  bytes->assign(std::istreambuf_iterator<char>(in), {});
  // Put and the engine calls it makes count bytes in 32 bits, so a larger size would be cut off in
  // the casts there.
  if (bytes->size() > 0xFFFFFFFFull) {
    error = "the engine writes files of less than 4 GiB";
    return false;
  }
  return true;
}

// Two lowercase digits per byte, high half first and without separators: the bytes 4F 0A give
// "4f0a".
std::string KvctlHex(const uint8_t* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0xF];
  }
  return out;
}

// False means that no NTFS partition starts at DISK START; nothing has been written and *ret is
// unchanged, so the caller can serve the command another way. True means the command was handled
// here, even if it failed, with the outcome in *ret. Only DISK and START are checked; the other
// arguments a command needs, up to args[3] for get and put, must be present.
bool ServeNtfsFileCommand(const std::string& command, JsonWriter& json,
                          const std::vector<std::string>& args, std::string& error, KVRET* ret) {
  KVPARTITION* p = NtfsRecord(args);
  if (p == nullptr) return false;
  *ret = KV_OK;
  if (command == "ls") *ret = List(json, p, args);
  else if (command == "cat") *ret = Read(json, p, args, nullptr, error);
  else if (command == "get") *ret = Read(json, p, args, &args[3], error);
  else if (command == "put") *ret = Put(json, p, args, error);
  else if (command == "rm") *ret = Remove(json, p, args);
  else if (command == "label") *ret = Label(json, p, args);
  else {
    // The commands mv, cp and mkdir end here.
    json.Field("error", "the NTFS engine does not " + command);
    *ret = ERR_NOT_SUPPORTED_FOR_FS;
  }
  return true;
}
