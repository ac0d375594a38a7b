// The main of the form-layer tests: the offscreen platform (unless told otherwise) and the
// application object started once for all tests.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/forms/application.h"
#include "platform/forms/program_start.h"

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  testing::InitGoogleTest(&argc, argv);
  platform::forms::InitializeApplication();
  int result = RUN_ALL_TESTS();
  platform::forms::Application->Finalize();
  return result;
}
