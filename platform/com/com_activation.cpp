// GUIDs, and activation of in-process servers through the registry.
#include <dlfcn.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <tuple>

#include "platform/com/com.h"
#include "platform/com/shell_link.h"
#include "platform/registry.h"
#include "platform/winfile.h"

namespace com {

// Turns class ids and ProgIDs into factories and objects. The usual path runs from
// CoCreateInstance through CoGetClassObject, which reads the module path from the registry, loads
// the module and calls its DllGetClassObject. Registration and installation use the same loader,
// so they share one mutex-guarded table of loaded modules, keyed by the path text as given. An
// entry stays in the table until CoFreeUnusedLibraries finds its module willing to go.
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IStream = {0x0000000C, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_ISupportErrorInfo = {0xDF0B3D60, 0x548F, 0x101B,
                                   {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};

// Compares the three numeric fields first and the last eight bytes only on a tie. This gives a
// strict order that agrees with operator==: of two equal GUIDs neither is less.
bool operator<(const GUID& a, const GUID& b) {
  return std::tie(a.Data1, a.Data2, a.Data3) < std::tie(b.Data1, b.Data2, b.Data3) ||
         (std::tie(a.Data1, a.Data2, a.Data3) == std::tie(b.Data1, b.Data2, b.Data3) &&
          std::memcmp(a.Data4, b.Data4, 8) < 0);
}

std::string GuidToString(const GUID& g) {
  // The text is 38 characters plus its terminator, so 40 bytes hold it.
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

// Walks the text and the pattern in step, so braces and hyphens must sit exactly where the pattern
// has them. `guid` is written only after the whole text has passed; on failure it keeps its old
// value.
bool GuidFromString(const char* text, GUID& guid) {
  static constexpr char kPattern[] = "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
  if (!text || std::strlen(text) != sizeof kPattern - 1) return false;
  uint8_t bytes[16];
  size_t count = 0;
  for (size_t i = 0; kPattern[i]; ++i) {
    if (kPattern[i] != 'X') {
      if (text[i] != kPattern[i]) return false;
      continue;
    }
    char c = text[i];
    int value = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                       : -1;
    if (value < 0) return false;
    // Two digits make one byte, the high half first: "7B" stores 0x70, then ORs in 0x0B to give
    // 0x7B. The plain assignment for the high half also initialises the byte.
    if (count % 2 == 0) bytes[count / 2] = static_cast<uint8_t>(value << 4);
    else bytes[count / 2] |= static_cast<uint8_t>(value);
    ++count;
  }
  // The digits are in reading order, so the numeric fields are built from the most significant
  // byte down: 7B AB 09 58 becomes 0x7BAB0958. The last eight bytes are copied as they stand.
  guid.Data1 = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 |
               bytes[3];
  guid.Data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  guid.Data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  std::memcpy(guid.Data4, bytes + 8, 8);
  return true;
}

namespace {

// One entry owns one dlopen reference, which CoFreeUnusedLibraries gives back with dlclose.
struct Module {
  std::string hostPath;
  void* handle = nullptr;
};

struct ModuleTable {
  std::mutex mutex;
  std::map<std::string, Module> modules;   // by the path as the registry gives it
};
ModuleTable& Modules() {
  // Allocated once and never deleted, so the table can still be used while static objects are
  // being destroyed at exit.
  static ModuleTable* table = new ModuleTable;
  return *table;
}

// Loads (once) the module a Windows or host path names.
HRESULT LoadModule(const std::string& path, void** handle) {
  ModuleTable& table = Modules();
  // Held across dlopen too, so two threads asking for the same path cannot both load it. The mutex
  // is not recursive: a module's static constructors must not call back into functions that take
  // it.
  std::lock_guard lock(table.mutex);
  auto found = table.modules.find(path);
  if (found != table.modules.end()) {
    *handle = found->second.handle;
    return S_OK;
  }
  std::string host = path;
  if (path.empty()) return CO_E_DLLNOTFOUND;
  // A path starting with '/' is already a host path and is used unchanged; anything else goes
  // through the drive table.
  if (path[0] != '/' && platform::HostPathOf(path.c_str(), host) != 0) return CO_E_DLLNOTFOUND;
  // RTLD_NOW makes unresolved symbols fail here instead of at a later call. RTLD_LOCAL keeps the
  // exports apart, since server modules export the same names.
  void* loaded = dlopen(host.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!loaded) return CO_E_DLLNOTFOUND;
  table.modules[path] = Module{host, loaded};
  *handle = loaded;
  return S_OK;
}

// Reads a key's unnamed value under HKEY_CLASSES_ROOT. A missing key, a failed query, a type other
// than REG_SZ and zero bytes all give REGDB_E_CLASSNOTREG, and `value` is then left alone.
HRESULT ReadDefaultValue(const std::string& keyPath, std::string& value) {
  platform::HKEY key;
  if (platform::RegOpenKeyExA(platform::HKEY_CLASSES_ROOT, keyPath.c_str(), 0,
                              platform::kKeyQueryValue, &key) != 0) {
    return REGDB_E_CLASSNOTREG;
  }
  char buffer[1024];
  uint32_t size = sizeof buffer;
  uint32_t type = 0;
  uint32_t error = platform::RegQueryValueExA(key, nullptr, &type,
                                              reinterpret_cast<uint8_t*>(buffer), &size);
  platform::RegCloseKey(key);
  if (error != 0 || type != platform::REG_SZ || size == 0) return REGDB_E_CLASSNOTREG;
  // The stored size may or may not include a terminator; strnlen stops at the first null or at
  // `size`, whichever comes first.
  value.assign(buffer, strnlen(buffer, size));
  return S_OK;
}

}  // namespace

HRESULT CoLoadModuleExport(const std::string& modulePath, const char* exportName,
                           void** function) {
  if (!function) return E_POINTER;
  *function = nullptr;
  void* handle = nullptr;
  HRESULT hr = LoadModule(modulePath, &handle);
  if (FAILED(hr)) return hr;
  *function = dlsym(handle, exportName);
  // A module that lacks the export stays loaded and in the table.
  return *function ? S_OK : CO_E_ERRORINDLL;
}

HRESULT CoRegisterModule(const std::string& modulePath, bool unregister) {
  void* function = nullptr;
  HRESULT hr = CoLoadModuleExport(modulePath, unregister ? "DllUnregisterServer" : "DllRegisterServer", &function);
  return SUCCEEDED(hr) ? reinterpret_cast<DllRegisterServerFn>(function)() : hr;
}

namespace {

// An unreadable file and an empty one both give an empty string; `readable` tells them apart.
std::string FileBytes(const std::string& path, bool& readable) {
  std::ifstream in(path, std::ios::binary);
  readable = static_cast<bool>(in);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Whether the class of `progId` is registered to the module `target` (its path compared
// without regard to case).
bool RegisteredTo(const char* progId, const std::string& target) {
  CLSID clsid{};
  std::string module;
  if (FAILED(CLSIDFromProgID(progId, &clsid)) ||
      FAILED(ReadDefaultValue("CLSID\\" + GuidToString(clsid) + "\\InprocServer32", module))) {
    return false;
  }
  // The sizes are compared first because strncasecmp looks only at the given length and would
  // accept a mere prefix.
  return module.size() == target.size() && strncasecmp(module.c_str(), target.c_str(), module.size()) == 0;
}

}  // namespace

HRESULT CoInstallModule(const std::string& source, const std::string& target, const char* progId,
                        std::string& error) {
  bool readable = false;
  const std::string bytes = FileBytes(source, readable);
  std::string host;
  if (!readable || bytes.empty()) {
    error = "cannot read " + source;
    return E_FAIL;
  }
  if (platform::HostPathOf(target.c_str(), host) != 0) {
    error = "no folder for " + target + " on the machine";
    return E_FAIL;
  }
  bool copied = false;
  bool present = false;
  if (FileBytes(host, present) != bytes || !present) {
    // A new file renamed over the old one: a program that has the old one loaded keeps it.
    const std::string fresh = host + ".new";
    {
      // The inner block closes the stream before the rename. A failed open is caught by the flush
      // test as well, because the stream then stays in a failed state.
      std::ofstream out(fresh, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      if (!out.flush()) {
        error = "cannot write " + fresh;
        std::remove(fresh.c_str());
        return E_FAIL;
      }
    }
    if (std::rename(fresh.c_str(), host.c_str()) != 0) {
      error = "cannot put the module at " + host;
      std::remove(fresh.c_str());
      return E_FAIL;
    }
    copied = true;
  }
  // A fresh copy is registered even when the registry already names the target; only an unchanged
  // file with a matching registration skips the work.
  if (!copied && RegisteredTo(progId, target)) return S_FALSE;
  const HRESULT hr = CoRegisterModule(target, false);
  if (FAILED(hr)) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    error = "registering " + target + " failed with " + text;
    return hr;
  }
  return S_OK;
}

HRESULT CoGetClassObject(const CLSID& clsid, DWORD context, void*, const IID& iid,
                         void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if ((context & CLSCTX_INPROC) == 0) return REGDB_E_CLASSNOTREG;
  // Objects are created inside an apartment only: probe for one.
  if (!CoIsApartmentThread()) return CO_E_NOTINITIALIZED;
  // Answered before the registry is read, so the link class needs no entry there.
  if (clsid == CLSID_ShellLink) return ShellLinkClassObject(iid, object);
  std::string module;
  HRESULT hr = ReadDefaultValue("CLSID\\" + GuidToString(clsid) + "\\InprocServer32", module);
  if (FAILED(hr)) return hr;
  void* function = nullptr;
  hr = CoLoadModuleExport(module, "DllGetClassObject", &function);
  if (FAILED(hr)) return hr;
  return reinterpret_cast<DllGetClassObjectFn>(function)(clsid, iid, object);
}

HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, DWORD context, const IID& iid,
                         void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  IClassFactory* factory = nullptr;
  HRESULT hr = CoGetClassObject(clsid, context, nullptr, IID_IClassFactory,
                                reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  hr = factory->CreateInstance(outer, iid, object);
  // The factory is needed only for this one creation; its reference is dropped whether or not
  // CreateInstance succeeded, and that call's result is returned.
  factory->Release();
  return hr;
}

HRESULT CLSIDFromProgID(const char* progId, CLSID* clsid) {
  if (!progId || !clsid) return E_INVALIDARG;
  std::string name = progId;
  // A version-independent ProgID names its current version.
  for (int step = 0; step < 2; ++step) {
    std::string text;
    if (SUCCEEDED(ReadDefaultValue(name + "\\CLSID", text))) {
      // A CLSID value that is present but malformed ends the search; CurVer is not tried.
      return GuidFromString(text.c_str(), *clsid) ? S_OK : CO_E_CLASSSTRING;
    }
    if (FAILED(ReadDefaultValue(name + "\\CurVer", text))) break;
    // If "App.Doc" has no CLSID but its CurVer says "App.Doc.1", the second pass reads
    // "App.Doc.1\CLSID". Two passes follow one such link, so keys that point at each other cannot
    // loop for ever.
    name = text;
  }
  return CO_E_CLASSSTRING;
}

void CoFreeUnusedLibraries() {
  ModuleTable& table = Modules();
  std::lock_guard lock(table.mutex);
  for (auto it = table.modules.begin(); it != table.modules.end();) {
    auto canUnload =
        reinterpret_cast<DllCanUnloadNowFn>(dlsym(it->second.handle, "DllCanUnloadNow"));
    // A module without the export is kept. DllCanUnloadNow runs with the table locked, so it must
    // not call functions here that lock it again.
    if (canUnload && canUnload() == S_OK) {
      dlclose(it->second.handle);
      // erase returns the next entry, which keeps the iteration valid.
      it = table.modules.erase(it);
    } else {
      ++it;
    }
  }
}

bool CoIsModuleLoaded(const std::string& modulePath) {
  ModuleTable& table = Modules();
  std::lock_guard lock(table.mutex);
  return table.modules.count(modulePath) != 0;
}

std::string CoModulePathOf(const void* address) {
  Dl_info info{};
  if (!dladdr(address, &info) || !info.dli_fname) return "";
  ModuleTable& table = Modules();
  std::lock_guard lock(table.mutex);
  for (const auto& [path, module] : table.modules) {
    // The loader reports the host path, so it is matched against the stored one and the caller
    // gets the table's key. If several spellings name one file, the first in key order is
    // returned.
    if (module.hostPath == info.dli_fname) return path;
  }
  return info.dli_fname;
}

}  // namespace com
