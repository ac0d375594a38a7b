// The Resize Clusters dialog: for a FAT partition, one row per cluster size from 512 bytes to
// 64 K with the data and waste that size would give (a bar), the waste in MB and the
// partition sizes the size allows (or why it is not offered), and a list of the sizes the
// user may choose.  OK commits the cluster-size command; the bridge then reports the space
// the change recovered at the end of the batch.
//
//   auto* dlg = NewForm<TdlgClustAnalysis>(owner, &selection);
//   if (dlg->GetErrorCode() != 0) report it and do not show the dialog;
//   else dlg->ShowModal();
//   dlg->Free();
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/kvcodes.h"
#include "platform/forms/all.h"
#include "ui/controls/lngform.h"
#include "ui/main/dlg_command.h"
#include "ui/controls/valuelists.h"
#include "ui/model/ci_resize.h"

namespace ui {

namespace pf = platform::forms;

class TdlgClustAnalysis : public TlngForm, public CommandDialog<CI_RESIZE> {
  KV_FORMS_CLASS(TdlgClustAnalysis, TlngForm)
 public:
  static constexpr int kHelpContext = 94;
  static constexpr int kRows = 8;
  // The row of 64 K clusters, which only Windows NT reads.
  static constexpr int kRow64K = 7;

  TdlgClustAnalysis(pf::TComponent* owner, CI_SELECTION* selection);
  ~TdlgClustAnalysis() override;

  // 0 when the dialog may be shown; else the command's construction error for the opener.
  // The command; null when its construction failed.

  // The byte value and row text of every row ("512", "1 K" ... "64 K").
  static const std::array<uint32_t, kRows> kClusterBytes;
  static const std::array<const char*, kRows> kRowTexts;
  // The text of a cluster size in bytes: "512" up to 512, else "<n> K".
  static std::string ClusterSizeText(uint32_t bytes);
  // The note of every row before the figures are read: 0 for a size the list offers (its
  // range of partition sizes follows), else the catalogue id of why it is not offered.
  // `mask` bit i: cluster size 512 << i allowed.
  static std::array<int, kRows> RowNotes(uint32_t mask, bool allow64K);

  pf::TLabel* lblCurClustSize;
  pf::TLabel* lblCurClustSizeVal;
  pf::TLabel* lblCurPartSize;
  pf::TLabel* lblCurPartSizeVal;
  pf::TLabel* lblNewClustSize;
  TComboBoxInt* cbxClustSize;
  pf::TLabel* lblNewPartSize;
  pf::TLabel* lblNewPartSizeVal;
  pf::TLabel* lblHdrClustSize;
  pf::TLabel* lblHdrUsage;
  pf::TLabel* lblHdrWasted;
  pf::TLabel* lblHdrPartSize;
  pf::TButton* btnOK;
  pf::TButton* btnCancel;
  pf::TButton* btnHelp;

  // The rows: bars, their data and waste parts, the waste in MB, the notes.
  std::array<pf::TLabel*, kRows> rowLabels{};
  std::array<pf::TPanel*, kRows> bars{};
  std::array<pf::TPanel*, kRows> usedPanels{};
  std::array<pf::TPanel*, kRows> wastePanels{};
  std::array<pf::TLabel*, kRows> wasteLabels{};
  std::array<pf::TLabel*, kRows> noteLabels{};

  void FormCreate(pf::TObject* sender);
  void FormDestroy(pf::TObject* sender);
  void btnOKClick(pf::TObject* sender);
  void btnCancelClick(pf::TObject* sender);
  void btnHelpClick(pf::TObject* sender);
  void cbxClustSizeChange(pf::TObject* sender);

  // Selects the command's cluster size in the list and shows the size it gives.
  virtual void UpdateSelection();
  // The bars, the waste and the size range of every row, from the command's figures.
  virtual void UpdateBars();

 private:
  void BuildControls();
  void BuildRow(int row, int top);
  bool Allow64K() const;
  int PendingCount() const;
  std::string Mb(double mb) const;

  CI_SELECTION* selection_;
};

}  // namespace ui
