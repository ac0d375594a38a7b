// What the windows know of each file-system type of the model (FST_*): its partition class, the
// type name of the types the program names by their file system, and the label rules of the
// volumes it can label.  The model and the windows look a type up here instead of choosing by
// type themselves.
#pragma once
#include <cstdint>

namespace model {

struct FsTypeRow {
  uint8_t type;
  int partitionClass;  // CLASS_*
  // The type name, plain and with the type byte's hidden bit (null: the type byte's name).
  const char* typeName;
  const char* hiddenTypeName;
  // The longest volume label (0: the type has none the program writes).
  uint32_t maxLabel;
  // The name a confirmation asks for when the volume has no label (null: "UNKNOWN").
  const char* unlabelledName;
  // The partition-table type byte of the type (0: none, or one the size and place decide).
  uint8_t mbrType;
  // An edit keeps the entry's type byte: the model does not derive one for the type.
  bool keepsTypeByte;
};

// The row of a type, or null for a type without one (CLASS_OTHER, named by its type byte,
// without a label).
const FsTypeRow* FindFsType(uint8_t type);

// The partition class of a type.
int FsTypeClass(uint8_t type);

}  // namespace model
