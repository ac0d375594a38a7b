// The main of the mover's tests: the offscreen platform (unless told otherwise), the
// application object, and the resource library as the resource handle, once for all tests.
#include <gtest/gtest.h>

#include <cstdlib>

#include "mover/utility/yresources.h"
#include "platform/forms/application.h"
#include "platform/forms/program_start.h"

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  testing::InitGoogleTest(&argc, argv);
  platform::forms::InitializeApplication();
  utility::HINSTANCE resources = utility::YLoadLibrary(VARNOLDE_PATH);
  if (!resources) {
    std::fprintf(stderr, "cannot load %s\n", VARNOLDE_PATH);
    return 1;
  }
  utility::YSetResourceHandle(resources);
  // As the program's start names it.
  platform::forms::Application->Title = utility::YLoadString(0xE000);
  int result = RUN_ALL_TESTS();
  utility::YFreeLibrary(resources);
  platform::forms::Application->Finalize();
  return result;
}
