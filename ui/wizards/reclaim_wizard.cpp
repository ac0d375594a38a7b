/*
 * Cuts the space lost to large FAT clusters, either by converting partitions to FAT32 or by having
 * the disk model reclaim space on one chosen disk. Navigation is table-driven: a click takes the
 * page tag and the live answers, FindReclaimStep picks the first matching row, and Run performs
 * its action. The FAT32 route scans the writable disks into Candidates; list rows carry an index
 * into that vector from the selection page through the confirmation page to the conversion. The
 * other route estimates the gain first and calls ReclaimSpace on Finish. Either route shows the
 * no-changes page when nothing is found.
 */
#include "ui/wizards/reclaim_wizard.h"

#include <cstdio>
#include <memory>

#include "engine/uibridge.h"
#include "platform/winver.h"
#include "ui/controls/message_catalogue.h"
#include "ui/controls/message_format.h"
#include "ui/controls/placement.h"
#include "ui/model/cibase.h"
#include "ui/model/vdrive.h"
#include "ui/model/vengine.h"
#include "ui/model/vfilesystem.h"
#include "ui/model/vlimits.h"
#include "ui/model/vpartition.h"
#include "ui/wizards/wizard_art.h"

namespace ui {

using namespace platform::forms;

namespace {

// Catalogue ids. The reclaimed text is formatted with a megabyte figure, while the space suffix is
// appended to the result of MBText.
constexpr int kMsgPressFinish = 276, kMsgReclaimed = 1423, kMsgSpaceSuffix = 1441;
constexpr int kTextLeft = 16, kTextWidth = 340;
// Counted in sectors: at 512 bytes each this is 260 MB (532480 / 2048). The comparison is strict,
// so a partition of exactly this size does not qualify.
constexpr uint32_t kFat32CandidateAbove = 532480;
// A click this close to the list's left edge is on a row's check box.
constexpr int kCheckBoxReach = 20;

// Set in FormCreate and cleared by the destructor. The FAT32 confirmation page uses it to reach
// the estimate on the selection page.
TfrmReclaim* g_current = nullptr;

using W = ReclaimWhen;
using A = ReclaimAction;

// The first row whose page and condition both match wins, so a page's kAlways row must stay below
// its conditional ones. On a FAT32 Windows with No for several systems, No for laptop and Yes for
// converting, the path is welcome, multiple systems, laptop, convert, then kFindFat32; a different
// answer at any of these questions leads to the drive page. A target of 0 is a filler where the
// action picks the page itself or closes the wizard.
constexpr ReclaimStep kNext[] = {
    {kReclaimWelcome, W::kFat32Windows, A::kShow, kReclaimMultiOS},
    {kReclaimWelcome, W::kAlways, A::kShow, kReclaimDrive},
    {kReclaimMultiOS, W::kMultiOS, A::kShow, kReclaimDrive},
    {kReclaimMultiOS, W::kAlways, A::kShow, kReclaimLaptop},
    {kReclaimLaptop, W::kLaptop, A::kShow, kReclaimDrive},
    {kReclaimLaptop, W::kAlways, A::kShow, kReclaimConvertFat32},
    {kReclaimConvertFat32, W::kConvertNo, A::kShow, kReclaimDrive},
    {kReclaimConvertFat32, W::kAlways, A::kFindFat32, 0},
    {kReclaimDrive, W::kAlways, A::kEstimate, 0},
    {kReclaimModifyFat32, W::kAlways, A::kConfirmFat32, 0},
    {kReclaimConfirmFat32, W::kAlways, A::kConvert, 0},
    {kReclaimConfirmOptimize, W::kAlways, A::kReclaim, 0},
    {kReclaimFail, W::kAlways, A::kClose, 0},
};

// Back from the drive page returns to the page whose Next led there, read from the answers in
// the order Next reads them.
constexpr ReclaimStep kBack[] = {
    {kReclaimMultiOS, W::kAlways, A::kShowFirst, kReclaimWelcome},
    {kReclaimConvertFat32, W::kMultiOS, A::kShow, kReclaimDrive},
    {kReclaimConvertFat32, W::kAlways, A::kShow, kReclaimLaptop},
    {kReclaimDrive, W::kOtherWindows, A::kShowFirst, kReclaimWelcome},
    {kReclaimDrive, W::kMultiOS, A::kShow, kReclaimMultiOS},
    {kReclaimDrive, W::kLaptop, A::kShow, kReclaimLaptop},
    {kReclaimDrive, W::kAlways, A::kShow, kReclaimConvertFat32},
    {kReclaimModifyFat32, W::kLaptop, A::kShow, kReclaimDrive},
    {kReclaimModifyFat32, W::kAlways, A::kShow, kReclaimConvertFat32},
    {kReclaimLaptop, W::kFat32Windows, A::kShow, kReclaimMultiOS},
    {kReclaimLaptop, W::kAlways, A::kShow, kReclaimDrive},
    {kReclaimConfirmFat32, W::kConvertNo, A::kShow, kReclaimDrive},
    {kReclaimConfirmFat32, W::kAlways, A::kFindFat32, 0},
    {kReclaimConfirmOptimize, W::kAlways, A::kShow, kReclaimDrive},
    {kReclaimFail, W::kAlways, A::kShow, kReclaimDrive},
};

// The height of 13 suits a single line; texts that wrap go through AddText with a height chosen by
// the caller.
TLabel* PlainLabel(TForm* page, const char* name, int left, int top, int width, const char* text) {
  auto* label = MakeControl<TLabel>(page, page, name, left, top, width, 13);
  label->SetTransparent(true);
  label->SetCaption(text);
  return label;
}

// A list with its column headers above it.
TColChkList* List(TForm* page, int top, int height, std::span<const int> columns, std::span<const char* const> headers) {
  // Each header sits 15 above the list at its column's offset: offset 62 puts it at 16 + 62 = 78.
  // The spans are indexed together, so headers needs at least as many entries as columns.
  for (size_t i = 0; i < columns.size(); ++i)
    PlainLabel(page, ("lblHeader" + std::to_string(i + 1)).c_str(), kTextLeft + columns[i], top - 15, 80, headers[i]);
  auto* list = MakeControl<TColChkList>(page, page, "lstPartitions", kTextLeft, top, kTextWidth, height);
  list->SetItemHeight(16);
  // Column positions are numbered from 1, so columns[0] goes to position 1.
  for (size_t i = 0; i < columns.size(); ++i) list->SetPos(static_cast<int>(i) + 1, columns[i]);
  list->SetTabStop(true);
  return list;
}

// The system area of a FAT layout of the limits' plan, in bytes.
int64_t SystemAreaBytes(const model::VFatLimits& fat) {
  // The layout routine wants sectors per cluster: 32768-byte clusters give 64. Below 512 bytes the
  // quotient is 0 and the system area is reported as empty instead of being laid out.
  const uint32_t spc = fat.GetClusterBytes() / 512;
  if (spc == 0) return 0;
  const bool fat32 = fat.GetFatKind() == 3;
  FAT_LAYOUT layout{};
  // FAT32 keeps its root directory in the data area as a cluster chain, so it is given 0 fixed
  // root entries; the older kinds reserve room for theirs ahead of the data.
  enFatLayout(fat32 ? 32 : 1, fat.GetSize(), spc, 2, fat32 ? 0 : fat.GetRootEntries(), fat32, &layout);
  // Widened before multiplying, because from 8388608 sectors on the byte count no longer fits in
  // 32 bits.
  return int64_t{layout.firstDataSector} * 512;
}

int64_t SlackBytes(const model::VFatLimits& fat) {
  // An index outside the table counts as no slack instead of being used to read past the array.
  const uint32_t index = fat.GetClusterIndex(fat.GetClusterBytes());
  return index < FAT_CLUSTER_SIZES ? static_cast<int64_t>(fat.GetTable().slackBytes[index]) : 0;
}

}  // namespace

// Spans take their length from the arrays, so a row can be added to either table without a count
// to keep in step.
const std::span<const ReclaimStep> kReclaimNextSteps{kNext};
const std::span<const ReclaimStep> kReclaimBackSteps{kBack};

// Tests the condition of one table row. The switch has no default, so a compiler can point out an
// enumerator left unhandled; a value outside the enum ends in false and its row is not taken.
bool ReclaimHolds(ReclaimWhen when, const ReclaimAnswers& a) {
  switch (when) {
    case W::kAlways: return true;
    case W::kFat32Windows: return a.fat32Windows;
    case W::kOtherWindows: return !a.fat32Windows;
    case W::kMultiOS: return a.multiOS;
    case W::kLaptop: return a.laptop;
    case W::kConvertNo: return a.convertNo;
  }
  return false;
}

// Row order decides between several matches. Null means the page has no way on in that direction,
// as for Back on the welcome page, and the click handlers then run nothing. The result points into
// the table passed in and lives as long as it does.
const ReclaimStep* FindReclaimStep(std::span<const ReclaimStep> steps, int page, const ReclaimAnswers& answers) {
  for (const ReclaimStep& s : steps)
    if (s.page == page && ReclaimHolds(s.when, answers)) return &s;
  return nullptr;
}

// Needs the Windows 9x platform id and a B as the second character of the service string, so " B"
// passes. The first character is tested before the second so that an empty string is not read past
// its terminator. A failed version query counts as false.
bool Fat32Windows() {
  platform::OsVersionInfo info{};
  return platform::GetVersionExA(&info) && info.platformId == platform::kPlatformWin32Windows &&
         info.csdVersion[0] != '\0' && info.csdVersion[1] == 'B';
}

// Tests type and size alone: a FAT partition of 532481 sectors passes, one of 532480 does not.
// Whether converting pays off is left to Fat32Gain.
bool IsFat32Candidate(uint8_t fsType, uint32_t sectors) {
  return fsType == model::FST_FAT && sectors > kFat32CandidateAbove;
}

// Net bytes a conversion would free: the slack saved minus the growth of the system area. If slack
// falls from 60 MB to 10 MB while the system area grows from 1 MB to 3 MB, the gain is 50 - 2 = 48
// MB. The result can be negative. A missing file system, failed limits or limits that are not FAT
// give 0, which keeps the partition off the list.
int64_t Fat32Gain(model::VPartition& partition) {
  model::VFileSystem* fs = partition.GetFileSystem();
  std::unique_ptr<model::VLimits> limits;
  if (fs == nullptr || fs->NewLimits(1, 0, &limits) != KV_OK || limits == nullptr) return 0;
  auto* fat = dynamic_cast<model::VFatLimits*>(limits.get());
  if (fat == nullptr) return 0;
  // Both old figures must be read before SetType, which switches this same limits object over to
  // FAT32.
  const int64_t oldSlack = SlackBytes(*fat), oldSystem = SystemAreaBytes(*fat);
  fat->SetType(model::FST_FAT32, 1);
  const int64_t newSlack = SlackBytes(*fat), newSystem = SystemAreaBytes(*fat);
  return (oldSlack - newSlack) - (newSystem - oldSystem);
}

// Shows one decimal: 1572864 bytes become "1.5". A negative total keeps its minus sign.
std::string ReclaimedSpaceText(int64_t bytes) {
  char mb[48];
  std::snprintf(mb, sizeof mb, "%.1f", static_cast<double>(bytes) / 1048576.0);
  return FormatMessage(MessageText(kMsgReclaimed), {mb});
}

// ---- pages ----

TfrmReclaimWelcome::TfrmReclaimWelcome(TComponent* owner) : TfrmCreateWelcome(owner) {
  SetUniqueName(this, "frmReclaimWelcome");
  lblPageHeader->SetCaption("Reclaim wasted space");
  lblIntro->SetHeight(58);
  lblIntro->SetCaption(
      "This wizard will scan your drives, looking for partitions that have wasted space. It will then recommend and "
      "make changes.");
  lblNotice->Hide();
  lblHints->SetTop(112);
}

// Builds a yes/no page with the texts stacked from the top, then the question and its two buttons
// placed relative to where the texts end. yesFirst selects the answer checked at the start, which
// is also what Answers reports for a page the user has not visited.
TfrmReclaimQuestion::TfrmReclaimQuestion(TComponent* owner, const char* name, const char* header,
                                         const std::vector<std::string>& texts, const char* question, bool yesFirst)
    : TfrmBaseWizardPage(owner) {
  SetUniqueName(this, name);
  lblPageHeader->SetCaption(header);
  int top = 36;
  for (size_t i = 0; i < texts.size(); ++i) {
    // Estimates the wrapped height at 58 characters a line, rounding up: 150 characters give 150 /
    // 58 + 1 = 3 lines, or 42 in height, and the next text starts 50 lower. A longer text
    // therefore pushes the question and buttons down.
    const int lines = static_cast<int>(texts[i].size() / 58) + 1;
    AddText(("lblText" + std::to_string(i + 1)).c_str(), kTextLeft, top, kTextWidth, lines * 14, texts[i]);
    top += lines * 14 + 8;
  }
  PlainLabel(this, "lblQuestion", kTextLeft, top + 4, kTextWidth, question)->Font().SetStyle(fsBold);
  radYes = MakeControl<TRadioButton>(this, this, "radYes", 32, top + 24, 100, 17);
  radYes->SetCaption("&Yes");
  radYes->SetTabStop(true);
  radNo = MakeControl<TRadioButton>(this, this, "radNo", 32, top + 46, 100, 17);
  radNo->SetCaption("N&o");
  radNo->SetTabStop(true);
  (yesFirst ? radYes : radNo)->SetChecked(true);
  OnShow = [this](TObject* s) { FormShow(s); };
}

// Focus follows the checked button, so the keyboard starts from the present answer when the user
// returns to the page too.
void TfrmReclaimQuestion::FormShow(TObject*) { Focus(radYes->Checked() ? radYes : radNo); }

// Starts on Yes, unlike the other two questions. No sends the user to the drive page to reclaim
// space without changing the file system.
TfrmReclaimConvertFat32::TfrmReclaimConvertFat32(TComponent* owner)
    : TfrmReclaimQuestion(owner, "frmReclaimConvertFat32", "Convert to FAT32?",
                          {"Your FAT partitions can be converted to more efficient FAT32. This will reclaim wasted "
                           "space, but has a side-effect you should be aware of:",
                           "Windows 98 or Windows 95B (OEM Service Release 2) and later are the only operating "
                           "systems that will recognize FAT32. If you run DOS 6.22 or earlier, or Windows NT 4.0 or "
                           "earlier, you will not be able to use FAT32 partitions."},
                          "Convert to FAT32?", true) {}

// Yes leads straight to the drive page and so bypasses the FAT32 conversion, which some of the
// other systems might be unable to read.
TfrmReclaimMultiOS::TfrmReclaimMultiOS(TComponent* owner)
    : TfrmReclaimQuestion(owner, "frmReclaimMultiOS", "Multiple operating systems?",
                          {"Kelvane needs to know if multiple operating systems are installed on this machine. If you "
                           "only run one operating system (Windows 98, for example), select No.",
                           "If you run two or more operating systems, select Yes."},
                          "Do you run multiple operating systems on this machine?", false) {}

// Yes leads to the drive page and skips the conversion question.
TfrmReclaimLaptop::TfrmReclaimLaptop(TComponent* owner)
    : TfrmReclaimQuestion(owner, "frmReclaimLaptop", "Is this machine a laptop?",
                          {"Kelvane needs to know if this computer is a laptop. If it is, select Yes. Otherwise, select "
                           "No."},
                          "Is this computer a laptop?", false) {}

TfrmReclaimModifyFat32::TfrmReclaimModifyFat32(TComponent* owner) : TfrmBaseWizardPage(owner) {
  SetUniqueName(this, "frmReclaimModifyFat32");
  lblPageHeader->SetCaption("Select partitions to convert");
  AddText("lblPrompt", kTextLeft, 34, kTextWidth, 44,
          "The list below shows all of the partitions that can be converted to FAT32. Turn the check off to exclude a "
          "partition from being converted.");
  // The first column holds the check box, which is why the rows added to this list begin with an
  // empty field.
  static constexpr int columns[] = {3, 62, 112, 162, 262};
  static constexpr const char* headers[] = {"Convert", "Disk #", "Volume", "Type", "Size MB"};
  lstPartitions = List(this, 100, 108, columns, headers);
  lstPartitions->SetChkCol(0);
  lstPartitions->OnMouseDown = [this](TObject* s, TMouseButton b, unsigned shift, int x, int y) {
    lstPartitionsMouseDown(s, b, shift, x, y);
  };
  lstPartitions->OnDblClick = [this](TObject* s) { lstPartitionsDblClick(s); };
  lstPartitions->OnKeyDown = [this](TObject* s, int& key, unsigned shift) { lstPartitionsKeyDown(s, key, shift); };
  lblSpaceReclaimedPrompt = PlainLabel(this, "lblSpaceReclaimedPrompt", kTextLeft, 222, kTextWidth, "Reclaimed space: 0.0MB");
  OnShow = [this](TObject* s) { FormShow(s); };
}

void TfrmReclaimModifyFat32::UpdateEstimate() {
  // Signed: a conversion that wastes more shows as a negative figure.
  int64_t total = 0;
  for (int row = 0; row < lstPartitions->Items.Count(); ++row) {
    // The row's value is its index in Candidates. Rows that are unchecked or whose value lies
    // outside the vector add nothing.
    const int value = lstPartitions->GetVal(row);
    if (!lstPartitions->IsChecked(row) || value < 0 || static_cast<size_t>(value) >= Candidates.size()) continue;
    total += Fat32Gain(*Candidates[static_cast<size_t>(value)]);
  }
  lblSpaceReclaimedPrompt->SetCaption(ReclaimedSpaceText(total));
}

// The scan may have refilled the list since the last show, so the figure is worked out again here.
void TfrmReclaimModifyFat32::FormShow(TObject*) { UpdateEstimate(); }

// The range test lets callers pass on a hit test or selection that found no row: a negative index
// changes nothing.
void TfrmReclaimModifyFat32::Toggle(int row) {
  if (row < 0 || row >= lstPartitions->Items.Count()) return;
  lstPartitions->SetChecked(!lstPartitions->IsChecked(row), row);
}

// A click at x = 19 flips the row under the pointer, one at x = 20 leaves the checks alone. The
// estimate is refreshed in both cases.
void TfrmReclaimModifyFat32::lstPartitionsMouseDown(TObject*, TMouseButton, unsigned, int x, int y) {
  if (x < kCheckBoxReach) Toggle(lstPartitions->ItemAtPos(TPoint{x, y}, true));
  UpdateEstimate();
}

void TfrmReclaimModifyFat32::lstPartitionsDblClick(TObject*) {
  Toggle(lstPartitions->ItemIndex());
  UpdateEstimate();
}

// The space bar flips the selected row, which gives keyboard users the same control as the check
// box.
void TfrmReclaimModifyFat32::lstPartitionsKeyDown(TObject*, int& key, unsigned) {
  if (key == VK_SPACE) Toggle(lstPartitions->ItemIndex());
  UpdateEstimate();
}

TfrmReclaimConfirmFat32::TfrmReclaimConfirmFat32(TComponent* owner) : TfrmBaseWizardPage(owner) {
  SetUniqueName(this, "frmReclaimConfirmFat32");
  lblPageHeader->SetCaption("Confirm conversion to FAT32");
  AddText("lblPrompt", kTextLeft, 34, kTextWidth, 30, "The following partitions will be converted from FAT to FAT32.");
  static constexpr int columns[] = {3, 55, 140, 215};
  static constexpr const char* headers[] = {"Disk #", "Volume", "Type", "Size MB"};
  lstPartitions = List(this, 86, 108, columns, headers);
  lblSpaceReclaimedPrompt = PlainLabel(this, "lblSpaceReclaimedPrompt", kTextLeft, 202, kTextWidth, "");
  lblContinue->SetCaption("Click Finish to convert to FAT32.");
  OnShow = [this](TObject* s) { FormShow(s); };
}

// Copies the finished caption instead of summing again, so both pages show the same figure. This
// relies on the selection page refreshing its label after each change.
void TfrmReclaimConfirmFat32::FormShow(TObject*) {
  if (TfrmReclaim* wizard = TfrmReclaim::Current())
    lblSpaceReclaimedPrompt->SetCaption(wizard->ModifyPage()->lblSpaceReclaimedPrompt->Caption());
}

TfrmReclaimConfirmOptimize::TfrmReclaimConfirmOptimize(TComponent* owner) : TfrmBaseWizardPage(owner) {
  SetUniqueName(this, "frmReclaimConfirmOptimize");
  lblPageHeader->SetCaption("Confirm optimize");
  AddText("lblReduce", kTextLeft, 40, kTextWidth, 30, "Kelvane will reduce the cluster size in the FAT partitions.");
  // This label and the next share one position. The kEstimate step makes exactly one of them
  // visible, depending on whether a new partition will be made.
  lblNewPartition =
      AddText("lblNewPartition", kTextLeft, 74, kTextWidth, 30,
              "A new logical partition will automatically be created so you can use the newly "
              "reclaimed free space.");
  lblNoNewPartition =
      AddText("lblNoNewPartition", kTextLeft, 74, kTextWidth, 30,
              "The reclaimed space will be free space inside the FAT partitions; no new partition "
              "is needed.");
  lblNoNewPartition->Hide();
  PlainLabel(this, "lblSpacePrompt", kTextLeft, 124, 240, "Amount of disk space that will be reclaimed:");
  lblSpace = PlainLabel(this, "lblSpace", 256, 124, 100, "");
  lblSpace->Font().SetStyle(fsBold);
  lblContinue->SetCaption("Click Finish to reclaim space.");
}

// Reached from the scan or the estimate when there is nothing to gain. Next here runs kClose and
// changes nothing on disk.
TfrmReclaimFail::TfrmReclaimFail(TComponent* owner) : TfrmBaseWizardPage(owner) {
  SetUniqueName(this, "frmReclaimFail");
  lblPageHeader->SetCaption("No changes recommended");
  AddText("lblNoChanges", kTextLeft, 44, kTextWidth, 30,
          "Based on your configuration and the wizard criteria, no changes are recommended.");
  lblContinue->SetCaption(MessageText(kMsgPressFinish));
}

// Has no row in either step table, so Next and Back find no step here; the kFindFat32 step shows
// it and leaves it again itself.
TfrmReclaimWait::TfrmReclaimWait(TComponent* owner) : TfrmBaseWizardPage(owner) {
  SetUniqueName(this, "frmReclaimWait");
  lblPageHeader->SetCaption("Please wait...");
  AddText("lblGathering", kTextLeft, 44, kTextWidth, 30,
          "Kelvane is gathering information on your hard drive. This may take a few minutes...");
  lblContinue->Hide();
}

// ---- the wizard ----

TfrmReclaim::TfrmReclaim(TComponent* owner, CI_SELECTION* selection)
    : TfrmBaseWizard(owner, kKelvaneWizardCaptions), engine_(selection != nullptr ? selection->engine : nullptr) {
  SetUniqueName(this, "frmReclaim");
  SetCaption("Reclaim wasted space");
  imgMain->Picture = art::CreateWizardPicture();
  // AddPage receives no page tag, so the order of these calls has to agree with the page constants
  // used by ShowPage and the step tables.
  AddPage<TfrmReclaimWelcome>(kReclaimHelpContexts[kReclaimWelcome]);
  AddPage<TfrmReclaimConvertFat32>(kReclaimHelpContexts[kReclaimConvertFat32]);
  AddPage<TfrmReclaimChooseDrive>(kReclaimHelpContexts[kReclaimDrive]);
  AddPage<TfrmReclaimMultiOS>(kReclaimHelpContexts[kReclaimMultiOS]);
  AddPage<TfrmReclaimLaptop>(kReclaimHelpContexts[kReclaimLaptop]);
  AddPage<TfrmReclaimConfirmFat32>(kReclaimHelpContexts[kReclaimConfirmFat32]);
  AddPage<TfrmReclaimConfirmOptimize>(kReclaimHelpContexts[kReclaimConfirmOptimize]);
  AddPage<TfrmReclaimFail>(kReclaimHelpContexts[kReclaimFail]);
  AddPage<TfrmAdvanced>(kReclaimHelpContexts[kReclaimAdvanced]);
  AddPage<TfrmReclaimModifyFat32>(kReclaimHelpContexts[kReclaimModifyFat32]);
  AddPage<TfrmReclaimWait>(kReclaimHelpContexts[kReclaimWait]);
  DrivePage()->OnAdvanced = [this](TObject*) {
    if (engine_ != nullptr) RunAdvancedOptions(*this, *engine_, DrivePage()->ChosenDrive(), kReclaimDriveTexts, true);
  };
  ShowPage(kReclaimWelcome);
  OnCreate = [this](TObject* s) { FormCreate(s); };
}

// Leaves the slot alone if another wizard has taken it over since.
TfrmReclaim::~TfrmReclaim() {
  if (g_current == this) g_current = nullptr;
}

TfrmReclaim* TfrmReclaim::Current() { return g_current; }

void TfrmReclaim::FormCreate(TObject*) {
  SetFirstPageButtons();
  if (engine_ != nullptr) FillDriveList(*DrivePage()->lstDrives, *engine_, kReclaimDriveTexts, LimitsVariant::kStandard);
  // Registered here rather than in the constructor, so Current() does not return this wizard
  // before its create handler has run.
  g_current = this;
  HelpContext = kReclaimHelpContexts[kReclaimWelcome];
  Application->SetScreenCursor(crDefault);
}

// Read from the radio buttons at each click, so an answer changed after going Back takes effect at
// once. The initialiser is positional and must follow the member order of ReclaimAnswers. Pages
// not yet visited contribute their starting answer.
ReclaimAnswers TfrmReclaim::Answers() const {
  return {Fat32Windows(), MultiOSPage()->Yes(), LaptopPage()->Yes(), ConvertPage()->radNo->Checked()};
}

// Rebuilds the list and Candidates together, since each row refers to the vector by index.
// Candidates holds plain pointers to partitions of the disk model and does not own them.
void TfrmReclaim::FindFat32Candidates() {
  TfrmReclaimModifyFat32* page = ModifyPage();
  page->lstPartitions->Items.Clear();
  page->Candidates.clear();
  if (engine_ == nullptr) return;
  for (size_t d = 0; model::VDrive* drive = engine_->GetDrive(d); ++d) {
    // Read-only disks are passed over, so their partitions are not offered for conversion.
    if (drive->IsReadOnly() != 0) continue;
    for (size_t i = 0; model::VPartition* p = drive->GetPartition(i); ++i) {
      model::VFileSystem* fs = p->GetFileSystem();
      // The type and size test comes first because Fat32Gain has to build the limits, which is far
      // more work.
      if (fs == nullptr || !IsFat32Candidate(fs->GetType(), p->GetSize())) continue;
      const char letter = fs->GetDriveLetter();
      // Fields are separated by bars and the first is left empty for the check box: a C: volume on
      // the first disk starts "|1|C:|".
      const std::string row = "|" + std::to_string(d + 1) + "|" + std::string(1, letter) + ":|" + p->GetTypeName() +
                              "|" + MBText(p->GetSize()) + "|";
      // The cluster statistics with the slack of every cluster size, gathered once here: a
      // conversion that would waste as much or more than it saves is not offered.
      if (Fat32Gain(*p) <= 0) continue;
      // The size before push_back is the index the partition is about to get, so these two calls
      // must stay in this order.
      page->lstPartitions->Add(row, static_cast<int>(page->Candidates.size()));
      page->Candidates.push_back(p);
    }
  }
  // Offered rows start out checked, so the user opts partitions out, as the page's prompt says.
  for (int row = 0; row < page->lstPartitions->Items.Count(); ++row) page->lstPartitions->SetChecked(true, row);
}

// Performs the action of one table row. It runs after the click handler has set the middle-page
// buttons, so a branch needs to set buttons only where its page differs from that.
void TfrmReclaim::Run(const ReclaimStep& step) {
  switch (step.action) {
    case A::kShow:
      ShowPage(step.to);
      return;
    case A::kShowFirst:
      ShowPage(step.to);
      SetFirstPageButtons();
      return;
    case A::kFindFat32: {
      Application->SetScreenCursor(crHourGlass);
      // The buttons change state before ProcessMessages, which lets the wait page paint but also
      // delivers pending clicks.
      SetBusyButtons();
      ShowPage(kReclaimWait);
      Application->ProcessMessages();
      FindFat32Candidates();
      SetMiddlePageButtons();
      Application->SetScreenCursor(crDefault);
      TColChkList* list = ModifyPage()->lstPartitions;
      // Nothing worth converting ends on the no-changes page, where the button set is that of a
      // last page.
      if (list->Items.Count() == 0) {
        ShowPage(kReclaimFail);
        SetLastPageButtons();
        return;
      }
      // With a row selected from the start, the space bar has something to act on.
      if (list->ItemIndex() < 0) list->SetItemIndex(0);
      ModifyPage()->Focus(list);
      ShowPage(kReclaimModifyFat32);
      return;
    }
    case A::kEstimate: {
      const int index = DrivePage()->ChosenDrive();
      model::VDrive* drive = engine_ != nullptr && index >= 0 ? engine_->GetDrive(static_cast<size_t>(index)) : nullptr;
      // A null engine also yields a null drive, so the first test protects the dereference of
      // engine_ in the second. Both cases leave the user on the drive page.
      if (drive == nullptr || RefuseReadOnlyDrive(*engine_, index, kReclaimDriveTexts)) return;
      // What the smaller clusters really save, and whether a new partition is really made.
      uint32_t newPartition = 0;
      const uint32_t reclaimable = drive->GetReclaimableSpace(&newPartition);
      // A gain of 0 leads to the no-changes page; the last-page buttons set below serve both
      // outcomes.
      if (reclaimable > 0) {
        TfrmReclaimConfirmOptimize* page = ConfirmOptimizePage();
        page->lblSpace->SetCaption(MBText(reclaimable) + MessageText(kMsgSpaceSuffix));
        page->lblNewPartition->SetVisible(newPartition != 0);
        page->lblNoNewPartition->SetVisible(newPartition == 0);
        ShowPage(kReclaimConfirmOptimize);
      } else {
        ShowPage(kReclaimFail);
      }
      SetLastPageButtons();
      return;
    }
    case A::kConfirmFat32: {
      TColChkList* from = ModifyPage()->lstPartitions;
      TColChkList* to = ConfirmFat32Page()->lstPartitions;
      // Cleared first, as the user may have gone Back and come here again with a different
      // selection.
      to->Items.Clear();
      for (int row = 0; row < from->Items.Count(); ++row)
        if (from->IsChecked(row)) to->Add(from->GetStr(row).substr(1), from->GetVal(row));
      ShowPage(kReclaimConfirmFat32);
      SetLastPageButtons();
      return;
    }
    case A::kConvert: {
      TColChkList* list = ConfirmFat32Page()->lstPartitions;
      const std::vector<model::VPartition*>& candidates = ModifyPage()->Candidates;
      for (int row = 0; row < list->Items.Count(); ++row) {
        // The value was copied along with the row, so it still indexes Candidates although
        // unchecked rows were left out: if rows 0 and 2 were checked, confirmation row 1 carries
        // value 2.
        const int value = list->GetVal(row);
        if (value < 0 || static_cast<size_t>(value) >= candidates.size()) continue;
        model::VPartition* p = candidates[static_cast<size_t>(value)];
        // A conversion the model refuses is told with its disk and partition; the others still run.
        if (const KVRET error = p->Convert(model::FST_FAT32); error != KV_OK)
          kvUiBridge().ShowError(error, CI_ERROR_SEVERITY, 2, p->GetDrive()->GetIndex() + 1u, p->GetStart());
      }
      Close();
      return;
    }
    // The drive is looked up again from the selection, since the estimate step does not store it.
    // Without a drive the wizard just closes.
    case A::kReclaim: {
      const int index = DrivePage()->ChosenDrive();
      if (model::VDrive* drive = engine_ != nullptr && index >= 0 ? engine_->GetDrive(static_cast<size_t>(index))
                                                                  : nullptr)
        drive->ReclaimSpace();
      Close();
      return;
    }
    case A::kClose:
      Close();
      return;
  }
}

// The page tag is read before anything can change it, and the middle-page buttons are set before
// Run so that Run can replace them.
void TfrmReclaim::btnNextClick(TObject*) {
  const int page = CurrentTag();
  SetMiddlePageButtons();
  if (const ReclaimStep* step = FindReclaimStep(kReclaimNextSteps, page, Answers())) Run(*step);
}

// Works like Next but with the Back table. Back from the FAT32 confirmation can run the scan
// again, which refills the selection list with its rows checked.
void TfrmReclaim::btnBackClick(TObject*) {
  const int page = CurrentTag();
  SetMiddlePageButtons();
  if (const ReclaimStep* step = FindReclaimStep(kReclaimBackSteps, page, Answers())) Run(*step);
}

}  // namespace ui
