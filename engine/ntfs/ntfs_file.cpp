// Files of an NTFS volume by path: resolving paths through the directory indexes and the
// open-file operations on a file's unnamed $DATA.
#include <cstring>
#include <new>

#include "engine/kvmem.h"
#include "engine/kvname.h"
#include "engine/ntfs/ntfs_index.h"

namespace {

constexpr char16_t kDot[] = u".";
constexpr char16_t kWideSeparator = u'\\';

// The record and index of a directory held during a path walk.
struct HeldDirectory {
  NTFS_VOLUME* volume;
  NTFS_FRS* record = nullptr;
  NTFS_INDEX* index = nullptr;

  explicit HeldDirectory(NTFS_VOLUME* v) : volume(v) {}
  ~HeldDirectory() { Release(); }
  // Overwrites both pointers, so whatever was held must be released first, as ResolvePath does
  // between two directories. A failure leaves nothing held.
  KVRET Open(uint32_t number) {
    KVRET ret = volume->GetFrs(number, FRS_MODE_READ_IN_USE, &record);
    if (ret == KV_OK) ret = NTFS_INDEX::Create(record, NI_MODE_OPEN, &index);
    if (ret != KV_OK) Release();
    return ret;
  }
  // The index was created on the record and so goes first; the record is released even when that
  // fails, and the first error is returned. It also runs on a holder that is already empty, from
  // ResolvePath's end and from the destructor.
  KVRET Release() {
    KVRET ret = NTFS_INDEX::Destroy(&index);
    if (record != nullptr) {
      KVRET released = volume->ReleaseFrs(&record);
      if (ret == KV_OK) ret = released;
    }
    return ret;
  }
};

// The path without its one leading backslash, in UTF-16; ERR_NTFS_PATH_INVALID when it is
// empty, ends with a backslash or is too long.
KVRET WidePath(const char* path, char16_t* wide, uint32_t* length) {
  if (path == nullptr) return ERR_NTFS_PATH_INVALID;
  // Only one backslash is dropped. A second one stays and makes an empty first component, which
  // ResolvePath rejects.
  if (*path == NTFS_PATH_SEPARATOR) ++path;
  const size_t n = std::strlen(path);
  // The test for zero comes first because path[n - 1] would otherwise read before the string.
  if (n == 0 || n >= NTFS_MAX_PATH || path[n - 1] == NTFS_PATH_SEPARATOR)
    return ERR_NTFS_PATH_INVALID;
  ConvertName(NAME_UTF16, wide, NAME_ANSI, path, NTFS_MAX_PATH * sizeof(char16_t));
  // Guarantees that the scan for the length ends inside the buffer, which must hold NTFS_MAX_PATH
  // characters.
  wide[NTFS_MAX_PATH - 1] = 0;
  uint32_t i = 0;
  while (wide[i] != 0) ++i;
  *length = i;
  return KV_OK;
}

}  // namespace

// Walks one component at a time, holding one directory at a time. For \a\b the root's index gives
// the number of a, the root is released, a is opened and becomes *directory, and its index gives b
// as *record. If b is missing, *record stays 0 while *directory already names a.
KVRET NTFS_VOLUME::ResolvePath(const char* path, uint32_t* record, uint32_t* directory) {
  *record = 0;
  *directory = 0;
  if (!IsLoaded()) return ERR_NTFS_NOT_LOADED;
  char16_t wide[NTFS_MAX_PATH];
  uint32_t length = 0;
  // WidePath refuses a bare backslash as empty, so the root is found through the entry "." in its
  // own index.
  const bool root = path != nullptr && path[0] == NTFS_PATH_SEPARATOR && path[1] == '\0';
  if (root) {
    wide[0] = kDot[0];
    length = 1;
  } else {
    KVRET ret = WidePath(path, wide, &length);
    if (ret != KV_OK) return ret;
  }
  HeldDirectory held(this);
  KVRET ret = held.Open(FRS_ROOT);
  *directory = FRS_ROOT;
  uint32_t start = 0;
  while (ret == KV_OK) {
    uint32_t end = start;
    while (end < length && wide[end] != kWideSeparator) ++end;
    const uint32_t n = end - start;
    // Comes from doubled backslashes, since WidePath has already refused one at the end.
    if (n == 0) {
      ret = ERR_NTFS_PATH_INVALID;
      break;
    }
    uint8_t* entry = nullptr;
    // A name longer than NTFS_MAX_NAME is not looked up; entry stays null and the result is "not
    // found".
    ret = n > NTFS_MAX_NAME ? KV_OK : held.index->Find(n, wide + start, &entry);
    if (ret != KV_OK) break;
    if (entry == nullptr) {
      ret = ERR_NTFS_FILE_NOT_FOUND;
      break;
    }
    // Read before held.Release() destroys the index that supplied the entry.
    const uint32_t number = NtfsGet32(entry + IE_REFERENCE);
    if (end == length) {
      *record = number;
      break;
    }
    ret = held.Release();
    if (ret == KV_OK) ret = held.Open(number);
    if (ret == KV_OK) *directory = number;
    start = end + 1;
  }
  KVRET released = held.Release();
  return ret != KV_OK ? ret : released;
}

KVRET NTFS_VOLUME::NtfsOpenFile(const char* path, NTFS_OPEN_FILE** file) {
  *file = nullptr;
  auto* made = new (std::nothrow) NTFS_OPEN_FILE;
  if (made == nullptr) return ERR_NO_MEMORY;
  uint32_t number = 0, directory = 0;
  KVRET ret = ResolvePath(path, &number, &directory);
  if (ret == KV_OK)
    ret = GetFrsAttribute(number, ATTR_DATA, 0, nullptr, &made->record, &made->data);
  // Compressed or encrypted clusters are no plain bytes.
  if (ret == KV_OK && (made->data->Flags() & NA_NON_RESIDENT) &&
      (NtfsGet16(made->data->Record() + ATTR_FLAGS) &
       (ATTR_FLAG_COMPRESSED | ATTR_FLAG_ENCRYPTED)))
    ret = ERR_NTFS_COMPRESSED;
  if (ret == KV_OK) {
    // Streams in extension records count too.
    uint32_t position = 0, streams = 0;
    NTFS_ATTRIBUTE* stream = nullptr;
    // The position carries the search from call to call. The loop stops at the first result other
    // than KV_OK, which is kept out of ret so that running out of streams does not fail the open.
    while (made->record->OpenNextAttribute(ATTR_DATA, &position, &stream) == KV_OK) {
      ++streams;
      made->record->ReleaseAttribute(&stream);
    }
    if (streams > 1) made->flags |= NOF_SEVERAL_STREAMS;
  }
  if (ret != KV_OK) {
    ReleaseFrsAttribute(&made->record, &made->data);
    delete made;
    return ret;
  }
  *file = made;
  return KV_OK;
}

// The record reaches the disk here, and only if the file was modified. The handle is freed even
// when that write fails, so the caller must drop it whatever is returned.
KVRET NTFS_VOLUME::NtfsCloseFile(NTFS_OPEN_FILE* file) {
  if (file == nullptr) return ERR_BAD_ARGUMENT;
  KVRET ret = KV_OK;
  if ((file->flags & NOF_MODIFIED) && file->record != nullptr) ret = file->record->Write();
  KVRET released = ReleaseFrsAttribute(&file->record, &file->data);
  delete file;
  return ret != KV_OK ? ret : released;
}

// Reads all of count or nothing: a request reaching past the end fails instead of being shortened,
// and the position moves only on success.
KVRET NTFS_VOLUME::NtfsReadFile(NTFS_OPEN_FILE* file, void* buffer, uint32_t count) {
  if (file == nullptr || file->data == nullptr) return ERR_NTFS_NOT_OPEN;
  if (count == 0) return KV_OK;
  NTFS_ATTRIBUTE* data = file->data;
  const uint64_t end = uint64_t{file->position} + count;
  if (end > data->GetDataSize()) return ERR_NTFS_END_OF_FILE;
  // Bytes past the initialized size read as zeros.
  uint32_t stored = count;
  if (data->Flags() & NA_NON_RESIDENT) {
    const uint64_t initialized = data->GetInitializedSize();
    // At position 1000 with count 500 and an initialized size of 1200, 200 bytes come from the
    // clusters and the other 300 are zeroed.
    stored = initialized <= file->position ? 0
             : end <= initialized          ? count
                                           : static_cast<uint32_t>(initialized - file->position);
  }
  auto* out = static_cast<uint8_t*>(buffer);
  KVRET ret = stored != 0 ? data->Read(file->position, out, stored) : KV_OK;
  if (ret != KV_OK) return ret;
  std::memset(out + stored, 0, count - stored);
  file->position = static_cast<uint32_t>(end);
  return KV_OK;
}

// The position is not checked against the size. Past the end, a read of one or more bytes fails,
// while a write fills the gap with zeros.
KVRET NTFS_VOLUME::NtfsSeekFile(NTFS_OPEN_FILE* file, uint32_t position) {
  if (file == nullptr || file->data == nullptr) return ERR_NTFS_NOT_OPEN;
  file->position = position;
  return KV_OK;
}

uint32_t NTFS_VOLUME::NtfsGetFileSize(NTFS_OPEN_FILE* file) {
  if (file == nullptr || file->data == nullptr) return 0;
  const uint64_t size = file->data->GetDataSize();
  // A size with its top bit set would be negative as a signed number and is reported as 0, the
  // same answer as for a file that is not open.
  if (static_cast<int32_t>(size >> 32) < 0) return 0;
  return size > NTFS_SIZE_UNKNOWN ? NTFS_SIZE_UNKNOWN : static_cast<uint32_t>(size);
}

namespace {

// Writes into a non-resident $DATA: the allocation grows by whole clusters when the write
// ends past it; data and initialized sizes grow to the end (never shrink), and bytes between
// the old initialized size and the position are zeroed first.
KVRET WriteNonResident(NTFS_VOLUME* volume, NTFS_ATTRIBUTE* data, uint64_t position,
                       const uint8_t* bytes, uint32_t count) {
  const uint64_t end = position + count;
  KVRET ret = KV_OK;
  const uint64_t allocated = data->GetAllocatedSize();
  if (allocated < end) {
    ret = data->Extend(volume->ClustersForBytes(end - allocated));
    if (ret == KV_OK) ret = volume->WriteVolumeBitmap();
  }
  const uint64_t size = data->GetDataSize();
  // Taken before SetSizes raises it, because the zeroing loop below starts from the old value.
  const uint64_t initialized = data->GetInitializedSize();
  const uint64_t newSize = end > size ? end : size;
  const uint64_t newInitialized = end > initialized ? end : initialized;
  if (ret == KV_OK)
    ret = data->SetSizes(newSize, uint64_t{data->RunClusters()} * volume->clusterSize_,
                         newInitialized, true, true);
  uint8_t zeros[NTFS_SECTOR] = {};
  // From an initialized size of 1000 to position 2000, with 512-byte sectors, this writes 512 and
  // then 488 zeros. It does nothing when the position is not past the initialized size.
  for (uint64_t at = initialized; ret == KV_OK && at < position;) {
    const uint32_t part = static_cast<uint32_t>(
        position - at < sizeof zeros ? position - at : sizeof zeros);
    ret = data->Write(at, zeros, part);
    at += part;
  }
  if (ret == KV_OK && count != 0) ret = data->Write(position, bytes, count);
  return ret;
}

}  // namespace

// A count of zero is not a no-op: it still grows the file to the current position if that lies
// past the end.
KVRET NTFS_VOLUME::NtfsWriteFile(NTFS_OPEN_FILE* file, const void* bytes, uint32_t count) {
  if (file == nullptr || file->data == nullptr) return ERR_NTFS_NOT_OPEN;
  if (file->flags & NOF_READ_ONLY) return ERR_NTFS_READ_ONLY;
  const uint64_t end = uint64_t{file->position} + count;
  // Errors returned up to this point leave the file open; a failure further down closes and frees
  // it.
  if (end > NTFS_SIZE_UNKNOWN) return ERR_NTFS_END_OF_FILE;
  const auto* in = static_cast<const uint8_t*>(bytes);
  KVRET ret = KV_OK;
  if (file->data->Flags() & NA_NON_RESIDENT) {
    ret = WriteNonResident(this, file->data, file->position, in, count);
  } else {
    // The value keeps its bytes past the write: a write never shortens a file.
    uint32_t length = 0;
    const uint8_t* value = file->data->GetResidentValue(&length);
    const uint32_t newLength = end > length ? static_cast<uint32_t>(end) : length;
    uint8_t* buffer = nullptr;
    // An empty value still asks for one byte, so the allocation is never of size zero.
    if (kvGetMemory(static_cast<int32_t>(newLength == 0 ? 1 : newLength), &buffer) != KV_OK)
      ret = ERR_NO_MEMORY;
    if (ret == KV_OK) {
      // Clearing first supplies the gap: with 100 old bytes, 20 written at position 150 give a
      // length of 170 with zeros at 100 to 149.
      std::memset(buffer, 0, newLength);
      std::memcpy(buffer, value, length);
      if (count != 0) std::memcpy(buffer + file->position, in, count);
      uint8_t* frs = file->record->Buffer();
      const uint32_t free = recordSize_ - NtfsGet32(frs + FRS_BYTES_IN_USE);
      // Values take space in steps of 8 bytes. An old length of 100 counts as 104; with 200 bytes
      // free the new one must round to less than 304, so 296 stays in the record and 297 moves
      // out.
      if (NtfsUp8(newLength) < NtfsUp8(length) + free) {
        ret = file->data->SetResidentValue(length, newLength, buffer);
      } else {
        // Too large for the record: the value moves to clusters.
        ret = file->record->RemoveResidentAttribute(&file->data);
        if (ret == KV_OK)
          ret = file->record->GetAttribute(NA_MODE_NON_RESIDENT, ATTR_DATA, 0, nullptr,
                                           NA_ANY_INSTANCE, 1, &file->data);
        // The old value went with the removed attribute, so the whole buffer is written from 0,
        // not just the caller's bytes.
        if (ret == KV_OK) ret = WriteNonResident(this, file->data, 0, buffer, newLength);
      }
    }
    if (buffer != nullptr) kvFreeMemory(&buffer);
  }
  if (ret != KV_OK) {
    // A failed write closes the file; the caller holds it no longer.
    NtfsCloseFile(file);
    return ret;
  }
  file->record->MarkChanged();
  file->position = static_cast<uint32_t>(end);
  file->flags |= NOF_MODIFIED;
  return KV_OK;
}

// Allocates and frees no clusters: a non-resident file can be set to any size within its
// allocation, a resident one can only shrink. The position is left alone, and a failure leaves the
// file open, unlike in NtfsWriteFile.
KVRET NTFS_VOLUME::NtfsSetFileSize(NTFS_OPEN_FILE* file, uint32_t size) {
  if (file == nullptr || file->data == nullptr) return ERR_NTFS_NOT_OPEN;
  NTFS_ATTRIBUTE* data = file->data;
  const uint64_t allocated = data->GetAllocatedSize();
  if (static_cast<int32_t>(allocated >> 32) < 0) return ERR_NTFS_SIZE_NEGATIVE;
  KVRET ret = KV_OK;
  if (data->Flags() & NA_NON_RESIDENT) {
    if (allocated < size) return ERR_NTFS_END_OF_FILE;
    const uint64_t initialized = data->GetInitializedSize();
    // The initialized size is cut when the file shrinks below it but not raised when the file
    // grows, so NtfsReadFile returns zeros for the added bytes.
    ret = data->SetSizes(size, allocated, initialized < size ? initialized : size, true, true);
  } else {
    uint32_t length = 0;
    const uint8_t* value = data->GetResidentValue(&length);
    if (size > length) return ERR_NTFS_END_OF_FILE;
    ret = data->SetResidentValue(length, size, value);
  }
  if (ret == KV_OK) {
    file->record->MarkChanged();
    file->flags |= NOF_MODIFIED;
  }
  return ret;
}
