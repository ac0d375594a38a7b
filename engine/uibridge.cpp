// The UI bridge's base behaviour, its report operations and the global bridge.
#include "engine/uibridge.h"

#include <new>

#include "engine/kvmem.h"

namespace {

// Keeps one process-wide bridge pointer and gives the answers used when no user is there. The
// numeric reports all go through the virtual ShowError, so overriding that one method catches
// them. The pointer is not owned, so a bridge must stay alive while installed.
UIBRIDGE* gInstalledBridge = nullptr;

}  // namespace

UIBRIDGE* kvSetUiBridge(UIBRIDGE* bridge) {
  // Nested installs must be undone in reverse: installing B over A returns A, and passing A back
  // restores it.
  UIBRIDGE* previous = gInstalledBridge;
  gInstalledBridge = bridge;
  return previous;
}

UIBRIDGE* kvInstalledUiBridge() { return gInstalledBridge; }

UIBRIDGE& kvUiBridge() {
  // Built on the first call; its Preferences() is null.
  static UIBRIDGE noUser;
  return gInstalledBridge != nullptr ? *gInstalledBridge : noUser;
}

KVRET UIBRIDGE::ReportError(KVRET code, uint32_t severity) {
  return ShowError(code, severity, 0, 0, 0);
}

KVRET UIBRIDGE::ReportError1(KVRET code, uint32_t severity, uint32_t param1) {
  // The count 1 tells a real parameter of 0 from the unused slot's 0.
  return ShowError(code, severity, 1, param1, 0);
}

KVRET UIBRIDGE::ReportError2(KVRET code, uint32_t severity, uint32_t param1, uint32_t param2) {
  return ShowError(code, severity, 2, param1, param2);
}

KVRET UIBRIDGE::Progress(const PROGRESS_INFO*, uint32_t) { return KV_OK; }

KVRET UIBRIDGE::DescribeOperation(const BATCH_OP_DESC*) { return KV_OK; }

KVRET UIBRIDGE::MessageBox(int32_t, int32_t, uint32_t) { return KV_OK; }

KVRET UIBRIDGE::ConfirmOkCancel(int32_t, int32_t, uint32_t) { return UI_ANSWER_YES; }

KVRET UIBRIDGE::ConfirmYesNo(int32_t, int32_t, KVRET defaultAnswer, uint32_t) {
  return defaultAnswer;
}

KVRET UIBRIDGE::RunCommand(CIBASE*) { return KV_OK; }

KVRET UIBRIDGE::ShowError(KVRET, uint32_t, uint32_t, uint32_t, uint32_t) { return KV_OK; }

int32_t UIBRIDGE::AskFix(KVRET, uint32_t, uint32_t, uint32_t, uint32_t, const uint32_t*,
                         uint32_t, uint32_t*) {
  // Leaves *value as the caller set it.
  return KVFIX_APPLY;
}

void UIBRIDGE::FixResult(KVRET, uint32_t) {}
