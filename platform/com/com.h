// The component object runtime: result codes, GUIDs, the base interfaces, apartments with
// their call queues, activation of in-process servers through the registry, and the marshalling
// of interface pointers between the threads of the process.
//
// Apartments.  Every thread that uses objects first enters a single-threaded apartment
// (CoInitialize) and leaves it with CoUninitialize.  An object belongs to the apartment that
// marshals it (CoMarshalInterThreadInterfaceInStream).  Another apartment that unmarshals it
// gets a proxy: each call through the proxy is put in the owner apartment's call queue and the
// caller blocks until the owner thread has run it (meanwhile the caller's own queue keeps being
// served, so calls back into the caller do not dead-lock).  The owner thread runs its queue:
//   - a GUI thread installs a dispatcher hook (CoInstallDispatcherHook): the runtime calls the
//     hook from the posting thread whenever a call is queued, and the GUI's event loop (modal
//     loops included) answers it by calling CoDrainCallQueue on the GUI thread;
//   - any other thread pumps: CoPumpCalls or CoPumpUntil.
// When the owner apartment ends, its exported objects are released on its own thread and every
// later call through their proxies, and every unmarshalling of their streams, gives
// RPC_E_DISCONNECTED.
//
// Activation.  CoGetClassObject reads HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32 of the
// registry stand-in: its default value names the module, as a Windows path (through the drive
// table) or as an absolute host path; the module is loaded once (dlopen) and asked for the class
// factory (DllGetClassObject).  CoFreeUnusedLibraries unloads every module whose
// DllCanUnloadNow answers S_OK.  The shell's link object is built in (CLSID_ShellLink).
//
// Proxies are written by hand, one per interface, and registered by the module that defines the
// interface (CoRegisterProxyFactory) while it is loaded.
//
// Widths: result codes, counts and list positions are 32-bit; a cookie is pointer-sized.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace com {

using HRESULT = int32_t;
using LONG = int32_t;
using ULONG = uint32_t;
using DWORD = uint32_t;
using BOOL = int32_t;
using Cookie = intptr_t;
using OLECHAR = char16_t;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFF);
constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111);
constexpr HRESULT REGDB_E_WRITEREGDB = static_cast<HRESULT>(0x80040151);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154);
constexpr HRESULT REGDB_E_IIDNOTREG = static_cast<HRESULT>(0x80040155);
constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0);
constexpr HRESULT CO_E_CLASSSTRING = static_cast<HRESULT>(0x800401F3);
constexpr HRESULT CO_E_DLLNOTFOUND = static_cast<HRESULT>(0x800401F8);
constexpr HRESULT CO_E_ERRORINDLL = static_cast<HRESULT>(0x800401F9);
constexpr HRESULT SELFREG_E_CLASS = static_cast<HRESULT>(0x80040201);
constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106);
constexpr HRESULT RPC_E_DISCONNECTED = static_cast<HRESULT>(0x80010108);

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// Class contexts; only the in-process ones are served.
constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
constexpr DWORD CLSCTX_INPROC = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER;
// CoInitializeEx: only the single-threaded apartment exists.
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16);
using IID = GUID;
using CLSID = GUID;
inline bool operator==(const GUID& a, const GUID& b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         std::equal(a.Data4, a.Data4 + 8, b.Data4);
}
bool operator<(const GUID& a, const GUID& b);

// "{7BAB0958-AA95-11D0-BF5B-444553540000}" (upper-case hexadecimal).
std::string GuidToString(const GUID& guid);
// The same text read back (either case); false for anything else.
bool GuidFromString(const char* text, GUID& guid);

// ---- Base interfaces, in slot order ----------------------------------------------------------

class IUnknown {
 public:
  virtual HRESULT QueryInterface(const IID& iid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

class IClassFactory : public IUnknown {
 public:
  virtual HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** object) = 0;
  virtual HRESULT LockServer(BOOL lock) = 0;
};

class ISupportErrorInfo : public IUnknown {
 public:
  virtual HRESULT InterfaceSupportsErrorInfo(const IID& iid) = 0;
};

// Late binding.  The objects of this system describe no parameters in their type libraries,
// so every implementation answers E_NOTIMPL (DispatchNotImplemented).
class IDispatch : public IUnknown {
 public:
  virtual HRESULT GetTypeInfoCount(uint32_t* count) = 0;
  virtual HRESULT GetTypeInfo(uint32_t index, uint32_t locale, void** typeInfo) = 0;
  virtual HRESULT GetIDsOfNames(const IID& iid, OLECHAR** names, uint32_t count,
                                uint32_t locale, LONG* ids) = 0;
  virtual HRESULT Invoke(LONG id, const IID& iid, uint32_t locale, uint16_t flags,
                         void* params, void* result, void* exception, uint32_t* argError) = 0;
};

// A marshalled interface pointer on its way to another thread; only Release is of use to a
// holder.
class IStream : public IUnknown {};

extern const IID IID_IUnknown;
extern const IID IID_IClassFactory;
extern const IID IID_ISupportErrorInfo;
extern const IID IID_IDispatch;
extern const IID IID_IStream;

// ---- Apartments ----------------------------------------------------------------------------

// Enters the thread's single-threaded apartment: S_OK, or S_FALSE when already in it (each
// call needs its CoUninitialize).
HRESULT CoInitialize(void* reserved);
HRESULT CoInitializeEx(void* reserved, DWORD flags);
// Leaves it; the last call ends the apartment (see above).
void CoUninitialize();
// Whether the calling thread is in its apartment.
bool CoIsApartmentThread();

// Dispatcher hook of a GUI thread: called, from whichever thread queues a call, each time a
// call is queued for the apartment of the thread that installed it; it must make the GUI
// thread call CoDrainCallQueue soon (post an event), and must not block.  A null hook removes
// it.  Returns CO_E_NOTINITIALIZED outside an apartment.
using DispatcherHook = void (*)(void* context);
HRESULT CoInstallDispatcherHook(DispatcherHook hook, void* context);
// Runs every call queued for the current thread's apartment; returns how many ran.
size_t CoDrainCallQueue();
// Waits up to `milliseconds` for a queued call and runs what is queued; returns how many ran.
size_t CoPumpCalls(uint32_t milliseconds);
// Runs queued calls until `done` holds (checked after each call, and every few milliseconds)
// or `milliseconds` passed without it; returns whether it holds.
bool CoPumpUntil(const std::function<bool()>& done, uint32_t milliseconds);

// ---- Activation ----------------------------------------------------------------------------

HRESULT CoGetClassObject(const CLSID& clsid, DWORD context, void* reserved, const IID& iid,
                         void** object);
HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, DWORD context, const IID& iid,
                         void** object);
// HKEY_CLASSES_ROOT\<progId>\CLSID; CO_E_CLASSSTRING when there is none.
HRESULT CLSIDFromProgID(const char* progId, CLSID* clsid);
void CoFreeUnusedLibraries();
// Whether a module is loaded, by the text its InprocServer32 value gives.
bool CoIsModuleLoaded(const std::string& modulePath);
// The path by which the module holding `address` was loaded (the registry's text, or the
// host path when it was not loaded by the runtime); "" when unknown.
std::string CoModulePathOf(const void* address);

// The exports of an in-process server module.
using DllGetClassObjectFn = HRESULT (*)(const CLSID& clsid, const IID& iid, void** object);
using DllCanUnloadNowFn = HRESULT (*)();
using DllRegisterServerFn = HRESULT (*)();

// Loads a module by Windows or host path outside activation (registration tools); S_OK with
// the export or CO_E_DLLNOTFOUND / CO_E_ERRORINDLL.
HRESULT CoLoadModuleExport(const std::string& modulePath, const char* exportName,
                           void** function);
// Registers (or unregisters) a module as a registration tool does: loads it by its Windows or
// host path and calls its DllRegisterServer (DllUnregisterServer); the export's result.
HRESULT CoRegisterModule(const std::string& modulePath, bool unregister);
// Installs a module on the current machine as an installer does: the host file `source` is
// copied to the Windows path `target` when the file there is missing or holds other bytes
// (a new file renamed into place, so that a program that has the old one loaded keeps it),
// and the module is registered when the class of `progId` is not registered to `target`.
// S_OK when something was done, S_FALSE when all was in place already; a failure with the
// reason in `error` (E_FAIL when the file cannot be put there, else the registration's).
HRESULT CoInstallModule(const std::string& source, const std::string& target, const char* progId,
                        std::string& error);

// ---- Marshalling ---------------------------------------------------------------------------

HRESULT CoMarshalInterThreadInterfaceInStream(const IID& iid, IUnknown* object,
                                              IStream** stream);
HRESULT CoGetInterfaceAndReleaseStream(IStream* stream, const IID& iid, void** object);

// The owner side of a marshalled object, as a proxy sees it.
class ProxyChannel {
 public:
  virtual ~ProxyChannel() = default;
  // Runs `call` with the object's interface pointer on the owner apartment's thread while the
  // caller waits; RPC_E_DISCONNECTED when the owner apartment ended.
  virtual HRESULT Invoke(const std::function<HRESULT(IUnknown* object)>& call) = 0;
  // Queues `call` for the owner apartment's thread and returns without waiting for it (on the
  // owner's own thread it runs at once): for notifications whose answer the caller does not
  // use.  The owner runs its calls in the order they were made, the waited-for ones among
  // them, so that it sees a notification before any call made after it.  S_OK, or
  // RPC_E_DISCONNECTED when the owner apartment ended.
  virtual HRESULT Send(std::function<HRESULT(IUnknown* object)> call) { return Invoke(call); }
};

// Makes the proxy of one interface over a channel; returns it with one reference (its
// QueryInterface answers IUnknown and the interface), or null.
using ProxyFactory = IUnknown* (*)(std::shared_ptr<ProxyChannel> channel);
void CoRegisterProxyFactory(const IID& iid, ProxyFactory factory);
void CoRevokeProxyFactory(const IID& iid, ProxyFactory factory);

// An object that answers IUnknown and one interface, with an interlocked reference count; it
// deletes itself with its last reference.
template <class Itf>
class SingleInterfaceObject : public Itf {
 public:
  explicit SingleInterfaceObject(const IID& iid) : iid_(iid) {}
  virtual ~SingleInterfaceObject() = default;
  HRESULT QueryInterface(const IID& iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!(iid == IID_IUnknown) && !(iid == iid_)) return E_NOINTERFACE;
    *object = static_cast<Itf*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 private:
  IID iid_;
  std::atomic<ULONG> refs_{1};
};

// Hands out a new object (made with one reference, or null) as the interface asked for.
template <class T>
HRESULT QueryNew(T* object, const IID& iid, void** result) {
  if (!object) return E_OUTOFMEMORY;
  HRESULT hr = object->QueryInterface(iid, result);
  object->Release();
  return hr;
}

// Base of hand-written proxies: `Call` forwards one method to the owner apartment.
template <class Itf>
class ProxyBase : public SingleInterfaceObject<Itf> {
 public:
  ProxyBase(std::shared_ptr<ProxyChannel> channel, const IID& iid)
      : SingleInterfaceObject<Itf>(iid), channel_(std::move(channel)) {}

 protected:
  template <class F>
  HRESULT Call(F&& f) {
    return channel_->Invoke([&](IUnknown* object) { return f(static_cast<Itf*>(object)); });
  }
  // A notification through ProxyChannel::Send: `f` is kept (by value) until the owner runs it.
  template <class F>
  HRESULT Send(F f) {
    return channel_->Send(
        [f = std::move(f)](IUnknown* object) { return f(static_cast<Itf*>(object)); });
  }

 private:
  std::shared_ptr<ProxyChannel> channel_;
};

// ---- Worker threads ------------------------------------------------------------------------

// Starts a detached thread that runs fn(argument) and then decrements *moduleCount (after fn
// returned, from the runtime's code, so that the module may be unloaded as soon as the count
// allows).  The caller has incremented the count.  False when the thread cannot start (the
// count is then left alone).
bool CoStartModuleThread(void (*fn)(void*), void* argument, std::atomic<LONG>* moduleCount);
// Test hook: while set, CoStartModuleThread fails.
void CoSetThreadStartFailure(bool fail);
// Test hook: while set (not null), unmarshalling an interface of this IID fails with
// RPC_E_DISCONNECTED (and still releases the stream).
void CoSetUnmarshalFailure(const IID* iid);

// Helpers for object implementations.
HRESULT DispatchNotImplemented();

}  // namespace com
