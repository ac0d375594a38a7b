// The contract of the file-database module: its classes, interfaces, the action record and the
// codes its workers report.  Clients reach the module only through the component runtime
// (CoCreateInstance with the classes below).
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/com/com.h"

namespace kvutil {

using com::BOOL;
using com::Cookie;
using com::DWORD;
using com::HRESULT;
using com::LONG;
using com::ULONG;

inline const com::CLSID CLSID_KVFileDataBase = {0x7BAB0958, 0xAA95, 0x11D0,
    {0xBF, 0x5B, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
inline const com::CLSID CLSID_KVActionList = {0x21606FE3, 0xAA9D, 0x11D0,
    {0xBF, 0x5B, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
inline const com::GUID LIBID_KVUTILLib = {0xBB793E60, 0xAA82, 0x11D0,
    {0xBF, 0x5B, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
inline const com::IID IID_IKVFileDataBase = {0x7BAB0957, 0xAA95, 0x11D0,
    {0xBF, 0x5B, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
inline const com::IID IID_IKVActionList = {0x21606FE2, 0xAA9D, 0x11D0,
    {0xBF, 0x5B, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
inline const com::IID IID_IKVFileDataBaseSite = {0x21606FE1, 0xAA9D, 0x11D0,
    {0xBF, 0x5B, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
inline const com::IID IID_IKVHandleHeap = {0x21606FE4, 0xAA9D, 0x11D0,
    {0xBF, 0x5B, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
inline const com::IID IID_IKVAtomTable = {0x21606FE5, 0xAA9D, 0x11D0,
    {0xBF, 0x5B, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};

constexpr size_t kActionPathSize = 260;   // char fields of an action: 259 characters and a zero
constexpr size_t kMaxPathText = 259;

// The action record: 796 bytes, no gaps.
struct _tagAction {
  /*000*/ uint32_t dwAction;
  /*004*/ int32_t bPerformAction;
  /*008*/ int32_t bActionPerformed;
  /*00C*/ char szPath[kActionPathSize];
  /*110*/ char szFromPath[kActionPathSize];
  /*214*/ uint32_t dwFromPathSize;
  /*218*/ char szToPath[kActionPathSize];
};
static_assert(sizeof(_tagAction) == 796);
static_assert(offsetof(_tagAction, dwAction) == 0x000);
static_assert(offsetof(_tagAction, bPerformAction) == 0x004);
static_assert(offsetof(_tagAction, bActionPerformed) == 0x008);
static_assert(offsetof(_tagAction, szPath) == 0x00C);
static_assert(offsetof(_tagAction, szFromPath) == 0x110);
static_assert(offsetof(_tagAction, dwFromPathSize) == 0x214);
static_assert(offsetof(_tagAction, szToPath) == 0x218);

// dwAction codes.
enum ActionCode : uint32_t {
  kActionMoveFile = 1,
  kActionRemoveDirectory = 2,
  kActionFixShortcut = 3,
  kActionRegistryValues = 4,
  kActionCreateDirectory = 5,
  kActionFixIniFile = 6,
  kActionFixTextFile = 7,
  kActionWindowsIniAndPif = 8,
};

// The result each worker passes to IKVFileDataBaseSite::Done.
enum DatabaseResult : LONG {
  kResultSuccess = 0,
  kResultReadBack = 1,
  kResultNotInitialised = 2,
  kResultCancelled = 3,
  kResultNoSite = 4,
  kResultStorage = 5,
  kResultUncPath = 6,
  kResultUnknownDrive = 7,
  kResultDriveRefused = 8,
  kResultNothingToMove = 9,
  // A move that failed part-way: a file or folder could not be made at the destination, for
  // lack of room (10) or for another reason (11).  What the move had changed is put back; what
  // could not be is in the results list (a copy left at the destination, a reference left
  // naming it), and every reference names a place where its file is.
  kResultDestinationFull = 10,
  kResultDestinationFailed = 11,
  kResultRestartNeeded = 16,
};

// The code of IKVFileDataBaseSite::Status.
enum DatabaseStatus : short {
  kStatusDirectory = 1,
  kStatusDrive = 3,
  kStatusUpdateEnd = 4,
  kStatusPurge = 5,
  kStatusResolveShortcuts = 6,
  kStatusExamineFiles = 7,
  kStatusGatherFolders = 8,
  kStatusOneFolder = 9,
  kStatusSearchShortcuts = 16,
  kStatusEmitActions = 17,
  kStatusRegistry = 18,
  kStatusWindowsIni = 19,
  kStatusPifFiles = 20,
  kStatusLeftOutRoot = 21,
  kStatusLeftOutSystem = 22,
  kStatusLeftOutModule = 23,
};

// IKVFileDataBaseSite::Query's one question: may this drive be used?
constexpr short kQueryUseDrive = 1;

class IKVFileDataBaseSite : public com::IUnknown {
 public:
  virtual HRESULT Progress(Cookie cookie, LONG current, LONG total) = 0;
  virtual HRESULT QueryContinue(Cookie cookie) = 0;
  virtual HRESULT Status(Cookie cookie, short code, const char* text) = 0;
  virtual HRESULT Query(Cookie cookie, short code, const char* text, LONG value) = 0;
  virtual HRESULT BeforeAction(Cookie cookie, _tagAction* action) = 0;
  virtual HRESULT Done(Cookie cookie, LONG result) = 0;
};

class IKVActionList : public com::IUnknown {
 public:
  virtual HRESULT GetFirstActionPosition(ULONG* pposAction) = 0;
  virtual HRESULT GetLastActionPosition(ULONG* pposAction) = 0;
  virtual HRESULT GetNextActionPosition(ULONG* pposAction) = 0;
  virtual HRESULT GetPrevActionPosition(ULONG* pposAction) = 0;
  virtual HRESULT GetAction(ULONG posAction, _tagAction* pAction) = 0;
  virtual HRESULT ModifyAction(ULONG posAction, _tagAction* pAction) = 0;
  virtual HRESULT AddAction(_tagAction* pAction, ULONG* pposAction) = 0;
  virtual HRESULT DeleteAction(ULONG posAction) = 0;
  virtual HRESULT GetNumActions(ULONG* pdwNumActions) = 0;
};

// Dual: IDispatch's four slots come first and answer E_NOTIMPL.
class IKVFileDataBase : public com::IDispatch {
 public:
  virtual HRESULT InitNew() = 0;
  virtual HRESULT Update(Cookie cookie, IKVFileDataBaseSite* site) = 0;
  virtual HRESULT ScanForMove(Cookie cookie, IKVFileDataBaseSite* site, char** paths,
                              LONG count, IKVActionList* actions) = 0;
  virtual HRESULT PerformMoveActions(Cookie cookie, IKVFileDataBaseSite* site, LONG bDoIt,
                                     char* baseDir, IKVActionList* actions,
                                     IKVActionList* results) = 0;
};

}  // namespace kvutil
