// The module's exports: class objects, unloading, and self-registration of the two classes,
// the type library and the proxies of the marshalled interfaces.
#include <map>
#include <string>

#include "kvutil/file_database.h"
#include "kvutil/registrar.h"

#define KVUTIL_EXPORT extern "C" __attribute__((visibility("default")))

namespace kvutil {

namespace {

// The dispatch-dual interface goes through the type library's marshaller; the two custom ones
// through the module's own proxies, whose class takes the first interface's id.
const com::CLSID kTypeLibMarshaler = {0x00020424, 0x0000, 0x0000,
                                      {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

constexpr char kFileDataBaseScript[] = R"(HKCR
{
  Orvanta.FileDataBase.1 = s 'KVFileDataBase Class'
  {
    CLSID = s '%CLSID%'
  }
  Orvanta.FileDataBase = s 'KVFileDataBase Class'
  {
    CurVer = s 'Orvanta.FileDataBase.1'
  }
  NoRemove CLSID
  {
    ForceRemove '%CLSID%' = s 'KVFileDataBase Class'
    {
      ProgID = s 'Orvanta.FileDataBase.1'
      VersionIndependentProgID = s 'Orvanta.FileDataBase'
      ForceRemove Programmable
      InprocServer32 = s '%MODULE%'
      {
        val ThreadingModel = s 'Both'
      }
    }
  }
}
)";

constexpr char kActionListScript[] = R"(HKCR
{
  Orvanta.ActionList.1 = s 'KVActionList Class'
  {
    CLSID = s '%CLSID%'
  }
  Orvanta.ActionList = s 'KVActionList Class'
  {
    CurVer = s 'Orvanta.ActionList.1'
  }
  NoRemove CLSID
  {
    ForceRemove '%CLSID%' = s 'KVActionList Class'
    {
      ProgID = s 'Orvanta.ActionList.1'
      VersionIndependentProgID = s 'Orvanta.ActionList'
      InprocServer32 = s '%MODULE%'
      {
        val ThreadingModel = s 'Both'
      }
    }
  }
}
)";

constexpr char kTypeLibraryScript[] = R"(HKCR
{
  NoRemove TypeLib
  {
    ForceRemove '%LIBID%'
    {
      1.0 = s 'KVUtil 1.0 Type Library'
      {
        0
        {
          win32 = s '%MODULE%'
        }
        FLAGS = s '0'
        HELPDIR = s '%MODULEDIR%'
      }
    }
  }
  NoRemove Interface
  {
    ForceRemove '%IID_DATABASE%' = s 'IKVFileDataBase'
    {
      ProxyStubClsid = s '%TYPELIB_MARSHALER%'
      ProxyStubClsid32 = s '%TYPELIB_MARSHALER%'
      TypeLib = s '%LIBID%'
      {
        val Version = s '1.0'
      }
    }
    ForceRemove '%IID_ACTIONLIST%' = s 'IKVActionList'
    {
      NumMethods = s '12'
      ProxyStubClsid32 = s '%PSFACTORY%'
    }
    ForceRemove '%IID_SITE%' = s 'IKVFileDataBaseSite'
    {
      NumMethods = s '9'
      ProxyStubClsid32 = s '%PSFACTORY%'
    }
  }
  NoRemove CLSID
  {
    ForceRemove '%PSFACTORY%' = s 'PSFactoryBuffer'
    {
      InprocServer32 = s '%MODULE%'
      {
        val ThreadingModel = s 'Both'
      }
    }
  }
}
)";

std::map<std::string, std::string> Substitutions() {
  std::string module = com::CoModulePathOf(reinterpret_cast<const void*>(&CreateActionList));
  size_t slash = module.find_last_of("\\/");
  return {
      {"MODULE", module},
      {"MODULEDIR", slash == std::string::npos ? "" : module.substr(0, slash)},
      {"LIBID", com::GuidToString(LIBID_KVUTILLib)},
      {"IID_DATABASE", com::GuidToString(IID_IKVFileDataBase)},
      {"IID_ACTIONLIST", com::GuidToString(IID_IKVActionList)},
      {"IID_SITE", com::GuidToString(IID_IKVFileDataBaseSite)},
      {"PSFACTORY", com::GuidToString(IID_IKVFileDataBaseSite)},
      {"TYPELIB_MARSHALER", com::GuidToString(kTypeLibMarshaler)},
  };
}

HRESULT RunScripts(bool registering) {
  auto substitutions = Substitutions();
  auto withClass = [&](const com::CLSID& clsid) {
    auto table = substitutions;
    table["CLSID"] = com::GuidToString(clsid);
    return table;
  };
  HRESULT hr = RunRegistrationScript(kFileDataBaseScript, withClass(CLSID_KVFileDataBase),
                                     registering);
  HRESULT next = RunRegistrationScript(kActionListScript, withClass(CLSID_KVActionList),
                                       registering);
  if (com::SUCCEEDED(hr)) hr = next;
  next = RunRegistrationScript(kTypeLibraryScript, substitutions, registering);
  if (com::SUCCEEDED(hr)) hr = next;
  return hr;
}

using Creator = HRESULT (*)(const com::IID&, void**);

class ClassFactory final : public com::IClassFactory {
 public:
  explicit ClassFactory(Creator create) : create_(create) {}
  HRESULT QueryInterface(const com::IID& iid, void** object) override {
    if (!object) return com::E_POINTER;
    *object = nullptr;
    if (!(iid == com::IID_IUnknown) && !(iid == com::IID_IClassFactory)) {
      return com::E_NOINTERFACE;
    }
    *object = static_cast<com::IClassFactory*>(this);
    AddRef();
    return com::S_OK;
  }
  // The factories are static objects; a reference keeps the module loaded.
  ULONG AddRef() override { return static_cast<ULONG>(ModuleCount().fetch_add(1) + 1); }
  ULONG Release() override { return static_cast<ULONG>(ModuleCount().fetch_sub(1) - 1); }
  HRESULT CreateInstance(com::IUnknown* outer, const com::IID& iid, void** object) override {
    if (!object) return com::E_POINTER;
    *object = nullptr;
    if (outer) return com::CLASS_E_NOAGGREGATION;
    return create_(iid, object);
  }
  HRESULT LockServer(BOOL lock) override {
    if (lock) ModuleCount().fetch_add(1);
    else ModuleCount().fetch_sub(1);
    return com::S_OK;
  }

 private:
  Creator create_;
};

ClassFactory g_fileDataBaseFactory(CreateFileDataBase);
ClassFactory g_actionListFactory(CreateActionList);

}  // namespace
}  // namespace kvutil

KVUTIL_EXPORT com::HRESULT DllGetClassObject(const com::CLSID& clsid, const com::IID& iid,
                                             void** object) {
  if (!object) return com::E_POINTER;
  *object = nullptr;
  if (clsid == kvutil::CLSID_KVFileDataBase) {
    return kvutil::g_fileDataBaseFactory.QueryInterface(iid, object);
  }
  if (clsid == kvutil::CLSID_KVActionList) {
    return kvutil::g_actionListFactory.QueryInterface(iid, object);
  }
  return com::CLASS_E_CLASSNOTAVAILABLE;
}

KVUTIL_EXPORT com::HRESULT DllCanUnloadNow() {
  return kvutil::ModuleCount().load() == 0 ? com::S_OK : com::S_FALSE;
}

KVUTIL_EXPORT com::HRESULT DllRegisterServer() { return kvutil::RunScripts(true); }

KVUTIL_EXPORT com::HRESULT DllUnregisterServer() { return kvutil::RunScripts(false); }
