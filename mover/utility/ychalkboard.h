// The step list beside a wizard's pages: a heading picture, then the steps of the wizard, each
// a title and a note.  The current step shows its picture beside it and its title in the
// picture's colour; the others are grey.  The marker moves one step at a time; moved on past
// the last step it starts again at the first.
#pragma once
#include <string>
#include <vector>

#include "platform/forms/controls.h"
#include "platform/forms/graphics.h"

namespace utility {

class YChalkBoard : public platform::forms::TCustomControl {
  KV_FORMS_CLASS(YChalkBoard, platform::forms::TCustomControl)
 public:
  explicit YChalkBoard(platform::forms::TComponent* owner);

  void RemoveAllSteps();
  // The heading: a text over the picture `pictureId` of the resource library, drawn
  // `width` x `height` in `color`; `value` is kept with it.
  void SetHeading(const std::string& text, int pictureId, int width, int height,
                  platform::forms::TColor color, int value);
  // Picture number `index` of the steps (InsertStep names it).
  void SetBitmap(int index, int pictureId, int width, int height, platform::forms::TColor color,
                 int value);
  // Step `step` (1, 2 ...): title and note strings of the resource library, a flag (nonzero:
  // shown) and the number of its picture.  The marker starts at the first step.
  void InsertStep(int step, int titleId, int flag, int noteId, int picture);

  int StepCount() const { return static_cast<int>(steps_.size()); }
  // The current step, 1-based (0 without steps).
  int CurrentStep() const { return steps_.empty() ? 0 : current_ + 1; }
  void SetCurrentStep(int step);
  void Increment();
  void Decrement();
  const std::string& StepTitle(int step) const { return steps_.at(step - 1).title; }

  void Paint(platform::forms::TCanvas& canvas) override;

 private:
  struct Picture {
    platform::forms::TBitmap bitmap;
    int width = 0, height = 0;
    platform::forms::TColor color = 0;
    int value = 0;
  };
  struct Step {
    std::string title, note;
    int flag = 0;
    int picture = 0;
  };
  std::string headingText_;
  Picture heading_;
  std::vector<std::pair<int, Picture>> pictures_;
  std::vector<Step> steps_;
  int current_ = 0;
};

}  // namespace utility
