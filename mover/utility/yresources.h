// The resource handle: the library every string, dialog template and picture is taken from.
//
// A program loads its resource library by name (YLoadLibrary: "varnolde.dll" is the host file
// "varnolde.so" in the running program's own folder) and makes it the resource handle
// (YSetResourceHandle); from then on every lookup below goes to it.  Without a handle every
// lookup finds nothing.
#pragma once
#include <initializer_list>
#include <string>

#include "mover/varnolde/varnolde.h"
#include "platform/forms/graphics.h"

namespace utility {

// A loaded resource library.
struct YResourceLibrary;
using HINSTANCE = YResourceLibrary*;

// Loads a library by its Windows name from the program's folder, or by an absolute host path;
// null when it cannot be loaded or lacks the lookup functions.
HINSTANCE YLoadLibrary(const std::string& name);
void YFreeLibrary(HINSTANCE library);
// The program's own folder on the host (where YLoadLibrary looks); a test may name another
// (empty: the running program's).
void YSetLibraryFolder(const std::string& hostFolder);

void YSetResourceHandle(HINSTANCE library);
HINSTANCE YResourceHandle();

// The string of `id`; empty when there is none.
std::string YLoadString(int id);
// The string of `id` with "%1", "%2" and "%3" replaced by the texts given ("%%" is one '%');
// a replacement is never read again for placeholders.
std::string YFormatString(int id, std::initializer_list<std::string> texts);
std::string YFormatText(const std::string& format, std::initializer_list<std::string> texts);
// The dialog template of `id`, or null.
const VarnoldeDialog* YFindDialog(int id);
// The picture of `id` with its transparent pixels marked (Transparent set); empty when none.
platform::forms::TBitmap YLoadPicture(int id);

}  // namespace utility
