/*
 * Keeps one shortcut in memory and offers it through two interfaces that share a reference count:
 * one reads and changes its fields, the other loads and saves the file. Setters mark the link
 * dirty; a load, or a save to the remembered file, clears that. Objects come from a static class
 * factory reached through ShellLinkClassObject.
 */
#include "platform/com/shell_link.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "platform/shortcut.h"
#include "platform/text.h"

namespace com {

const CLSID CLSID_ShellLink = {0x00021401, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IShellLinkA = {0x000214EE, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IPersistFile = {0x0000010B, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

namespace {

// Copies a text into a caller's buffer of `size` bytes, cut to fit.
HRESULT CopyOut(const std::string& text, char* buffer, int size) {
  if (!buffer || size <= 0) return E_INVALIDARG;
  // One byte is kept for the terminator: "report" into 5 bytes gives "repo", and the cut text
  // still returns S_OK.
  size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
  std::memcpy(buffer, text.data(), n);
  buffer[n] = 0;
  return S_OK;
}

bool ToAnsi(const OLECHAR* wide, std::string& out) {
  if (!wide) return false;
  // A length of -1 includes the terminator in the count, so "abc" needs 4 bytes and is trimmed to
  // 3 below; an empty name needs 1 and succeeds.
  int needed = platform::WideCharToMultiByte(platform::CP_ACP, 0, wide, -1, nullptr, 0,
                                             nullptr, nullptr);
  if (needed <= 0) return false;
  out.assign(static_cast<size_t>(needed), '\0');
  platform::WideCharToMultiByte(platform::CP_ACP, 0, wide, -1, out.data(), needed, nullptr,
                                nullptr);
  out.resize(static_cast<size_t>(needed - 1));
  return true;
}

class ShellLink final : public SingleInterfaceObject<IShellLinkA>, public IPersistFile {
 public:
  ShellLink() : SingleInterfaceObject(IID_IShellLinkA) {}
  // The persistent-file face shares the link's reference count.
  HRESULT QueryInterface(const IID& iid, void** object) override {
    // Everything else goes to the base, a null `object` and IUnknown included, so both faces give
    // the same answer for IUnknown.
    if (!object || !(iid == IID_IPersistFile)) {
      return SingleInterfaceObject::QueryInterface(iid, object);
    }
    *object = static_cast<IPersistFile*>(this);
    AddRef();
    return S_OK;
  }
  // Both bases declare the counting methods; these overrides lead them to the one counter.
  ULONG AddRef() override { return SingleInterfaceObject::AddRef(); }
  ULONG Release() override { return SingleInterfaceObject::Release(); }

  // IShellLinkA
  HRESULT GetPath(char* file, int size, WIN32_FIND_DATAA* findData, DWORD flags) override {
    std::string path = Target();
    if (findData) FillFindData(path, *findData);
    if (!path.empty() && (flags & SLGP_SHORTPATH)) {
      char shortPath[platform::kMaxPath];
      uint32_t n = platform::GetShortPathNameA(path.c_str(), shortPath, sizeof shortPath);
      // On 0, or a length that does not fit, the long path stays in use.
      if (n > 0 && n < sizeof shortPath) path = shortPath;
    }
    HRESULT hr = CopyOut(path, file, size);
    if (FAILED(hr)) return hr;
    // A link without a target leaves an empty text in the buffer and returns S_FALSE, which is
    // still a success code.
    return path.empty() ? S_FALSE : S_OK;
  }
  HRESULT GetIDList(void**) override { return E_NOTIMPL; }
  HRESULT SetIDList(const void*) override { return E_NOTIMPL; }
  HRESULT GetDescription(char* text, int size) override {
    return CopyOut(link_.description.value_or(""), text, size);
  }
  HRESULT SetDescription(const char* text) override { return Set(link_.description, text); }
  HRESULT GetWorkingDirectory(char* text, int size) override {
    return CopyOut(link_.workingDir.value_or(""), text, size);
  }
  HRESULT SetWorkingDirectory(const char* text) override { return Set(link_.workingDir, text); }
  HRESULT GetArguments(char* text, int size) override {
    return CopyOut(link_.arguments.value_or(""), text, size);
  }
  HRESULT SetArguments(const char* text) override { return Set(link_.arguments, text); }
  HRESULT GetHotkey(uint16_t* hotKey) override {
    if (!hotKey) return E_INVALIDARG;
    *hotKey = link_.hotKey;
    return S_OK;
  }
  HRESULT SetHotkey(uint16_t hotKey) override {
    link_.hotKey = hotKey;
    dirty_ = true;
    return S_OK;
  }
  HRESULT GetShowCmd(int* showCommand) override {
    if (!showCommand) return E_INVALIDARG;
    *showCommand = static_cast<int>(link_.showCommand);
    return S_OK;
  }
  HRESULT SetShowCmd(int showCommand) override {
    link_.showCommand = static_cast<uint32_t>(showCommand);
    dirty_ = true;
    return S_OK;
  }
  HRESULT GetIconLocation(char* path, int size, int* index) override {
    // The index is optional and is delivered even when the path buffer is refused.
    if (index) *index = link_.iconIndex;
    return CopyOut(link_.iconLocation.value_or(""), path, size);
  }
  HRESULT SetIconLocation(const char* path, int index) override {
    link_.iconIndex = index;
    return Set(link_.iconLocation, path);
  }
  HRESULT SetRelativePath(const char* path, DWORD) override {
    return Set(link_.relativePath, path);
  }
  // Never shows anything: a target that exists resolves, any other does not (S_FALSE).
  HRESULT Resolve(void*, DWORD) override {
    std::string path = Target();
    if (path.empty()) return S_FALSE;
    return platform::GetFileAttributesA(path.c_str()) != platform::kInvalidFileAttributes
               ? S_OK
               : S_FALSE;
  }
  HRESULT SetPath(const char* path) override {
    if (!path) return E_INVALIDARG;
    // The path goes into both places Target looks in. The old suffix must go, or it would be
    // appended to the new base path.
    link_.idListPath = path;
    link_.localBasePath = path;
    link_.commonPathSuffix.clear();
    dirty_ = true;
    return S_OK;
  }

  // IPersistFile
  HRESULT GetClassID(CLSID* clsid) override {
    if (!clsid) return E_POINTER;
    *clsid = CLSID_ShellLink;
    return S_OK;
  }
  // Both answers are success codes, so a caller has to compare with S_OK rather than test for
  // failure.
  HRESULT IsDirty() override { return dirty_ ? S_OK : S_FALSE; }
  HRESULT Load(const OLECHAR* fileName, DWORD) override {
    std::string path;
    if (!ToAnsi(fileName, path)) return E_INVALIDARG;
    // Read into a separate object, so a failed load leaves the link, its file name and the dirty
    // flag as they were.
    platform::Shortcut loaded;
    if (platform::ReadShortcutFile(path.c_str(), loaded) != 0) return E_FAIL;
    link_ = std::move(loaded);
    file_ = path;
    dirty_ = false;
    return S_OK;
  }
  HRESULT Save(const OLECHAR* fileName, BOOL remember) override {
    // A null name means the remembered file; without an earlier load or remembered save there is
    // none, and the call is refused.
    std::string path = file_;
    if (fileName && !ToAnsi(fileName, path)) return E_INVALIDARG;
    if (path.empty()) return E_INVALIDARG;
    if (platform::WriteShortcutFile(path.c_str(), link_) != 0) return E_FAIL;
    // A named save without `remember` writes a copy: the link keeps its old file name and stays
    // dirty if it was.
    if (remember || !fileName) {
      file_ = path;
      dirty_ = false;
    }
    return S_OK;
  }
  HRESULT SaveCompleted(const OLECHAR*) override { return S_OK; }
  HRESULT GetCurFile(OLECHAR**) override { return E_NOTIMPL; }

 private:
  HRESULT Set(std::optional<std::string>& field, const char* text) {
    if (!text) return E_INVALIDARG;
    field = text;
    dirty_ = true;
    return S_OK;
  }
  // The ID list's path comes first; base path and suffix are joined only when it is empty.
  std::string Target() const {
    if (!link_.idListPath.empty()) return link_.idListPath;
    if (!link_.localBasePath.empty()) return link_.localBasePath + link_.commonPathSuffix;
    return "";
  }
  // The target's entry when it exists, else what the shortcut remembers of it.
  void FillFindData(const std::string& path, WIN32_FIND_DATAA& data) const {
    std::memset(&data, 0, sizeof data);
    if (path.empty()) return;
    platform::FileHandle find = platform::FindFirstFileA(path.c_str(), &data);
    if (find != platform::kInvalidHandleValue) {
      platform::FindClose(find);
      return;
    }
    // Cleared again, so that nothing a failed search may have written mixes with the remembered
    // values.
    std::memset(&data, 0, sizeof data);
    data.attributes = link_.fileAttributes;
    data.sizeLow = link_.fileSize;
    data.lastWriteTime = link_.writeTime;
    // Without a backslash the search gives npos, and npos + 1 wraps to 0, so the whole path is the
    // name.
    std::string name = path.substr(path.find_last_of('\\') + 1);
    CopyOut(name, data.fileName, sizeof data.fileName);
  }

  platform::Shortcut link_;
  std::string file_;
  bool dirty_ = false;
};

class ShellLinkFactory final : public IClassFactory {
 public:
  HRESULT QueryInterface(const IID& iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!(iid == IID_IUnknown) && !(iid == IID_IClassFactory)) return E_NOINTERFACE;
    *object = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  // The counts are constants because the factory is never deleted; for the same reason its
  // QueryInterface adds no reference.
  ULONG AddRef() override { return 2; }    // a static object
  ULONG Release() override { return 1; }
  HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    // ShellLink contains two IUnknown bases, so the cast settles which one is meant.
    return QueryNew(static_cast<IShellLinkA*>(new (std::nothrow) ShellLink), iid, object);
  }
  HRESULT LockServer(BOOL) override { return S_OK; }
};

}  // namespace

HRESULT ShellLinkClassObject(const IID& iid, void** object) {
  // Created on the first call and shared by all later ones.
  static ShellLinkFactory factory;
  return factory.QueryInterface(iid, object);
}

}  // namespace com
