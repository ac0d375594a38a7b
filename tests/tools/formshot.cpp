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
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>
#include <unistd.h>

#include "platform/forms/program_start.h"
#include "tests/forms/bidi_demo_form.h"
#include "tests/forms/controls_gallery.h"
#include "tests/forms/demo_form.h"
#include "ui/controls/ivdialogs.h"
#include "ui/controls/ivtranslator.h"
#include "tests/forms/tb97_demo_form.h"

using namespace platform::forms;

namespace {

// A dictionary over a few sample languages, for the language and locale dialogs.
ui::TIvFileDictionary* SampleDictionary() {
  static ui::TIvFileDictionary* dict = [] {
    const std::string folder = "/tmp/kvformshot-lng." + std::to_string(getpid());
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/language.lng", std::ios::binary)
        << "Native\tNative\t-1\t\t0\t\r\nEnglish\tEnglish\t9\t1\t1\t\r\n"
        << "German\tDeutsch\t7\t1,3\t1\t\r\nFrench\tFran\xE7" "ais\t12\t1,3\t1\t\r\n"
        << "Dutch\tNederlands\t19\t1,2\t1\t\r\nSpanish\tEspa\xF1ol\t10\t3\t3\t\r\n";
    std::ofstream(folder + "/translat.lng", std::ios::binary) << "Language\tLanguage\r\n";
    auto* d = new ui::TIvFileDictionary(Application);
    d->LanguageFileName = folder + "/language.lng";
    d->FileName = folder + "/translat.lng";
    d->Open();
    std::filesystem::remove_all(folder);
    return d;
  }();
  return dict;
}

// The form of every right-to-left kind, read from its tables and shown in `language`
// (1 English, 2 Hebrew).
TForm* BidiForm(int language) {
  // The tables stay while the program runs: a language switch reads them again.
  struct Folder {
    std::string path = "/tmp/kvformshot-bidi." + std::to_string(getpid());
    ~Folder() { std::filesystem::remove_all(path); }
  };
  static Folder folder;
  std::filesystem::create_directories(folder.path);
  formstest::WriteBidiTables(folder.path);
  ui::TlngForm::TableFolder() = folder.path;
  auto* form = NewForm<formstest::TfrmBidi>(Application);
  form->Dictionary()->Options = 0;  // the Hebrew code page is not the machine's
  form->Translator()->SetLanguageIndex(language);
  return form;
}

struct FormEntry {
  const char* name;
  std::function<TForm*()> make;
};

const std::vector<FormEntry>& Forms() {
  static const std::vector<FormEntry> kForms = {
      {"demo", [] { return NewForm<formstest::TfrmDemo>(Application); }},
      {"language", [] { return NewForm<ui::TIvLanguageSelectDialog>(Application, 0u, 0, SampleDictionary()); }},
      {"locale", [] { return NewForm<ui::TIvLocaleSelectDialog>(Application, 0, SampleDictionary()); }},
      {"controls", [] { return NewForm<formstest::TfrmControlsGallery>(Application); }},
      {"toolbars", [] { return NewForm<formstest::TfrmToolbarDemo>(Application); }},
      {"bidi", [] { return BidiForm(1); }},
      {"bidi-rtl", [] { return BidiForm(2); }},
      {"toolbar-sides", [] { return NewForm<formstest::TfrmToolbarSides>(Application); }},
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
  InitializeApplication();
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
