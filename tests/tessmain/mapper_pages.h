// Every page of the mapper's wizard as a search for D: over the test machine's files leaves
// it, for the tests that look at each page (pictures, mnemonics).
//
// The wizard's header names the engine's Tesselor class: a test file that includes this one
// spells the fixture's Tesselor() as mappertest::Tesselor.
#pragma once
#include <gtest/gtest.h>

#include <functional>

#include "platform/forms/all.h"
#include "tessmain/frm_main.h"
#include "tessmain/uiwizard.h"

namespace mappertest {

// Fills the wizard's pages as a search for D: over the machine's files does, then shows each
// page in turn with the buttons it has and hands its tag to `look`.
inline void ShowEveryPage(tessmain::TfrmMain* w, const std::function<void(int tag)>& look) {
  using namespace tessmain;
  w->Show();
  w->NumChanges()->radMoreThanOneDrive->SetChecked(true);
  w->SelectDrives()->cbxFrom->SetItemIndex(0);
  w->SelectDrives()->cbxTo->SetItemIndex(0);
  w->SearchForPaths();
  w->Results()->radViewChanges->SetChecked(true);
  w->ShowDetailedResults();
  w->DetailedResults()->Flip(2);
  w->Searching()->barProgress->SetPosition(40);
  w->Changing()->barProgress->SetPosition(70);
  for (int tag = 0; tag < kMapperPageCount; ++tag) {
    SCOPED_TRACE(tag);
    w->ShowPage(tag);
    if (tag == kPageComplete) w->SetLastPageButtons();
    else if (tag == kPageSearching || tag == kPageChanging) w->SetBusyButtons();
    else if (tag == kPageIntro) w->SetFirstPageButtons();
    else w->SetMiddlePageButtons();
    platform::forms::Application->ProcessMessages();
    look(tag);
  }
}

}  // namespace mappertest
