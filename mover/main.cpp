// mover: the application mover.
//
//   mover [-D] [-O]
//
// Runs on the machine named by KV_MACHINE, else on the default machine.  -D (either case)
// goes through the move without changing anything; -O shows only the drive dialog.  Its
// resource library varnolde.so lies beside it.  Its start is every program's
// (platform/forms/program_start.h); KV_UI_SCRIPT and KV_UI_LOG answer message boxes and modal
// forms from a script (platform/forms/script_answers.h), for whole-process tests.
#include <string>
#include <vector>

#include "mover/mover_app.h"
#include "platform/forms/all.h"
#include "platform/forms/program_start.h"

namespace pf = platform::forms;

int main(int argc, char** argv) {
  std::vector<std::string> arguments;
  int code = 1;
  if (pf::StartProgram("mover", "Mover", argc, argv, {}, arguments)) {
    mover::MoverApp& app = mover::TheApp();
    app.InitInstance(arguments);
    app.ExitInstance();
    code = 0;
  }
  pf::Application->Finalize();
  return code;
}
