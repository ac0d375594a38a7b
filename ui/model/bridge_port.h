// The windows the GUI bridges open, as the bridges see them.  The bridges' logic talks only to
// these interfaces, so it runs without a display against a fake; the main program's adapter
// (ui/main/bridge_forms.h) implements them with the real dialogs.
//
// A view is valid while its dialog is open: the port hands it to the bridge through the slot
// the bridge passes in, and clears the slot before the dialog goes away.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

class CIBASE;

namespace model {

enum class BoxIcon : uint8_t { kNone, kInformation, kWarning, kQuestion, kError };
enum class BoxButtons : uint8_t { kOk, kOkCancel, kYesNo };
enum class BoxAnswer : uint8_t { kOk, kCancel, kYes, kNo };

// How a modal dialog ended; kNotShown when it could not be made.
enum class DialogEnd : uint8_t { kNotShown, kOk, kCancel };

// The batch progress dialog.
class ProgressView {
 public:
  virtual ~ProgressView() = default;
  // Lets window messages run, so that Cancel can be pressed.
  virtual void ProcessMessages() = 0;
  virtual bool CancelRequested() const = 0;
  virtual void EnableOk(bool enabled) = 0;
  virtual void EnableCancel(bool enabled) = 0;
  // The overall gauge (it never goes back; 100 enables OK).
  virtual void SetTotal(int percent) = 0;
  // Step row 1-4; caption id 0 hides the row.
  virtual void SetStep(int row, int percent, int32_t captionId) = 0;
  // The line at the end of the run, in the second step label, which is made visible.
  virtual void ShowResultLine(const std::string& line) = 0;
  // The operation label takes `header`; the memo is emptied and then holds `description`
  // when it is not empty.
  virtual void ShowOperation(const std::string& header, const std::string& description) = 0;
};

// The part the check and information dialogs share: a status label, one bar, Cancel.
class GaugeView {
 public:
  virtual ~GaugeView() = default;
  virtual void ProcessMessages() = 0;
  virtual bool CancelRequested() const = 0;
  virtual void EnableCancel(bool enabled) = 0;
  virtual void SetCancelCaption(const std::string& caption) = 0;
  virtual void SetBar(int percent) = 0;
  virtual void ShowBar(bool visible) = 0;
  virtual void ShowStatus(bool visible) = 0;
};

// The check results dialog: one row per finding, "Severity|Fixed|Number|Description".
class CheckView : public GaugeView {
 public:
  // Adds a row with `value` and selects it; its index.
  virtual int AddRow(const std::string& text, int32_t value) = 0;
  // The row whose Fixed column MarkFixed fills in.
  virtual void SetFixRow(int row) = 0;
  // Waits for Fix (1) or Cancel (0).
  virtual int WaitForFix() = 0;
  // "Yes" (1) or "No" (0) in the Fixed column of the awaiting row.
  virtual void MarkFixed(uint32_t fixed) = 0;
};

// The information dialog while it gathers its figures.
using InfoView = GaugeView;

// The lost-clusters question.
enum class LostClustersAnswer : uint8_t { kIgnore, kSave, kDelete, kNone };

// The cross-linked files question: the rows shown (the first selected, "give each file a
// separate copy" checked), and what the user chose.
struct CrossLinkRow {
  std::string text;
  uint32_t value = 0;
};
struct CrossLinkAnswer {
  enum class Choice : uint8_t { kIgnore, kSeparateCopies, kDeleteAll, kKeepSelected, kNone };
  Choice choice = Choice::kIgnore;
  int selectedRow = -1;  // -1: none
};

class BridgePort {
 public:
  virtual ~BridgePort() = default;
  // An application message box owned by the main window.
  virtual BoxAnswer ShowBox(const std::string& caption, const std::string& text, BoxIcon icon,
                            BoxButtons buttons) = 0;
  // The progress dialog for `command`, shown modally; it runs the command when it first
  // activates.  `*view` is the open dialog while it is open.
  virtual DialogEnd RunProgressDialog(CIBASE* command, ProgressView** view) = 0;
  // The check results dialog for `command`, the same way.
  virtual DialogEnd RunCheckDialog(CIBASE* command, CheckView** view) = 0;
  virtual LostClustersAnswer AskLostClusters() = 0;
  virtual CrossLinkAnswer AskCrossLinked(const std::vector<CrossLinkRow>& rows) = 0;
};

}  // namespace model
