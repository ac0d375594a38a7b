// What the windows know of each file-system type of the model (FST_*, the engine's classes):
// its partition class, the label rules of the volumes it can label, its name in the list of
// pending operations and its look, the commands the windows offer for it, its size bounds and
// the types it can become.  The model and the windows look a type up here instead of choosing
// by type themselves: a new file system of the windows is one row of vfstype.cpp.  What the
// engine knows of a class the model asks the engine: its type names and type bytes
// (TypeNameOf, TypeByteFor), the reserve a plan keeps above the used sectors
// (enReserveSectors), the conversions in place (enFindConversion).
#pragma once
#include <cstdint>
#include <vector>

namespace model {

// Traits of a type (FsTypeRow::traits).
// A partition can become one of the type (a format, a new partition of the type), when its
// size is within the type's bounds.
constexpr uint32_t FTT_TARGET = 0x01;
// Move and copy are offered only with the MUP option (the engine does not read the type).
constexpr uint32_t FTT_MOVE_WITH_MUP = 0x02;
// ... and then only for a writable partition whose type byte is 0x87 (a volume set's member).
constexpr uint32_t FTT_MOVE_SET_MEMBER = 0x04;
// The type boots from a primary partition only below cylinder 1024 (a plan beyond warns).
constexpr uint32_t FTT_BOOTS_BELOW_1024 = 0x08;
// Its boot sector counts the start in tracks of 16 bits (a plan past that warns).
constexpr uint32_t FTT_BOOT_TRACKS_16 = 0x10;
// DOS shows a visible primary partition of the type: another primary must then be hidden.
constexpr uint32_t FTT_DOS_PRIMARY = 0x20;
// The letters DOS gives stay as the drive-letter mapper predicts them on a disk of such
// partitions (and extended ones) only: the mapper is offered for such disks alone.
constexpr uint32_t FTT_MAPPER_LETTERS = 0x40;
// The partition can be made the active one.
constexpr uint32_t FTT_ACTIVATES = 0x80;
// A label of the type may hold any characters and start with a space.
constexpr uint32_t FTT_LABEL_ANY_TEXT = 0x100;
// The wizards' layouts: a plan may resize the partition; it gives free space to the others;
// it takes part in the sharing of free space.
constexpr uint32_t FTT_WIZARD_RESIZES = 0x200;
constexpr uint32_t FTT_WIZARD_GIVES = 0x400;
constexpr uint32_t FTT_WIZARD_SHARES = 0x800;
// The model keeps the FAT figures of its volumes (VFatFileSystem, VFatLimits) and records
// their resizes as FAT adjusts.
constexpr uint32_t FTT_FAT_VOLUME = 0x1000;
// The NT family reads it natively under the IFS type (0x07).
constexpr uint32_t FTT_NT_NATIVE = 0x2000;
// A partition of the type is being changed by an operation that did not end (type 0x3C): only
// the engine's start finishes or undoes it, and nothing that writes is offered for it, not
// even its deletion.
constexpr uint32_t FTT_HELD = 0x4000;

// How a plan (VLimits) caps the size of a type by the type's largest size.
enum class FsPlanCap : uint8_t {
  kNone,       // not at all (the FAT plans cap FAT32 by their size tables)
  kExact,      // at the largest size
  kCylinder,   // at the largest size rounded up to a whole cylinder
};

// How the windows show a type: its colour in the maps (0: the neutral colour of the types
// without a look of their own), a text shown instead of its type name (0: the type name), and
// the text of a hidden volume of a file system the program reads (0: the type is not one;
// without a type name it is shown as an other type with its code).
struct FsTypeLook {
  uint32_t color = 0;
  int32_t typeText = 0;
  int32_t hiddenText = 0;
};

struct FsTypeRow {
  uint8_t type;
  int partitionClass = 0;   // CLASS_*
  // The longest volume label (0: the type has none the program writes, and no label command).
  uint32_t maxLabel = 0;
  // The name a confirmation asks for when the volume has no label (null: "UNKNOWN").
  const char* unlabelledName = nullptr;
  // An edit keeps the entry's type byte: the model does not derive one for the type.
  bool keepsTypeByte = false;
  // The name of the class in the list of pending operations: a text, or a catalogue message.
  const char* opName = nullptr;
  int32_t opNameMessage = 0;
  // How the Create and Format dialogs offer the type: its place among their choices (0: not
  // offered) and its name there, a text or a catalogue message.
  uint8_t choiceOrder = 0;
  const char* choiceName = nullptr;
  int32_t choiceMessage = 0;
  FsTypeLook look = {};
  // The commands (CAP_*) the type offers, each under its condition (FsTypeCapabilities).
  uint32_t caps = 0;
  uint32_t traits = 0;   // FTT_*
  // The smallest size (0: the rest of the partition's first cylinder), the largest (0: no
  // bound) and the largest when 64K clusters are allowed (0: the same).
  uint32_t minSize = 0;
  uint32_t maxSize = 0;
  uint32_t maxSize64K = 0;
  // How a plan caps the size by the largest one.  (A plan's smallest size is the used sectors
  // and the reserve the engine's row keeps above them, enReserveSectors; without one, the
  // type's smallest size, or the rest of the first cylinder less a track.)
  FsPlanCap planCap = FsPlanCap::kNone;
  // The second argument of the check (enCheck) of a volume of the type.
  uint32_t checkArgument = 0;
};

// The row of a type, or null for a type without one (CLASS_OTHER, named by its type byte,
// without a label, offered as an other type; a partition of such a class has FST_OTHER).
const FsTypeRow* FindFsType(uint8_t type);

// The partition class of a type.
int FsTypeClass(uint8_t type);
// The first type of a partition class (the lowest), or null.
const FsTypeRow* FirstFsTypeOfClass(int partitionClass);

// What a partition's commands depend on besides its type.
struct FsCapabilityContext {
  bool readOnly = false;        // the drive is read-only
  bool canMove = false;         // writable, with room to move into
  bool fitsCopy = false;        // the largest free space holds a copy
  bool onDisk = false;          // the partition exists on the disk, not only in the model
  bool mup = false;             // the MUP option
  bool rootResizable = false;   // the root directory can grow or shrink by a step
  uint8_t typeByte = 0;         // the partition-table type byte
};

// The commands (CAP_*) the windows offer for a partition of the type (before the volume
// lock's test of the check).
uint32_t FsTypeCapabilities(uint8_t type, const FsCapabilityContext& context);

// The smallest size of a volume of the type; `firstCylinderRest` where the type has none.
uint32_t FsTypeMinSize(uint8_t type, uint32_t firstCylinderRest);
// The largest size of a volume of the type (0xFFFFFFFF: no bound).
uint32_t FsTypeMaxSize(uint8_t type, bool allow64K);
// The type has the trait (a type without a row has none).
bool FsTypeHas(uint8_t type, uint32_t trait);

// The types the Create and Format dialogs offer, in their order.
std::vector<const FsTypeRow*> FsTypeChoices();

}   // namespace model
