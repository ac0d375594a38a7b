// The ScanDisk stand-in (scandskw X:): checks the FAT volume of a drive letter with the
// engine's checker on the machine's disks opened read-only, every fix offer answered No, and
// shows the findings in one window.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "engine/kvcodes.h"
#include "platform/forms/all.h"

namespace scandisk {

namespace pf = platform::forms;

struct Finding {
  KVRET code = 0;
  uint32_t severity = 0;
  bool fixOffered = false;   // offered a fix, answered No
  std::string text;          // the engine's text with its parameters
};

struct Report {
  char letter = 'C';
  KVRET result = 0;          // the checker's result
  std::vector<Finding> findings;
  std::string problem;       // why nothing was checked (no such drive, not FAT, ...)
};

// Whether `argument` is a drive ("C:" or "c:"); its letter upper-cased.
bool ParseDriveArgument(const std::string& argument, char& letter);

// Checks the drive on the machine of KV_MACHINE (else the default one) with every disk
// opened read-only.  False with a message when the machine or the engine does not start.
bool CheckMachineDrive(char letter, Report& report, std::string& error);

// The lines the window shows: the drive, one line per finding, and the result.
std::vector<std::string> ReportLines(const Report& report);

// The window: the findings in a read-only memo and a Close button.
class TfrmScanDisk : public pf::TForm {
  KV_FORMS_CLASS(TfrmScanDisk, pf::TForm)
 public:
  explicit TfrmScanDisk(pf::TComponent* owner);
  void ShowReport(const Report& report);

  pf::TLabel* lblDrive;
  pf::TMemo* mmoFindings;
  pf::TLabel* lblSummary;
  pf::TButton* btnClose;
};

}  // namespace scandisk
