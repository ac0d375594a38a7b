// KVFileDataBase as an object: its interfaces, the argument blocks of its three long methods
// and the worker threads that carry them out.
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "kvutil/file_database.h"
#include "kvutil/move_work.h"
#include "platform/debug_output.h"

namespace kvutil {

using com::E_INVALIDARG;
using com::E_OUTOFMEMORY;
using com::E_UNEXPECTED;
using com::IStream;
using com::S_OK;

// What a worker needs of the database beyond its public face.
struct WorkerAccess {
  // The caller must still hold a reference to the database, since this writes into it.
  static void EndOperation(KVFileDataBase* database) { database->busy_ = false; }
  // The exchange tests and sets the flag in one step. With two calls racing, the first reads false
  // and gets true back, the second reads true and gets false, so one operation at a time runs on a
  // database.
  static bool BeginOperation(KVFileDataBase* database) { return !database->busy_.exchange(true); }
};

namespace {

// The argument block of one call: the database (with a reference held until the worker ends)
// and the marshalled interfaces.
struct WorkerArguments {
  // Start fills this in after the marshalling has succeeded. The destructor leaves its reference
  // alone: RunWorker gives it back, or Start does when no thread could be started.
  KVFileDataBase* database = nullptr;
  Cookie cookie = 0;
  IStream* site = nullptr;
  IStream* actions = nullptr;
  IStream* results = nullptr;
  std::vector<std::string> paths;   // ScanForMove: private copies
  LONG doIt = 0;                    // PerformMoveActions
  char baseDir[kActionPathSize] = {};

  // Releases the streams that Unmarshal did not take, as when Start fails halfway or the site
  // cannot be unmarshalled and the lists are never tried.
  ~WorkerArguments() {
    for (IStream* stream : {site, actions, results}) {
      if (stream) stream->Release();
    }
  }
};

void LogUnmarshalFailure() {
  platform::OutputDebugStringA("kvutil: CoGetInterfaceAndReleaseStream failed\n");
}

template <class Itf>
HRESULT Unmarshal(IStream*& stream, const com::IID& iid, Ref<Itf>& out) {
  // An interface that was not passed has no stream; this counts as success and leaves `out` null,
  // so a null site reaches the work as null.
  if (!stream) return S_OK;
  IStream* taken = stream;
  // CoGetInterfaceAndReleaseStream releases the stream even when it fails, so the block must
  // forget it first or its destructor would release it a second time.
  stream = nullptr;
  return com::CoGetInterfaceAndReleaseStream(taken, iid, reinterpret_cast<void**>(out.put()));
}

// The frame shared by the three workers: apartment, unmarshalling, the work, the end.
using Work = LONG (*)(WorkerArguments& arguments, IKVFileDataBaseSite* site,
                      IKVActionList* actions, IKVActionList* results);

// The work is a template argument, so every instance keeps the plain void(void*) signature that a
// thread start takes.
template <Work work>
void RunWorker(void* raw) {
  std::unique_ptr<WorkerArguments> arguments(static_cast<WorkerArguments*>(raw));
  // Kept apart from the block, which is destroyed before the database's reference is released.
  KVFileDataBase* database = arguments->database;
  com::CoInitialize(nullptr);
  {
    Ref<IKVFileDataBaseSite> site;
    Ref<IKVActionList> actions, results;
    bool siteFailed = com::FAILED(Unmarshal(arguments->site, IID_IKVFileDataBaseSite, site));
    bool listFailed = !siteFailed &&
                      (com::FAILED(Unmarshal(arguments->actions, IID_IKVActionList, actions)) ||
                       com::FAILED(Unmarshal(arguments->results, IID_IKVActionList, results)));
    if (siteFailed || listFailed) {
      // No window from a worker: the failure goes to the debug output, and a site that was
      // reached hears the end.
      LogUnmarshalFailure();
      WorkerAccess::EndOperation(database);
      if (site) site->Done(arguments->cookie, kResultStorage);
    } else {
      LONG result = work(*arguments, site.get(), actions.get(), results.get());
      // The busy flag is cleared before Done, so a site that starts the next operation from inside
      // Done is not refused with E_UNEXPECTED.
      WorkerAccess::EndOperation(database);
      if (site) site->Done(arguments->cookie, result);
    }
  }
  // The interface references ended with the scope above and the leftover streams go here, both
  // before CoUninitialize closes the apartment they belong to. The database comes after them
  // because this may be its last reference, which deletes it on this thread.
  arguments.reset();
  database->Release();
  com::CoUninitialize();
}

LONG UpdateWork(WorkerArguments& arguments, IKVFileDataBaseSite* site, IKVActionList*,
                IKVActionList*) {
  KVFileDataBase* database = arguments.database;
  LONG result = database->Walk(arguments.cookie, site);
  // Shortcuts are resolved only after a complete walk; otherwise the walk's own result is
  // returned.
  if (result == kResultSuccess) result = database->ResolveShortcuts(arguments.cookie, site, false);
  // Sent whatever the result, so a site sees the end of the update after a failure too.
  if (site) site->Status(arguments.cookie, kStatusUpdateEnd, "");
  return result;
}

LONG ScanWork(WorkerArguments& arguments, IKVFileDataBaseSite* site, IKVActionList* actions,
              IKVActionList*) {
  std::vector<const char*> paths;
  // The pointers borrow from the block's strings, which stay unchanged until the scan returns.
  for (const std::string& path : arguments.paths) paths.push_back(path.c_str());
  return RunScanForMove(*arguments.database, arguments.cookie, site, paths, actions);
}

LONG PerformWork(WorkerArguments& arguments, IKVFileDataBaseSite* site, IKVActionList* actions,
                 IKVActionList* results) {
  return RunMoveActions(*arguments.database, arguments.cookie, site, arguments.doIt != 0,
                        arguments.baseDir, actions, results);
}

// Marshals the interfaces into the block and starts the worker; the method's result.
HRESULT Start(KVFileDataBase* database, std::unique_ptr<WorkerArguments> arguments,
              IKVFileDataBaseSite* site, IKVActionList* actions, IKVActionList* results,
              void (*worker)(void*)) {
  // Taken before anything else, so from here on each failing path has to clear the flag again.
  if (!WorkerAccess::BeginOperation(database)) return E_UNEXPECTED;
  HRESULT hr = S_OK;
  if (site) {
    hr = com::CoMarshalInterThreadInterfaceInStream(IID_IKVFileDataBaseSite, site,
                                                     &arguments->site);
  }
  if (com::SUCCEEDED(hr) && actions) {
    hr = com::CoMarshalInterThreadInterfaceInStream(IID_IKVActionList, actions,
                                                     &arguments->actions);
  }
  if (com::SUCCEEDED(hr) && results) {
    hr = com::CoMarshalInterThreadInterfaceInStream(IID_IKVActionList, results,
                                                     &arguments->results);
  }
  // Streams already written are released with the block when `arguments` goes out of scope.
  if (com::FAILED(hr)) {
    WorkerAccess::EndOperation(database);
    return hr;
  }
  arguments->database = database;
  // The references are counted before the thread starts, because the worker may finish and release
  // the database before CoStartModuleThread returns.
  database->AddRef();
  ModuleCount().fetch_add(1);
  // From here the block belongs to the worker, and this function frees it only if the thread did
  // not start.
  WorkerArguments* block = arguments.release();
  if (!com::CoStartModuleThread(worker, block, &ModuleCount())) {
    ModuleCount().fetch_sub(1);
    delete block;
    // The flag lies inside the database, so it is cleared before the reference is dropped.
    WorkerAccess::EndOperation(database);
    database->Release();
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

}  // namespace

HRESULT KVFileDataBase::QueryInterface(const com::IID& iid, void** object) {
  if (!object) return com::E_POINTER;
  *object = nullptr;
  if (iid == com::IID_IUnknown || iid == com::IID_IDispatch || iid == IID_IKVFileDataBase) {
    *object = static_cast<IKVFileDataBase*>(this);
  } else if (iid == com::IID_ISupportErrorInfo) {
    *object = static_cast<com::ISupportErrorInfo*>(this);
  } else {
    return com::E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG KVFileDataBase::AddRef() { return ++refs_; }

ULONG KVFileDataBase::Release() {
  // The count is kept in a local because no member may be read after `delete this`.
  ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

HRESULT KVFileDataBase::InterfaceSupportsErrorInfo(const com::IID& iid) {
  // S_FALSE is a success code too, so callers have to compare with S_OK.
  return iid == IID_IKVFileDataBase ? S_OK : com::S_FALSE;
}

HRESULT KVFileDataBase::Update(Cookie cookie, IKVFileDataBaseSite* site) {
  // Unlike the two methods below, a null site is accepted here; the update then runs without
  // reporting.
  if (!Initialised()) return E_UNEXPECTED;
  auto arguments = std::unique_ptr<WorkerArguments>(new (std::nothrow) WorkerArguments);
  if (!arguments) return E_OUTOFMEMORY;
  arguments->cookie = cookie;
  return Start(this, std::move(arguments), site, nullptr, nullptr, RunWorker<UpdateWork>);
}

HRESULT KVFileDataBase::ScanForMove(Cookie cookie, IKVFileDataBaseSite* site, char** paths,
                                    LONG count, IKVActionList* actions) {
  if (!Initialised()) return E_UNEXPECTED;
  if (!paths || !site || !actions || count <= 0) return E_INVALIDARG;
  auto arguments = std::unique_ptr<WorkerArguments>(new (std::nothrow) WorkerArguments);
  if (!arguments) return E_OUTOFMEMORY;
  arguments->cookie = cookie;
  try {
    // Copied because the worker runs on after this method has returned to the caller. A null entry
    // becomes an empty string, so the entries keep their number and order.
    for (LONG i = 0; i < count; ++i) arguments->paths.emplace_back(paths[i] ? paths[i] : "");
  } catch (const std::bad_alloc&) {
    // An exception must not leave a COM method, so it becomes a result code; the copies made so
    // far go with the block.
    return E_OUTOFMEMORY;
  }
  return Start(this, std::move(arguments), site, actions, nullptr, RunWorker<ScanWork>);
}

HRESULT KVFileDataBase::PerformMoveActions(Cookie cookie, IKVFileDataBaseSite* site, LONG bDoIt,
                                           char* baseDir, IKVActionList* actions,
                                           IKVActionList* results) {
  if (!Initialised()) return E_UNEXPECTED;
  if (!site || !actions || !results) return E_INVALIDARG;
  auto arguments = std::unique_ptr<WorkerArguments>(new (std::nothrow) WorkerArguments);
  if (!arguments) return E_OUTOFMEMORY;
  arguments->cookie = cookie;
  arguments->doIt = bDoIt;
  // The array starts zeroed and its last byte is never written, so the text stays terminated: a
  // path of exactly kActionPathSize characters loses its last one. A null baseDir leaves it empty.
  if (baseDir) std::strncpy(arguments->baseDir, baseDir, sizeof arguments->baseDir - 1);
  return Start(this, std::move(arguments), site, actions, results,
               RunWorker<PerformWork>);
}

HRESULT CreateFileDataBase(const com::IID& iid, void** object) {
  return com::QueryNew(new (std::nothrow) KVFileDataBase, iid, object);
}

}  // namespace kvutil
