// scandskw: the stand-in for Windows' ScanDisk.
//
//   scandskw X:
//
// Checks the FAT volume of drive X: on the machine of KV_MACHINE (else the default machine),
// with every disk opened read-only and every fix offer answered No, then shows one window
// with the findings (also written to the debug output) and ends when it is closed (status 0;
// 1 when the machine or the engine does not start or the argument is not a drive, said on the
// debug output).
#include <string>

#include "platform/debug_output.h"
#include "platform/forms/all.h"
#include "platform/forms/program_start.h"
#include "ui/tools/scandisk.h"

int main(int argc, char** argv) {
  char letter = 0;
  if (argc != 2 || !scandisk::ParseDriveArgument(argv[1], letter)) {
    platform::OutputDebugStringA("scandskw: usage: scandskw X:\n");
    return 1;
  }
  // The engine's log is for its debugger, not for this window's user.
  platform::SetDebugOutputSink([](std::string_view) {});
  scandisk::Report report;
  std::string error;
  const bool checked = scandisk::CheckMachineDrive(letter, report, error);
  platform::ResetDebugOutputSink();
  if (!checked) {
    platform::OutputDebugStringA(("scandskw: " + error + "\n").c_str());
    return 1;
  }
  // The findings also go to the debug output, one line each.
  for (const std::string& line : scandisk::ReportLines(report))
    platform::OutputDebugStringA(("scandskw: " + line + "\n").c_str());
  using platform::forms::Application;
  using platform::forms::InitializeApplication;
  InitializeApplication(argc, argv);
  Application->Title = "ScanDisk";
  auto* form = Application->CreateForm<scandisk::TfrmScanDisk>();
  form->ShowReport(report);
  Application->Run();
  Application->Finalize();
  return 0;
}
