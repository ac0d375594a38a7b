// What the wizards' tests share: a watch on a component's end, and two disks whose first one
// holds every kind of entry the wizards show.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "forms/controls_test_util.h"
#include "model/command_machine.h"
#include "model/letter_machine.h"
#include "platform/forms/component.h"
#include "ui/model/vdrive.h"
#include "ui/model/vpartition.h"

namespace wizardtest {

// Tells whether the watched component was destroyed.
class FreeWatch : public platform::forms::TComponent {
 public:
  explicit FreeWatch(platform::forms::TComponent* watched) : TComponent(nullptr) { FreeNotification(watched); }
  bool gone = false;

 protected:
  void Notification(platform::forms::TComponent* c, TOperation op) override {
    TComponent::Notification(c, op);
    if (op == TOperation::opRemove) gone = true;
  }
};

// Disk 1: C: active, a hidden FAT16 without a letter, the extended partition with E: and the
// small F:, free space at its end.  Disk 2: D:.
inline const std::vector<std::vector<modeltest::Slot>> kTwoDisks = {
    {{0, 30, "6", true, false, "SYSTEM"},
     {30, 10, "16", false, false, "HID"},
     {40, 60, "5"},
     {40, 20, "6", false, true, "LOGIC"},
     {60, 2, "6", false, true, "TINY"}},
    {{0, 100, "6", false, false, "SECOND"}}};

// A wizard of class W over a machine, driven as a user drives it, its message boxes answered
// by script.
template <class W>
class WizardTest : public ::testing::Test {
 protected:
  void Open(modeltest::CommandMachine& machine) {
    m = &machine;
    w = platform::forms::NewForm<W>(nullptr, machine.selection());
  }
  void TearDown() override {
    if (w != nullptr) w->Free();
  }
  void Next() { w->btnNext->Click(); }
  void Back() { w->btnBack->Click(); }
  // "caption: text" of every box shown since the last call.
  std::vector<std::string> Boxes() {
    std::vector<std::string> out;
    for (const platform::forms::TMessageBoxRequest& r : boxes.boxes->Requests) out.push_back(r.caption + ": " + r.text);
    boxes.boxes->Requests.clear();
    return out;
  }
  // The entry of the model's new partition (the one the scan did not know).
  const model::VPartition* NewPartition() const {
    for (size_t i = 0; i < m->drive().GetPartitionCount(); ++i) {
      const model::VPartition* p = m->drive().GetPartition(i);
      if (!p->IsFree() && p->GetKind() != model::KIND_EXTENDED && p->GetFileSystem()->GetInitialLetter() == NO_LETTER)
        return p;
    }
    return nullptr;
  }

  formstest::ScriptedBoxes boxes;
  modeltest::CommandMachine* m = nullptr;
  W* w = nullptr;
};

}  // namespace wizardtest
