/*
 * Runs the engine's checker over one drive letter and turns its reports into text lines and a
 * dialog. CheckMachineDrive loads the machine, marks its disks read-only, starts the engine and
 * lets a FindingsBridge collect the messages into a Report. ReportLines then words that Report,
 * and ShowReport spreads the lines over the form. The current machine, drive map, driver and
 * engine are shared state, so their set-up order matters; once the engine has started, it is
 * stopped and the driver cleared before the function returns.
 */
#include "ui/tools/scandisk.h"

#include "engine/kvapi.h"
#include "engine/kvengine.h"
#include "engine/kvpart.h"
#include "engine/uibridge.h"
#include "platform/debug_output.h"
#include "platform/disk_driver.h"
#include "platform/drive_map.h"
#include "platform/launch.h"
#include "platform/machine.h"
#include "ui/model/bridge_text.h"

namespace scandisk {

using namespace platform::forms;

namespace {

constexpr const char* kProgramName = "SCANDSKW.EXE";

// Records what the checker reports; every fix offer is answered No.
class FindingsBridge : public UIBRIDGE {
 public:
  // The text is formatted during the call, so a Finding needs nothing from the engine later on.
  KVRET ShowError(KVRET code, uint32_t severity, uint32_t count, uint32_t p1, uint32_t p2) override {
    findings.push_back(Finding{code, severity, false, model::FormatEngineError(code, count, p1, p2)});
    return KV_OK;
  }
  // Sets fixOffered, which makes ReportLines add "(not fixed)"; the list of possible fixes and the
  // output pointer stay unused.
  int32_t AskFix(KVRET code, uint32_t severity, uint32_t count, uint32_t p1, uint32_t p2, const uint32_t*, uint32_t,
                 uint32_t*) override {
    findings.push_back(Finding{code, severity, true, model::FormatEngineError(code, count, p1, p2)});
    return KVFIX_NONE;
  }
  // Confirmations are answered but not recorded, so a question does not count as a finding.
  KVRET ConfirmOkCancel(int32_t, int32_t, uint32_t) override { return UI_ANSWER_NO; }
  KVRET ConfirmYesNo(int32_t, int32_t, KVRET, uint32_t) override { return UI_ANSWER_NO; }
  std::vector<Finding> findings;
};

bool IsFat(const KVPARTITION& p) { return p.fsClass == FS_FAT || p.fsClass == FS_FAT32; }

// Layout (client 460 x 300).
constexpr int kClientWidth = 460, kClientHeight = 300, kMargin = 8;
constexpr int kButtonWidth = 75, kButtonHeight = 25;
// The memo ends at 28 + 200 = 228 and the summary at 236 + 26 = 262, just above the button's top
// at 300 - 25 - 8 = 267.
constexpr int kLabelHeight = 13, kMemoTop = 28, kMemoHeight = 200, kSummaryTop = 236, kSummaryHeight = 26;

}  // namespace

// Exactly two characters are accepted, so "C" and "C:\" are refused, and letter is written only on
// success.
bool ParseDriveArgument(const std::string& argument, char& letter) {
  if (argument.size() != 2 || argument[1] != ':') return false;
  const char c = argument[0];
  if (c >= 'a' && c <= 'z') letter = static_cast<char>(c - 'a' + 'A');
  else if (c >= 'A' && c <= 'Z') letter = c;
  else return false;
  return true;
}

// False means that the set-up failed. A drive that does not exist or is not FAT still returns
// true, with the reason in report.problem.
bool CheckMachineDrive(char letter, Report& report, std::string& error) {
  report = Report{};
  report.letter = letter;
  platform::Machine machine;
  if (!platform::LoadMachine(platform::MachineFolder(), machine, error)) return false;
  platform::AdoptLaunchModule(machine.programDir);
  // ScanDisk here only looks: nothing it does can reach a disk.
  for (platform::MachineDisk& disk : machine.disks) {
    // Both flags are set before SetCurrentMachine and LoadMachineDisks receive the machine, so
    // each gets disks already marked.
    disk.readOnly = true;
    disk.faults.readOnly = true;
  }
  platform::SetCurrentMachine(machine);
  platform::ResetDriveMap();
  platform::DiskDriver& driver = platform::DiskDriver::Instance();
  if (!driver.LoadMachineDisks(machine, error)) return false;
  uint32_t status = 0;
  // A string object gives the engine a writable buffer for its command line.
  std::string line = kProgramName;
  KVRET ret = enStartEngine(ARGS_SPLIT_REQUESTED, line.data(), 0, nullptr, &status);
  if (ret != KV_OK) {
    error = "the engine did not start (error " + std::to_string(ret) + ")";
    // The disks are already loaded here, so this exit has to release them too.
    driver.Clear();
    return false;
  }
  KVPARTITION* partition = FindPartitionByLetter(letter);
  if (partition == nullptr) {
    report.problem = std::string("There is no drive ") + letter + ": on this computer.";
  } else if (!IsFat(*partition)) {
    report.problem = std::string("Drive ") + letter + ": does not hold a FAT file system.";
  } else {
    FindingsBridge bridge;
    CHECK_ANSWER answer{};
    {
      // The inner block ends the installation while the bridge still exists; the findings are
      // copied after that.
      ScopedUiBridge install(&bridge);
      report.result = enInfoCheck(partition, &answer);
    }
    report.findings = bridge.findings;
  }
  enStopEngine();
  driver.Clear();
  return true;
}

// Each path returns at least one line, and the last is the verdict or the problem; ShowReport
// relies on both.
std::vector<std::string> ReportLines(const Report& report) {
  std::vector<std::string> lines;
  if (!report.problem.empty()) {
    lines.push_back(report.problem);
    return lines;
  }
  for (const Finding& f : report.findings) {
    lines.push_back("Error #" + std::to_string(f.code) + ": " + f.text + (f.fixOffered ? " (not fixed)" : ""));
  }
  const std::string drive = std::string(1, report.letter) + ":";
  // Any finding leads to the last branch, whatever the result. An error code without findings
  // means that the check itself failed.
  if (report.findings.empty() && report.result == KV_OK) {
    lines.push_back("ScanDisk did not find any problems on drive " + drive + ".");
  } else if (report.findings.empty()) {
    lines.push_back("ScanDisk could not check drive " + drive + " (error " + std::to_string(report.result) + ").");
  } else {
    lines.push_back("ScanDisk found " + std::to_string(report.findings.size()) + " problem(s) on drive " + drive +
                    " and fixed none of them.");
  }
  return lines;
}

TfrmScanDisk::TfrmScanDisk(TComponent* owner) : TForm(owner) {
  SetName("frmScanDisk");
  SetCaption("ScanDisk");
  SetBorderStyle(TFormBorderStyle::bsDialog);
  Position = TPosition::poScreenCenter;
  SetClientSize(kClientWidth, kClientHeight);
  // The auto pointer keeps the control's own type, so the result fits the typed member without a
  // cast.
  auto make = [this](auto* control, const char* name, int left, int top, int width, int height) {
    control->SetName(name);
    control->SetParent(this);
    control->SetBounds(left, top, width, height);
    return control;
  };
  lblDrive = make(new TLabel(this), "lblDrive", kMargin, kMargin, kClientWidth - 2 * kMargin, kLabelHeight);
  mmoFindings = make(new TMemo(this), "mmoFindings", kMargin, kMemoTop, kClientWidth - 2 * kMargin, kMemoHeight);
  mmoFindings->SetReadOnly(true);
  lblSummary = make(new TLabel(this), "lblSummary", kMargin, kSummaryTop, kClientWidth - 2 * kMargin, kSummaryHeight);
  lblSummary->SetWordWrap(true);
  btnClose = make(new TButton(this), "btnClose", kClientWidth - kButtonWidth - kMargin,
                  kClientHeight - kButtonHeight - kMargin, kButtonWidth, kButtonHeight);
  btnClose->SetCaption("&Close");
  btnClose->SetDefault(true);
  btnClose->Cancel = true;
  btnClose->OnClick = [this](TObject*) { Close(); };
}

void TfrmScanDisk::ShowReport(const Report& report) {
  lblDrive->SetCaption(std::string("Results of checking drive ") + report.letter + ":");
  std::vector<std::string> lines = ReportLines(report);
  // The last line goes to the summary and the rest to the memo. A report with a problem has one
  // line, which leaves the memo empty.
  lblSummary->SetCaption(lines.back());
  lines.pop_back();
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  mmoFindings->Lines.SetText(text);
}

}  // namespace scandisk
