// Engine error objects and the error manager.
//
// Most failures are simply returned as engine codes (engine/kvcodes.h).  Findings the user should
// see while an operation or a check runs are built into error objects and added to the one
// global error manager, which lists them, shows each through the UI bridge by handle, counts
// the serious ones that stay unfixed and answers the codes that stop the operation: 983 when
// too many errors were found, 7 when a critical error stays unfixed.
//
// Handles: the user interface never receives an error pointer.  Each manager keeps a table
// from u32 handles to its errors; handles are handed out from one counter for the whole
// process, start at 1 and are not reused, so a handle of an error that was deleted (stale)
// or of another run simply finds nothing.
//
// Error objects, fix records and the manager are made with plain new (std::nothrow); a null
// result is reported as 3.
#pragma once
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/kvcodes.h"
#include "engine/kvlist.h"

// Error-class selector of ReportFixable that builds an ENGINE_FIX_ERROR.
constexpr uint32_t KVERR_SELECT_ENGINE_FIX = 9;

class KVERRORMGR;

// The fix the user chose, with the parameters it needs.
class KVERRFIX {
 public:
  explicit KVERRFIX(int32_t choice = KVFIX_NONE) : chosen(choice) {}
  KVERRFIX(const KVERRFIX&) = delete;
  KVERRFIX& operator=(const KVERRFIX&) = delete;

  int32_t chosen;   // the AskFix answer
  KVLIST params;    // KVLISTULONG items
};

class KVERROR : public KVLISTITEM {
 public:
  KVERROR(KVRET code, uint32_t severity, uint32_t origin, uint32_t fixable, uint32_t fixed,
          uint32_t paramMax);
  ~KVERROR() override;
  // Applies the chosen fix; 0 on success (and `fixed` is then 1).
  virtual KVRET Fix(KVERRFIX* fix) = 0;

  // The manager that owns the error, null until it is added.
  KVERRORMGR* Owner() const { return owner_; }
  // The handle the owner gave the error; KVERRHANDLE_NONE until it is added.
  KVERRHANDLE Handle() const { return handle_; }
  // Appends a KVLISTULONG parameter after the last one; an item that cannot be made or
  // inserted is dropped (the error is still built and reported with what it has).
  void AddParam(uint32_t value);
  // Appends a KVLISTSTRZULONG parameter (a value and an ANSI text, kept as UTF-16) the same
  // way: what the printf parameters cannot carry, such as the paths of the files a move lost.
  void AddText(uint32_t value, const char* ansi);

  KVLIST params;       // KVLISTULONG items (KVLISTSTRZULONG for the NTFS check's 501)
  KVRET code;
  uint32_t severity;
  uint32_t origin;     // 0 here; the NTFS check's classes use 1
  uint32_t fixable;    // nonzero when a fix can be offered
  uint32_t fixed;      // 1 once a fix succeeded
  uint32_t reserved = 0;

 private:
  friend class KVERRORMGR;
  KVERRORMGR* owner_ = nullptr;
  KVERRHANDLE handle_ = KVERRHANDLE_NONE;
};

// An error that is only reported.
class KVLOGERROR : public KVERROR {
 public:
  KVLOGERROR(KVRET code, uint32_t severity);
  KVLOGERROR(KVRET code, uint32_t severity, uint32_t param1);
  KVLOGERROR(KVRET code, uint32_t severity, uint32_t param1, uint32_t param2);
  // Nothing to fix: fixed := 0, the chosen code := 0, result 1.
  KVRET Fix(KVERRFIX* fix) override;
};

// An error whose fix needs nothing beyond the user's consent.  `fixable` is the fix class;
// only class 1 can be fixed.
class ENGINE_FIX_ERROR : public KVERROR {
 public:
  ENGINE_FIX_ERROR(uint32_t fixClass, KVRET code, uint32_t severity);
  ENGINE_FIX_ERROR(uint32_t fixClass, KVRET code, uint32_t severity, uint32_t param1);
  ENGINE_FIX_ERROR(uint32_t fixClass, KVRET code, uint32_t severity, uint32_t param1,
                   uint32_t param2);
  KVRET Fix(KVERRFIX* fix) override;
};

// A short-lived holder that turns a handle back into its error.
class KVERRORHANDLER : public KVLISTITEM {
 public:
  explicit KVERRORHANDLER(KVERRHANDLE h) : handle(h) {}
  // The error of the held handle in any live manager, or null for a handle that is unknown,
  // stale (its error was deleted) or KVERRHANDLE_NONE.
  KVERROR* GetError() const;

  KVERRHANDLE handle;
};

// A list of errors; each operation forwards to the list operation of the same name.
class KVERRORLIST {
 public:
  explicit KVERRORLIST(uint32_t maxSize = KVLIST_NO_LIMIT) : list(maxSize) {}
  virtual ~KVERRORLIST();
  KVERRORLIST(const KVERRORLIST&) = delete;
  KVERRORLIST& operator=(const KVERRORLIST&) = delete;

  virtual KVRET Retrieve(KVERROR** error, uint32_t index);
  virtual KVRET DeleteCurrent();
  virtual KVRET RemoveCurrent(KVERROR** error);
  virtual KVRET Add(KVERROR* error);   // inserted after the cursor
  virtual KVRET Clear();

  uint32_t Count() const { return list.Count(); }
  bool IsFull() const { return list.IsFull(); }
  uint32_t MaxSize() const { return list.MaxSize(); }

 protected:
  KVLIST list;   // holds KVERROR items only
};

class KVERRORMGR : public KVERRORLIST {
 public:
  KVERRORMGR(uint32_t listMax, uint32_t maxCount, uint32_t threshold);
  ~KVERRORMGR() override;

  // RemoveCurrent hands the error back to the caller: it loses its owner and handle.
  KVRET RemoveCurrent(KVERROR** error) override;
  // Deletes every error; the count becomes 0 when that succeeds.
  KVRET Clear() override;

  // Clear, then the list maximum, then SetLimits; the first nonzero code, else 0.
  KVRET Reset(uint32_t listMax, uint32_t maxCount, uint32_t threshold);
  // 742 while errors are listed; else stores both and zeroes the count.
  KVRET SetLimits(uint32_t threshold, uint32_t maxCount);

  // Takes ownership of `*error` in every case (the pointer is set null): the error is listed
  // and shown through the UI bridge, or deleted.  0, 983 (too many errors), 7 (critical and
  // unfixed), 6 (null error), 3 (no room for its handle) or the bridge's code.
  KVRET AddError(KVERROR** error, KVERRHANDLE* handle);

  KVRET LogError(KVRET code, uint32_t severity, KVERRHANDLE* handle);
  KVRET LogError1(KVRET code, uint32_t severity, uint32_t param1, KVERRHANDLE* handle);
  KVRET LogError2(KVRET code, uint32_t severity, uint32_t param1, uint32_t param2,
                  KVERRHANDLE* handle);

  // Selector 9 builds an ENGINE_FIX_ERROR (fixable when the fix class is 1), any other a
  // KVLOGERROR.  Any error that is not fixed once the bridge returns gives 7.
  KVRET ReportFixable(uint32_t fixClass, uint32_t selector, KVRET code, uint32_t severity,
                      KVERRHANDLE* handle);
  KVRET ReportFixable1(uint32_t fixClass, uint32_t selector, KVRET code, uint32_t severity,
                       uint32_t param1, KVERRHANDLE* handle);
  KVRET ReportFixable2(uint32_t fixClass, uint32_t selector, KVRET code, uint32_t severity,
                       uint32_t param1, uint32_t param2, KVERRHANDLE* handle);

  // This manager's error of `handle`, or null.
  KVERROR* Find(KVERRHANDLE handle) const;

  uint32_t Threshold() const { return threshold_; }
  uint32_t MaxCount() const { return maxCount_; }
  uint32_t CountedErrors() const { return count_; }

 private:
  friend class KVERROR;
  friend class KVERRORHANDLER;
  // Forgets the error's handle and owner (the error leaves the manager).
  void Release(KVERROR* error);
  KVRET ReportFixableWith(uint32_t fixClass, uint32_t selector, KVRET code, uint32_t severity,
                          uint32_t paramCount, uint32_t param1, uint32_t param2,
                          KVERRHANDLE* handle);

  uint32_t threshold_;
  uint32_t maxCount_;
  uint32_t count_ = 0;
  std::unordered_map<KVERRHANDLE, KVERROR*> handles_;
  KVERRORMGR* nextManager_ = nullptr;   // the chain of live managers the handler searches
};

// The one global error manager while the disk library is open (null otherwise).
extern KVERRORMGR* kvErrorMgr;

// Creates the global manager with no list or count limit and threshold 128 (a manager that
// exists already is reset to those limits); 3 when it cannot be made.  kvLibOpen calls it.
KVRET kvCreateErrorManager();
// Deletes the global manager and every error it holds.  kvLibClose calls it.
void kvDestroyErrorManager();

// The text parameters of an error (its KVLISTSTRZULONG items, in order): each one's value and
// its text in ANSI.  Empty for a null error.
struct KVERROR_TEXT {
  uint32_t value;
  std::string text;
};
std::vector<KVERROR_TEXT> kvErrorTexts(const KVERROR* error);

// The cause of a failure in the words of the code that met it: the file and the system's
// reason, the table entries that do not fit and why.  The user interface shows it in a line
// under the text of the code; a cause is kept for one code until the next is recorded, or
// until it is taken.
void kvSetErrorCause(KVRET code, const std::string& cause);
// The cause recorded for `code`, empty when the last one was recorded for another code; taking
// it forgets it.
std::string kvTakeErrorCause(KVRET code);
void kvClearErrorCause();
