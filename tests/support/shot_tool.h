// The frame of a program that renders windows to PNG files for a person to look at:
//
//   <program> <folder>
//
// RunShotTool starts the application (on the offscreen platform unless another is set), runs
// the shots, and returns 0 when every PNG was written; Shoot writes <folder>/<name>.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "platform/forms/all.h"
#include "platform/forms/program_start.h"
#include "platform/forms/render.h"

namespace kvtest {

struct ShotRun {
  std::string folder;
  bool ok = true;
};
inline ShotRun& Shots() {
  static ShotRun run;
  return run;
}

inline void Shoot(platform::forms::TControl* form, const char* name) {
  const std::string path = Shots().folder + "/" + name;
  const bool ok = platform::forms::RenderToPng(form, path);
  std::printf("%s: %dx%d%s\n", path.c_str(), form->Width(), form->Height(), ok ? "" : " (not written)");
  Shots().ok = Shots().ok && ok;
}

inline int RunShotTool(int argc, char** argv, const std::function<void()>& shots) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  Shots().folder = argv[1];
  platform::forms::InitializeApplication();
  shots();
  platform::forms::Application->Finalize();
  return Shots().ok ? 0 : 1;
}

}  // namespace kvtest
