// tessmain: the drive-letter mapper (tessmain/tessmain_app.h).
#include "platform/forms/application.h"
#include "tessmain/tessmain_app.h"

// The exit code is kept first, because Finalize runs only after the program has ended.
int main(int argc, char** argv) {
  const int code = tessmain::RunProgram(argc, argv);
  platform::forms::Application->Finalize();
  return code;
}
