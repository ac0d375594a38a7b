// Page 5: what was moved and where to; Next starts again with another application, Back goes
// to the destination page.
#include "mover/action_list_dialog.h"
#include "mover/mover_app.h"
#include "mover/pages.h"
#include "mover/utility/yfunctions.h"
#include "mover/utility/yresources.h"
#include "mover/varnolde/ids.h"

namespace mover {

// Presents a finished move from what the wizard already holds: the destination folder, the tree
// handed over by the scan page and the results list with its disk space. Activation switches the
// wizard's done mode on and deactivation switches it off, so the two must stay paired. Next drops
// the chosen application before returning to the first page, while Back keeps it.
YPostOperationSummarizeMove::YPostOperationSummarizeMove(pf::TComponent* owner)
    : YMoverBasePropertyPage(owner, res::kDlgPostOperation),
      tree_(Item<utility::YNameSpaceTreeCtrl>(res::kTreeMoved)),
      movedTo_(Item<pf::TLabel>(res::kTextMovedTo)),
      space_(Item<pf::TLabel>(res::kTextSpaceMoved)) {
  Item<pf::TButton>(res::kButtonDetails)->OnClick = [this](pf::TObject*) { OnDetails(); };
}

void YPostOperationSummarizeMove::OnInitDialog() {
  YMoverBasePropertyPage::OnInitDialog();
  tree_->Init(true);
}

bool YPostOperationSummarizeMove::OnSetActive() {
  MoverWizard* wizard = Wizard();
  TheApp().SetHelpContext(kHelpResults);
  wizard->SetDoneMode(true);
  movedTo_->SetCaption(wizard->folder);
  utility::TreeCopy(wizard->ScannedTree(), tree_);
  if (utility::YTreeItem* first = tree_->GetRootItem()) {
    utility::ExpandAllChildren(tree_, first);
    tree_->SetFirstVisible(first);
  }
  space_->SetCaption(utility::YFormatString(
      res::kStrSpaceMoved, {utility::FormatDiskSizeAsString(utility::GetActionListDiskSpace(wizard->ResultsList()))}));
  return YMoverBasePropertyPage::OnSetActive();
}

bool YPostOperationSummarizeMove::OnKillActive() {
  Wizard()->SetDoneMode(false);
  return YMoverBasePropertyPage::OnKillActive();
}

void YPostOperationSummarizeMove::OnDetails() {
  auto* dialog = pf::NewForm<ActionListDialog>(nullptr, Wizard()->ResultsList(), "", 0);
  dialog->DoModal();
  dialog->Free();
  TheApp().SetHelpContext(kHelpResults);
}

int YPostOperationSummarizeMove::DoNext() {
  // Without a selection YSelectApplication::OnSetActive builds its tree again, so the next choice
  // starts from the folders as they are after the move.
  Wizard()->SetNameSpaceData(nullptr);
  return res::kDlgSelectApplication;
}

// Skips PerformMovePage, whose activation would start another move.
int YPostOperationSummarizeMove::DoBack() { return res::kDlgPreOperation; }

}  // namespace mover
