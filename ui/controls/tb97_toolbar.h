// The toolbar: a tool window whose controls (toolbar buttons, separators, any other control)
// lie in one line when docked, or in wrapped lines when it floats at a chosen width.  A
// floating toolbar is resized by its frame, snapping from one wrapped layout to the next.
#pragma once
#include <optional>
#include <vector>

#include "ui/controls/tb97_button.h"
#include "ui/controls/tb97_dock.h"

namespace ui {

class TCustomToolbar97 : public TCustomToolWindow97, public TToolbarSite {
  KV_FORMS_CLASS(TCustomToolbar97, TCustomToolWindow97)
 public:
  explicit TCustomToolbar97(TComponent* owner);

  // The client width a floating toolbar wraps at (0: one line).
  int FloatingWidth() const { return floatingWidth_; }
  void SetFloatingWidth(int w);
  // The controls in layout order (controls that joined later come last).
  const std::vector<platform::forms::TControl*>& OrderList();
  const std::vector<tb97::LineSeparator>& LineSeparators() const { return lineSeparators_; }

  int ComputeBarThickness(int dockType) override;
  TSize LayoutControls(bool move, TDock97* wasDockedTo, TDock97* dockingTo) override;
  void SortControlOrder() override;
  void BeginUserResize(int hitCode) override;
  void TrackUserResize(TRect& newRect, const TRect& startRect, TPoint cursor) override;
  void EndUserResize(bool accept) override;
  void Paint(TCanvas& canvas) override;

  int SiteDockType() const override { return DockType(); }
  bool SiteOnRightDock() const override { return DockedTo() && DockedTo()->Position() == TDockPosition::dpRight; }
  void SiteRelayout() override { RelayoutNow(); }

 private:
  std::vector<tb97::LayoutItem> Items(int dockType, std::vector<platform::forms::TControl*>& controls);
  int floatingWidth_ = 0;
  std::vector<platform::forms::TControl*> order_;
  std::vector<tb97::LineSeparator> lineSeparators_;
  std::optional<tb97::SizingRecord> sizing_;
};

class TToolbar97 : public TCustomToolbar97 {
  KV_FORMS_CLASS(TToolbar97, TCustomToolbar97)
 public:
  using TCustomToolbar97::TCustomToolbar97;
};

}  // namespace ui
