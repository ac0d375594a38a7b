// The Reclaim wasted space wizard: the space large clusters waste on FAT partitions won back
// in one of two ways.  On a Windows that reads FAT32 (Windows 95 OEM Service Release 2, whose
// service text is " B"), and when nothing else on the machine needs the FAT partitions, it
// offers to convert the large ones to FAT32 (VPartition::Convert); a partition FAT32 would
// waste no less on (its files' slack against the larger FAT) is not offered.  Otherwise the
// user picks a disk, the cluster size of its FAT partitions is halved where that saves space,
// and, where the halved clusters cannot address a whole partition so that it shrinks, a new
// partition is made in the largest free space (VDrive::ReclaimSpace).  The confirmation names
// what the smaller clusters save and says whether a partition is made.  Both end as pending
// operations.
//
// Where Next and Back lead is data (kReclaimNextSteps, kReclaimBackSteps): rows read the
// version test and the answers of the three question pages, the first row that holds wins.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ui/controls/valuelists.h"
#include "ui/wizards/create_wizard.h"
#include "ui/wizards/drive_pages.h"
#include "ui/wizards/wizard_frame.h"

struct CI_SELECTION;

namespace model {
class VEngine;
class VPartition;
}  // namespace model

namespace ui {

enum ReclaimPage : int {
  kReclaimWelcome = 0,
  kReclaimConvertFat32 = 1,
  kReclaimDrive = 2,
  kReclaimMultiOS = 3,
  kReclaimLaptop = 4,
  kReclaimConfirmFat32 = 5,
  kReclaimConfirmOptimize = 6,
  kReclaimFail = 7,
  kReclaimAdvanced = 8,  // a dialog, never shown in the host
  kReclaimModifyFat32 = 9,
  kReclaimWait = 10,
  kReclaimPageCount = 11,
};
inline constexpr int kReclaimHelpContexts[kReclaimPageCount] = {147, 151, 154, 148, 149, 153,
                                                                155, 150, 164, 152, 147};

// What the rules read: the version test and the three answers.
struct ReclaimAnswers {
  bool fat32Windows;  // the running Windows reads FAT32
  bool multiOS;       // Yes on "Multiple operating systems?"
  bool laptop;        // Yes on "Is this machine a laptop?"
  bool convertNo;     // No on "Convert to FAT32?"
};
enum class ReclaimWhen : uint8_t { kAlways, kFat32Windows, kOtherWindows, kMultiOS, kLaptop, kConvertNo };
enum class ReclaimAction : uint8_t {
  kShow,           // the page `to`
  kShowFirst,      // the page `to` with the first-page buttons
  kFindFat32,      // the candidate search, then the list (or "No changes recommended")
  kEstimate,       // the reclaimable space of the chosen disk, then its confirmation or none
  kConfirmFat32,   // the checked candidates onto the conversion's confirmation
  kConvert,        // Finish: the conversions
  kReclaim,        // Finish: the cluster sizes halved and the new partition
  kClose,
};
struct ReclaimStep {
  int page;
  ReclaimWhen when;
  ReclaimAction action;
  int to;  // for kShow and kShowFirst
};
bool ReclaimHolds(ReclaimWhen when, const ReclaimAnswers& answers);
// The first row of `steps` for `page` that holds; null when none.
const ReclaimStep* FindReclaimStep(std::span<const ReclaimStep> steps, int page, const ReclaimAnswers& answers);
extern const std::span<const ReclaimStep> kReclaimNextSteps;
extern const std::span<const ReclaimStep> kReclaimBackSteps;

// The version test: Windows 95/98 family, and " B"-style service text (its second character).
bool Fat32Windows();
// A partition offered for FAT32: FAT, and larger than 260 MB (532480 sectors).
bool IsFat32Candidate(uint8_t fsType, uint32_t sectors);
// Bytes the conversion of `partition` to FAT32 wins (negative when it wastes more); 0 when it
// cannot be measured.
int64_t Fat32Gain(model::VPartition& partition);
// "Reclaimed space: %s MB" for a byte count, one decimal.
std::string ReclaimedSpaceText(int64_t bytes);

class TfrmReclaimWelcome : public TfrmCreateWelcome {
  KV_FORMS_CLASS(TfrmReclaimWelcome, TfrmCreateWelcome)
 public:
  explicit TfrmReclaimWelcome(pf::TComponent* owner);
};

// A page that asks one question with Yes and No.
class TfrmReclaimQuestion : public TfrmBaseWizardPage {
  KV_FORMS_CLASS(TfrmReclaimQuestion, TfrmBaseWizardPage)
 public:
  TfrmReclaimQuestion(pf::TComponent* owner, const char* name, const char* header,
                      const std::vector<std::string>& texts, const char* question, bool yesFirst);
  pf::TRadioButton* radYes;
  pf::TRadioButton* radNo;
  bool Yes() const { return radYes->Checked(); }
  // The checked answer has the keyboard.
  void FormShow(pf::TObject* sender);
};
class TfrmReclaimConvertFat32 : public TfrmReclaimQuestion {
  KV_FORMS_CLASS(TfrmReclaimConvertFat32, TfrmReclaimQuestion)
 public:
  explicit TfrmReclaimConvertFat32(pf::TComponent* owner);
};
class TfrmReclaimMultiOS : public TfrmReclaimQuestion {
  KV_FORMS_CLASS(TfrmReclaimMultiOS, TfrmReclaimQuestion)
 public:
  explicit TfrmReclaimMultiOS(pf::TComponent* owner);
};
class TfrmReclaimLaptop : public TfrmReclaimQuestion {
  KV_FORMS_CLASS(TfrmReclaimLaptop, TfrmReclaimQuestion)
 public:
  explicit TfrmReclaimLaptop(pf::TComponent* owner);
};

class TfrmReclaimConfirmFat32 : public TfrmBaseWizardPage {
  KV_FORMS_CLASS(TfrmReclaimConfirmFat32, TfrmBaseWizardPage)
 public:
  explicit TfrmReclaimConfirmFat32(pf::TComponent* owner);
  TColChkList* lstPartitions;
  pf::TLabel* lblSpaceReclaimedPrompt;
  void FormShow(pf::TObject* sender);
};

class TfrmReclaimConfirmOptimize : public TfrmBaseWizardPage {
  KV_FORMS_CLASS(TfrmReclaimConfirmOptimize, TfrmBaseWizardPage)
 public:
  explicit TfrmReclaimConfirmOptimize(pf::TComponent* owner);
  // One of the two is shown: a new partition will be made in the space the smaller clusters
  // cannot address, or the space won stays inside the FAT partitions.
  pf::TLabel* lblNewPartition;
  pf::TLabel* lblNoNewPartition;
  pf::TLabel* lblSpace;
};

class TfrmReclaimFail : public TfrmBaseWizardPage {
  KV_FORMS_CLASS(TfrmReclaimFail, TfrmBaseWizardPage)
 public:
  explicit TfrmReclaimFail(pf::TComponent* owner);
};

class TfrmReclaimModifyFat32 : public TfrmBaseWizardPage {
  KV_FORMS_CLASS(TfrmReclaimModifyFat32, TfrmBaseWizardPage)
 public:
  explicit TfrmReclaimModifyFat32(pf::TComponent* owner);
  TColChkList* lstPartitions;
  pf::TLabel* lblSpaceReclaimedPrompt;
  // The partition of each row (a row's value is its index here).
  std::vector<model::VPartition*> Candidates;
  // The bytes the checked rows win, into the prompt.
  void UpdateEstimate();
  void FormShow(pf::TObject* sender);
  void lstPartitionsMouseDown(pf::TObject* sender, pf::TMouseButton button, unsigned shift, int x, int y);
  void lstPartitionsDblClick(pf::TObject* sender);
  void lstPartitionsKeyDown(pf::TObject* sender, int& key, unsigned shift);

 private:
  void Toggle(int row);
};

class TfrmReclaimWait : public TfrmBaseWizardPage {
  KV_FORMS_CLASS(TfrmReclaimWait, TfrmBaseWizardPage)
 public:
  explicit TfrmReclaimWait(pf::TComponent* owner);
};

class TfrmReclaim : public TfrmBaseWizard {
  KV_FORMS_CLASS(TfrmReclaim, TfrmBaseWizard)
 public:
  TfrmReclaim(pf::TComponent* owner, CI_SELECTION* selection);
  ~TfrmReclaim() override;

  // The most recently created Reclaim wizard while it lives; null otherwise.
  static TfrmReclaim* Current();

  TfrmReclaimWelcome* WelcomePage() const { return static_cast<TfrmReclaimWelcome*>(Page(kReclaimWelcome)); }
  TfrmReclaimConvertFat32* ConvertPage() const {
    return static_cast<TfrmReclaimConvertFat32*>(Page(kReclaimConvertFat32));
  }
  TfrmReclaimChooseDrive* DrivePage() const { return static_cast<TfrmReclaimChooseDrive*>(Page(kReclaimDrive)); }
  TfrmReclaimMultiOS* MultiOSPage() const { return static_cast<TfrmReclaimMultiOS*>(Page(kReclaimMultiOS)); }
  TfrmReclaimLaptop* LaptopPage() const { return static_cast<TfrmReclaimLaptop*>(Page(kReclaimLaptop)); }
  TfrmReclaimConfirmFat32* ConfirmFat32Page() const {
    return static_cast<TfrmReclaimConfirmFat32*>(Page(kReclaimConfirmFat32));
  }
  TfrmReclaimConfirmOptimize* ConfirmOptimizePage() const {
    return static_cast<TfrmReclaimConfirmOptimize*>(Page(kReclaimConfirmOptimize));
  }
  TfrmAdvanced* AdvancedPage() const { return static_cast<TfrmAdvanced*>(Page(kReclaimAdvanced)); }
  TfrmReclaimModifyFat32* ModifyPage() const { return static_cast<TfrmReclaimModifyFat32*>(Page(kReclaimModifyFat32)); }

  void FormCreate(pf::TObject* sender);
  void btnNextClick(pf::TObject* sender) override;
  void btnBackClick(pf::TObject* sender) override;

  ReclaimAnswers Answers() const;
  // The FAT partitions above the FAT32 threshold on disks that are not read-only, all checked.
  void FindFat32Candidates();

 private:
  void Run(const ReclaimStep& step);
  model::VEngine* engine_;
};

}  // namespace ui
