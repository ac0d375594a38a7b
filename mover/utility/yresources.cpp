/*
 * Loads a shared library that exports three lookup functions and serves strings, dialog templates
 * and pictures from it. YLoadLibrary finds the file and the functions but does not select the
 * library; YSetResourceHandle does, and YLoadString, YFindDialog and YLoadPicture then ask the
 * selected one. g_lock guards the selected handle and the folder name, not a lookup in progress,
 * so a library may be freed only when no lookup is using it.
 */
#include "mover/utility/yresources.h"

#include <dlfcn.h>

#include <mutex>
#include <vector>

#include "platform/forms/application.h"
#include "ui/controls/tb97_xpm.h"

namespace utility {

namespace pf = platform::forms;

// YLoadLibrary hands one out only with all three functions found, so the lookups call them without
// a null check. The decltype keeps the pointer types in step with the functions' declarations.
struct YResourceLibrary {
  void* handle = nullptr;
  decltype(&VarnoldeString) stringOf = nullptr;
  decltype(&VarnoldeDialogTemplate) dialogOf = nullptr;
  decltype(&VarnoldePicture) pictureOf = nullptr;
};

namespace {

// The colour the transparent pixels of a picture are given (none of the pictures uses it).
constexpr pf::TColor kTransparentKey = 0xFF00FF;
constexpr const char* kWindowsLibrarySuffix = ".dll";
constexpr const char* kHostLibrarySuffix = ".so";

std::mutex g_lock;
HINSTANCE g_resources = nullptr;
std::string g_libraryFolder;

// Only `text` is folded, so `end` must be given in lower case.
bool EndsWithNoCase(const std::string& text, const std::string& end) {
  if (text.size() < end.size()) return false;
  for (size_t i = 0; i < end.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[text.size() - end.size() + i])) != end[i]) {
      return false;
    }
  }
  return true;
}

// The host file of a library name: a host path stays; "NAME.dll" is NAME.so in the folder.
std::string HostFileOf(const std::string& name) {
  if (!name.empty() && name[0] == '/') return name;
  std::string base = name;
  if (EndsWithNoCase(base, kWindowsLibrarySuffix)) {
    base.resize(base.size() - std::char_traits<char>::length(kWindowsLibrarySuffix));
  }
  std::string folder;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    folder = g_libraryFolder;
  }
  if (folder.empty()) folder = pf::Application->ProgramFolder();
  return folder + "/" + base + kHostLibrarySuffix;
}

}  // namespace

HINSTANCE YLoadLibrary(const std::string& name) {
  // A name, or an absolute host path: never a relative one.
  const bool hostPath = !name.empty() && name[0] == '/';
  if (name.empty() || (!hostPath && name.find('/') != std::string::npos)) return nullptr;
  // RTLD_NOW makes a library with unresolved functions fail here instead of at a later call;
  // RTLD_LOCAL keeps its symbols from being used to resolve libraries loaded afterwards.
  void* handle = dlopen(HostFileOf(name).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return nullptr;
  auto* library = new YResourceLibrary;
  library->handle = handle;
  library->stringOf = reinterpret_cast<decltype(&VarnoldeString)>(dlsym(handle, "VarnoldeString"));
  library->dialogOf =
      reinterpret_cast<decltype(&VarnoldeDialogTemplate)>(dlsym(handle, "VarnoldeDialogTemplate"));
  library->pictureOf = reinterpret_cast<decltype(&VarnoldePicture)>(dlsym(handle, "VarnoldePicture"));
  if (!library->stringOf || !library->dialogOf || !library->pictureOf) {
    // The handle is already stored, so this closes the library as well as freeing the record.
    YFreeLibrary(library);
    return nullptr;
  }
  return library;
}

void YFreeLibrary(HINSTANCE library) {
  if (!library) return;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    // Deselected before it is closed, so that later lookups find nothing instead of calling into
    // unloaded code.
    if (g_resources == library) g_resources = nullptr;
  }
  dlclose(library->handle);
  delete library;
}

void YSetLibraryFolder(const std::string& hostFolder) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_libraryFolder = hostFolder;
}

void YSetResourceHandle(HINSTANCE library) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_resources = library;
}

HINSTANCE YResourceHandle() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_resources;
}

std::string YLoadString(int id) {
  HINSTANCE library = YResourceHandle();
  const char* text = library ? library->stringOf(id) : nullptr;
  return text ? text : "";
}

// Reads the format once, left to right. "Copy %1 to %2" with the single text "A" gives "Copy A to
// ", as a number without a text vanishes. A '%' at the end or before another character stays. Only
// one digit counts: "%12" is the first text followed by '2'.
std::string YFormatText(const std::string& format, std::initializer_list<std::string> texts) {
  const std::vector<std::string> args(texts);
  std::string out;
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c == '%' && i + 1 < format.size()) {
      const char next = format[i + 1];
      if (next == '%') {
        out += '%';
        ++i;
        continue;
      }
      if (next >= '1' && next <= '9') {
        const size_t index = static_cast<size_t>(next - '1');
        if (index < args.size()) out += args[index];
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}

std::string YFormatString(int id, std::initializer_list<std::string> texts) {
  return YFormatText(YLoadString(id), texts);
}

const VarnoldeDialog* YFindDialog(int id) {
  HINSTANCE library = YResourceHandle();
  return library ? library->dialogOf(id) : nullptr;
}

pf::TBitmap YLoadPicture(int id) {
  HINSTANCE library = YResourceHandle();
  const char* const* xpm = library ? library->pictureOf(id) : nullptr;
  if (!xpm) return {};
  pf::TBitmap picture = ui::BitmapFromXpm(xpm, kTransparentKey);
  picture.Transparent = true;
  picture.TransparentColorValue = kTransparentKey;
  return picture;
}

}  // namespace utility
