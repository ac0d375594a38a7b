// The Partition Information report: a tabbed, read-only view of the selected partition.
// Where it lies and its geometry, how its space is used, what the cluster size wastes (FAT)
// and the structures of FAT, HPFS and NTFS volumes, as the CI_INFO command gives them.
//
// The figures come in two stages.  The construction reads the information record and builds
// the report from it; the first activation walks the file system for its statistics under
// the information bridge (the status line, the bar and Cancel follow the walk) and builds the
// report again when the walk succeeded.  Cancel during the walk only raises the flag that the
// walk's next progress report turns into a cancel: the dialog closes once the walk returned.
//
//   auto* dlg = pf::NewForm<TdlgInfo>(owner, &selection);
//   if (dlg->GetErrorCode() != 0) report it and do not show the dialog;
//   else dlg->ShowModal();
//   dlg->Free();
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "engine/kvcodes.h"
#include "platform/forms/all.h"
#include "ui/controls/lngform.h"
#include "ui/main/dlg_command.h"
#include "ui/controls/piechart.h"

class CI_INFO;
struct CI_SELECTION;

namespace ui {

class FormsBridgePort;

class TdlgInfo : public TlngForm, public CommandDialog<CI_INFO> {
  KV_FORMS_CLASS(TdlgInfo, TlngForm)
 public:
  // The help context of each page.
  static constexpr int kHelpDiskUsage = 201, kHelpClusterWaste = 202, kHelpPartInfo = 203, kHelpFatInfo = 204,
                       kHelpNtfsInfo = 205, kHelpHpfsInfo = 206;
  static constexpr int kClientWidth = 432, kClientHeight = 330;

  TdlgInfo(pf::TComponent* owner, CI_SELECTION* selection);
  ~TdlgInfo() override;

  // 0 when the dialog may be shown; else the command's construction error for the opener.
  // The command; null when its construction failed.
  // Whether the page's tab is offered: the pages of the other kinds are not on the page
  // control.
  bool TabVisible(const pf::TTabSheet* page) const;
  bool Cancelled() const { return cancelled_; }
  // True while the statistics walk runs.
  bool Gathering() const { return gathering_; }

  // The words of the HPFS status flags, joined by "," (empty for none).
  static std::string FormatHpfsStatus(uint32_t flags);
  // Fills the visible pages from the command, with "--" for what the statistics would give
  // while there are none.
  void BuildReport();

  pf::TPageControl* tabControl;
  pf::TTabSheet* tabDiskUsage;
  pf::TTabSheet* tabClusterWaste;
  pf::TTabSheet* tabPartInfo;
  pf::TTabSheet* tabFATInfo;
  pf::TTabSheet* tabHPFSInfo;
  pf::TTabSheet* tabNTFSInfo;
  pf::TLabel* lblStatus;
  pf::TProgressBar* progBar;
  pf::TButton* btnOK;
  pf::TButton* btnCancel;
  pf::TButton* btnHelp;

  // Disk Usage.
  TPieChart* pctUsagePie;
  TLegendPanel* lpnUsageUsed;
  TLegendPanel* lpnUsageFree;
  TLegendPanel* lpnUsageBad;
  pf::TLabel *lblUsageUsedVal, *lblUsageFreeVal, *lblUsageBadVal, *lblUsageTotalVal;
  pf::TLabel *lblUsageUsedValMB, *lblUsageFreeValMB, *lblUsageBadValMB, *lblUsageTotalValMB;
  pf::TLabel *lblUsageUsedPercVal, *lblUsageFreePercVal, *lblUsageBadPercVal, *lblUsageTotalPercVal;

  // Cluster Waste.
  pf::TLabel* lblCurClustSizeVal;
  pf::TPanel* pnlBarArea;
  pf::TPanel* pnlDataPerc;
  pf::TPanel* pnlWastedPerc;
  TLegendPanel* lpnClustData;
  TLegendPanel* lpnClustWaste;
  pf::TLabel *lblClustDataVal, *lblClustWasteVal, *lblClustTotalVal;
  pf::TLabel *lblClustDataValMB, *lblClustWasteValMB, *lblClustTotalValMB;
  pf::TMemo* mmoClustMsg;
  // Under the partition figures: why the disk's table was found bad, when it was.
  pf::TMemo* mmoPartMsg;

  // Partition Info.
  pf::TLabel *lblPartTypeVal, *lblSerialNumVal, *lblFPSVal, *lblFPSCHSVal, *lblLPSVal, *lblLPSCHSVal, *lblTPSVal,
      *lblTPSMBVal, *lblPhyGeometryCHSVal;

  // FAT Info.
  pf::TLabel *lblFATSPFValStr, *lblFATRDCValStr, *lblFATFFSVal, *lblFATFDSVal;
  pf::TLabel *lblFATBIFVal, *lblFATBIFValStr, *lblFATBIDVal, *lblFATBIDValStr, *lblFATBIOEAVal, *lblFATBIOEAValStr,
      *lblFATBIVFATVal, *lblFATBIVFATValStr;

  // HPFS Info.
  pf::TLabel *lblHPFSPartStatusValStr, *lblHPFSDBSValStr, *lblHPFSFDBValStr, *lblHPFSHFUValStr;
  pf::TLabel *lblHPFSBIFVal, *lblHPFSBIFValStr, *lblHPFSBUFSVal, *lblHPFSBIDVal, *lblHPFSBIDValStr, *lblHPFSFnodeVal,
      *lblHPFSFnodeValStr, *lblHPFSBRSVal, *lblHPFSBRSValStr, *lblHPFSBEAVal;

  // NTFS Info.
  pf::TLabel *lblNTFSVerVal, *lblNTFSBPSValStr, *lblNTFSClustSizeVal, *lblNTFSMFTVal, *lblNTFSFRSVal;
  pf::TLabel *lblNTFSBIFVal, *lblNTFSBIFValStr, *lblNTFSBUFCVal, *lblNTFSBIIVal, *lblNTFSBIIValStr, *lblNTFSBRSVal,
      *lblNTFSBRSValStr;

  // Event handlers.
  void FormCreate(pf::TObject* sender);
  void FormActivate(pf::TObject* sender);
  void FormCloseQuery(pf::TObject* sender, bool& canClose);
  void FormDestroy(pf::TObject* sender);
  void btnCancelClick(pf::TObject* sender);
  void btnHelpClick(pf::TObject* sender);
  void tabControlChange(pf::TObject* sender);

 private:
  void BuildControls();
  void BuildDiskUsage();
  void BuildClusterWaste();
  void BuildPartInfo();
  void BuildFatInfo();
  void BuildHpfsInfo();
  void BuildNtfsInfo();
  // Keeps the pages of the command's kind on the page control and shows the first.
  void ChoosePages();

  void ReportDiskUsage();
  void ReportClusterWaste();
  void ReportPartInfo();
  void ReportFatInfo();
  void ReportHpfsInfo();
  void ReportNtfsInfo();

  bool cancelled_ = false;
  bool started_ = false;
  bool gathering_ = false;
  int firstHelpContext_ = kHelpPartInfo;
  std::unique_ptr<FormsBridgePort> port_;
};

}  // namespace ui
