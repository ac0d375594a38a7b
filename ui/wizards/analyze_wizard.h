// The Analyze and recommend wizard: examines every disk the preferences do not mark read-only
// and recommends up to three of the other wizards (Redistribute free space, Reclaim wasted
// space, Create new partition).  Each recommendation is a small page with a button that runs
// the recommended wizard at once, modally over this one.  The wizard itself records nothing;
// its reclaim test only gives the partitions it examines their default wizard limits.
#pragma once
#include <vector>

#include "ui/controls/formpanel.h"
#include "ui/wizards/create_wizard.h"
#include "ui/wizards/wizard_frame.h"

struct CI_SELECTION;

namespace model {
class VEngine;
}

namespace ui {

enum AnalyzePage : int {
  kAnalyzeWelcome = 0,
  kAnalyzeOk = 1,
  kAnalyzeRecommend = 2,
  kAnalyzeRebalance = 3,  // shown in the recommendations page's own host
  kAnalyzeReclaim = 4,
  kAnalyzeCreate = 5,
  kAnalyzePageCount = 6,
};
inline constexpr int kAnalyzeHelpContexts[kAnalyzePageCount] = {142, 142, 143, 0, 0, 0};

// The recommendations over the disk model (read-only disks are not examined).
bool NeedsReclaim(model::VEngine& engine);
bool NeedsRedistribute(model::VEngine& engine);
bool NeedsNewPartition(model::VEngine& engine);

class TfrmAnalyzeWelcome : public TfrmCreateWelcome {
  KV_FORMS_CLASS(TfrmAnalyzeWelcome, TfrmCreateWelcome)
 public:
  explicit TfrmAnalyzeWelcome(pf::TComponent* owner);
};

class TfrmAnalyzeOk : public TfrmBaseWizardPage {
  KV_FORMS_CLASS(TfrmAnalyzeOk, TfrmBaseWizardPage)
 public:
  explicit TfrmAnalyzeOk(pf::TComponent* owner);
};

// A recommendation: its text and the button that runs its wizard.
class TfrmAnalyzeRebalance : public TfrmBaseWizardPage {
  KV_FORMS_CLASS(TfrmAnalyzeRebalance, TfrmBaseWizardPage)
 public:
  static constexpr int kClientWidth = 353, kClientHeight = 123;
  explicit TfrmAnalyzeRebalance(pf::TComponent* owner);
  pf::TButton* btnRebalance;
  // Runs the recommended wizard once; the button stays disabled after.
  virtual void btnRebalanceClick(pf::TObject* sender);

 protected:
  TfrmAnalyzeRebalance(pf::TComponent* owner, const char* name, const char* text, const char* button);
  // Constructs, shows modally and destroys the recommended wizard.
  virtual void RunWizard();
};
class TfrmAnalyzeReclaim : public TfrmAnalyzeRebalance {
  KV_FORMS_CLASS(TfrmAnalyzeReclaim, TfrmAnalyzeRebalance)
 public:
  explicit TfrmAnalyzeReclaim(pf::TComponent* owner);

 protected:
  void RunWizard() override;
};
class TfrmAnalyzeCreate : public TfrmAnalyzeRebalance {
  KV_FORMS_CLASS(TfrmAnalyzeCreate, TfrmAnalyzeRebalance)
 public:
  explicit TfrmAnalyzeCreate(pf::TComponent* owner);

 protected:
  void RunWizard() override;
};

class TfrmAnalyzeRecommend : public TfrmBaseWizardPage {
  KV_FORMS_CLASS(TfrmAnalyzeRecommend, TfrmBaseWizardPage)
 public:
  explicit TfrmAnalyzeRecommend(pf::TComponent* owner);
  TFormPanel* pnlFormBase;
  pf::TButton* btnBack;
  pf::TButton* btnNext;
  // The recommendation pages shown, and the index of the one in the host (-1 none).
  std::vector<TfrmBaseWizardPage*> Recommendations;
  int Index = -1;
  void FormShow(pf::TObject* sender);
  void FormHide(pf::TObject* sender);
  void btnNextClick(pf::TObject* sender);
  void btnBackClick(pf::TObject* sender);

 private:
  void UpdateButtons();
};

class TfrmAnalyze : public TfrmBaseWizard {
  KV_FORMS_CLASS(TfrmAnalyze, TfrmBaseWizard)
 public:
  TfrmAnalyze(pf::TComponent* owner, CI_SELECTION* selection);
  ~TfrmAnalyze() override;

  // The Analyze wizard of the latest Next while it lives.
  static TfrmAnalyze* Current();

  TfrmAnalyzeRecommend* RecommendPage() const { return static_cast<TfrmAnalyzeRecommend*>(Page(kAnalyzeRecommend)); }
  TfrmAnalyzeRebalance* RecommendationPage(int slot) const { return static_cast<TfrmAnalyzeRebalance*>(Page(slot)); }

  void FormCreate(pf::TObject* sender);
  void btnNextClick(pf::TObject* sender) override;
  void btnBackClick(pf::TObject* sender) override;
  // The recommendation pages leave the recommendations page's host before the pages go.
  void FormDestroy(pf::TObject* sender) override;

  // Sets the three flags; true when any is set.
  bool Analyze();
  bool reclaim = false, redistribute = false, create = false;
  CI_SELECTION* Selection() const { return selection_; }

 private:
  CI_SELECTION* selection_;
};

}  // namespace ui
