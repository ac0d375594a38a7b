// A module whose file-database class cannot be initialised: InitNew fails with
// E_OUTOFMEMORY.  Registered on a test machine under the class id of KVFileDataBase.
#include "kvutil/kvutil.h"

namespace {

using com::HRESULT;

// Stands in for the real database object. InitNew is the step under test. The dispatch methods
// answer E_NOTIMPL and the working methods E_UNEXPECTED, so a caller that carries on after the
// failed InitNew meets a second, different error code instead of an apparent success.
class BadDatabase final : public com::SingleInterfaceObject<kvutil::IKVFileDataBase> {
 public:
  BadDatabase() : SingleInterfaceObject(kvutil::IID_IKVFileDataBase) {}
  HRESULT GetTypeInfoCount(uint32_t*) override { return com::E_NOTIMPL; }
  HRESULT GetTypeInfo(uint32_t, uint32_t, void**) override { return com::E_NOTIMPL; }
  HRESULT GetIDsOfNames(const com::IID&, com::OLECHAR**, uint32_t, uint32_t, com::LONG*) override {
    return com::E_NOTIMPL;
  }
  HRESULT Invoke(com::LONG, const com::IID&, uint32_t, uint16_t, void*, void*, void*, uint32_t*) override {
    return com::E_NOTIMPL;
  }
  HRESULT InitNew() override { return com::E_OUTOFMEMORY; }
  HRESULT Update(com::Cookie, kvutil::IKVFileDataBaseSite*) override { return com::E_UNEXPECTED; }
  HRESULT ScanForMove(com::Cookie, kvutil::IKVFileDataBaseSite*, char**, com::LONG, kvutil::IKVActionList*) override {
    return com::E_UNEXPECTED;
  }
  HRESULT PerformMoveActions(com::Cookie, kvutil::IKVFileDataBaseSite*, com::LONG, char*, kvutil::IKVActionList*,
                             kvutil::IKVActionList*) override {
    return com::E_UNEXPECTED;
  }
};

class Factory final : public com::SingleInterfaceObject<com::IClassFactory> {
 public:
  Factory() : SingleInterfaceObject(com::IID_IClassFactory) {}
  // The out-of-memory code does not come from here: the object is created first and fails only
  // when InitNew is called on it, which is the path the caller must handle. Aggregation is refused
  // before anything is allocated.
  HRESULT CreateInstance(com::IUnknown* outer, const com::IID& iid, void** object) override {
    if (outer) return com::CLASS_E_NOAGGREGATION;
    return com::QueryNew(new BadDatabase, iid, object);
  }
  HRESULT LockServer(com::BOOL) override { return com::S_OK; }
};

}  // namespace

// C linkage keeps the name unmangled and default visibility exports it, so it can be looked up by
// name in the loaded module.
extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(const com::CLSID& clsid,
                                                                             const com::IID& iid, void** object) {
  // Any other class id is turned away before a Factory is allocated.
  if (!(clsid == kvutil::CLSID_KVFileDataBase)) return com::CLASS_E_CLASSNOTAVAILABLE;
  return com::QueryNew(new Factory, iid, object);
}

// Never unloaded while the test runs: its objects are few and short-lived.
extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() { return com::S_FALSE; }
