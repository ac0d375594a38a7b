// The pie chart: up to eight values as a tilted three-dimensional disc, sectors in the order
// of the values, starting at three o'clock and running counterclockwise; and the legend box,
// a small sunken box in one colour placed beside a chart or a bar.
#pragma once
#include <array>
#include <cstdint>

#include "platform/forms/extctrls.h"

namespace ui {

namespace pf = platform::forms;

enum TPieColor { pieSilver = 0, pieRed, pieFuchsia, pieLime, pieYellow, pieBlue, pieAqua, pieWhite };
pf::TColor PieFaceColor(TPieColor c);
pf::TColor PieSideColor(TPieColor c);

// One computed slice.
struct PIE_SLICE {
  uint32_t value = 0;
  int32_t percent = 0;
  int32_t degrees = 0;
  int32_t colorIndex = 0;
  int32_t startX = 0, startY = 0, endX = 0, endY = 0;
};

class TPieChart : public pf::TPanel {
  KV_FORMS_CLASS(TPieChart, pf::TPanel)
 public:
  static constexpr int kSlices = 8;
  explicit TPieChart(pf::TComponent* owner);

  // Slice n (1..8): its colour choice and value.
  TPieColor PieColor(int n) const { return colors_[n - 1]; }
  void SetPieColor(int n, TPieColor c);
  uint32_t Value(int n) const { return values_[n - 1]; }
  void SetValue(int n, uint32_t v);
#define KV_PIE_SLICE_ACCESSORS(N)                               \
  void SetColor##N(TPieColor c) { SetPieColor(N, c); }          \
  TPieColor Color##N() const { return PieColor(N); }            \
  void SetValue##N(uint32_t v) { SetValue(N, v); }              \
  uint32_t Value##N() const { return Value(N); }
  KV_PIE_SLICE_ACCESSORS(1) KV_PIE_SLICE_ACCESSORS(2) KV_PIE_SLICE_ACCESSORS(3) KV_PIE_SLICE_ACCESSORS(4)
  KV_PIE_SLICE_ACCESSORS(5) KV_PIE_SLICE_ACCESSORS(6) KV_PIE_SLICE_ACCESSORS(7) KV_PIE_SLICE_ACCESSORS(8)
#undef KV_PIE_SLICE_ACCESSORS

  // Percents and degrees of the slices from the values; with every value 0 there is nothing
  // to divide and every slice stays empty.
  void CalcValues();
  void FillColorArray();
  const std::array<PIE_SLICE, kSlices>& Slices() const { return slices_; }

  void Paint(pf::TCanvas& canvas) override;

 private:
  std::array<TPieColor, kSlices> colors_ = {pieLime, pieFuchsia, pieAqua, pieYellow, pieSilver, pieRed, pieBlue, pieWhite};
  std::array<uint32_t, kSlices> values_ = {57, 6, 6, 6, 6, 6, 6, 7};
  std::array<pf::TColor, kSlices> face_{}, side_{};
  std::array<PIE_SLICE, kSlices> slices_{};
};

// A sunken box filled with its Color.
class TLegendPanel : public pf::TPanel {
  KV_FORMS_CLASS(TLegendPanel, pf::TPanel)
 public:
  using pf::TPanel::TPanel;
  void Paint(pf::TCanvas& canvas) override;
};

}  // namespace ui
