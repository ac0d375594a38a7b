/*
 * Shows the figures of one partition on tabbed pages and gathers the slower statistics while the
 * dialog is already open. The constructor builds all pages, creates the CI_INFO command, detaches
 * the pages that do not suit its kind and writes a first report. The first activation runs the
 * command under a bridge that drives the status label, bar and Cancel button, then writes the
 * report again with what was found. Cancel button, close box and gauge share the flag cancelled_,
 * while gathering_ tells the handlers that the window must stay until the command returns.
 */
#include "ui/main/dlg_info.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/ntfs/ntfs_check.h"
#include "engine/uibridge.h"
#include "ui/controls/ivlocale.h"
#include "ui/controls/message_catalogue.h"
#include "ui/controls/message_format.h"
#include "ui/main/bridge_forms.h"
#include "ui/main/dlg_layout.h"
#include "ui/model/bridge_ui.h"
#include "ui/model/ci_info.h"
#include "ui/model/qj_gui.h"
#include "ui/model/resize_track.h"
#include "ui/model/vfilesystem.h"
#include "ui/model/vpartition.h"

namespace ui {

using namespace platform::forms;
using model::QJ_GUI;

namespace {

// Catalogue texts of the report.
constexpr int kMsgCaption = 541;        // "Partition Information - "
constexpr int kMsgClusterNote = 536;    // "Disk space is allocated one cluster at a time. ..."
constexpr int kMsgNoSerial = 537;       // "None"
constexpr int kMsgFirstChs = 555;       // "(Cyl %s, Hd %s, Sect %s)"
constexpr int kMsgLastChs = 554;        // "(Cyl %s, Hd %s, Sect %s)"
constexpr int kMsgTotalMB = 573;        // "(%s MB)"
constexpr int kMsgGeometry = 562;       // "%s Cyls, %s hds, %s Sects"
constexpr int kMsgClusterBytes = 557;   // "%d Bytes"
constexpr int kMsgFatSize = 564;        // "%s in each of %s FATs"
constexpr int kMsgUnlimited = 551;      // "Unlimited"
constexpr int kMsgRootSize = 563;       // "%s entries in %s sectors"
constexpr int kMsgHpfsDirBlocks = 570;  // "%s out of %s"
constexpr int kMsgHpfsHotFixes = 569;   // "%s out of %s"
constexpr int kMsgNtfsSectorBytes = 571;   // "%s (512 bytes per physical sector)"
constexpr int kMsgNtfsClusterBytes = 561;  // "%s bytes (%s sectors per cluster)"
constexpr int kMsgNtfsClusterK = 567;      // "%s K bytes (%s sectors per cluster)"
constexpr int kMsgNtfsRecordBytes = 560;   // "%s bytes"
constexpr int kMsgNtfsRecordK = 566;       // "%s K bytes"
constexpr int kMsgClose = 553;          // "&Close"

// A sentence of a statistics row: its text with the figures, and the same text for "--".
struct Sentence {
  // Both are catalogue message numbers. The second text receives the "--" strings in place of the
  // figures.
  int withFigures, withoutFigures;
};
constexpr Sentence kFatFiles{440, 441}, kFatDirs{436, 437}, kFatEas{432, 433}, kFatLongNames{434, 435};
constexpr Sentence kHpfsFiles{442, 443}, kHpfsDirs{438, 439}, kHpfsFnodes{430, 431}, kHpfsReserved{450, 451};
constexpr Sentence kNtfsFiles{444, 445}, kNtfsIndexes{447, 448}, kNtfsReserved{452, 453};

// The words of the HPFS status flags by bit: the word when it comes first and after a comma.
constexpr struct {
  // FormatHpfsStatus goes through the table in this order. Bit 1 comes first and so cannot follow
  // a comma, which is why its two numbers may be equal.
  uint32_t bit;
  int first, later;
} kHpfsStatusWords[] = {{1, 426, 426}, {2, 460, 461}, {4, 455, 456}, {8, 463, 464}, {16, 538, 539}};

// The HPFS layout of the statistics record, as 32-bit words: the byte figures are 64-bit.
constexpr size_t kHpfsFileBytes = 0, kHpfsUnusedBytes = 2, kHpfsDirBytes = 4, kHpfsFnodeBytes = 6,
                 kHpfsReservedBytes = 8, kHpfsFileSectors = 18, kHpfsDirSectors = 19, kHpfsFnodeSectors = 20,
                 kHpfsReservedSectors = 21, kHpfsFileCount = 26, kHpfsDirCount = 27, kHpfsEaBytes = 28;

// The file-system type for which the FAT page gives the root directory as unlimited instead of
// counting entries.
constexpr uint8_t kFsTypeFat32 = 13;
constexpr const char* kNoFigure = "--";
// A share of 5 percent or less gets no caption in the cluster bar; 6 is the first to be written.
constexpr int kShownPercentAbove = 5;
constexpr uint32_t kSectorBytes = 512, kBytesPerK = 1024;

// Layout.
constexpr int kMargin = 8, kButtonWidth = 75, kButtonHeight = 25, kLineHeight = 13;
// Also the base for widths inside the pages, so changing it moves the right edge of labels, memos
// and separators.
constexpr int kPageWidth = 416, kPageHeight = 262;

// Joins two neighbouring words, the low one first: 5 followed by 1 gives 4294967301. The word
// after the given index must belong to the record. Widening before the shift keeps the high half
// from being lost.
uint64_t Wide(const FS_CHECK_INFO& record, size_t word) {
  return uint64_t{record.words[word + 1]} << 32 | record.words[word];
}

// N(x): whole number grouped by the form layer's thousands separator.
std::string N(uint64_t value) {
  // Separators go in from the right, so earlier positions stay valid: 1234567 becomes 1234,567 and
  // then 1,234,567 with a comma as separator. Numbers of up to three digits stay as they are.
  std::string digits = std::to_string(value);
  const char separator = FormatSettings().ThousandSeparator;
  for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, 1, separator);
  return digits;
}

// MB1(x): one decimal, grouped, with the form layer's separators.
std::string MB1(double mb) {
  const TIvFormatSettings& f = FormatSettings();
  return model::FormatMbText(mb, f.ThousandSeparator, f.DecimalSeparator);
}

// The arguments must match the placeholders of the catalogue text in number and order.
std::string Msg(int number, std::initializer_list<FormatArg> args) {
  return FormatMessage(MessageText(number), args);
}

// The empty result blanks the panel's caption; 25 gives "25 %".
std::string PercentCaption(uint32_t percent) {
  return percent > kShownPercentAbove ? std::to_string(percent) + " %" : "";
}

// The status label, bar and Cancel of the dialog as the information bridge drives them.  The
// message pump runs at most once per interval; a close of the window while the walk runs
// (its close box) is taken as Cancel, so that the window stays until the walk has returned.
class InfoGaugeView : public FormsGaugeView {
 public:
  // The base class and this view get the same pointer, which is the dialog's cancelled_, so a
  // cancel noticed in either place ends the same walk.
  InfoGaugeView(TdlgInfo& dlg, bool* cancelled)
      : FormsGaugeView(dlg.lblStatus, dlg.progBar, dlg.btnCancel, cancelled), dlg_(dlg), cancelled_(cancelled) {}
  void ProcessMessages() override {
    // Pumping on every progress report would slow the walk; the interval limits it to about fifty
    // times a second.
    if (PumpDue(lastPumpMs_, kPumpIntervalMs)) Application->ProcessMessages();
    if (dlg_.ModalResult() != mrNone) {
      *cancelled_ = true;
      // Back to none, since a modal result left standing would end the modal loop. FormActivate
      // sets the final result after the walk.
      dlg_.SetModalResult(mrNone);
    }
  }

 private:
  static constexpr int kPumpIntervalMs = 20;
  TdlgInfo& dlg_;
  bool* cancelled_;
  int64_t lastPumpMs_ = -1;
};

TLabel* MakeLabel(TComponent* owner, TWinControl* parent, const char* name, int left, int top, int width,
             const std::string& caption, TAlignment alignment = TAlignment::taLeftJustify) {
  TLabel* label = MakeControl<TLabel>(owner, parent, name, left, top, width, kLineHeight);
  // Fixed width, because a right-aligned figure has to keep its right edge whatever its length.
  label->SetAutoSize(false);
  label->SetAlignment(alignment);
  // Captions can contain an ampersand, which would otherwise be taken as the mark of an
  // accelerator key.
  label->ShowAccelChar = false;
  label->SetCaption(caption);
  return label;
}

// Setting the page control is what attaches the page; ChoosePages undoes this for pages that are
// not wanted, and TabVisible tests it.
TTabSheet* Page(TComponent* owner, TPageControl* control, const char* name, const char* caption) {
  auto* page = new TTabSheet(owner);
  page->SetName(name);
  page->SetCaption(caption);
  page->SetPageControl(control);
  return page;
}

TLegendPanel* Legend(TComponent* owner, TWinControl* parent, const char* name, int left, int top, TColor color) {
  TLegendPanel* legend = MakeControl<TLegendPanel>(owner, parent, name, left, top, 14, 12);
  legend->SetCaption("");
  legend->SetColor(color);
  return legend;
}

}  // namespace

// The controls come first because the report writes into them. On failure the error code stays for
// the caller and the command is dropped, so BuildReport and FormActivate return early.
TdlgInfo::TdlgInfo(TComponent* owner, CI_SELECTION* selection) : TlngForm(owner) {
  BuildControls();
  command_ = std::make_unique<CI_INFO>(CI_TYPE_INFO, selection);
  errorCode_ = command_->GetErrorCode();
  if (errorCode_ != KV_OK) {
    command_.reset();
    return;
  }
  std::string caption = GetMessageText(kMsgCaption);
  // Without a QJ_GUI instance or a partition the title remains the bare catalogue text.
  if (QJ_GUI* gui = QJ_GUI::Instance(); gui != nullptr && command_->GetPartition() != nullptr)
    caption += gui->GetCaption(*command_->GetPartition());
  SetCaption(caption);
  // Has to precede BuildReport, which fills just the pages still attached.
  ChoosePages();
  mmoClustMsg->Lines.Clear();
  mmoClustMsg->Lines.Add(GetMessageText(kMsgClusterNote));
  // First of two reports: it shows what the command knows at once, and rows that need statistics
  // read "--" until the command has them.
  BuildReport();
}

TdlgInfo::~TdlgInfo() = default;

// ---- The form ---------------------------------------------------------------------------------

void TdlgInfo::BuildControls() {
  // Builds the pages of all kinds, whatever the partition is; the command does not exist yet at
  // this point.
  DialogFrame(this, "dlgInfo", "Partition Information", kClientWidth, kClientHeight);

  tabControl = MakeControl<TPageControl>(this, this, "tabControl", kMargin, kMargin, kPageWidth, kPageHeight);
  tabDiskUsage = Page(this, tabControl, "tabDiskUsage", "Disk Usage");
  tabClusterWaste = Page(this, tabControl, "tabClusterWaste", "Cluster Waste");
  tabPartInfo = Page(this, tabControl, "tabPartInfo", "Partition Info");
  tabFATInfo = Page(this, tabControl, "tabFATInfo", "FAT Info");
  tabHPFSInfo = Page(this, tabControl, "tabHPFSInfo", "HPFS Info");
  tabNTFSInfo = Page(this, tabControl, "tabNTFSInfo", "NTFS Info");
  BuildDiskUsage();
  BuildClusterWaste();
  BuildPartInfo();
  BuildFatInfo();
  BuildHpfsInfo();
  BuildNtfsInfo();

  const int buttonTop = kClientHeight - kMargin - kButtonHeight;
  lblStatus = MakeLabel(this, this, "lblStatus", kMargin, kMargin + kPageHeight + 8, 240, "Getting additional information");
  progBar = MakeControl<TProgressBar>(this, this, "progBar", kMargin, buttonTop + 6, 240, 16);
  // The bar counts in percent.
  progBar->SetRange(0, 100);
  btnHelp = MakeControl<TButton>(this, this, "btnHelp", kClientWidth - kMargin - kButtonWidth, buttonTop,
                                 kButtonWidth, kButtonHeight);
  btnHelp->SetCaption("&Help");
  btnCancel = MakeControl<TButton>(this, this, "btnCancel", kClientWidth - 2 * (kMargin + kButtonWidth), buttonTop,
                                   kButtonWidth, kButtonHeight);
  btnCancel->SetCaption("&Cancel");
  // Enter and Esc both lead to this button. It stops the walk while that runs and closes the
  // dialog afterwards, when FormActivate has changed its caption.
  btnCancel->SetDefault(true);
  btnCancel->Cancel = true;
  btnOK = MakeControl<TButton>(this, this, "btnOK", kClientWidth - 3 * (kMargin + kButtonWidth), buttonTop,
                               kButtonWidth, kButtonHeight);
  btnOK->SetCaption("OK");
  // Stays hidden and gets no click handler here.
  btnOK->SetVisible(false);

  OnCreate = [this](TObject* s) { FormCreate(s); };
  OnActivate = [this](TObject* s) { FormActivate(s); };
  OnCloseQuery = [this](TObject* s, bool& canClose) { FormCloseQuery(s, canClose); };
  OnDestroy = [this](TObject* s) { FormDestroy(s); };
  btnCancel->OnClick = [this](TObject* s) { btnCancelClick(s); };
  btnHelp->OnClick = [this](TObject* s) { btnHelpClick(s); };
  tabControl->OnChange = [this](TObject* s) { tabControlChange(s); };
}

// A table of the figures: legend, caption, bytes, "bytes", MB, "MB" and, for the usage, the
// percentage with "%".
namespace {
constexpr int kLegendLeft = 12, kCaptionLeft = 32, kBytesLeft = 104, kBytesWidth = 110, kUnitLeft = 218,
              kMBLeft = 252, kMBWidth = 70, kMBUnitLeft = 326, kPercentLeft = 348, kPercentWidth = 26,
              kPercentUnitLeft = 378;

// The double pointers address the dialog's label members, which FigureTable sets. A null legend or
// percent leaves that column out, as in the total row without a coloured legend.
struct FigureRow {
  TLegendPanel** legend;
  const char* legendName;
  TColor color;
  const char* captionName;
  const char* caption;
  TLabel** bytes;
  const char* bytesName;
  TLabel** mb;
  const char* mbName;
  TLabel** percent;
  const char* percentName;
};

// Places one row per entry, step pixels apart, starting at top. The figures begin as zeros until a
// report replaces them.
void FigureTable(TComponent* owner, TWinControl* page, int top, int step, const std::vector<FigureRow>& rows) {
  for (const FigureRow& r : rows) {
    if (r.legend != nullptr) *r.legend = Legend(owner, page, r.legendName, kLegendLeft, top, r.color);
    MakeLabel(owner, page, r.captionName, kCaptionLeft, top, kBytesLeft - kCaptionLeft, r.caption);
    *r.bytes = MakeLabel(owner, page, r.bytesName, kBytesLeft, top, kBytesWidth, "0", TAlignment::taRightJustify);
    MakeLabel(owner, page, "", kUnitLeft, top, kMBLeft - kUnitLeft, "bytes");
    *r.mb = MakeLabel(owner, page, r.mbName, kMBLeft, top, kMBWidth, "0.0", TAlignment::taRightJustify);
    MakeLabel(owner, page, "", kMBUnitLeft, top, 20, "MB");
    if (r.percent != nullptr) {
      *r.percent = MakeLabel(owner, page, r.percentName, kPercentLeft, top, kPercentWidth, "0", TAlignment::taRightJustify);
      MakeLabel(owner, page, "", kPercentUnitLeft, top, 14, "%");
    }
    top += step;
  }
}

// Caption and value label rows of an information page.
struct ValueRow {
  // The value pointer must not be null: ValueTable stores the new label through it
  // unconditionally.
  const char* captionName;
  const char* caption;
  TLabel** value;
  const char* valueName;
};

// The caption ends 4 pixels before the value column: with valueLeft 160 it starts at 12 and is 144
// wide. The value then takes 416 - 16 - 160 = 240 pixels.
void ValueTable(TComponent* owner, TWinControl* page, int top, int step, int valueLeft,
                const std::vector<ValueRow>& rows) {
  for (const ValueRow& r : rows) {
    MakeLabel(owner, page, r.captionName, 12, top, valueLeft - 16, r.caption);
    *r.value = MakeLabel(owner, page, r.valueName, valueLeft, top, kPageWidth - 16 - valueLeft, "");
    top += step;
  }
}

// Statistics rows: a right-aligned byte figure and its sentence.
struct StatRow {
  // With a null sentence pointer, sentenceName carries the visible text instead of a control name,
  // and no report changes that label.
  TLabel** value;
  const char* valueName;
  TLabel** sentence;  // null: a fixed text
  const char* sentenceName;
};

// Figures start as "--". Sentences with a pointer start empty and get their words from the Report
// methods.
void StatTable(TComponent* owner, TWinControl* page, int top, int step, const std::vector<StatRow>& rows) {
  constexpr int kValueLeft = 12, kValueWidth = 100, kSentenceLeft = 118;
  for (const StatRow& r : rows) {
    *r.value = MakeLabel(owner, page, r.valueName, kValueLeft, top, kValueWidth, kNoFigure, TAlignment::taRightJustify);
    // The null test decides both arguments: a variable sentence gets a name and no caption, a
    // fixed one the reverse.
    TLabel* sentence = MakeLabel(owner, page, r.sentence != nullptr ? r.sentenceName : "", kSentenceLeft, top,
                            kPageWidth - 16 - kSentenceLeft, r.sentence != nullptr ? "" : r.sentenceName);
    if (r.sentence != nullptr) *r.sentence = sentence;
    top += step;
  }
}

void Separator(TComponent* owner, TWinControl* page, const char* name, int top) {
  TBevel* line = MakeControl<TBevel>(owner, page, name, 12, top, kPageWidth - 32, 2);
  line->Shape = TBevelShape::bsTopLine;
}
}  // namespace

// The slice colours have to match the legends below: blue for used, fuchsia for free, white for
// bad.
void TdlgInfo::BuildDiskUsage() {
  pctUsagePie = MakeControl<TPieChart>(this, tabDiskUsage, "pctUsagePie", 120, 8, 160, 110);
  pctUsagePie->SetBevelOuter(TBevelCut::bvNone);
  pctUsagePie->SetCaption("");
  pctUsagePie->SetColor1(pieBlue);
  pctUsagePie->SetColor2(pieFuchsia);
  pctUsagePie->SetColor3(pieWhite);
  // Slices are numbered from 1.
  for (int n = 1; n <= TPieChart::kSlices; ++n) pctUsagePie->SetValue(n, 0);
  FigureTable(this, tabDiskUsage, 134, 20,
              {{&lpnUsageUsed, "lpnUsageUsed", clBlue, "lblUsageUsed", "Used:", &lblUsageUsedVal, "lblUsageUsedVal",
                &lblUsageUsedValMB, "lblUsageUsedValMB", &lblUsageUsedPercVal, "lblUsageUsedPercVal"},
               {&lpnUsageFree, "lpnUsageFree", clFuchsia, "lblUsageFree", "Free:", &lblUsageFreeVal,
                "lblUsageFreeVal", &lblUsageFreeValMB, "lblUsageFreeValMB", &lblUsageFreePercVal,
                "lblUsageFreePercVal"},
               {&lpnUsageBad, "lpnUsageBad", clWhite, "lblUsageBad", "Bad:", &lblUsageBadVal, "lblUsageBadVal",
                &lblUsageBadValMB, "lblUsageBadValMB", &lblUsageBadPercVal, "lblUsageBadPercVal"}});
  Separator(this, tabDiskUsage, "bvlUsageTotal", 196);
  // The total is a table of its own because the separator line stands between it and the rows at
  // 134, 154 and 174.
  FigureTable(this, tabDiskUsage, 204, 20,
              {{nullptr, "", clNone, "lblUsageTotal", "Total:", &lblUsageTotalVal, "lblUsageTotalVal",
                &lblUsageTotalValMB, "lblUsageTotalValMB", &lblUsageTotalPercVal, "lblUsageTotalPercVal"}});
  // Constant: ReportDiskUsage writes the other three percentages and leaves this one alone.
  lblUsageTotalPercVal->SetCaption("100");
}

// The bar consists of two panels in one frame. The wasted part is docked to the right with an
// explicit width and the data part fills the remainder, so a report has just one width to set.
void TdlgInfo::BuildClusterWaste() {
  MakeLabel(this, tabClusterWaste, "lblCurClustSize", 12, 12, 110, "Current cluster size:");
  lblCurClustSizeVal = MakeLabel(this, tabClusterWaste, "lblCurClustSizeVal", 126, 12, 120, "");
  pnlBarArea = MakeControl<TPanel>(this, tabClusterWaste, "pnlBarArea", 12, 34, kPageWidth - 32, 24);
  pnlBarArea->SetBevelOuter(TBevelCut::bvLowered);
  pnlBarArea->SetCaption("");
  pnlBarArea->SetColor(clWhite);
  pnlWastedPerc = MakeControl<TPanel>(this, pnlBarArea, "pnlWastedPerc", 0, 0, 0, 22);
  pnlWastedPerc->SetAlign(TAlign::alRight);
  pnlWastedPerc->SetBevelOuter(TBevelCut::bvNone);
  pnlWastedPerc->SetColor(clAqua);
  pnlWastedPerc->SetCaption("");
  pnlDataPerc = MakeControl<TPanel>(this, pnlBarArea, "pnlDataPerc", 0, 0, 0, 22);
  pnlDataPerc->SetAlign(TAlign::alClient);
  pnlDataPerc->SetBevelOuter(TBevelCut::bvNone);
  pnlDataPerc->SetColor(clWhite);
  // Readable once ReportClusterWaste has turned the panel blue; without statistics the panel is
  // white and its caption empty.
  pnlDataPerc->Font().SetColor(clWhite);
  pnlDataPerc->SetCaption("");
  FigureTable(this, tabClusterWaste, 72, 20,
              {{&lpnClustData, "lpnClustData", clBlue, "lblClustData", "Data:", &lblClustDataVal, "lblClustDataVal",
                &lblClustDataValMB, "lblClustDataValMB", nullptr, ""},
               {&lpnClustWaste, "lpnClustWaste", clAqua, "lblClustWaste", "Wasted:", &lblClustWasteVal,
                "lblClustWasteVal", &lblClustWasteValMB, "lblClustWasteValMB", nullptr, ""}});
  Separator(this, tabClusterWaste, "bvlClustTotal", 114);
  FigureTable(this, tabClusterWaste, 122, 20,
              {{nullptr, "", clNone, "lblClustTotal", "Total:", &lblClustTotalVal, "lblClustTotalVal",
                &lblClustTotalValMB, "lblClustTotalValMB", nullptr, ""}});
  mmoClustMsg = MakeControl<TMemo>(this, tabClusterWaste, "mmoClustMsg", 12, 148, kPageWidth - 32, 64);
  mmoClustMsg->SetReadOnly(true);
  mmoClustMsg->SetWordWrap(true);
  mmoClustMsg->SetTabStop(false);
  mmoClustMsg->SetColor(clBtnFace);
}

void TdlgInfo::BuildPartInfo() {
  constexpr int kValueLeft = 160, kChsLeft = 250, kStep = 24;
  ValueTable(this, tabPartInfo, 14, kStep, kValueLeft,
             {{"lblPartType", "Partition type:", &lblPartTypeVal, "lblPartTypeVal"},
              {"lblSerialNum", "Serial number:", &lblSerialNumVal, "lblSerialNumVal"},
              {"lblFPS", "First physical sector:", &lblFPSVal, "lblFPSVal"},
              {"lblLPS", "Last physical sector:", &lblLPSVal, "lblLPSVal"},
              {"lblTPS", "Total physical sectors:", &lblTPSVal, "lblTPSVal"},
              {"lblPhyGeometry", "Physical geometry:", &lblPhyGeometryCHSVal, "lblPhyGeometryCHSVal"}});
  // Holds copies of the label pointers, so ValueTable must have created the value labels before
  // this line.
  const std::pair<TLabel*, TLabel**> besides[] = {
      {lblFPSVal, &lblFPSCHSVal}, {lblLPSVal, &lblLPSCHSVal}, {lblTPSVal, &lblTPSMBVal}};
  const char* names[] = {"lblFPSCHSVal", "lblLPSCHSVal", "lblTPSMBVal"};
  for (size_t i = 0; i < 3; ++i) {
    TLabel* value = besides[i].first;
    // Narrows the value from 240 to 250 - 160 - 8 = 82 pixels, which makes room for the second
    // label on the same row.
    value->SetBounds(kValueLeft, value->Top(), kChsLeft - kValueLeft - 8, kLineHeight);
    *besides[i].second = MakeLabel(this, tabPartInfo, names[i], kChsLeft, value->Top(), kPageWidth - 16 - kChsLeft, "");
  }
  // Below six rows of 24 pixels: 14 + 144 + 4 = 162, which leaves the memo 262 - 162 - 36 = 64
  // pixels of height.
  constexpr int kMessageTop = 14 + 6 * kStep + 4;
  mmoPartMsg = MakeControl<TMemo>(this, tabPartInfo, "mmoPartMsg", 12, kMessageTop, kPageWidth - 32,
                                  kPageHeight - kMessageTop - 36);
  mmoPartMsg->SetReadOnly(true);
  mmoPartMsg->SetWordWrap(true);
  mmoPartMsg->SetTabStop(false);
  mmoPartMsg->SetColor(clBtnFace);
  // Shown by ReportPartInfo when there is an error text to put in it.
  mmoPartMsg->SetVisible(false);
}

// Four value rows from 12 to 72, the line at 96 and four statistics rows from 108; another row
// means moving what follows.
void TdlgInfo::BuildFatInfo() {
  ValueTable(this, tabFATInfo, 12, 20, 160,
             {{"lblFATSPF", "Sectors per FAT:", &lblFATSPFValStr, "lblFATSPFValStr"},
              {"lblFATRDC", "Root directory capacity:", &lblFATRDCValStr, "lblFATRDCValStr"},
              {"lblFATFFS", "First FAT sector:", &lblFATFFSVal, "lblFATFFSVal"},
              {"lblFATFDS", "First data sector:", &lblFATFDSVal, "lblFATFDSVal"}});
  Separator(this, tabFATInfo, "bvlFATStats", 96);
  StatTable(this, tabFATInfo, 108, 22,
            {{&lblFATBIFVal, "lblFATBIFVal", &lblFATBIFValStr, "lblFATBIFValStr"},
             {&lblFATBIDVal, "lblFATBIDVal", &lblFATBIDValStr, "lblFATBIDValStr"},
             {&lblFATBIOEAVal, "lblFATBIOEAVal", &lblFATBIOEAValStr, "lblFATBIOEAValStr"},
             {&lblFATBIVFATVal, "lblFATBIVFATVal", &lblFATBIVFATValStr, "lblFATBIVFATValStr"}});
}

// Two statistics rows have fixed sentences; the other four get theirs from ReportHpfsInfo.
void TdlgInfo::BuildHpfsInfo() {
  ValueTable(this, tabHPFSInfo, 10, 18, 160,
             {{"lblHPFSPartStatus", "Partition status:", &lblHPFSPartStatusValStr, "lblHPFSPartStatusValStr"},
              {"lblHPFSDBS", "DirBlock band sectors:", &lblHPFSDBSValStr, "lblHPFSDBSValStr"},
              {"lblHPFSFDB", "Free DirBlocks:", &lblHPFSFDBValStr, "lblHPFSFDBValStr"},
              {"lblHPFSHFU", "Hot fixes used:", &lblHPFSHFUValStr, "lblHPFSHFUValStr"}});
  Separator(this, tabHPFSInfo, "bvlHPFSStats", 84);
  StatTable(this, tabHPFSInfo, 94, 20,
            {{&lblHPFSBIFVal, "lblHPFSBIFVal", &lblHPFSBIFValStr, "lblHPFSBIFValStr"},
             {&lblHPFSBUFSVal, "lblHPFSBUFSVal", nullptr, "bytes unused in file sectors"},
             {&lblHPFSBIDVal, "lblHPFSBIDVal", &lblHPFSBIDValStr, "lblHPFSBIDValStr"},
             {&lblHPFSFnodeVal, "lblHPFSFnodeVal", &lblHPFSFnodeValStr, "lblHPFSFnodeValStr"},
             {&lblHPFSBRSVal, "lblHPFSBRSVal", &lblHPFSBRSValStr, "lblHPFSBRSValStr"},
             {&lblHPFSBEAVal, "lblHPFSBEAVal", nullptr, "bytes in extended attributes"}});
}

// The row of unused bytes has a fixed sentence; ReportNtfsInfo writes the other three with their
// counts.
void TdlgInfo::BuildNtfsInfo() {
  ValueTable(this, tabNTFSInfo, 10, 18, 160,
             {{"lblNTFSVer", "NTFS version:", &lblNTFSVerVal, "lblNTFSVerVal"},
              {"lblNTFSBPS", "Bytes per sector:", &lblNTFSBPSValStr, "lblNTFSBPSValStr"},
              {"lblNTFSClustSize", "Cluster size:", &lblNTFSClustSizeVal, "lblNTFSClustSizeVal"},
              {"lblNTFSMFT", "First MFT cluster:", &lblNTFSMFTVal, "lblNTFSMFTVal"},
              {"lblNTFSFRS", "File record size:", &lblNTFSFRSVal, "lblNTFSFRSVal"}});
  Separator(this, tabNTFSInfo, "bvlNTFSStats", 102);
  StatTable(this, tabNTFSInfo, 112, 22,
            {{&lblNTFSBIFVal, "lblNTFSBIFVal", &lblNTFSBIFValStr, "lblNTFSBIFValStr"},
             {&lblNTFSBUFCVal, "lblNTFSBUFCVal", nullptr, "bytes unused in file clusters"},
             {&lblNTFSBIIVal, "lblNTFSBIIVal", &lblNTFSBIIValStr, "lblNTFSBIIValStr"},
             {&lblNTFSBRSVal, "lblNTFSBRSVal", &lblNTFSBRSValStr, "lblNTFSBRSValStr"}});
}

// Keeps the pages that suit the command's kind. The cluster waste page exists for FAT alone, and
// an unknown kind is left with the general partition page.
void TdlgInfo::ChoosePages() {
  std::vector<TTabSheet*> shown;
  switch (command_->GetKind()) {
    case INFO_KIND_FAT: shown = {tabDiskUsage, tabClusterWaste, tabPartInfo, tabFATInfo}; break;
    case INFO_KIND_HPFS: shown = {tabDiskUsage, tabPartInfo, tabHPFSInfo}; break;
    case INFO_KIND_NTFS: shown = {tabDiskUsage, tabPartInfo, tabNTFSInfo}; break;
    default: shown = {tabPartInfo}; break;
  }
  for (TTabSheet* page : {tabDiskUsage, tabClusterWaste, tabPartInfo, tabFATInfo, tabHPFSInfo, tabNTFSInfo}) {
    if (std::find(shown.begin(), shown.end(), page) != shown.end()) continue;
    // Detaching removes the tab, and TabVisible then reports false, so BuildReport skips the page.
    page->SetPageControl(nullptr);
    page->SetVisible(false);
  }
  tabControl->SetActivePage(shown.front());
  // Just remembered here; FormCreate copies it into HelpContext. The first page is either the disk
  // usage or the partition page.
  firstHelpContext_ = shown.front() == tabDiskUsage ? kHelpDiskUsage : kHelpPartInfo;
}

bool TdlgInfo::TabVisible(const TTabSheet* page) const {
  return page != nullptr && page->PageControl() == tabControl;
}

// ---- Events -----------------------------------------------------------------------------------

void TdlgInfo::FormCreate(TObject*) {
  // Restores the normal pointer in case it was changed while the form was being made.
  Application->SetScreenCursor(crDefault);
  HelpContext = firstHelpContext_;
}

// Runs the statistics walk once, inside the first activation, and returns when it has ended. Later
// activations stop at started_.
void TdlgInfo::FormActivate(TObject*) {
  // Lets the window be drawn before the walk occupies the thread.
  Application->ProcessMessages();
  if (started_ || command_ == nullptr) return;
  started_ = true;
  // The windows of the walk's questions: the installed bridge's, else the dialog's own.
  auto* installed = dynamic_cast<QJCPPB_UIBRIDGE*>(&kvUiBridge());
  // Stays null when the installed bridge is of another class, or has no port; the dialog then
  // supplies its own.
  model::BridgePort* port = installed != nullptr ? installed->GetPort() : nullptr;
  if (port == nullptr) {
    // Owned by the dialog, so it outlives the block in which the walk uses it.
    port_ = std::make_unique<FormsBridgePort>();
    port = port_.get();
  }
  {
    InfoGaugeView view(*this, &cancelled_);
    // Clears the flag on leaving the block, even through an exception; otherwise FormCloseQuery
    // would go on refusing to close the window.
    struct Gathering {
      bool& flag;
      explicit Gathering(bool& f) : flag(f) { flag = true; }
      ~Gathering() { flag = false; }
    } gathering(gathering_);
    // A failing walk has reported itself through the bridge and leaves no statistics.
    RunUnderInfoBridge(command_.get(), port, &view);
  }
  // The walk is over, so the progress display goes and the button takes its second role with the
  // caption "Close".
  lblStatus->Hide();
  progBar->Hide();
  btnCancel->SetEnabled(true);
  btnCancel->SetCaption(GetMessageText(kMsgClose));
  // Without a cancel the dialog stays open, and this second report puts the gathered statistics in
  // place of the "--" marks.
  if (!cancelled_) {
    BuildReport();
    return;
  }
  // The cancel asked for during the walk is carried out here, now that nothing uses the command or
  // the view any more.
  SetModalResult(mrCancel);
  // The posted call does nothing itself; it gives the message loop an item to process after the
  // modal result is set.
  if (WidgetSet() != nullptr) WidgetSet()->PostCall([] {});
}

void TdlgInfo::FormCloseQuery(TObject*, bool& canClose) {
  // The window stays while the walk runs; the close counts as Cancel.
  if (!gathering_) return;
  // The gauge view holds a pointer to this flag, so the running walk learns of the close through
  // it.
  cancelled_ = true;
  canClose = false;
}

// Drops the command with the form; BuildReport and FormActivate test for null.
void TdlgInfo::FormDestroy(TObject*) { command_.reset(); }

void TdlgInfo::btnCancelClick(TObject*) {
  // After the walk FormActivate has already read the flag, so setting it then has no effect on the
  // report, and the click simply closes the dialog.
  cancelled_ = true;
  // During the walk the flag is all: the walk's next progress report ends it, and the dialog
  // closes once the walk has returned.
  if (!gathering_) SetModalResult(mrCancel);
}

// Uses the current context, which follows the page selected in tabControlChange.
void TdlgInfo::btnHelpClick(TObject*) { Application->HelpContext(HelpContext); }

void TdlgInfo::tabControlChange(TObject*) {
  const TTabSheet* page = tabControl->ActivePage();
  const std::pair<const TTabSheet*, int> contexts[] = {
      {tabDiskUsage, kHelpDiskUsage}, {tabClusterWaste, kHelpClusterWaste}, {tabPartInfo, kHelpPartInfo},
      {tabFATInfo, kHelpFatInfo},     {tabNTFSInfo, kHelpNtfsInfo},         {tabHPFSInfo, kHelpHpfsInfo}};
  // A page missing from the table would leave the previous context in force, so a new page needs
  // an entry here.
  for (const auto& [p, context] : contexts)
    if (p == page) HelpContext = context;
}

// ---- The report -------------------------------------------------------------------------------

std::string TdlgInfo::FormatHpfsStatus(uint32_t flags) {
  // Flags 0 give an empty text, and bits outside the table are ignored. Flags 6 set bits 2 and 4:
  // message 460, a comma, then message 456.
  std::string text;
  for (const auto& word : kHpfsStatusWords) {
    if ((flags & word.bit) == 0) continue;
    text += text.empty() ? MessageText(word.first) : "," + MessageText(word.later);
  }
  return text;
}

// Safe to repeat, since the methods overwrite their labels. It runs in the constructor and again
// after a completed walk.
void TdlgInfo::BuildReport() {
  if (command_ == nullptr) return;
  if (TabVisible(tabPartInfo)) ReportPartInfo();
  if (TabVisible(tabDiskUsage)) ReportDiskUsage();
  if (TabVisible(tabClusterWaste)) ReportClusterWaste();
  if (TabVisible(tabFATInfo)) ReportFatInfo();
  if (TabVisible(tabHPFSInfo)) ReportHpfsInfo();
  if (TabVisible(tabNTFSInfo)) ReportNtfsInfo();
}

void TdlgInfo::ReportPartInfo() {
  const model::VPartition* partition = command_->GetPartition();
  // Without a partition the cause is empty, which also hides the memo below.
  const std::string cause = partition != nullptr ? partition->GetFileSystem()->GetTableErrorCause() : std::string();
  mmoPartMsg->Lines.Clear();
  size_t at = 0;
  // Splits the text at line breaks: "a\nb" adds "a" and then "b". A break at the very end adds no
  // empty line, because the loop stops once at reaches the size.
  while (at < cause.size()) {
    size_t end = cause.find('\n', at);
    if (end == std::string::npos) end = cause.size();
    mmoPartMsg->Lines.Add(cause.substr(at, end - at));
    at = end + 1;
  }
  mmoPartMsg->SetVisible(!cause.empty());
  // Tested after the memo is filled, so the cause of a table error appears even when the
  // partition's details are not available.
  if (!command_->HasInfo()) return;
  const PARTITION_INFO& info = command_->GetInfo();
  lblPartTypeVal->SetCaption(command_->GetTypeText());
  const uint32_t serial = command_->GetSerialNumber();
  // The two halves are written in hexadecimal: 0x12345678 reads 1234:5678. Zero stands for no
  // serial number.
  lblSerialNumVal->SetCaption(serial != 0 ? FormatMessage("%04X:%04X", {serial >> 16, serial & 0xFFFFu})
                                          : GetMessageText(kMsgNoSerial));
  lblFPSVal->SetCaption(N(info.firstSector));
  lblFPSCHSVal->SetCaption(Msg(kMsgFirstChs, {N(info.beginCylinder), N(info.beginHead), N(info.beginSector)}));
  lblLPSVal->SetCaption(N(info.lastSector));
  lblLPSCHSVal->SetCaption(Msg(kMsgLastChs, {N(info.endCylinder), N(info.endHead), N(info.endSector)}));
  lblTPSVal->SetCaption(N(info.sectorCount));
  lblTPSMBVal->SetCaption(Msg(kMsgTotalMB, {MB1(QJ_GUI::SectorsToMB(info.sectorCount))}));
  lblPhyGeometryCHSVal->SetCaption(
      Msg(kMsgGeometry, {N(info.diskCylinders), N(info.diskHeads), N(info.diskSectorsPerTrack)}));
}

// Asks neither HasInfo nor HasStatistics: the figures come from the command's getters as they are
// at the time of the call.
void TdlgInfo::ReportDiskUsage() {
  const CI_INFO& c = *command_;
  const std::pair<TLabel*, uint64_t> bytes[] = {{lblUsageUsedVal, c.GetUsedBytes()},
                                                {lblUsageFreeVal, c.GetFreeBytes()},
                                                {lblUsageBadVal, c.GetBadBytes()},
                                                {lblUsageTotalVal, c.GetTotalBytes()}};
  for (const auto& [label, value] : bytes) label->SetCaption(N(value));
  const std::pair<TLabel*, double> mb[] = {{lblUsageUsedValMB, c.GetUsedMB()},
                                           {lblUsageFreeValMB, c.GetFreeMB()},
                                           {lblUsageBadValMB, c.GetBadMB()},
                                           {lblUsageTotalValMB, c.GetTotalMB()}};
  for (const auto& [label, value] : mb) label->SetCaption(MB1(value));
  lblUsageUsedPercVal->SetCaption(std::to_string(c.GetUsedPercent()));
  lblUsageFreePercVal->SetCaption(std::to_string(c.GetFreePercent()));
  lblUsageBadPercVal->SetCaption(std::to_string(c.GetBadPercent()));
  // The slices take the same whole percentages as the labels, in the order used, free, bad that
  // the colours were given.
  pctUsagePie->SetValue1(c.GetUsedPercent());
  pctUsagePie->SetValue2(c.GetFreePercent());
  pctUsagePie->SetValue3(c.GetBadPercent());
}

void TdlgInfo::ReportClusterWaste() {
  const CI_INFO& c = *command_;
  if (c.HasInfo()) {
    // The command returns the number to print; the test below picks the matching unit.
    const int shown = static_cast<int>(c.GetClusterSizeShown());
    // One-sector clusters are given in bytes, the larger ones in K.
    const bool inBytes = c.GetKind() == INFO_KIND_FAT && c.GetInfo().fat.sectorsPerCluster < 2;
    lblCurClustSizeVal->SetCaption(inBytes ? Msg(kMsgClusterBytes, {shown})
                                           : FormatMessage(TranslateText("%d K"), {shown}));
  }
  TLabel* const values[] = {lblClustDataVal, lblClustWasteVal, lblClustTotalVal};
  TLabel* const mbValues[] = {lblClustDataValMB, lblClustWasteValMB, lblClustTotalValMB};
  // Puts the bar back to its empty look as well: with the wasted panel at width 0, the white data
  // panel fills the frame.
  if (!c.HasStatistics()) {
    for (TLabel* label : values) label->SetCaption(kNoFigure);
    for (TLabel* label : mbValues) label->SetCaption(kNoFigure);
    pnlDataPerc->SetCaption("");
    pnlWastedPerc->SetCaption("");
    pnlWastedPerc->SetBounds(pnlWastedPerc->Left(), pnlWastedPerc->Top(), 0, pnlWastedPerc->Height());
    pnlDataPerc->SetColor(clWhite);
    return;
  }
  // The three arrays of labels, bytes and megabytes share one order: data, wasted, total.
  const uint64_t bytes[] = {c.GetDataBytes(), c.GetSlackBytes(), c.GetUsedClusterBytes()};
  const double mb[] = {c.GetDataMB(), c.GetSlackMB(), c.GetUsedClusterMB()};
  for (size_t i = 0; i < 3; ++i) {
    values[i]->SetCaption(N(bytes[i]));
    mbValues[i]->SetCaption(MB1(mb[i]));
  }
  pnlDataPerc->SetCaption(PercentCaption(c.GetDataPercent()));
  pnlWastedPerc->SetCaption(PercentCaption(c.GetSlackPercent()));
  // Multiplied before dividing, as 25 / 100 would be 0 in whole numbers. A bar 384 wide with 25
  // percent waste gives 25 * 384 / 100 = 96.
  const int width = static_cast<int>(c.GetSlackPercent()) * pnlBarArea->Width() / 100;
  // Setting this width is enough, because the data panel is aligned to fill what remains.
  pnlWastedPerc->SetBounds(pnlWastedPerc->Left(), pnlWastedPerc->Top(), width, pnlWastedPerc->Height());
  pnlDataPerc->SetColor(clBlue);
}

void TdlgInfo::ReportFatInfo() {
  const CI_INFO& c = *command_;
  if (c.HasInfo()) {
    const PARTITION_INFO_FAT& fat = c.GetInfo().fat;
    lblFATSPFValStr->SetCaption(Msg(kMsgFatSize, {N(fat.sectorsPerFat), N(fat.fatCount)}));
    // A FAT32 root directory is an ordinary cluster chain without a fixed number of entries, so
    // there is no count to show.
    lblFATRDCValStr->SetCaption(c.GetFsType() == kFsTypeFat32
                                    ? GetMessageText(kMsgUnlimited)
                                    : Msg(kMsgRootSize, {N(fat.rootEntries), N(fat.rootSectors)}));
    // The first FAT follows the reserved sectors, and sectors count from 0: with 32 reserved ones,
    // 0 to 31, it starts at sector 32.
    lblFATFFSVal->SetCaption(N(fat.reservedSectors));
    lblFATFDSVal->SetCaption(N(fat.firstDataSector));
  }
  const bool stats = c.HasStatistics();
  // Bound even without statistics; the loop below then prints "--" instead of its values.
  const FS_CHECK_FAT& s = c.GetStatistics().fat;
  // One entry per statistics row: byte label and figure, sentence label, the pair of texts, and
  // the two counts in the order the texts expect. The long-name row takes its second count from
  // the field called reserved.
  const struct {
    TLabel* value;
    uint64_t bytes;
    TLabel* sentence;
    Sentence text;
    uint32_t first, second;
  } rows[] = {
      {lblFATBIFVal, s.fileBytes.Get(), lblFATBIFValStr, kFatFiles, s.files, s.hiddenFiles},
      {lblFATBIDVal, s.directoryBytes.Get(), lblFATBIDValStr, kFatDirs, s.directories, s.hiddenDirectories},
      {lblFATBIOEAVal, s.eaFileBytes, lblFATBIOEAValStr, kFatEas, s.filesWithEas, s.directoriesWithEas},
      {lblFATBIVFATVal, s.longNameBytes, lblFATBIVFATValStr, kFatLongNames, s.longNameEntries, s.reserved},
  };
  for (const auto& r : rows) {
    r.value->SetCaption(stats ? N(r.bytes) : kNoFigure);
    // Both variants pass two arguments, so each pair of texts needs the same placeholders.
    r.sentence->SetCaption(stats ? Msg(r.text.withFigures, {N(r.first), N(r.second)})
                                 : Msg(r.text.withoutFigures, {kNoFigure, kNoFigure}));
  }
}

// Reads the statistics by word position through the kHpfs constants, unlike the FAT page, which
// uses named fields. The positions must therefore match the layout of the record.
void TdlgInfo::ReportHpfsInfo() {
  const CI_INFO& c = *command_;
  if (c.HasInfo()) {
    const PARTITION_INFO_HPFS& hpfs = c.GetInfo().hpfs;
    lblHPFSPartStatusValStr->SetCaption(FormatHpfsStatus(hpfs.flags));
    lblHPFSDBSValStr->SetCaption(FormatMessage(TranslateText("%s - %s"), {N(hpfs.dirBandStart), N(hpfs.dirBandEnd)}));
    lblHPFSFDBValStr->SetCaption(Msg(kMsgHpfsDirBlocks, {N(hpfs.freeDirBlocks), N(hpfs.dirBlocks)}));
    lblHPFSHFUValStr->SetCaption(Msg(kMsgHpfsHotFixes, {N(hpfs.hotFixesUsed), N(hpfs.hotFixesMax)}));
  }
  const bool stats = c.HasStatistics();
  // The byte figures use two words through Wide, except the extended attributes, which are a
  // single 32-bit word.
  const FS_CHECK_INFO& s = c.GetStatistics();
  const std::pair<TLabel*, uint64_t> values[] = {
      {lblHPFSBIFVal, Wide(s, kHpfsFileBytes)},   {lblHPFSBUFSVal, Wide(s, kHpfsUnusedBytes)},
      {lblHPFSBIDVal, Wide(s, kHpfsDirBytes)},    {lblHPFSFnodeVal, Wide(s, kHpfsFnodeBytes)},
      {lblHPFSBRSVal, Wide(s, kHpfsReservedBytes)}, {lblHPFSBEAVal, s.words[kHpfsEaBytes]}};
  for (const auto& [label, value] : values) label->SetCaption(stats ? N(value) : kNoFigure);
  // Turns one word into text, or gives "--" without statistics, so the sentences below differ just
  // in the message number they choose.
  const auto w = [&](size_t word) { return stats ? N(s.words[word]) : std::string(kNoFigure); };
  lblHPFSBIFValStr->SetCaption(Msg(stats ? kHpfsFiles.withFigures : kHpfsFiles.withoutFigures,
                                   {w(kHpfsFileCount), w(kHpfsFileSectors)}));
  lblHPFSBIDValStr->SetCaption(Msg(stats ? kHpfsDirs.withFigures : kHpfsDirs.withoutFigures,
                                   {w(kHpfsDirCount), w(kHpfsDirSectors)}));
  lblHPFSFnodeValStr->SetCaption(
      Msg(stats ? kHpfsFnodes.withFigures : kHpfsFnodes.withoutFigures, {w(kHpfsFnodeSectors)}));
  lblHPFSBRSValStr->SetCaption(
      Msg(stats ? kHpfsReserved.withFigures : kHpfsReserved.withoutFigures, {w(kHpfsReservedSectors)}));
}

void TdlgInfo::ReportNtfsInfo() {
  const CI_INFO& c = *command_;
  if (c.HasInfo()) {
    const PARTITION_INFO_NTFS& ntfs = c.GetInfo().ntfs;
    // The high byte is the major and the low byte the minor version: 0x0301 reads 3.1.
    lblNTFSVerVal->SetCaption(FormatMessage(TranslateText("%u.%u"), {ntfs.version >> 8, ntfs.version & 0xFFu}));
    lblNTFSBPSValStr->SetCaption(Msg(kMsgNtfsSectorBytes, {N(ntfs.bytesPerSector)}));
    const uint32_t spc = ntfs.sectorsPerCluster;
    // With 512-byte sectors, half the sector count is the size in K: 8 sectors give 4 K. A single
    // sector would come out as 0 K, so it is printed as 512 bytes.
    lblNTFSClustSizeVal->SetCaption(spc < 2 ? Msg(kMsgNtfsClusterBytes, {N(uint64_t{spc} * kSectorBytes), N(spc)})
                                            : Msg(kMsgNtfsClusterK, {N(spc / 2), N(spc)}));
    lblNTFSMFTVal->SetCaption(N(ntfs.mftCluster));
    // Records below 1024 bytes are given in bytes, so 512 does not become 0 K; 1024 reads as 1 K.
    lblNTFSFRSVal->SetCaption(ntfs.fileRecordSize < kBytesPerK
                                  ? Msg(kMsgNtfsRecordBytes, {N(ntfs.fileRecordSize)})
                                  : Msg(kMsgNtfsRecordK, {N(ntfs.fileRecordSize / kBytesPerK)}));
  }
  const bool stats = c.HasStatistics();
  // Copied into a record of its own type instead of being read through a cast pointer, which would
  // break the language's aliasing rules. The assertion above the copy keeps it from reading beyond
  // the source record.
  FS_CHECK_NTFS s{};
  static_assert(sizeof(FS_CHECK_NTFS) <= sizeof(FS_CHECK_INFO));
  std::memcpy(&s, &c.GetStatistics(), sizeof s);
  const auto n = [&](uint64_t value) { return stats ? N(value) : std::string(kNoFigure); };
  lblNTFSBIFVal->SetCaption(n(s.fileBytes.Get()));
  // Builds a 64-bit figure from two 32-bit fields, with the one called zero as the high half.
  lblNTFSBUFCVal->SetCaption(n(uint64_t{s.zero} << 32 | s.slackBytes));
  lblNTFSBIIVal->SetCaption(n(s.directoryBytes.Get()));
  lblNTFSBRSVal->SetCaption(n(s.systemBytes.Get()));
  // The sentence text and its arguments depend on the same flag, so real counts and "--" do not
  // mix within one row.
  lblNTFSBIFValStr->SetCaption(
      Msg(stats ? kNtfsFiles.withFigures : kNtfsFiles.withoutFigures, {n(s.userFiles), n(s.fileClusters)}));
  lblNTFSBIIValStr->SetCaption(Msg(stats ? kNtfsIndexes.withFigures : kNtfsIndexes.withoutFigures,
                                   {n(s.directories), n(s.directoryClusters)}));
  lblNTFSBRSValStr->SetCaption(
      Msg(stats ? kNtfsReserved.withFigures : kNtfsReserved.withoutFigures, {n(s.systemClusters)}));
}

}  // namespace ui
