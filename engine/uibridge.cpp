// The UI bridge's base behaviour, its report operations and the global bridge.
#include "engine/uibridge.h"

#include <new>

#include "engine/kvmem.h"

namespace {

UIBRIDGE* gInstalledBridge = nullptr;

// The u32 value of parameter `index` of an error, 0 when it has none.
uint32_t ParamValue(KVERROR* error, uint32_t index) {
  uint32_t value = 0;
  if (index < error->params.Count() && kvListItemValue(error->params.GetAt(index), &value)) {
    return value;
  }
  return 0;
}

uint32_t AtMostTwo(uint32_t count) { return count < 2 ? count : 2; }

}  // namespace

UIBRIDGE* kvSetUiBridge(UIBRIDGE* bridge) {
  UIBRIDGE* previous = gInstalledBridge;
  gInstalledBridge = bridge;
  return previous;
}

UIBRIDGE* kvInstalledUiBridge() { return gInstalledBridge; }

UIBRIDGE& kvUiBridge() {
  static UIBRIDGE noUser;
  return gInstalledBridge != nullptr ? *gInstalledBridge : noUser;
}

KVRET UIBRIDGE::ReportError(KVRET code, uint32_t severity) {
  return ShowError(code, severity, 0, 0, 0);
}

KVRET UIBRIDGE::ReportError1(KVRET code, uint32_t severity, uint32_t param1) {
  return ShowError(code, severity, 1, param1, 0);
}

KVRET UIBRIDGE::ReportError2(KVRET code, uint32_t severity, uint32_t param1, uint32_t param2) {
  return ShowError(code, severity, 2, param1, param2);
}

KVRET UIBRIDGE::ReportErrorId(KVERRHANDLE handle) {
  KVERROR* error = KVERRORHANDLER(handle).GetError();
  if (error == nullptr) {
    DPRINTF("UIBRIDGE::ReportErrorId: no error for handle %lu\n",
            static_cast<unsigned long>(handle));
    return ERR_BAD_ARGUMENT;
  }
  const KVRET code = error->code;
  uint32_t count = error->params.Count();
  const uint32_t param1 = count >= 1 ? ParamValue(error, 0) : 0;
  const uint32_t param2 = count >= 2 ? ParamValue(error, 1) : 0;

  // Cross-linked files offer the value of every item to pick from, instead of printf values.
  uint32_t* items = nullptr;
  uint32_t itemCount = 0;
  if (error->fixable != 0 && code == ERR_CROSS_LINKED && count > 0) {
    const uint64_t bytes = uint64_t{count} * sizeof(uint32_t);
    if (bytes > INT32_MAX || kvGetMemory(static_cast<int32_t>(bytes), &items) != KV_OK) {
      // Without the items no choice can be offered: the finding is shown as it is and stays
      // unfixed.
      ShowError(code, error->severity, AtMostTwo(count), param1, param2);
      return KV_OK;
    }
    for (uint32_t i = 0; i < count; ++i) items[i] = ParamValue(error, i);
    itemCount = count;
    count = 0;
  }

  if (error->fixable == 0) {
    ShowError(code, error->severity, AtMostTwo(count), param1, param2);
    return KV_OK;
  }

  const uint32_t shown = AtMostTwo(count);
  uint32_t picked = 0;
  const int32_t choice = AskFix(code, error->severity, shown, shown >= 1 ? param1 : 0,
                                shown >= 2 ? param2 : 0, items, itemCount, &picked);
  if (choice == KVFIX_NONE) {
    FixResult(code, 0);
  } else {
    KVERRFIX* fix = new (std::nothrow) KVERRFIX(choice);
    bool ran = false;
    if (fix != nullptr) {
      if (code == ERR_CROSS_LINKED && choice == KVFIX_PICK_ITEM) {
        auto* item = new (std::nothrow) KVLISTULONG(picked);
        if (item == nullptr || fix->params.Insert(item) != KV_OK) {
          // The fix cannot be told which item to keep: nothing runs, nothing is reported.
          delete item;
          delete fix;
          kvFreeMemory(&items);
          return KV_OK;
        }
      }
      ran = error->Fix(fix) == KV_OK && error->fixed != 0;
      delete fix;
    }
    // A fix record that cannot be made counts as a fix that failed.
    if (ran) {
      FixResult(code, 1);
    } else {
      FixResult(code, 0);
      ShowError(ERR_CANNOT_FIX, SEVERITY_ERROR, 1, code, 0);
    }
  }
  if (items != nullptr) kvFreeMemory(&items);
  return KV_OK;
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
  return KVFIX_APPLY;
}

void UIBRIDGE::FixResult(KVRET, uint32_t) {}
