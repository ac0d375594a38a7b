// Engine error objects and the error manager.
#include "engine/kverror.h"

#include <mutex>
#include <new>

#include "engine/kvmem.h"
#include "engine/kvname.h"
#include "engine/uibridge.h"

// Collects the errors of an operation, shows each newly listed one to the user through the UI
// bridge, and decides whether the operation may go on. An error handed to AddError gets a handle,
// is reported by that handle, and its fixed field then decides whether it counts against the
// limits. Every live manager sits on one chain, so a handle alone is enough to find its error.
// Owner links between error and manager keep the handle maps free of deleted errors. The global
// manager must be created before use; a separate mutex-guarded slot passes on one textual cause.
KVERRORMGR* kvErrorMgr = nullptr;

namespace {

// Limits of the global manager between library open and the first Reset.
constexpr uint32_t kInitialListMax = KVLIST_NO_LIMIT;
// With this ceiling and the critical threshold below, the count does not in practice stop anything
// until Reset sets tighter limits.
constexpr uint32_t kInitialMaxCount = 0xFFFFFFFFu;
constexpr uint32_t kInitialThreshold = SEVERITY_CRITICAL;

// Every live manager, so that a handle can be turned back into its error wherever it is.
KVERRORMGR* gManagers = nullptr;
// The next handle to hand out; handles are unique across managers and not reused.
KVERRHANDLE gNextHandle = 1;

}  // namespace

// Errors.

KVERROR::KVERROR(KVRET c, uint32_t sev, uint32_t orig, uint32_t canFix, uint32_t isFixed,
                 uint32_t paramMax)
    : params(paramMax), code(c), severity(sev), origin(orig), fixable(canFix), fixed(isFixed) {}

// Deleting an error that is still listed takes its handle out of the owner's map, so a later
// GetError answers null instead of a dangling pointer.
KVERROR::~KVERROR() {
  if (owner_ != nullptr) owner_->Release(this);
}

void KVERROR::AddParam(uint32_t value) {
  // Appending: the cursor goes to the last item first (it is already there when only this
  // function inserts), so parameter i stays at index i.
  if (params.Count() > 0) params.GetAt(params.Count() - 1);
  // Running out of memory is not reported here: the error goes on without the parameter, and
  // ParamValue reads a missing index as 0.
  auto* item = new (std::nothrow) KVLISTULONG(value);
  if (item != nullptr && params.Insert(item) != KV_OK) delete item;
}

void KVERROR::AddText(uint32_t value, const char* ansi) {
  if (params.Count() > 0) params.GetAt(params.Count() - 1);
  // One UTF-16 unit for each ANSI byte plus the terminator: a 4-byte name gets 5 units, passed to
  // ConvertName as 10 bytes. A null name gives an empty text.
  std::u16string text(ansi != nullptr ? std::char_traits<char>::length(ansi) + 1 : 1, u'\0');
  if (ansi != nullptr)
    ConvertName(NAME_UTF16, text.data(), NAME_ANSI, ansi, static_cast<uint32_t>(2 * text.size()));
  text.back() = u'\0';
  auto* item = new (std::nothrow) KVLISTSTRZULONG;
  if (item != nullptr && (item->Set(value, text.c_str()) != KV_OK || params.Insert(item) != KV_OK))
    delete item;
}

// Returns copies, so the result outlives the error. Parameters that are plain numbers are skipped.
std::vector<KVERROR_TEXT> kvErrorTexts(const KVERROR* error) {
  std::vector<KVERROR_TEXT> texts;
  if (error == nullptr) return texts;
  for (KVLISTITEM* item = error->params.First(); item != nullptr; item = item->next) {
    const auto* named = dynamic_cast<const KVLISTSTRZULONG*>(item);
    if (named == nullptr) continue;
    const char16_t* text = named->Text() != nullptr ? named->Text() : u"";
    size_t length = 0;
    while (text[length] != u'\0') ++length;
    // The extra byte leaves room for the terminator; the resize then cuts it off, so 5 UTF-16
    // units end as a string of 5 bytes.
    std::string ansi(length + 1, '\0');
    ConvertName(NAME_ANSI, ansi.data(), NAME_UTF16, text, static_cast<uint32_t>(ansi.size()));
    ansi.resize(length);
    texts.push_back({named->value, ansi});
  }
  return texts;
}

KVLOGERROR::KVLOGERROR(KVRET c, uint32_t sev) : KVERROR(c, sev, 0, 0, 0, KVLIST_NO_LIMIT) {}

KVLOGERROR::KVLOGERROR(KVRET c, uint32_t sev, uint32_t param1) : KVLOGERROR(c, sev) {
  AddParam(param1);
}

KVLOGERROR::KVLOGERROR(KVRET c, uint32_t sev, uint32_t param1, uint32_t param2)
    : KVLOGERROR(c, sev) {
  AddParam(param1);
  AddParam(param2);
}

// A logged error has no repair: the fix always fails and the choice is reset to none.
KVRET KVLOGERROR::Fix(KVERRFIX* fix) {
  fixed = 0;
  if (fix != nullptr) fix->chosen = KVFIX_NONE;
  return 1;
}

// The fix class is stored in fixable, which has two readers: ReportErrorId asks the user when it
// is not 0, and Fix succeeds only when it is exactly 1.
ENGINE_FIX_ERROR::ENGINE_FIX_ERROR(uint32_t fixClass, KVRET c, uint32_t sev)
    : KVERROR(c, sev, 0, fixClass, 0, KVLIST_NO_LIMIT) {}

ENGINE_FIX_ERROR::ENGINE_FIX_ERROR(uint32_t fixClass, KVRET c, uint32_t sev, uint32_t param1)
    : ENGINE_FIX_ERROR(fixClass, c, sev) {
  AddParam(param1);
}

ENGINE_FIX_ERROR::ENGINE_FIX_ERROR(uint32_t fixClass, KVRET c, uint32_t sev, uint32_t param1,
                                   uint32_t param2)
    : ENGINE_FIX_ERROR(fixClass, c, sev) {
  AddParam(param1);
  AddParam(param2);
}

// Repairs nothing itself; it only records that the fix was accepted. ReportFixableWith reads that
// mark and answers its caller with KV_OK.
KVRET ENGINE_FIX_ERROR::Fix(KVERRFIX*) {
  if (fixable == 1) {
    fixed = 1;
    return KV_OK;
  }
  fixed = 0;
  return 1;
}

KVERROR* KVERRORHANDLER::GetError() const {
  if (handle == KVERRHANDLE_NONE) return nullptr;
  for (const KVERRORMGR* m = gManagers; m != nullptr; m = m->nextManager_) {
    if (KVERROR* error = m->Find(handle)) return error;
  }
  return nullptr;
}

// Error lists.

KVERRORLIST::~KVERRORLIST() { KVERRORLIST::Clear(); }

// The cast down holds because Add and AddError put only KVERROR objects into the list. The error
// stays owned by the list.
KVRET KVERRORLIST::Retrieve(KVERROR** error, uint32_t index) {
  KVLISTITEM* item = nullptr;
  KVRET ret = list.Retrieve(&item, index);
  if (error != nullptr) *error = static_cast<KVERROR*>(item);
  return ret;
}

KVRET KVERRORLIST::DeleteCurrent() { return list.DeleteCurrent(); }

// Unlike DeleteCurrent, this leaves the error alive and hands it over to the caller.
KVRET KVERRORLIST::RemoveCurrent(KVERROR** error) {
  KVLISTITEM* item = nullptr;
  KVRET ret = list.RemoveCurrent(&item);
  if (error != nullptr) *error = static_cast<KVERROR*>(item);
  return ret;
}

KVRET KVERRORLIST::Add(KVERROR* error) { return list.Insert(error); }

KVRET KVERRORLIST::Clear() { return list.Clear(); }

// The manager.

KVERRORMGR::KVERRORMGR(uint32_t listMax, uint32_t maxCount, uint32_t threshold)
    : KVERRORLIST(listMax), threshold_(threshold), maxCount_(maxCount) {
  nextManager_ = gManagers;
  gManagers = this;
}

KVERRORMGR::~KVERRORMGR() {
  // Cleared here and not left to the base destructor: each dying error calls Release, which needs
  // handles_ still to exist.
  KVERRORMGR::Clear();
  // Walking the links instead of the managers lets the head of the chain be unlinked like any
  // other entry.
  for (KVERRORMGR** link = &gManagers; *link != nullptr; link = &(*link)->nextManager_) {
    if (*link == this) {
      *link = nextManager_;
      break;
    }
  }
}

// Resetting the owner makes a removed error independent: its destructor no longer calls back, and
// AddError accepts it again.
void KVERRORMGR::Release(KVERROR* error) {
  if (error->owner_ != this) return;
  handles_.erase(error->handle_);
  error->owner_ = nullptr;
  error->handle_ = KVERRHANDLE_NONE;
}

KVERROR* KVERRORMGR::Find(KVERRHANDLE handle) const {
  auto found = handles_.find(handle);
  return found != handles_.end() ? found->second : nullptr;
}

// The handle dies with the removal, but count_ is not lowered: an unfixed error still counts
// against the limit after it is taken out.
KVRET KVERRORMGR::RemoveCurrent(KVERROR** error) {
  KVERROR* removed = nullptr;
  KVRET ret = KVERRORLIST::RemoveCurrent(&removed);
  if (removed != nullptr) Release(removed);
  if (error != nullptr) *error = removed;
  return ret;
}

KVRET KVERRORMGR::Clear() {
  KVRET ret = KVERRORLIST::Clear();
  if (ret == KV_OK) count_ = 0;
  return ret;
}

// Clearing must come first, since SetLimits refuses while errors are listed. Each step runs even
// after a failure, and the first failure is returned.
KVRET KVERRORMGR::Reset(uint32_t listMax, uint32_t maxCount, uint32_t threshold) {
  KVRET ret = Clear();
  KVRET sizeRet = list.SetMaxSize(listMax);
  if (ret == KV_OK) ret = sizeRet;
  // The two limits change places here: SetLimits takes the threshold first.
  KVRET limitsRet = SetLimits(threshold, maxCount);
  if (ret == KV_OK) ret = limitsRet;
  return ret;
}

KVRET KVERRORMGR::SetLimits(uint32_t threshold, uint32_t maxCount) {
  if (list.Count() != 0) return ERR_ERRORS_LISTED;
  threshold_ = threshold;
  maxCount_ = maxCount;
  count_ = 0;
  return KV_OK;
}

// Takes ownership at once and nulls the caller's pointer; from then on the error is reached by its
// handle. It ends up listed or deleted, except when a manager already owns it, which leaves it
// where it is.
KVRET KVERRORMGR::AddError(KVERROR** errorPointer, KVERRHANDLE* handle) {
  if (errorPointer == nullptr || *errorPointer == nullptr) return ERR_BAD_POINTER;
  KVERROR* error = *errorPointer;
  *errorPointer = nullptr;
  if (error->owner_ != nullptr) {
    // Listed by a manager already; adding it twice would delete it twice.
    DPRINTF("KVERRORMGR::AddError: error %lu is already listed\n",
            static_cast<unsigned long>(error->code));
    return ERR_BAD_ARGUMENT;
  }
  if (list.IsFull()) {
    delete error;
    return ERR_TOO_MANY_ERRORS;
  }
  const bool counted = threshold_ <= error->severity;
  // Only severities at or above the threshold are held to maxCount_. An error turned away here or
  // by the full list is never shown to the user.
  if (counted && count_ >= maxCount_) {
    delete error;
    return ERR_TOO_MANY_ERRORS;
  }
  const bool critical = error->severity == SEVERITY_CRITICAL;
  if (list.Insert(error) != KV_OK) {
    delete error;
    return ERR_TOO_MANY_ERRORS;
  }

  // A handle no live manager uses (the counter only comes round again after 2^32 errors).
  KVERRHANDLE h;
  do {
    h = gNextHandle++;
  } while (h == KVERRHANDLE_NONE || KVERRORHANDLER(h).GetError() != nullptr);
  try {
    handles_.emplace(h, error);
  } catch (const std::bad_alloc&) {
    // Insert left the cursor on the new error, so removing the current item undoes it. The owner
    // is not set yet, so the delete does not call Release.
    KVLISTITEM* removed = nullptr;
    list.RemoveCurrent(&removed);
    delete error;
    return ERR_NO_MEMORY;
  }
  // Must be set before the report, which is given only the handle and may run the fix.
  error->owner_ = this;
  error->handle_ = h;
  if (handle != nullptr) *handle = h;

  KVRET ret = kvUiBridge().ReportErrorId(h);
  // Counted after the report, so an error the user had fixed costs nothing. With the limits
  // enResize sets (count 1, threshold SEVERITY_ERROR), the first unfixed error raises count_ to 1
  // and the answer becomes ERR_TOO_MANY_ERRORS.
  if (counted && !error->fixed) ++count_;
  if (ret == KV_OK && (list.IsFull() || count_ >= maxCount_)) ret = ERR_TOO_MANY_ERRORS;
  // An unfixed critical error overrides whatever result was reached above.
  if (critical && !error->fixed) ret = ERR_CANCELLED;
  return ret;
}

KVRET KVERRORMGR::LogError(KVRET code, uint32_t severity, KVERRHANDLE* handle) {
  KVERROR* error = new (std::nothrow) KVLOGERROR(code, severity);
  if (error == nullptr) return ERR_NO_MEMORY;
  return AddError(&error, handle);
}

KVRET KVERRORMGR::LogError1(KVRET code, uint32_t severity, uint32_t param1,
                            KVERRHANDLE* handle) {
  KVERROR* error = new (std::nothrow) KVLOGERROR(code, severity, param1);
  if (error == nullptr) return ERR_NO_MEMORY;
  return AddError(&error, handle);
}

KVRET KVERRORMGR::LogError2(KVRET code, uint32_t severity, uint32_t param1, uint32_t param2,
                            KVERRHANDLE* handle) {
  KVERROR* error = new (std::nothrow) KVLOGERROR(code, severity, param1, param2);
  if (error == nullptr) return ERR_NO_MEMORY;
  return AddError(&error, handle);
}

KVRET KVERRORMGR::ReportFixableWith(uint32_t fixClass, uint32_t selector, KVRET code,
                                    uint32_t severity, uint32_t paramCount, uint32_t param1,
                                    uint32_t param2, KVERRHANDLE* handle) {
  KVERRHANDLE temporary = KVERRHANDLE_NONE;
  // AddError nulls the pointer, so a handle is needed to look the error up again even when the
  // caller wants none.
  if (handle == nullptr) handle = &temporary;
  KVERROR* error = nullptr;
  if (selector == KVERR_SELECT_ENGINE_FIX) {
    // A class other than 1 becomes 0, so the error is shown without offering a fix.
    error = new (std::nothrow) ENGINE_FIX_ERROR(fixClass == 1 ? 1 : 0, code, severity);
  } else {
    error = new (std::nothrow) KVLOGERROR(code, severity);
  }
  if (error == nullptr) return ERR_NO_MEMORY;
  if (paramCount >= 1) error->AddParam(param1);
  if (paramCount >= 2) error->AddParam(param2);

  KVRET ret = AddError(&error, handle);
  if (ret != KV_OK) return ret;
  KVERROR* listed = KVERRORHANDLER(*handle).GetError();
  // KV_OK therefore means the finding was fixed; one that was merely shown or declined answers
  // ERR_CANCELLED.
  if (listed == nullptr || !listed->fixed) ret = ERR_CANCELLED;
  return ret;
}

KVRET KVERRORMGR::ReportFixable(uint32_t fixClass, uint32_t selector, KVRET code,
                                uint32_t severity, KVERRHANDLE* handle) {
  return ReportFixableWith(fixClass, selector, code, severity, 0, 0, 0, handle);
}

KVRET KVERRORMGR::ReportFixable1(uint32_t fixClass, uint32_t selector, KVRET code,
                                 uint32_t severity, uint32_t param1, KVERRHANDLE* handle) {
  return ReportFixableWith(fixClass, selector, code, severity, 1, param1, 0, handle);
}

KVRET KVERRORMGR::ReportFixable2(uint32_t fixClass, uint32_t selector, KVRET code,
                                 uint32_t severity, uint32_t param1, uint32_t param2,
                                 KVERRHANDLE* handle) {
  return ReportFixableWith(fixClass, selector, code, severity, 2, param1, param2, handle);
}

// The global manager.

KVRET kvCreateErrorManager() {
  // A second call keeps the object, so pointers to the manager stay valid, but its errors are
  // deleted and the initial limits return.
  if (kvErrorMgr != nullptr) {
    return kvErrorMgr->Reset(kInitialListMax, kInitialMaxCount, kInitialThreshold);
  }
  kvErrorMgr = new (std::nothrow) KVERRORMGR(kInitialListMax, kInitialMaxCount,
                                             kInitialThreshold);
  return kvErrorMgr != nullptr ? KV_OK : ERR_NO_MEMORY;
}

void kvDestroyErrorManager() {
  delete kvErrorMgr;
  kvErrorMgr = nullptr;
}

// ---- The bridge's report of an error of the manager -------------------------------------

namespace {

// The u32 value of parameter `index` of an error, 0 when it has none.
uint32_t ParamValue(KVERROR* error, uint32_t index) {
  uint32_t value = 0;
  // The bound is checked first because GetAt also moves the list's cursor.
  if (index < error->params.Count() && kvListItemValue(error->params.GetAt(index), &value)) {
    return value;
  }
  return 0;
}

uint32_t AtMostTwo(uint32_t count) { return count < 2 ? count : 2; }

}  // namespace

// The outcome of a fix travels in the error's fixed field, not in the return value: a declined or
// failed fix still returns KV_OK.
KVRET UIBRIDGE::ReportErrorId(KVERRHANDLE handle) {
  KVERROR* error = KVERRORHANDLER(handle).GetError();
  if (error == nullptr) {
    DPRINTF("UIBRIDGE::ReportErrorId: no error for handle %lu\n",
            static_cast<unsigned long>(handle));
    return ERR_BAD_ARGUMENT;
  }
  // The bridge may read the error itself while it shows it (an error reported from inside a
  // fix puts back the one it interrupted).
  struct Showing {
    // A reference to the bridge's slot and a copy of its former value: the destructor restores it
    // on every return path.
    const KVERROR*& slot;
    const KVERROR* before;
    ~Showing() { slot = before; }
  } showing{reported_, reported_};
  reported_ = error;
  const KVRET code = error->code;
  uint32_t count = error->params.Count();
  // Texts that follow the numbers (the files a move lost) are no printf parameters: the bridge
  // that shows them reads them from the error (ReportedError).
  uint32_t numbers = 0;
  // Ends as the position after the last number: two numbers followed by three texts give 2, so
  // count drops from 5 to 2. A list of texts alone keeps its full count.
  for (uint32_t i = 0; i < count; ++i)
    if (dynamic_cast<const KVLISTULONG*>(error->params.GetAt(i)) != nullptr) numbers = i + 1;
  if (numbers != 0) count = numbers;
  const uint32_t param1 = count >= 1 ? ParamValue(error, 0) : 0;
  const uint32_t param2 = count >= 2 ? ParamValue(error, 1) : 0;

  // Cross-linked files offer the value of every item to pick from, instead of printf values.
  uint32_t* items = nullptr;
  uint32_t itemCount = 0;
  if (error->fixable != 0 && code == ERR_CROSS_LINKED && count > 0) {
    // Computed in 64 bits because kvGetMemory takes a signed 32-bit size, which a large count
    // could exceed.
    const uint64_t bytes = uint64_t{count} * sizeof(uint32_t);
    if (bytes > INT32_MAX || kvGetMemory(static_cast<int32_t>(bytes), &items) != KV_OK) {
      // Without the items no choice can be offered: the finding is shown as it is and stays
      // unfixed.
      ShowError(code, error->severity, AtMostTwo(count), param1, param2);
      return KV_OK;
    }
    for (uint32_t i = 0; i < count; ++i) items[i] = ParamValue(error, i);
    itemCount = count;
    // With no printf values left, AskFix receives the items alone.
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
      // Both signs are required: a Fix that returns KV_OK without setting fixed is reported as
      // failed.
      ran = error->Fix(fix) == KV_OK && error->fixed != 0;
      delete fix;
    }
    // A fix record that cannot be made counts as a fix that failed.
    if (ran) {
      FixResult(code, 1);
    } else {
      FixResult(code, 0);
      // The code of the finding becomes the parameter of the failure message.
      ShowError(ERR_CANNOT_FIX, SEVERITY_ERROR, 1, code, 0);
    }
  }
  if (items != nullptr) kvFreeMemory(&items);
  return KV_OK;
}

namespace {

// One slot for the whole process: a newer cause replaces an older one, whichever code it belongs
// to.
std::mutex gCauseMutex;
KVRET gCauseCode = KV_OK;
std::string gCause;

}  // namespace

void kvSetErrorCause(KVRET code, const std::string& cause) {
  std::lock_guard<std::mutex> lock(gCauseMutex);
  gCauseCode = code;
  gCause = cause;
}

// A cause is handed out once, and only for the code it was stored with; asking with another code
// leaves it in place.
std::string kvTakeErrorCause(KVRET code) {
  std::lock_guard<std::mutex> lock(gCauseMutex);
  if (code != gCauseCode || gCause.empty()) return {};
  std::string cause = std::move(gCause);
  // A moved-from string has no guaranteed content, so it is emptied explicitly for the check above
  // to work next time.
  gCause.clear();
  gCauseCode = KV_OK;
  return cause;
}

void kvClearErrorCause() { kvSetErrorCause(KV_OK, {}); }
