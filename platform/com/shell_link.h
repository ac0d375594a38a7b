// The shell's link object over the shortcut files of platform/shortcut.h: load and save through
// its persistent-file interface, the target path, description, working folder and arguments,
// and resolution without any user interface.
#pragma once
#include "platform/com/com.h"
#include "platform/winfile.h"

namespace com {

extern const CLSID CLSID_ShellLink;
extern const IID IID_IShellLinkA;
extern const IID IID_IPersistFile;

// GetPath flags.
constexpr DWORD SLGP_SHORTPATH = 0x1;
constexpr DWORD SLGP_UNCPRIORITY = 0x2;
constexpr DWORD SLGP_RAWPATH = 0x4;
// Resolve flags: no window ever opens here, whatever the flags say; the high word (a time-out
// in milliseconds with SLR_NO_UI) is ignored.
constexpr DWORD SLR_NO_UI = 0x1;
constexpr DWORD SLR_ANY_MATCH = 0x2;
constexpr DWORD SLR_UPDATE = 0x4;
// Load modes.
constexpr DWORD STGM_READ = 0x0;

using WIN32_FIND_DATAA = platform::Win32FindData;

class IShellLinkA : public IUnknown {
 public:
  virtual HRESULT GetPath(char* file, int size, WIN32_FIND_DATAA* findData, DWORD flags) = 0;
  virtual HRESULT GetIDList(void** idList) = 0;
  virtual HRESULT SetIDList(const void* idList) = 0;
  virtual HRESULT GetDescription(char* text, int size) = 0;
  virtual HRESULT SetDescription(const char* text) = 0;
  virtual HRESULT GetWorkingDirectory(char* text, int size) = 0;
  virtual HRESULT SetWorkingDirectory(const char* text) = 0;
  virtual HRESULT GetArguments(char* text, int size) = 0;
  virtual HRESULT SetArguments(const char* text) = 0;
  virtual HRESULT GetHotkey(uint16_t* hotKey) = 0;
  virtual HRESULT SetHotkey(uint16_t hotKey) = 0;
  virtual HRESULT GetShowCmd(int* showCommand) = 0;
  virtual HRESULT SetShowCmd(int showCommand) = 0;
  virtual HRESULT GetIconLocation(char* path, int size, int* index) = 0;
  virtual HRESULT SetIconLocation(const char* path, int index) = 0;
  virtual HRESULT SetRelativePath(const char* path, DWORD reserved) = 0;
  virtual HRESULT Resolve(void* window, DWORD flags) = 0;
  virtual HRESULT SetPath(const char* path) = 0;
};

class IPersistFile : public IUnknown {
 public:
  virtual HRESULT GetClassID(CLSID* clsid) = 0;
  virtual HRESULT IsDirty() = 0;
  virtual HRESULT Load(const OLECHAR* fileName, DWORD mode) = 0;
  virtual HRESULT Save(const OLECHAR* fileName, BOOL remember) = 0;
  virtual HRESULT SaveCompleted(const OLECHAR* fileName) = 0;
  virtual HRESULT GetCurFile(OLECHAR** fileName) = 0;
};

// The class object of the built-in link class (for CoGetClassObject).
HRESULT ShellLinkClassObject(const IID& iid, void** object);

}  // namespace com
