// The graphical program's UI bridges.  QJCPPB_UIBRIDGE is the main window's bridge for the
// whole run: message boxes, error boxes, fix questions, and the batch under its progress
// dialog.  QJCPPB_CHKBRIDGE stands in for it while one check runs and turns every finding into
// a row of the check results; QJCPPB_INFBRIDGE while the information dialog gathers its
// figures.  The windows are reached through a BridgePort (not owned), so the logic here runs
// against a fake in tests and against the real dialogs in the program.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/uibridge.h"
#include "ui/model/bridge_port.h"

namespace model {
class VEngine;
}

class QJCPPB_UIBRIDGE : public UIBRIDGE {
 public:
  QJCPPB_UIBRIDGE(PREFERENCES* preferences, model::BridgePort* port);
  ~QJCPPB_UIBRIDGE() override;

  KVRET Progress(const PROGRESS_INFO* info, uint32_t flags) override;
  KVRET DescribeOperation(const BATCH_OP_DESC* operation) override;
  KVRET MessageBox(int32_t titleId, int32_t textId, uint32_t type) override;
  KVRET ConfirmOkCancel(int32_t titleId, int32_t textId, uint32_t type) override;
  KVRET ConfirmYesNo(int32_t titleId, int32_t textId, KVRET defaultAnswer, uint32_t type) override;
  KVRET RunCommand(CIBASE* command) override;
  KVRET ShowError(KVRET code, uint32_t severity, uint32_t paramCount, uint32_t param1,
                  uint32_t param2) override;
  int32_t AskFix(KVRET code, uint32_t severity, uint32_t paramCount, uint32_t param1,
                 uint32_t param2, const uint32_t* items, uint32_t itemCount,
                 uint32_t* value) override;
  void FixResult(KVRET code, uint32_t fixed) override;

  // The two text lookups: a catalogue text (empty outside 0..1443) and an engine code's text
  // (empty for codes without one).
  static std::string GetMessageString(int32_t id);
  static std::string GetErrorText(KVRET code);
  static std::string FileSystemName(int fsClass);
  static std::string PartitionClassName(int partitionClass);

  // When set, the end of a batch reports the disk space the batch freed on the command's
  // partition.  The cluster-size dialog sets it; the end of a batch (RunCommand) and a
  // discard of the pending operations (VEngine::Clear outside a batch) clear it.
  void SetReportFreedSpace(int32_t report) { reportFreed_ = report; }
  int32_t GetReportFreedSpace() const { return reportFreed_; }
  // The command being run, null outside RunCommand.
  CIBASE* GetCurrentCommand() const { return current_; }
  // The windows this bridge opens.
  model::BridgePort* GetPort() const { return port_; }

 protected:
  // The message of a code: its text filled with the given parameters.
  static std::string Message(KVRET code, uint32_t paramCount, uint32_t param1, uint32_t param2);
  // The cross-linked files and lost clusters questions; the fix code, 0 for none.
  int32_t AskCrossLinked(const uint32_t* items, uint32_t itemCount, uint32_t* value);
  int32_t AskLostClusters();

  model::BridgePort* port_;
  CIBASE* current_ = nullptr;

 private:
  // Where the partition of the batch lies, taken by value when the batch starts: the batch
  // rebuilds the model, so the command's partition object may be gone when the last report
  // comes.  The partition is found again by disk and start sector.
  struct FreedSpaceProbe {
    bool valid = false;
    model::VEngine* engine = nullptr;
    size_t drive = 0;
    uint32_t start = 0;
    uint32_t scan = 0;  // the model's scan count when the batch started
  };
  // The used sectors of the probed partition as they are now; false when it is not there.
  // A model rebuilt since the batch started is read as it is; one that is not (the batch's
  // last report comes before Apply rebuilds the model) still holds the figures from before
  // the batch, so the volume's usage is read again from the disk.
  static bool UsedSectorsNow(const FreedSpaceProbe& probe, uint32_t* used);
  KVRET Cancelled(uint32_t flags) const;

  model::ProgressView* progress_ = nullptr;
  int32_t reportFreed_ = 0;
  uint32_t usedBefore_ = 0;
  FreedSpaceProbe probe_;
};

class QJCPPB_CHKBRIDGE : public QJCPPB_UIBRIDGE {
 public:
  QJCPPB_CHKBRIDGE(PREFERENCES* preferences, model::BridgePort* port);
  ~QJCPPB_CHKBRIDGE() override;

  KVRET Progress(const PROGRESS_INFO* info, uint32_t flags) override;
  KVRET RunCommand(CIBASE* command) override;
  KVRET ShowError(KVRET code, uint32_t severity, uint32_t paramCount, uint32_t param1,
                  uint32_t param2) override;
  int32_t AskFix(KVRET code, uint32_t severity, uint32_t paramCount, uint32_t param1,
                 uint32_t param2, const uint32_t* items, uint32_t itemCount,
                 uint32_t* value) override;
  void FixResult(KVRET code, uint32_t fixed) override;

 private:
  model::CheckView* check_ = nullptr;
};

class QJCPPB_INFBRIDGE : public QJCPPB_UIBRIDGE {
 public:
  QJCPPB_INFBRIDGE(PREFERENCES* preferences, model::BridgePort* port);
  ~QJCPPB_INFBRIDGE() override;

  KVRET Progress(const PROGRESS_INFO* info, uint32_t flags) override;
  // Runs nothing: the information dialog runs its gathering itself.
  KVRET RunCommand(CIBASE* command) override;

  // The information dialog sets its view before the gathering and clears it after.
  void SetInfoView(model::InfoView* view) { info_ = view; }
  model::InfoView* GetInfoView() const { return info_; }

 private:
  model::InfoView* info_ = nullptr;
};

// Runs a check command under a check bridge that stands in for the installed bridge while the
// check runs: built with the installed bridge's preferences, installed, then the previous
// bridge put back and the check bridge deleted.  The check bridge's RunCommand result.
KVRET RunUnderCheckBridge(CIBASE* command, model::BridgePort* port);

// Runs the information command's walk (its Execute) under an information bridge that stands
// in for the installed bridge: built with the installed bridge's preferences, driving `view`,
// installed for the walk; whatever the walk does, the previous bridge is put back before the
// information bridge goes.  The walk's result.
KVRET RunUnderInfoBridge(CIBASE* command, model::BridgePort* port, model::InfoView* view);
