// A command whose Execute runs a script written by the test: the engine's side of a dialog
// test.  The dialog under test runs it and the script reports through the installed bridge.
#pragma once
#include <cstdint>
#include <functional>
#include <utility>

#include "engine/uibridge.h"
#include "platform/forms/widgetset.h"
#include "ui/model/cibase.h"

namespace kvtest {

class ScriptedCommand : public CIBASE {
 public:
  explicit ScriptedCommand(uint8_t typeCode, std::function<KVRET()> script = {})
      : CIBASE(typeCode, nullptr), script_(std::move(script)) {}
  KVRET Execute() override {
    ++runs;
    return script_ ? script_() : KV_OK;
  }
  int runs = 0;

 private:
  std::function<KVRET()> script_;
};

// One progress report of the engine: overall percent, flags, and the step rows given.
struct StepReport {
  uint8_t percent = 0;
  int32_t caption = 0;
};
inline KVRET ReportProgress(uint8_t percent, uint32_t flags, std::initializer_list<StepReport> steps = {}) {
  PROGRESS_INFO info{};
  info.percent = percent;
  int i = 0;
  for (const StepReport& s : steps) {
    info.subPercent[i] = s.percent;
    info.subCaption[i] = s.caption;
    if (++i == PROGRESS_SUB_BARS) break;
  }
  return kvUiBridge().Progress(&info, flags);
}

// Runs `call` from the event loop, as a user's click arrives.
inline void Later(std::function<void()> call) { platform::forms::WidgetSet()->PostCall(std::move(call)); }

}  // namespace kvtest
