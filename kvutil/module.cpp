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

// One class: its ProgIDs and its CLSID key (%PROGRAMMABLE% adds the Programmable key).
constexpr char kClassScript[] = R"(HKCR
{
  %PROGID%.1 = s '%DESCRIPTION%'
  {
    CLSID = s '%CLSID%'
  }
  %PROGID% = s '%DESCRIPTION%'
  {
    CurVer = s '%PROGID%.1'
  }
  NoRemove CLSID
  {
    ForceRemove '%CLSID%' = s '%DESCRIPTION%'
    {
      ProgID = s '%PROGID%.1'
      VersionIndependentProgID = s '%PROGID%'
      %PROGRAMMABLE%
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
  struct Class {
    const com::CLSID& clsid;
    const char* progId;
    const char* description;
    const char* programmable;
  } classes[] = {
      {CLSID_KVFileDataBase, "Orvanta.FileDataBase", "KVFileDataBase Class",
       "ForceRemove Programmable"},
      {CLSID_KVActionList, "Orvanta.ActionList", "KVActionList Class", ""},
  };
  HRESULT hr = com::S_OK;
  for (const Class& c : classes) {
    auto table = substitutions;
    table["CLSID"] = com::GuidToString(c.clsid);
    table["PROGID"] = c.progId;
    table["DESCRIPTION"] = c.description;
    table["PROGRAMMABLE"] = c.programmable;
    HRESULT next = RunRegistrationScript(kClassScript, table, registering);
    if (com::SUCCEEDED(hr)) hr = next;
  }
  HRESULT next = RunRegistrationScript(kTypeLibraryScript, substitutions, registering);
  return com::SUCCEEDED(hr) ? next : hr;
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
