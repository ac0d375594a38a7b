// The pictures: the program's icon, the step list's heading and markers, and the icons of the
// Start Menu and Drives items of the first page's tree.  Each is an XPM file under art/.
#include "mover/varnolde/ids.h"
#include "mover/varnolde/varnolde.h"

namespace {
#include "mover/varnolde/art/drives.xpm"
#include "mover/varnolde/art/program_icon.xpm"
#include "mover/varnolde/art/startmenu.xpm"
#include "mover/varnolde/art/step_current.xpm"
#include "mover/varnolde/art/step_done.xpm"
#include "mover/varnolde/art/step_heading.xpm"

struct PictureEntry {
  int id;
  const char* const* xpm;
};

const PictureEntry kPictures[] = {
    {res::kIconProgram, program_icon},   {res::kBmpStepHeading, step_heading},
    {res::kBmpStepCurrent, step_current}, {res::kBmpStepDone, step_done},
    {res::kIconStartMenu, startmenu},    {res::kIconDrives, drives},
};

}  // namespace

extern "C" const char* const* VarnoldePicture(int id) {
  for (const PictureEntry& picture : kPictures) {
    if (picture.id == id) return picture.xpm;
  }
  return nullptr;
}
