/*
 * Looks up an engine code's text through an index map, falling back to text 0 when out of range.
 */
#include "ui/model/engine_errors.h"

namespace model {

const char* GetErrorText(EngineCode code) {
  const auto n = static_cast<uint32_t>(code);
  if (n >= kEngineCodeCount) return ENGINE_ERROR_TEXTS[0];
  const uint32_t index = ENGINE_ERROR_MAP[n];
  return index < kEngineTextCount ? ENGINE_ERROR_TEXTS[index] : ENGINE_ERROR_TEXTS[0];
}

}  // namespace model
