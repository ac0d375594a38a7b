/*
 * Shows, for eight cluster sizes, how a partition's space would split into data and waste, and
 * lets the user choose a new size. The constructor builds the rows, creates the command, decides
 * from its size mask and the 64 K preference which rows are offered, and then fills in the
 * figures. A choice in the list goes to the command first, and the display is then refreshed from
 * what the command holds. OK hides the form, commits, and keeps the bridge's freed-space flag in
 * step with whether anything was actually queued.
 */
#include "ui/main/dlg_clusters.h"

#include <algorithm>

#include "engine/kvpref.h"
#include "engine/uibridge.h"
#include "ui/controls/ivlocale.h"
#include "ui/main/dlg_layout.h"
#include "ui/main/dlg_prefs.h"
#include "ui/model/bridge_ui.h"
#include "ui/model/qj_gui.h"
#include "ui/model/resize_track.h"
#include "ui/model/vengine.h"
#include "ui/model/vpartition.h"

namespace ui {

using namespace platform::forms;
using model::QJ_GUI;

namespace {

// Catalogue texts.
constexpr int kMsgRangeMB = 104;     // " MB" after a size range
constexpr int kMsgWastedMB = 105;    // " MB" after the waste
constexpr int kMsgNewMB = 106;       // " MB" after the new size
constexpr int kMsgCurrentMB = 107;   // " MB" after the current size
// The note numbers must stay nonzero, because RowNotes uses 0 to mean that a row is offered.
constexpr int kMsgNotAllowed = 108;  // "Not Allowed"
constexpr int kMsgNotEnabled = 110;  // "Not Enabled"
constexpr int kMsgTooMuchWaste = 112;  // "Too much waste"

// Percentages at or below this show no figure in their part of a bar.
constexpr int kSmallestShownPercent = 10;

constexpr int kMargin = 12, kValueLeft = 150, kValueWidth = 110;
constexpr int kButtonWidth = 75, kButtonHeight = 25;
// The rows: the size, the bar, the waste in MB, the note.
constexpr int kRowTop = 124, kRowStep = 24, kRowHeight = 20;
constexpr int kBarLeft = 56, kBarWidth = 172, kBarBevel = 2;
constexpr int kWasteLeft = 232, kWasteWidth = 64;
// The columns must not overlap: the bar ends at 228 before the waste at 232, which ends at 296
// before the notes at 304. The notes end at 424, leaving the 12-pixel margin of the 436-pixel
// client width.
constexpr int kNoteLeft = 304, kNoteWidth = 120;
// With eight rows this is 124 + 8 * 24 + 44 = 360; the last 44 pixels hold the buttons.
constexpr int kClientWidth = 436, kClientHeight = kRowTop + TdlgClustAnalysis::kRows * kRowStep + 44;

// Used inside component names, hence no spaces, unlike kRowTexts. Row 1 with "pnl" and "Bar"
// becomes "pnl1KBar".
const char* const kNameSuffix[TdlgClustAnalysis::kRows] = {"512", "1K", "2K", "4K", "8K", "16K", "32K", "64K"};

std::string Named(const char* prefix, int row, const char* suffix = "") {
  return std::string(prefix) + kNameSuffix[row] + suffix;
}

// Creates one coloured section of a bar, disabled and without text. The caption stays blank unless
// UpdateBars finds the share large enough to print.
TPanel* BarPart(TComponent* owner, TWinControl* bar, const std::string& name, TColor color, TAlign align) {
  auto* part = new TPanel(owner);
  part->SetName(name);
  part->SetParent(bar);
  part->SetBevelOuter(TBevelCut::bvNone);
  part->SetColor(color);
  part->Font().SetColor(clWhite);
  part->SetCaption("");
  part->SetAlign(align);
  part->SetEnabled(false);
  return part;
}

}  // namespace

// Row r holds 512 << r bytes, and bit r of the command's size mask stands for the same row. This
// table, kRowTexts and kNameSuffix must keep the same order.
const std::array<uint32_t, TdlgClustAnalysis::kRows> TdlgClustAnalysis::kClusterBytes = {
    512, 1024, 2048, 4096, 8192, 16384, 32768, 65536};
const std::array<const char*, TdlgClustAnalysis::kRows> TdlgClustAnalysis::kRowTexts = {
    "512", "1 K", "2 K", "4 K", "8 K", "16 K", "32 K", "64 K"};

// Sizes above 512 are taken to be whole kilobytes, as the division drops any remainder: 4096 gives
// "4 K".
std::string TdlgClustAnalysis::ClusterSizeText(uint32_t bytes) {
  return bytes <= 512 ? std::to_string(bytes) : std::to_string(bytes / 1024) + " K";
}

// Returns a catalogue text number for each row, or 0 for a row the user may choose. With mask
// 0x0C, rows 0 and 1 are "Not Allowed", rows 2 and 3 are 0, and the larger ones are "Too much
// waste". An empty mask makes every row "Not Allowed", before the 64 K rule is applied.
std::array<int, TdlgClustAnalysis::kRows> TdlgClustAnalysis::RowNotes(uint32_t mask, bool allow64K) {
  std::array<int, kRows> notes{};
  // Sizes below the smallest offered one are not allowed; those above it waste too much.
  bool noneOfferedYet = true;
  for (int row = 0; row < kRows; ++row) {
    // The 64 K row needs both its mask bit and the preference; for the other rows the bit alone
    // decides.
    const bool offered = (mask & (1u << row)) != 0 && (row != kRow64K || allow64K);
    if (offered) noneOfferedYet = false;
    else notes[row] = noneOfferedYet ? kMsgNotAllowed : kMsgTooMuchWaste;
  }
  // Replaces whichever note the loop gave the 64 K row, so the user sees that the preference is
  // the reason.
  if (!allow64K) notes[kRow64K] = kMsgNotEnabled;
  return notes;
}

// Keeps the selection pointer for later use by Allow64K and PendingCount, so the selection must
// outlive the dialog's use of them.
TdlgClustAnalysis::TdlgClustAnalysis(TComponent* owner, CI_SELECTION* selection)
    : TlngForm(owner), selection_(selection) {
  BuildControls();
  OnCreate = [this](TObject* s) { FormCreate(s); };
  OnDestroy = [this](TObject* s) { FormDestroy(s); };

  // When this fails, the rows keep the "Not Allowed" text from BuildRow and the list stays empty;
  // the methods that use command_ check it for null.
  if (!MakeCommand(CI_TYPE_CLUSTER_SIZE, selection)) return;
  if (QJ_GUI* gui = QJ_GUI::Instance(); gui != nullptr && command_->GetPartition() != nullptr)
    SetCaption(Caption() + " - " + gui->GetCaption(*command_->GetPartition()));
  lblCurPartSizeVal->SetCaption(Mb(command_->GetOrigSizeMB()) + GetMessageText(kMsgCurrentMB));
  lblCurClustSizeVal->SetCaption(ClusterSizeText(command_->GetClusterSize()));

  const uint32_t mask = command_->GetClusterSizeMask();
  const std::array<int, kRows> notes = RowNotes(mask, Allow64K());
  cbxClustSize->Items.Clear();
  for (int row = 0; row < kRows; ++row) {
    usedPanels[row]->SetEnabled(true);
    wastePanels[row]->SetEnabled(true);
    // An empty caption marks an offered row, and UpdateBars later writes the size range only into
    // empty captions. This loop therefore has to run before UpdateBars.
    noteLabels[row]->SetCaption(notes[row] != 0 ? GetMessageText(notes[row]) : "");
    // Rows with a note never reach the list, and their bar stays disabled, although UpdateBars
    // still draws their figures.
    if (notes[row] != 0) continue;
    // The byte count is the row's value, so the change handler can pass it straight to the command
    // whatever rows were left out.
    cbxClustSize->Add(row == kRow64K ? "64 K (NT)" : kRowTexts[row], static_cast<int>(kClusterBytes[row]));
    bars[row]->SetEnabled(true);
  }
  UpdateBars();
  UpdateSelection();
}

TdlgClustAnalysis::~TdlgClustAnalysis() = default;

// Creates the controls at fixed positions and without partition data, so it can run before the
// command exists.
void TdlgClustAnalysis::BuildControls() {
  DialogFrame(this, "dlgClustAnalysis", "Resize Clusters", kClientWidth, kClientHeight);

  const auto label = [this](const char* name, int left, int top, int width, const char* caption) {
    auto* l = MakeControl<TLabel>(this, this, name, left, top, width, 13);
    l->SetCaption(caption);
    return l;
  };
  lblCurClustSize = label("lblCurClustSize", kMargin, 14, kValueLeft - kMargin, "Current cluster size:");
  lblCurClustSizeVal = label("lblCurClustSizeVal", kValueLeft, 14, kValueWidth, "");
  lblCurPartSize = label("lblCurPartSize", kMargin, 34, kValueLeft - kMargin, "Current partition size:");
  lblCurPartSizeVal = label("lblCurPartSizeVal", kValueLeft, 34, kValueWidth, "");
  lblNewClustSize = label("lblNewClustSize", kMargin, 58, kValueLeft - kMargin, "&New cluster size:");
  cbxClustSize = MakeControl<TComboBoxInt>(this, this, "cbxClustSize", kValueLeft, 54, 90, 21);
  cbxClustSize->SetStyle(TComboBoxStyle::csDropDownList);
  cbxClustSize->TabOrder = 0;
  cbxClustSize->OnChange = [this](TObject* s) { cbxClustSizeChange(s); };
  lblNewClustSize->FocusControl = cbxClustSize;
  lblNewPartSize = label("lblNewPartSize", kMargin, 82, kValueLeft - kMargin, "New partition size:");
  lblNewPartSizeVal = label("lblNewPartSizeVal", kValueLeft, 82, kValueWidth, "");

  lblHdrClustSize = label("lblHdrClustSize", kMargin, 106, kBarLeft - kMargin, "Cluster");
  lblHdrUsage = label("lblHdrUsage", kBarLeft, 106, kBarWidth, "Data / Waste");
  lblHdrWasted = label("lblHdrWasted", kWasteLeft, 106, kWasteWidth, "Wasted");
  lblHdrWasted->SetAlignment(TAlignment::taRightJustify);
  lblHdrPartSize = label("lblHdrPartSize", kNoteLeft, 106, kNoteWidth, "Partition sizes");
  for (int row = 0; row < kRows; ++row) BuildRow(row, kRowTop + row * kRowStep);

  const int buttonTop = kClientHeight - kButtonHeight - 10;
  // Works back from the right edge: 436 - 225 - 16 - 12 = 183, which puts the three buttons at
  // 183, 266 and 349.
  const int buttonsLeft = kClientWidth - 3 * kButtonWidth - 2 * 8 - kMargin;
  btnOK = MakeControl<TButton>(this, this, "btnOK", buttonsLeft, buttonTop, kButtonWidth, kButtonHeight);
  btnOK->SetCaption("OK");
  btnOK->SetDefault(true);
  btnOK->TabOrder = 1;
  btnOK->OnClick = [this](TObject* s) { btnOKClick(s); };
  btnCancel = MakeControl<TButton>(this, this, "btnCancel", buttonsLeft + kButtonWidth + 8, buttonTop, kButtonWidth,
                                   kButtonHeight);
  btnCancel->SetCaption("Cancel");
  btnCancel->Cancel = true;
  btnCancel->TabOrder = 2;
  btnCancel->OnClick = [this](TObject* s) { btnCancelClick(s); };
  btnHelp = MakeControl<TButton>(this, this, "btnHelp", buttonsLeft + 2 * (kButtonWidth + 8), buttonTop,
                                 kButtonWidth, kButtonHeight);
  btnHelp->SetCaption("&Help");
  btnHelp->TabOrder = 3;
  btnHelp->OnClick = [this](TObject* s) { btnHelpClick(s); };
  SetActiveControl(cbxClustSize);
}

void TdlgClustAnalysis::BuildRow(int row, int top) {
  rowLabels[row] = MakeControl<TLabel>(this, this, Named("lblClust", row).c_str(), kMargin, top + 4,
                                       kBarLeft - kMargin - 4, 13);
  rowLabels[row]->SetCaption(kRowTexts[row]);
  TPanel* bar = MakeControl<TPanel>(this, this, Named("pnl", row, "Bar").c_str(), kBarLeft, top, kBarWidth, kRowHeight);
  bar->SetBevelOuter(TBevelCut::bvNone);
  bar->SetBorderStyle(TBorderStyle::bsSingle);
  bar->SetBevelWidth(kBarBevel);
  bar->SetColor(clGray);
  bar->SetCaption("");
  bar->SetEnabled(false);
  bars[row] = bar;
  // The waste part first, so that the data part fills what it leaves.
  wastePanels[row] = BarPart(this, bar, Named("pnl", row, "BarWaste"), clAqua, TAlign::alRight);
  wastePanels[row]->Font().SetColor(clBlack);
  // Zero width until UpdateBars sizes it, so the data part fills the bar at first.
  wastePanels[row]->SetBounds(0, 0, 0, kRowHeight);
  usedPanels[row] = BarPart(this, bar, Named("pnl", row, "BarUsed"), clBlue, TAlign::alClient);
  wasteLabels[row] = MakeControl<TLabel>(this, this, Named("lblWasted", row).c_str(), kWasteLeft, top + 4,
                                         kWasteWidth, 13);
  wasteLabels[row]->SetAlignment(TAlignment::taRightJustify);
  wasteLabels[row]->SetCaption("");
  noteLabels[row] = MakeControl<TLabel>(this, this, Named("lblPartSize", row).c_str(), kNoteLeft, top + 4,
                                        kNoteWidth, 13);
  // A placeholder that remains only if the command cannot be created; otherwise the constructor
  // overwrites or clears it.
  noteLabels[row]->SetCaption(GetMessageText(kMsgNotAllowed));
}

// Missing preferences count as 64 K clusters not being enabled.
bool TdlgClustAnalysis::Allow64K() const {
  const PREFERENCES* preferences = RunPreferences(selection_);
  return preferences != nullptr && preferences->Allow64KClusters();
}

std::string TdlgClustAnalysis::Mb(double mb) const {
  const TIvFormatSettings& f = FormatSettings();
  return model::FormatMbText(mb, f.ThousandSeparator, f.DecimalSeparator);
}

// Asks the command about each size, offered or not, and turns the sector counts into percentages,
// strip widths and MB texts. It runs once, from the constructor; it does not clear earlier
// percentages or ranges, so a repeated call would have to reset those captions first.
void TdlgClustAnalysis::UpdateBars() {
  if (command_ == nullptr) return;
  // The width inside the bevels, 172 - 2 * 2 = 168 for a bar as built; the rows share one width,
  // so the first serves for all.
  const int inner = bars[0]->Width() - 2 * bars[0]->BevelWidth();
  for (int row = 0; row < kRows; ++row) {
    uint32_t allocated = 0, wasted = 0, minimum = 0, maximum = 0;
    command_->GetClusterSizeInfo(kClusterBytes[row], &allocated, &wasted, &minimum, &maximum);
    // The counts are unsigned, so a waste larger than the allocation would wrap to a huge number;
    // it gives 0 data instead. For example, 1000 allocated and 250 wasted leave 750.
    const uint32_t data = allocated > wasted ? allocated - wasted : 0;
    const model::Percentages p = QJ_GUI::ThreePercentages(data, wasted, 0);
    // A share of 10 still takes up its part of the bar but prints nothing; 11 prints "11%".
    if (p.a > kSmallestShownPercent) usedPanels[row]->SetCaption(std::to_string(p.a) + "%");
    if (p.b > kSmallestShownPercent) wastePanels[row]->SetCaption(std::to_string(p.b) + "%");
    wastePanels[row]->SetBounds(0, 0, static_cast<int>(QJ_GUI::PercentOf(p.b, inner)), wastePanels[row]->Height());
    wasteLabels[row]->SetCaption(Mb(QJ_GUI::SectorsToMB(wasted)) + GetMessageText(kMsgWastedMB));
    if (noteLabels[row]->Caption().empty())
      noteLabels[row]->SetCaption(Mb(QJ_GUI::SectorsToMB(minimum)) + " - " + Mb(QJ_GUI::SectorsToMB(maximum)) +
                                  GetMessageText(kMsgRangeMB));
  }
  // Keeps the note in place even if its earlier text was empty and the loop above wrote a range
  // over it.
  if (!Allow64K()) noteLabels[kRow64K]->SetCaption(GetMessageText(kMsgNotEnabled));
}

// Takes the command's size as the truth and moves the list to it, so the two agree even if the
// command holds another size than the one picked. If no row has that size, the selection is left
// as it is.
void TdlgClustAnalysis::UpdateSelection() {
  if (command_ == nullptr) return;
  const int current = static_cast<int>(command_->GetClusterSize());
  if (cbxClustSize->GetVal(kCurrentLine) != current)
    for (int i = 0; i < cbxClustSize->Items.Count(); ++i)
      if (cbxClustSize->GetVal(i) == current) cbxClustSize->SetItemIndex(i);
  lblNewPartSizeVal->SetCaption(Mb(command_->GetSizeMB()) + GetMessageText(kMsgNewMB));
}

void TdlgClustAnalysis::FormCreate(TObject*) {
  Application->SetScreenCursor(crDefault);
  HelpContext = kHelpContext;
}

// Releases the command when the form is destroyed; the null checks in the other methods cover the
// time after this.
void TdlgClustAnalysis::FormDestroy(TObject*) { command_.reset(); }

void TdlgClustAnalysis::cbxClustSizeChange(TObject*) {
  if (command_ == nullptr || cbxClustSize->ItemIndex() < 0) return;
  command_->SetClusterSize(static_cast<uint32_t>(cbxClustSize->GetVal(kCurrentLine)));
  UpdateSelection();
}

// Commits the chosen size. The order matters: the old flag and pending count are read first, the
// flag is raised, the command is committed, and the flag is put back if nothing was queued.
void TdlgClustAnalysis::btnOKClick(TObject*) {
  if (command_ == nullptr) {
    SetModalResult(mrCancel);
    return;
  }
  // The bridge reports the space recovered while the pending operations run.  A commit that
  // records nothing (an error, a question answered No) leaves the flag as it was, so that no
  // other batch reports space on this partition's account.
  auto* bridge = dynamic_cast<QJCPPB_UIBRIDGE*>(kvInstalledUiBridge());
  // If the installed bridge is of another kind, the cast gives null and the flag handling is
  // skipped, but the commit still goes ahead.
  const int32_t reportBefore = bridge != nullptr ? bridge->GetReportFreedSpace() : 0;
  const int pendingBefore = PendingCount();
  if (bridge != nullptr && command_->IsClusterSizeChanged() != 0) bridge->SetReportFreedSpace(1);
  // Hiding and then running the message loop lets the window disappear before the commit starts.
  Hide();
  Application->ProcessMessages();
  const KVRET result = command_->Commit();
  // Three pending operations before and three after mean nothing was queued. The saved value is
  // restored rather than 0, so a flag raised by an earlier change survives.
  if (bridge != nullptr && (result != KV_OK || PendingCount() == pendingBefore))
    bridge->SetReportFreedSpace(reportBefore);
  if (result != KV_OK) {
    kvUiBridge().ShowError(result, CI_ERROR_SEVERITY, 0, 0, 0);
    SetModalResult(mrCancel);
    return;
  }
  SetModalResult(mrOk);
}

// Without a selection or engine both readings are 0, so btnOKClick treats the commit as having
// queued nothing and restores the flag.
int TdlgClustAnalysis::PendingCount() const {
  return selection_ != nullptr && selection_->engine != nullptr ? selection_->engine->GetPendingCount() : 0;
}

void TdlgClustAnalysis::btnCancelClick(TObject*) { SetModalResult(mrCancel); }

void TdlgClustAnalysis::btnHelpClick(TObject*) { Application->HelpContext(kHelpContext); }

}  // namespace ui
