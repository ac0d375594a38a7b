// Renders a form to a PNG file so that a person can look at it.
//
//   kvformshot --list
//   kvformshot <form> <file.png>
//
// Runs on whatever Qt platform is set (offscreen by default, xcb under Xvfb).  A new form is
// one more line in Forms(): its name and how to build it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "forms/demo_form.h"
#include "forms/tb97_demo_form.h"

using namespace platform::forms;

namespace {

struct FormEntry {
  const char* name;
  std::function<TForm*()> make;
};

const std::vector<FormEntry>& Forms() {
  static const std::vector<FormEntry> kForms = {
      {"demo", [] { return NewForm<formstest::TfrmDemo>(Application); }},
      {"toolbars", [] { return NewForm<formstest::TfrmToolbarDemo>(Application); }},
  };
  return kForms;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
    for (const FormEntry& f : Forms()) std::printf("%s\n", f.name);
    return 0;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s --list | <form> <file.png>\n", argv[0]);
    return 2;
  }
  Application->Initialize();
  for (const FormEntry& f : Forms()) {
    if (f.name != std::string(argv[1])) continue;
    TForm* form = f.make();
    bool ok = RenderToPng(form, argv[2]);
    std::printf("%s: %dx%d\n", argv[2], form->Width(), form->Height());
    form->Free();
    Application->Finalize();
    if (!ok) {
      std::fprintf(stderr, "cannot write %s\n", argv[2]);
      return 1;
    }
    return 0;
  }
  Application->Finalize();
  std::fprintf(stderr, "no form named %s (see --list)\n", argv[1]);
  return 2;
}
