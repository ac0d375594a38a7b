// The file-database module for the mover's tests: kvutil itself plus one export that makes a
// file operation of the move fail, so that a whole wizard run meets a failed copy or delete.
#include <cstring>
#include <string>

#include "kvutil/move_work.h"

// Operation "copy", "delete", "mkdir" or "rmdir" on a path holding `pathPart` fails from now
// on; a null operation clears the fault.
extern "C" __attribute__((visibility("default"))) void KvTestSetMoveFault(const char* operation,
                                                                          const char* pathPart) {
  if (!operation) {
    kvutil::SetMoveFaultHook({});
    return;
  }
  kvutil::SetMoveFaultHook([op = std::string(operation), part = std::string(pathPart ? pathPart : "")](
                               const char* what, const char* path) {
    return op == what && std::strstr(path, part.c_str()) != nullptr;
  });
}
