// What the wizards' tests share: a watch on a component's end, and two disks whose first one
// holds every kind of entry the wizards show.
#pragma once
#include <vector>

#include "model/letter_machine.h"
#include "platform/forms/component.h"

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

}  // namespace wizardtest
