// Directories of a FAT volume: names of entries (short and long), the cursor over one
// directory, finding an entry by path, and the slot work that creating, renaming and deleting
// entries share.  The walk over the whole tree is in fatwalk.cpp.
#include <cstring>

#include "engine/fat/fatcheck.h"
#include "engine/fat/fatfile.h"
#include "engine/fat/fatfile_internal.h"
#include "engine/kvlib2.h"
#include "engine/kvmem.h"
#include "engine/kvname.h"
#include "engine/kvos.h"
#include "platform/byteorder.h"

using fatfile::Buffer;
using fatfile::Loaded;

namespace {

constexpr char kPathSeparator = '\\';
constexpr char kDriveSeparator = ':';
constexpr char kBlank = ' ';
// The longest path component taken as a long name (the longest long name).
constexpr uint32_t kMaxComponent = FAT_LFN_MAX_UNITS;

// Slot numbers run from 0 to one less than this value: with 512-byte sectors and 32-byte entries a
// sector has 16 slots, numbered 0 to 15.
uint32_t SlotsPerSector(const FAT_VARS& vars) { return vars.bytesPerSector / FAT_DIR_ENTRY_SIZE; }

// The bounds of a path component: a drive part and one leading "\" skipped, up to the next
// "\" or the end.
void ComponentBounds(const char* component, const char** begin, const char** end) {
  // A colon before the first backslash moves the start past it, so "C:\DIR\X" goes on from
  // "\DIR\X", loses one backslash and gives the bounds of "DIR". The bounds point into the
  // caller's string; nothing is copied.
  const char* p = component;
  for (const char* q = p; *q != '\0' && *q != kPathSeparator; ++q)
    if (*q == kDriveSeparator) p = q + 1;
  if (*p == kPathSeparator) ++p;
  const char* e = p;
  while (*e != '\0' && *e != kPathSeparator) ++e;
  *begin = p;
  *end = e;
}

// The whole component must be one or two dots. "...", ".A" and an empty component give false.
bool IsDotName(const char* begin, const char* end) {
  const ptrdiff_t n = end - begin;
  return (n == 1 && begin[0] == FAT_DOT) || (n == 2 && begin[0] == FAT_DOT && begin[1] == FAT_DOT);
}

// Whether a component has the short form: at most 8 characters, at most one dot, and at most
// 3 characters after it ("." and ".." count as short).
bool FitsShortForm(const char* begin, const char* end) {
  if (IsDotName(begin, end)) return true;
  const char* dot = nullptr;
  for (const char* p = begin; p < end; ++p) {
    if (*p != FAT_DOT) continue;
    if (dot != nullptr) return false;
    dot = p;
  }
  // "FOO.TXT" has base 3 and ext 3. "FOO." has ext 0 and passes, while ".FOO" has base 0 and is
  // refused.
  const ptrdiff_t base = (dot != nullptr ? dot : end) - begin;
  const ptrdiff_t ext = dot != nullptr ? end - dot - 1 : 0;
  return base >= 1 && base <= static_cast<ptrdiff_t>(FAT_NAME_SIZE) &&
         ext <= static_cast<ptrdiff_t>(FAT_EXT_SIZE);
}

// The cast through uint8_t comes first because char may be signed: the byte 0xE9 would otherwise
// widen to 0xFFE9 instead of 0x00E9.
char UpperOem(char c) {
  return static_cast<char>(
      UpperCaseNameChar(NAME_OEM, static_cast<char16_t>(static_cast<uint8_t>(c))));
}

// Name and extension are put side by side to compare with the 11-byte form that MakeDirName
// builds. Both sides are raised to upper case, so an entry stored in lower case still matches.
bool SameShortName(const FAT_DIRENTRY& e, const char name[FAT_NAME83_SIZE]) {
  char slot[FAT_NAME83_SIZE];
  std::memcpy(slot, e.name, FAT_NAME_SIZE);
  std::memcpy(slot + FAT_NAME_SIZE, e.ext, FAT_EXT_SIZE);
  for (uint32_t i = 0; i < FAT_NAME83_SIZE; ++i)
    if (UpperOem(slot[i]) != UpperOem(name[i])) return false;
  return true;
}

// A slot matches a mask when it carries every bit of the mask and is not a long-name slot; the
// volume label is found only by a mask that asks for it.
bool AttributesMatch(uint8_t attribute, uint8_t mask) {
  if ((attribute & FAT_ATTR_LONG_NAME_MASK) == FAT_ATTR_LONG_NAME) return false;
  if ((attribute & mask) != mask) return false;
  return !(attribute & FAT_ATTR_VOLUME) || (mask & FAT_ATTR_VOLUME);
}

// The long form of a component: its OEM characters as UTF-16.
void ComponentToUtf16(const char* begin, const char* end, char16_t* out) {
  char oem[kMaxComponent + 1];
  uint32_t n = static_cast<uint32_t>(end - begin);
  // The caller's array needs room for kMaxComponent + 1 units. A longer component is cut here, and
  // the last unit is zeroed after the conversion so that the text ends inside the array.
  if (n > kMaxComponent) n = kMaxComponent;
  std::memcpy(oem, begin, n);
  oem[n] = '\0';
  ConvertName(NAME_UTF16, out, NAME_OEM, oem, (kMaxComponent + 1) * sizeof(char16_t));
  out[kMaxComponent] = 0;
}

// Without a long name the long-name fields stay as Location() left them, zero, which
// DeleteLongName takes as nothing to delete.
FAT_ENTRY_LOCATION WithLongName(FAT_ENTRY_LOCATION at, const FAT_LONG_NAME& name, bool has) {
  if (has) {
    at.longNameCluster = name.first.cluster;
    at.longNameSector = name.first.sector;
    at.longNameSlot = name.first.slot;
    at.longNameSlots = name.slots;
  }
  return at;
}

}  // namespace

// ---- Entries -------------------------------------------------------------------------------

bool FatEntryHasStartCluster(const FAT_DIRENTRY& e) {
  // Compared as unsigned, because 0xE5 in a signed char is negative and would not equal
  // FAT_DIR_DELETED. In the slots refused here the cluster fields must not be followed as the
  // start of a chain.
  const uint8_t first = static_cast<uint8_t>(e.name[0]);
  if (first == FAT_DIR_END || first == FAT_DIR_DELETED) return false;
  return !FatIsLongNameSlot(e) && !(e.attribute & FAT_ATTR_VOLUME);
}

void FatSetEntryStartCluster(const FAT_VARS& vars, FAT_DIRENTRY* e, uint32_t cluster) {
  e->clusterLow.Set(static_cast<uint16_t>(cluster));
  // Cluster 0x00012345 is stored as low 0x2345 and high 0x0001 on FAT32. On the other types the
  // high field keeps what it held.
  if (vars.fatType == FAT_TYPE_32) e->clusterHigh.Set(static_cast<uint16_t>(cluster >> 16));
}

bool FatIsSubdirectory(const FAT_DIRENTRY& e) {
  if (!FatEntryHasStartCluster(e) || !(e.attribute & FAT_ATTR_DIRECTORY)) return false;
  // "." and ".." carry the directory attribute too, but lead back to the directory itself and to
  // its parent, so a descent through them would not end.
  return e.name[0] != FAT_DOT;
}

uint8_t VfatChecksum(const char name[FAT_NAME83_SIZE]) {
  return VfatChecksum(reinterpret_cast<const uint8_t*>(name));
}

void FatShortNameText(const FAT_DIRENTRY& e, bool applyCaseBits, char text[FAT_SHORT_TEXT_SIZE]) {
  // Appends one field without its trailing blanks and returns the number of characters written,
  // which lets the caller recognise an empty extension. Blanks inside the field are kept.
  auto put = [&](const char* from, uint32_t size, bool lower, uint32_t* at) {
    uint32_t n = size;
    while (n > 0 && from[n - 1] == kBlank) --n;
    for (uint32_t i = 0; i < n; ++i) {
      char c = from[i];
      if (lower) c = LowerCaseOemChar(c);
      text[(*at)++] = c;
    }
    return n;
  };
  // A leading 0x05 stands for the character 0xE5, which is then lowered like the others.
  char name[FAT_NAME_SIZE];
  std::memcpy(name, e.name, sizeof name);
  if (static_cast<uint8_t>(name[0]) == FAT_DIR_KANJI_E5) name[0] = static_cast<char>(FAT_DIR_DELETED);
  uint32_t at = 0;
  // Each case bit covers one field: with only the base bit set, "README" and "TXT" give
  // "readme.TXT".
  put(name, FAT_NAME_SIZE, applyCaseBits && (e.ntReserved & FAT_CASE_LOWER_BASE), &at);
  const uint32_t base = at;
  text[at++] = FAT_DOT;
  // The dot is written before it is known whether an extension follows. If the extension is blank,
  // the position goes back and the terminator replaces the dot: "MAKEFILE" with a blank extension
  // stays "MAKEFILE".
  if (put(e.ext, FAT_EXT_SIZE, applyCaseBits && (e.ntReserved & FAT_CASE_LOWER_EXT), &at) == 0)
    at = base;
  text[at] = '\0';
}

void FatStampEntry(FAT_DIRENTRY* e) {
  KV_DOSDATE date = {};
  KV_DOSTIME time = {};
  // Both values are read before either field is set, so a failed clock call leaves the old stamp
  // whole instead of pairing a new date with an old time.
  if (kvGetDosDate(&date) != KV_OK || kvGetDosTime(&time) != KV_OK) return;
  e->date.Set(FAT_VOLUME::EncodeDosDate(date.day, date.month, date.year));
  e->time.Set(FAT_VOLUME::EncodeDosTime(time.hour, time.minute, time.second));
}

// ---- Long names ----------------------------------------------------------------------------

void FAT_LONG_NAME::Add(const FAT_DIRENTRY& slot, const FAT_ENTRY_LOCATION& where) {
  FAT_LFN_SLOT s;
  std::memcpy(&s, &slot, sizeof s);
  // The slots of a long name lie on disk in descending order: the one flagged FAT_LFN_LAST comes
  // first with the highest number, and number 1 stands directly before the short entry. A name of
  // 20 units arrives as slot 2 (flagged), then slot 1.
  const uint8_t order = s.order & FAT_LFN_ORDER_MASK;
  if (s.order & FAT_LFN_LAST) {
    if (order == 0 || order > FAT_LFN_MAX_SLOTS) {
      active = 0;
      return;
    }
    active = 1;
    checksum = s.checksum;
    next = order;
    slots = 0;
    // The flagged slot is the first of the set on disk, so its place is where a later deletion of
    // the long name has to start.
    first = where;
    std::memset(units, 0, sizeof units);
  } else if (!active || order != next || order == 0 || s.checksum != checksum) {
    // A gap, a repeated number or a different checksum drops the whole set. Further slots are then
    // ignored until the next flagged one.
    active = 0;
    return;
  }
  // The slot's 13 units, in the order of its three fields.
  uint8_t bytes[FAT_LFN_UNITS_PER_SLOT * 2];
  std::memcpy(bytes, s.name1, sizeof s.name1);
  std::memcpy(bytes + sizeof s.name1, s.name2, sizeof s.name2);
  std::memcpy(bytes + sizeof s.name1 + sizeof s.name2, s.name3, sizeof s.name3);
  // Order counts from 1, so slot 2 fills units 13 to 25 and slot 1 units 0 to 12.
  char16_t* to = units + (order - 1) * FAT_LFN_UNITS_PER_SLOT;
  for (uint32_t i = 0; i < FAT_LFN_UNITS_PER_SLOT; ++i)
    to[i] = static_cast<char16_t>(GetLe16(bytes + 2 * i));
  // The count reaches 0 once slot 1 has been added; Take uses that to tell a complete set from one
  // that broke off.
  next = static_cast<uint8_t>(order - 1);
  ++slots;
}

bool FAT_LONG_NAME::Take(const FAT_DIRENTRY& entry) {
  const bool wasActive = active != 0;
  // Cleared before the tests, so a collected name is offered to one short entry and is gone
  // afterwards, whether it fitted or not.
  active = 0;
  if (!wasActive || next != 0) return false;
  char name[FAT_NAME83_SIZE];
  std::memcpy(name, entry.name, FAT_NAME_SIZE);
  std::memcpy(name + FAT_NAME_SIZE, entry.ext, FAT_EXT_SIZE);
  // The checksum ties the slots to the 11-byte name they were written for. It differs when the
  // short entry was renamed or replaced without its long-name slots, and the entry then counts as
  // having no long name.
  if (VfatChecksum(name) != checksum) return false;
  // A name that fills its last slot exactly has no terminator, so the number of units bounds the
  // scan. A shorter one ends at a zero unit, with 0xFFFF as padding behind it.
  const uint32_t total = slots * FAT_LFN_UNITS_PER_SLOT;
  uint32_t n = 0;
  while (n < total && units[n] != 0 && units[n] != char16_t{0xFFFF}) ++n;
  units[n] = 0;
  return n > 0;
}

// ---- The cursor over one directory ---------------------------------------------------------

namespace {

KVRET ReadCursorSector(FAT_DIR_CURSOR* c) {
  return kvLogReadFs(c->volume->Handle(), c->SectorNumber(), c->buffer, 1);
}

// The mark starts at the current cluster with a span of one step. In a chain 5, 6, 7 that links
// back to 5, the mark moves to 6 after one step and to 5 after two more, and the next link from 7
// to 5 ends the walk. A looped directory can therefore be read twice before the cursor stops.
void StartLoopCheck(FAT_DIR_CURSOR* c) {
  c->loopMark = c->cluster;
  c->loopPower = 1;
  c->loopSteps = 0;
}

}  // namespace

KVRET FAT_DIR_CURSOR::Start(FAT_VOLUME* vol, uint32_t directoryCluster, uint8_t* sectorBuffer) {
  volume = vol;
  buffer = sectorBuffer;
  dirty = 0;
  sector = 0;
  slot = 0;
  clustersWalked = 0;
  const FAT_VARS* vars = vol->Vars();
  if (vars == nullptr || vars->bytesPerSector == 0) return ERR_FAT_NOT_LOADED;
  // Cluster 0 names the fixed root. It is refused on a volume whose root is a cluster chain, where
  // the caller has to pass rootCluster instead.
  if (directoryCluster == 0) {
    if (vars->rootCluster != 0 || vars->RootDirSectors() == 0) return ERR_FAT_NOT_FOUND;
  } else if (!vars->IsCluster(directoryCluster)) {
    return ERR_FAT_NOT_FOUND;
  } else {
    clustersWalked = 1;
  }
  firstCluster = directoryCluster;
  cluster = directoryCluster;
  StartLoopCheck(this);
  return ReadCursorSector(this);
}

KVRET FAT_DIR_CURSOR::StartAt(FAT_VOLUME* vol, uint32_t directoryCluster, uint32_t atCluster,
                              uint32_t atSector, uint32_t atSlot, uint8_t* sectorBuffer) {
  volume = vol;
  buffer = sectorBuffer;
  dirty = 0;
  const FAT_VARS* vars = vol->Vars();
  uint32_t number = 0;
  if (vars == nullptr || !fatfile::LocationSector(*vars, atCluster, atSector, atSlot, &number))
    return ERR_FAT_NOT_FOUND;
  // The directory's first cluster is only remembered for Location(); it is not checked that
  // atCluster belongs to its chain. The cluster count and the loop check start anew from
  // atCluster.
  firstCluster = directoryCluster;
  cluster = atCluster;
  sector = atSector;
  slot = atSlot;
  clustersWalked = 1;
  StartLoopCheck(this);
  return ReadCursorSector(this);
}

void FAT_DIR_CURSOR::Get(FAT_DIRENTRY* entry) const {
  std::memcpy(entry, buffer + slot * FAT_DIR_ENTRY_SIZE, sizeof *entry);
}

// Changes the buffer alone. The sector reaches the disk when Next leaves it or when Flush is
// called, so the last Put of a walk needs a Flush after it.
void FAT_DIR_CURSOR::Put(const FAT_DIRENTRY& entry) {
  std::memcpy(buffer + slot * FAT_DIR_ENTRY_SIZE, &entry, sizeof entry);
  dirty = 1;
}

KVRET FAT_DIR_CURSOR::Flush() {
  if (!dirty) return KV_OK;
  // The flag is cleared before the write is tried, so an error is reported by this call alone and
  // a later Flush returns KV_OK. Callers have to keep the first result.
  dirty = 0;
  return kvLogWriteFs(volume->Handle(), SectorNumber(), buffer, 1);
}

KVRET FAT_DIR_CURSOR::Next(bool* end) {
  *end = false;
  const FAT_VARS& vars = *volume->Vars();
  if (slot + 1 < SlotsPerSector(vars)) {
    ++slot;
    return KV_OK;
  }
  // A changed sector must be written before the position moves, because Flush takes its target
  // from SectorNumber().
  KVRET ret = Flush();
  if (ret != KV_OK) return ret;
  if (cluster == 0) {
    // At the end of the directory the cursor stays on its last slot. PlaceEntry relies on that: it
    // reads the cluster to extend from the cursor.
    if (sector + 1 >= vars.RootDirSectors()) {
      *end = true;
      return KV_OK;
    }
    ++sector;
  } else if (sector + 1 < vars.sectorsPerCluster) {
    ++sector;
  } else {
    // A link back to the marked cluster closes a loop: its sectors were seen already.  The
    // mark moves ahead at every power of two steps, so any loop meets it.
    const uint32_t next = vars.Get(cluster);
    if (!vars.IsCluster(next) || next == loopMark || clustersWalked >= vars.clusterCount) {
      *end = true;
      return KV_OK;
    }
    cluster = next;
    sector = 0;
    ++clustersWalked;
    if (++loopSteps == loopPower) {
      loopMark = cluster;
      loopPower *= 2;
      loopSteps = 0;
    }
  }
  slot = 0;
  return ReadCursorSector(this);
}

FAT_ENTRY_LOCATION FAT_DIR_CURSOR::Location() const {
  FAT_ENTRY_LOCATION at = {};
  at.directoryCluster = firstCluster;
  at.cluster = cluster;
  at.sector = sector;
  at.slot = slot;
  return at;
}

uint32_t FAT_DIR_CURSOR::SectorNumber() const {
  const FAT_VARS& vars = *volume->Vars();
  // In the fixed root `sector` counts from the start of the whole directory, in a chain from the
  // start of the current cluster.
  return (cluster == 0 ? vars.RootDirSector() : vars.ClusterToSector(cluster)) + sector;
}

// ---- Names and lookup ----------------------------------------------------------------------

void FAT_VOLUME::MakeDirName(const char* component, char name[FAT_NAME83_SIZE]) {
  // Filling with blanks first pads both fields in advance: "readme.txt" becomes "README  TXT".
  std::memset(name, kBlank, FAT_NAME83_SIZE);
  const char* begin = nullptr;
  const char* end = nullptr;
  ComponentBounds(component, &begin, &end);
  if (IsDotName(begin, end)) {
    std::memcpy(name, begin, static_cast<size_t>(end - begin));
    return;
  }
  uint32_t at = 0;
  bool inExtension = false;
  for (const char* p = begin; p < end; ++p) {
    if (*p == FAT_DOT && !inExtension) {
      inExtension = true;
      at = FAT_NAME_SIZE;
      continue;
    }
    const uint32_t limit = inExtension ? FAT_NAME83_SIZE : FAT_NAME_SIZE;
    // Characters past the limit of their field are dropped, so "longfilename.text" becomes
    // "LONGFILETEX". Only the first dot switches to the extension; a later one is stored like any
    // other character.
    if (at < limit) name[at++] = UpperOem(*p);
  }
  // 0xE5 in the first byte would mark the slot as deleted, so a name that begins with this
  // character is stored with 0x05. FatShortNameText turns it back.
  if (static_cast<uint8_t>(name[0]) == FAT_DIR_DELETED) name[0] = static_cast<char>(FAT_DIR_KANJI_E5);
}

// On success sectorBuffer holds the sector of the entry, and LookupPath and ResolveDirectory read
// the entry from it at location->slot. The component may be followed by the rest of a path, which
// is ignored.
KVRET FAT_VOLUME::FindInDirectory(const char* component, uint8_t* sectorBuffer,
                                  uint8_t attributeMask, uint32_t directoryCluster,
                                  FAT_ENTRY_LOCATION* location) {
  if (component == nullptr || sectorBuffer == nullptr || location == nullptr)
    return ERR_BAD_ARGUMENT;
  if (!Loaded(this)) return ERR_FAT_NOT_LOADED;
  char name[FAT_NAME83_SIZE];
  MakeDirName(component, name);
  const char* begin = nullptr;
  const char* end = nullptr;
  ComponentBounds(component, &begin, &end);
  // A short-form component is looked up by its 11-byte name first, the long name being the
  // fallback; a component that does not fit the short form the other way round (its 11-byte
  // form is cut and could name another entry).
  const bool shortFirst = FitsShortForm(begin, end);
  char16_t longForm[kMaxComponent + 1];
  ComponentToUtf16(begin, end, longForm);

  FAT_DIR_CURSOR cursor;
  KVRET ret = cursor.Start(this, directoryCluster, sectorBuffer);
  if (ret != KV_OK) return ret;
  FAT_LONG_NAME longName;
  longName.Reset();
  bool haveFallback = false;
  FAT_ENTRY_LOCATION fallback = {};
  for (bool atEnd = false; !atEnd;) {
    FAT_DIRENTRY e;
    cursor.Get(&e);
    const uint8_t first = static_cast<uint8_t>(e.name[0]);
    if (first == FAT_DIR_END) break;
    if (first == FAT_DIR_DELETED) {
      // A deleted slot breaks the set: long-name slots in front of it do not belong to the entry
      // behind it.
      longName.Reset();
    } else if (FatIsLongNameSlot(e)) {
      longName.Add(e, cursor.Location());
    } else {
      // Take comes before the attribute test because it also clears the collected name. Skipped
      // for an unwanted entry, it would leave that entry's long name pending for the next one.
      const bool hasLong = longName.Take(e);
      if (AttributesMatch(e.attribute, attributeMask)) {
        const bool shortMatch = SameShortName(e, name);
        const bool longMatch = hasLong && begin < end &&
                               CompareName(NAME_UTF16, longName.units, longForm) == 0;
        const FAT_ENTRY_LOCATION here = WithLongName(cursor.Location(), longName, hasLong);
        // For "NOTES.TEXT" the cut form is "NOTES   TEX". An entry NOTES.TEX is then only
        // remembered as the fallback, while the scan goes on for an entry with the long name
        // itself.
        if (shortFirst ? shortMatch : longMatch) {
          *location = here;
          return KV_OK;
        }
        if (!haveFallback && (shortMatch || longMatch)) {
          haveFallback = true;
          fallback = here;
        }
      }
    }
    ret = cursor.Next(&atEnd);
    if (ret != KV_OK) return ret;
  }
  if (!haveFallback) return ERR_FAT_NOT_FOUND;
  // The sector of the entry goes back into the buffer, as for a first-choice match.
  ret = cursor.StartAt(this, directoryCluster, fallback.cluster, fallback.sector, fallback.slot,
                       sectorBuffer);
  if (ret != KV_OK) return ret;
  *location = fallback;
  return KV_OK;
}

// Each directory found gives the start for the next component. A path without components, such as
// "\" or "C:", ends in ERR_FAT_NOT_FOUND because the root has no entry of its own;
// ResolveDirectory answers that case before it calls here.
KVRET FAT_VOLUME::LookupPath(const char* path, uint8_t* sectorBuffer, uint8_t attributeMask,
                             FAT_ENTRY_LOCATION* location) {
  if (path == nullptr || sectorBuffer == nullptr || location == nullptr) return ERR_BAD_ARGUMENT;
  if (!Loaded(this)) return ERR_FAT_NOT_LOADED;
  const char* p = path;
  for (const char* q = p; *q != '\0' && *q != kPathSeparator; ++q)
    if (*q == kDriveSeparator) p = q + 1;
  uint32_t directory = vars_->rootCluster;
  bool found = false;
  while (*p != '\0') {
    while (*p == kPathSeparator) ++p;
    if (*p == '\0') break;
    const char* next = p;
    while (*next != '\0' && *next != kPathSeparator) ++next;
    const char* after = next;
    while (*after == kPathSeparator) ++after;
    // Trailing separators are skipped before this test, so in "A\B\" the component B is still the
    // last one and gets the caller's mask, while A has to be a directory.
    const bool last = *after == '\0';
    KVRET ret = FindInDirectory(p, sectorBuffer, last ? attributeMask : FAT_ATTR_DIRECTORY,
                                directory, location);
    if (ret != KV_OK) return ret;
    found = true;
    if (!last) {
      FAT_DIRENTRY e;
      std::memcpy(&e, sectorBuffer + location->slot * FAT_DIR_ENTRY_SIZE, sizeof e);
      const uint32_t start = FatEntryStartCluster(*vars_, e);
      if (start == 0) {
        directory = vars_->rootCluster;   // ".." of a directory in the root
      } else if (vars_->IsCluster(start)) {
        directory = start;
      } else {
        return ERR_FAT_NOT_FOUND;
      }
    }
    p = after;
  }
  return found ? KV_OK : ERR_FAT_NOT_FOUND;
}

namespace fatfile {

SplitPath SplitAtLastComponent(const char* path) {
  SplitPath split = {path, 0};
  // Trailing separators belong to no component.
  uint32_t end = static_cast<uint32_t>(std::strlen(path));
  while (end > 0 && path[end - 1] == kPathSeparator) --end;
  // For "C:\DIR\FILE.TXT" start stops at 7: the directory part is the first 7 characters,
  // "C:\DIR\", and `last` points at "FILE.TXT" inside the caller's string. For "C:FILE" it stops
  // at 2.
  uint32_t start = end;
  while (start > 0 && path[start - 1] != kPathSeparator && path[start - 1] != kDriveSeparator)
    --start;
  split.last = path + start;
  split.directoryEnd = start;
  return split;
}

KVRET ResolveDirectory(FAT_VOLUME* volume, const char* path, uint32_t length,
                       uint8_t* sectorBuffer, uint32_t* directoryCluster) {
  const FAT_VARS& vars = *volume->Vars();
  char part[kMaxComponent * 4 + 1];
  // The directory part is a prefix of a longer string, and LookupPath needs a terminated one,
  // hence the copy. A prefix that does not fit is reported as not found.
  if (length >= sizeof part) return ERR_FAT_NOT_FOUND;
  std::memcpy(part, path, length);
  part[length] = '\0';
  bool empty = true;
  for (const char* q = part; *q != '\0'; ++q)
    if (*q != kPathSeparator && *q != kDriveSeparator) empty = false;
  // A drive part followed by nothing but separators also names the root.
  if (!empty) {
    const char* colon = std::strchr(part, kDriveSeparator);
    if (colon != nullptr) {
      empty = true;
      for (const char* q = colon + 1; *q != '\0'; ++q)
        if (*q != kPathSeparator) empty = false;
    }
  }
  // The root is answered without a lookup. On a volume with a fixed root the result is 0, the
  // value FAT_DIR_CURSOR::Start takes for it.
  if (empty) {
    *directoryCluster = vars.rootCluster;
    return KV_OK;
  }
  FAT_ENTRY_LOCATION at = {};
  KVRET ret = volume->LookupPath(part, sectorBuffer, FAT_ATTR_DIRECTORY, &at);
  if (ret != KV_OK) return ret;
  FAT_DIRENTRY e;
  std::memcpy(&e, sectorBuffer + at.slot * FAT_DIR_ENTRY_SIZE, sizeof e);
  const uint32_t start = FatEntryStartCluster(vars, e);
  if (start == 0) {
    *directoryCluster = vars.rootCluster;
    return KV_OK;
  }
  if (!vars.IsCluster(start)) return ERR_FAT_NOT_FOUND;
  *directoryCluster = start;
  return KV_OK;
}

// The parts of the location are checked against the volume before a sector number is formed, so a
// location that does not fit gives false. With 4 sectors per cluster, sector 3 is the last one
// accepted in a chain.
bool LocationSector(const FAT_VARS& vars, uint32_t cluster, uint32_t sector, uint32_t slot,
                    uint32_t* sectorNumber) {
  if (vars.bytesPerSector == 0 || slot >= SlotsPerSector(vars)) return false;
  if (cluster == 0) {
    if (vars.rootCluster != 0 || sector >= vars.RootDirSectors()) return false;
    *sectorNumber = vars.RootDirSector() + sector;
    return true;
  }
  if (!vars.IsCluster(cluster) || sector >= vars.sectorsPerCluster) return false;
  *sectorNumber = vars.ClusterToSector(cluster) + sector;
  return true;
}

KVRET WriteEntryAt(FAT_VOLUME* volume, const FAT_ENTRY_LOCATION& location,
                   const FAT_DIRENTRY& entry) {
  const FAT_VARS& vars = *volume->Vars();
  uint32_t number = 0;
  if (!LocationSector(vars, location.cluster, location.sector, location.slot, &number))
    return ERR_BAD_ARGUMENT;
  // The sector holds other entries too, so it is read, changed in one slot and written back. This
  // happens in a buffer of its own; a sector the caller has loaded is not updated.
  Buffer sector;
  KVRET ret = sector.Allocate(vars.bytesPerSector);
  if (ret == KV_OK) ret = kvLogReadFs(volume->Handle(), number, sector.get(), 1);
  if (ret != KV_OK) return ret;
  std::memcpy(sector.get() + location.slot * FAT_DIR_ENTRY_SIZE, &entry, sizeof entry);
  return kvLogWriteFs(volume->Handle(), number, sector.get(), 1);
}

KVRET DeleteLongName(FAT_VOLUME* volume, const FAT_ENTRY_LOCATION& location) {
  if (location.longNameSlots == 0) return KV_OK;
  Buffer sector;
  KVRET ret = sector.Allocate(volume->Vars()->bytesPerSector);
  if (ret != KV_OK) return ret;
  FAT_DIR_CURSOR cursor;
  // The walk starts at the slot furthest from the entry and moves towards it, across a sector or
  // cluster border if need be.
  ret = cursor.StartAt(volume, location.directoryCluster, location.longNameCluster,
                       location.longNameSector, location.longNameSlot, sector.get());
  for (uint32_t i = 0; ret == KV_OK && i < location.longNameSlots; ++i) {
    FAT_DIRENTRY e;
    cursor.Get(&e);
    // Only the slots of the long name: the entry itself is the caller's.
    if (!FatIsLongNameSlot(e)) break;
    // In a long-name slot this byte is the order number; the deleted mark replaces it just as it
    // replaces the first character of a short name.
    e.name[0] = static_cast<char>(FAT_DIR_DELETED);
    cursor.Put(e);
    bool end = false;
    // No step is made after the last slot, since that could load a sector nobody needs.
    if (i + 1 < location.longNameSlots) ret = cursor.Next(&end);
    if (end) break;
  }
  KVRET flush = cursor.Flush();
  return ret != KV_OK ? ret : flush;
}

KVRET PlaceEntry(FAT_VOLUME* volume, uint32_t directoryCluster, const FAT_DIRENTRY& entry,
                 FAT_ENTRY_LOCATION* location) {
  FAT_VARS& vars = *volume->Vars();
  Buffer sector;
  KVRET ret = sector.Allocate(vars.bytesPerSector);
  if (ret != KV_OK) return ret;
  FAT_DIR_CURSOR cursor;
  ret = cursor.Start(volume, directoryCluster, sector.get());
  bool atEnd = false;
  while (ret == KV_OK && !atEnd) {
    FAT_DIRENTRY e;
    cursor.Get(&e);
    const uint8_t first = static_cast<uint8_t>(e.name[0]);
    // The first free slot is taken, whether deleted or at the end mark, so a new entry can stand
    // before older ones.
    if (first == FAT_DIR_END || first == FAT_DIR_DELETED) {
      cursor.Put(entry);
      *location = cursor.Location();
      return cursor.Flush();
    }
    ret = cursor.Next(&atEnd);
  }
  if (ret != KV_OK) return ret;
  // Every slot is taken: the fixed root cannot grow, a chain gets one zeroed cluster more.
  // A chain that did not end with an end value (a loop, a bad or free link) is not grown.
  if (cursor.cluster == 0) return ERR_FAT_ROOT_FULL;
  if (!FatIsEndOfChain(vars.Get(cursor.cluster))) return ERR_CROSS_LINKED;
  uint32_t added = 0;
  ret = volume->ExtendChain(cursor.cluster, &added);
  if (ret != KV_OK) return ret;
  // The sectors behind the first are zeroed before the first is written with the entry in it. The
  // zeros after the entry act as the end mark for later scans.
  std::memset(sector.get(), 0, vars.bytesPerSector);
  const uint32_t firstSector = vars.ClusterToSector(added);
  for (uint32_t s = 1; ret == KV_OK && s < vars.sectorsPerCluster; ++s)
    ret = kvLogWriteFs(volume->Handle(), firstSector + s, sector.get(), 1);
  if (ret != KV_OK) return ret;
  std::memcpy(sector.get(), &entry, sizeof entry);
  ret = kvLogWriteFs(volume->Handle(), firstSector, sector.get(), 1);
  if (ret != KV_OK) return ret;
  *location = {};
  // Sector and slot stay 0 from the reset above, as the entry is the first one in the added
  // cluster; the long-name fields say that there is none.
  location->directoryCluster = directoryCluster;
  location->cluster = added;
  return KV_OK;
}

KVRET ReadParentEntry(FAT_VOLUME* volume, uint32_t directoryCluster, uint8_t* sectorBuffer,
                      FAT_DIRENTRY* dotDot) {
  const FAT_VARS& vars = *volume->Vars();
  if (!vars.IsCluster(directoryCluster)) return ERR_FAT_NOT_FOUND;
  KVRET ret = kvLogReadFs(volume->Handle(), vars.ClusterToSector(directoryCluster), sectorBuffer, 1);
  if (ret != KV_OK) return ret;
  // ".." is the second entry of a subdirectory, right behind ".", so it lies one entry size into
  // the first sector. The test below covers the 8 name bytes and the directory attribute, not the
  // extension.
  std::memcpy(dotDot, sectorBuffer + FAT_DIR_ENTRY_SIZE, sizeof *dotDot);
  static const char kDotDot[FAT_NAME83_SIZE + 1] = "..         ";
  if (std::memcmp(dotDot->name, kDotDot, FAT_NAME_SIZE) != 0 ||
      !(dotDot->attribute & FAT_ATTR_DIRECTORY))
    return ERR_FAT_NOT_FOUND;
  return KV_OK;
}

}  // namespace fatfile

