/*
 * Serves one class through the module's entry points. The class factory makes a Toy, whose
 * StartWorker marshals the client's site into a stream and starts a thread that unmarshals it and
 * pings through a SiteProxy. One atomic count covers toys, proxies and workers, and
 * DllCanUnloadNow agrees to unloading only at zero. Loading the module registers the proxy
 * factory, which unmarshalling a site in another apartment depends on.
 */
#include <atomic>
#include <new>
#include <string>

#include "tests/com/toy_server.h"
#include "platform/registry.h"

// C linkage keeps the names unmangled so that dlsym finds them, and default visibility exports
// them even from a build that hides symbols.
#define TOY_EXPORT extern "C" __attribute__((visibility("default")))

namespace toy {
namespace {

std::atomic<LONG> g_count{0};

class SiteProxy final : public com::ProxyBase<IToySite> {
 public:
  explicit SiteProxy(std::shared_ptr<com::ProxyChannel> channel)
      : ProxyBase(std::move(channel), IID_IToySite) {
    g_count.fetch_add(1);
  }
  ~SiteProxy() override { g_count.fetch_sub(1); }
  HRESULT Ping(LONG value) override {
    // The lambda receives the real site and captures value by reference, so it relies on Call
    // returning only after it has run.
    return Call([&](IToySite* site) { return site->Ping(value); });
  }
};

com::IUnknown* MakeSiteProxy(std::shared_ptr<com::ProxyChannel> channel) {
  // Running out of memory gives null here and no exception crosses into the runtime.
  return new (std::nothrow) SiteProxy(std::move(channel));
}

// The static object's constructor runs when the module loads and its destructor when it unloads,
// so the runtime keeps no pointer to a factory whose code is gone.
struct Registration {
  Registration() { com::CoRegisterProxyFactory(IID_IToySite, MakeSiteProxy); }
  ~Registration() { com::CoRevokeProxyFactory(IID_IToySite, MakeSiteProxy); }
} g_registration;

struct WorkerBlock {
  com::IStream* site;
  LONG count;
};

void Worker(void* raw) {
  // The worker owns the block. Copying it and freeing it at once leaves nothing to clean up on the
  // paths below.
  WorkerBlock block = *static_cast<WorkerBlock*>(raw);
  delete static_cast<WorkerBlock*>(raw);
  com::CoInitialize(nullptr);
  IToySite* site = nullptr;
  if (com::SUCCEEDED(com::CoGetInterfaceAndReleaseStream(block.site, IID_IToySite,
                                                         reinterpret_cast<void**>(&site)))) {
    for (LONG i = 1; i <= block.count; ++i) site->Ping(i);
    site->Ping(0);
    // The proxy is released while this thread's apartment still exists.
    site->Release();
  }
  com::CoUninitialize();
}

class Toy final : public com::SingleInterfaceObject<IToy> {
 public:
  Toy() : SingleInterfaceObject(IID_IToy) { g_count.fetch_add(1); }
  ~Toy() override { g_count.fetch_sub(1); }
  HRESULT StartWorker(IToySite* site, LONG count) override {
    auto* block = new WorkerBlock{nullptr, count};
    // The site is marshalled on the caller's thread, which is what makes its calls come back
    // there.
    HRESULT hr = com::CoMarshalInterThreadInterfaceInStream(IID_IToySite, site, &block->site);
    if (com::FAILED(hr)) {
      delete block;
      return hr;
    }
    // Counted before the thread starts, so the module cannot look idle while a worker is
    // beginning. After a successful start nothing here lowers it; the runtime was given the
    // counter's address.
    g_count.fetch_add(1);
    if (!com::CoStartModuleThread(Worker, block, &g_count)) {
      g_count.fetch_sub(1);
      // No worker took the block over, so the stream is released here, and with it the reference
      // it holds on the site.
      block->site->Release();
      delete block;
      return com::E_OUTOFMEMORY;
    }
    return com::S_OK;
  }

};

class Factory final : public com::IClassFactory {
 public:
  HRESULT QueryInterface(const com::IID& iid, void** object) override {
    if (!object) return com::E_POINTER;
    *object = nullptr;
    if (!(iid == com::IID_IUnknown) && !(iid == com::IID_IClassFactory)) {
      return com::E_NOINTERFACE;
    }
    *object = static_cast<com::IClassFactory*>(this);
    return com::S_OK;
  }
  // The factory is a static object, so fixed counts are enough and nothing is ever deleted.
  com::ULONG AddRef() override { return 2; }
  com::ULONG Release() override { return 1; }
  HRESULT CreateInstance(com::IUnknown* outer, const com::IID& iid, void** object) override {
    if (outer) return com::CLASS_E_NOAGGREGATION;
    return com::QueryNew(new Toy, iid, object);
  }
  HRESULT LockServer(com::BOOL) override { return com::S_OK; }
} g_factory;

bool SetDefault(const std::string& key, const std::string& value, const char* name = nullptr) {
  platform::HKEY handle;
  if (platform::RegCreateKeyExA(platform::HKEY_CLASSES_ROOT, key.c_str(),
                                platform::kKeyAllAccess, &handle, nullptr) != 0) {
    return false;
  }
  // A null name sets the key's default value. The size includes the terminator, so "Both" is
  // stored as 5 bytes.
  bool ok = platform::RegSetValueExA(handle, name, platform::REG_SZ,
                                     reinterpret_cast<const uint8_t*>(value.c_str()),
                                     static_cast<uint32_t>(value.size() + 1)) == 0;
  platform::RegCloseKey(handle);
  return ok;
}

}  // namespace
}  // namespace toy

TOY_EXPORT com::HRESULT DllGetClassObject(const com::CLSID& clsid, const com::IID& iid,
                                          void** object) {
  if (!(clsid == toy::CLSID_Toy)) return com::CLASS_E_CLASSNOTAVAILABLE;
  return toy::g_factory.QueryInterface(iid, object);
}

TOY_EXPORT com::HRESULT DllCanUnloadNow() {
  return toy::g_count.load() == 0 ? com::S_OK : com::S_FALSE;
}

TOY_EXPORT com::HRESULT DllRegisterServer() {
  std::string clsid = com::GuidToString(toy::CLSID_Toy);
  // The address of a function in this module is used to find the module's own path.
  std::string module = com::CoModulePathOf(reinterpret_cast<const void*>(&DllRegisterServer));
  // Links the ProgID to the class id, and the class id to the module and its threading model. The
  // first failure stops the rest.
  bool ok = toy::SetDefault(std::string(toy::kProgId) + "\\CLSID", clsid) &&
            toy::SetDefault("CLSID\\" + clsid + "\\InprocServer32", module) &&
            toy::SetDefault("CLSID\\" + clsid + "\\InprocServer32", "Both", "ThreadingModel");
  return ok ? com::S_OK : com::SELFREG_E_CLASS;
}

TOY_EXPORT com::HRESULT DllUnregisterServer() {
  // The results are ignored, so unregistering a class that is not registered also succeeds.
  platform::RegDeleteKeyA(platform::HKEY_CLASSES_ROOT, toy::kProgId);
  platform::RegDeleteKeyA(platform::HKEY_CLASSES_ROOT,
                          ("CLSID\\" + com::GuidToString(toy::CLSID_Toy)).c_str());
  return com::S_OK;
}
