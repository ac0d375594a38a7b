// Stand-in for GetLongPathNameA: the long form of an existing path whose components may be
// 8.3 aliases (as GetShortPathNameA and listings give them).
#pragma once
#include <cstdint>

namespace platform {

// Each component after the drive as its folder lists it.  Returns the length without the
// terminating zero, or, when the buffer is too small (or null), the size needed with it; 0
// with a last error when a component does not exist.
uint32_t GetLongPathNameA(const char* shortPath, char* buffer, uint32_t size);

}  // namespace platform
