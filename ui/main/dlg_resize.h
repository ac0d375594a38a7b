// The Resize / Move dialog.  A bar over a dark track stands for the partition over all the
// space it may occupy; dragging its edges or its body, clicking into the free space beside
// it, typing or spinning the three MB values (new size, free space before, free space after)
// all go straight into a CI_RESIZE command, which keeps the limits and the cylinder
// alignment; the dialog maps between pixels (ui/model/resize_track.h), megabytes and the
// command.  OK commits the command.  TdlgMoveResizeFAT adds the cluster-size choice of the
// FAT family.
//
// The command is built at construction for the caller's selection; a non-zero ErrorCode()
// afterwards means the dialog set nothing up and must not be shown.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <memory>

#include "engine/kvcodes.h"
#include "platform/forms/all.h"
#include "ui/controls/lngform.h"
#include "ui/main/dlg_command.h"
#include "ui/controls/valuelists.h"
#include "ui/model/resize_track.h"

class CI_RESIZE;
struct CI_SELECTION;

namespace ui {

class TdlgMoveResize : public TlngForm, public CommandDialog<CI_RESIZE> {
  KV_FORMS_CLASS(TdlgMoveResize, TlngForm)
 public:
  static constexpr int kHelpContext = 60;
  // The screen cursor the main window installs for dragging a partition.
  static constexpr pf::TCursor kDragCursor = 5;
  static constexpr int kClientWidth = 427, kClientHeight = 271;

  // Build with pf::NewForm<TdlgMoveResize>(owner, selection[, dragCursor]).
  TdlgMoveResize(pf::TComponent* owner, CI_SELECTION* selection, pf::TCursor dragCursor = kDragCursor);
  ~TdlgMoveResize() override;

  pf::TPanel* pnlResizeBarBkgnd;
  pf::TPanel* pnlResizeBarDkBkgnd;
  pf::TPanel* pnlSpaceBefore;
  pf::TPanel* pnlSpaceAfter;
  pf::TPanel* pnlResizeBar;
  pf::TPanel* pnlDragAreaL;
  pf::TPanel* pnlDragAreaR;
  pf::TPanel* pnlDragHandleL;
  pf::TPanel* pnlDragHandleR;
  pf::TPanel* pnlMinSize;
  pf::TLabel* lblNewSize;
  pf::TLabel* lblFreeSpaceBef;
  pf::TLabel* lblFreeSpaceAf;
  pf::TEdit* edtNewSize;
  pf::TEdit* edtFreeSpaceBef;
  pf::TEdit* edtFreeSpaceAf;
  pf::TEdit* edtHidSize;
  pf::TEdit* edtHidSB;
  pf::TEdit* edtHidSA;
  pf::TUpDown* spnSize;
  pf::TUpDown* spnFreeSpaceBef;
  pf::TUpDown* spnFreeSpaceAf;
  pf::TLabel* lblMinSize;
  pf::TLabel* lblMinSizeVal;
  pf::TLabel* lblMaxSize;
  pf::TLabel* lblMaxSizeVal;
  pf::TMemo* mmoMessage;
  pf::TButton* btnOK;
  pf::TButton* btnCancel;
  pf::TButton* btnHelp;

  KVRET ErrorCode() const { return GetErrorCode(); }
  bool Extended() const { return extended_; }
  const model::ResizeTrack& Track() const { return track_; }
  const model::ResizeLimits& Limits() const { return limits_; }
  // The bar as it stands on the track.
  model::BarPlace Bar() const;

  // Refreshes the texts, the memo and the colours from the command; with `reposition` also
  // places the bar.
  virtual void UpdateFromCommand(bool reposition);
  // The cluster sizes of the FAT variant; nothing here.
  virtual void FillClusterSizes() {}

  // Event handlers.
  void FormCreate(pf::TObject* sender);
  void pnlDragHandleLMouseDown(pf::TObject* sender, pf::TMouseButton button, unsigned shift, int x, int y);
  void pnlDragHandleLMouseMove(pf::TObject* sender, unsigned shift, int x, int y);
  void pnlDragHandleLMouseUp(pf::TObject* sender, pf::TMouseButton button, unsigned shift, int x, int y);
  void pnlDragHandleRMouseDown(pf::TObject* sender, pf::TMouseButton button, unsigned shift, int x, int y);
  void pnlDragHandleRMouseMove(pf::TObject* sender, unsigned shift, int x, int y);
  void pnlDragHandleRMouseUp(pf::TObject* sender, pf::TMouseButton button, unsigned shift, int x, int y);
  void pnlResizeBarMouseDown(pf::TObject* sender, pf::TMouseButton button, unsigned shift, int x, int y);
  void pnlResizeBarMouseMove(pf::TObject* sender, unsigned shift, int x, int y);
  void pnlResizeBarMouseUp(pf::TObject* sender, pf::TMouseButton button, unsigned shift, int x, int y);
  void pnlSpaceBeforeMouseDown(pf::TObject* sender, pf::TMouseButton button, unsigned shift, int x, int y);
  void pnlSpaceAfterMouseDown(pf::TObject* sender, pf::TMouseButton button, unsigned shift, int x, int y);
  void pnlResizeBarResize(pf::TObject* sender);
  void FormMouseMove(pf::TObject* sender, unsigned shift, int x, int y);
  void edtNewSizeExit(pf::TObject* sender);
  void edtFreeSpaceBefExit(pf::TObject* sender);
  void edtFreeSpaceAfExit(pf::TObject* sender);
  void edtArrowKeyDown(pf::TObject* sender, int& key, unsigned shift);
  void edtArrowKeyUp(pf::TObject* sender, int& key, unsigned shift);
  void spnSizeClick(pf::TObject* sender, pf::TUDBtnType button);
  void spnFreeSpaceBefClick(pf::TObject* sender, pf::TUDBtnType button);
  void spnFreeSpaceAfClick(pf::TObject* sender, pf::TUDBtnType button);
  void btnOKClick(pf::TObject* sender);
  void btnCancelClick(pf::TObject* sender);
  void btnHelpClick(pf::TObject* sender);
  void FormDestroy(pf::TObject* sender);

 protected:
  // The FAT variant: the form is built `extraHeight` pixels higher and set up by the derived
  // constructor (SetUp) once its own controls exist.
  TdlgMoveResize(pf::TComponent* owner, CI_SELECTION* selection, pf::TCursor dragCursor, int extraHeight);
  // Construction after the command was built without error.
  void SetUp();
  // The size limits and their pixels, the value labels and the extended limits.
  void ReadLimits();

 private:
  enum class Drag { kIdle, kLeft, kRight, kBody };

  using MouseHandler = void (TdlgMoveResize::*)(pf::TObject*, pf::TMouseButton, unsigned, int, int);
  using MoveHandler = void (TdlgMoveResize::*)(pf::TObject*, unsigned, int, int);

  void BuildControls(int extraHeight);
  // One drag's three handlers on each of `controls`.
  void WireDrag(std::initializer_list<pf::TControl*> controls, MouseHandler down, MoveHandler move, MouseHandler up);
  // Positions the bar, the free-space panels and the inner block; the bar's resize event
  // runs unless `detached`.
  void SetBar(model::BarPlace bar, bool detached);
  // Places the drag areas and (for an extended partition) the inner block inside the bar.
  void LayoutBar();
  // `x` of `control` in the track's coordinates.
  int TrackX(pf::TControl* control, int x) const;
  void StartDrag(Drag drag, pf::TObject* sender, int x);
  // The left edge moved: the new free space before (the end kept).
  void LeftEdgeMoved(int left);
  void PointerOverBar(pf::TObject* sender, model::BarPart part, int x, int y);
  // The megabytes of a value's text (the thousands separators removed); false when no number.
  bool ReadMb(const pf::TEdit* edit, double* mb) const;
  void TypedValue(pf::TEdit* edit, void (CI_RESIZE::*set)(double));
  std::string Mb(double mb) const;

  pf::TCursor dragCursor_;
  bool extended_ = false;
  model::ResizeTrack track_;
  model::ResizeLimits limits_;
  uint32_t minimum_ = 0, maximum_ = 0;
  Drag drag_ = Drag::kIdle;
  int dragStartX_ = 0, lastX_ = 0;
  model::BarPlace dragStart_;
  bool inZone_ = false;
  int resizeCount_ = 0;
  bool updating_ = false;
};

class TdlgMoveResizeFAT : public TdlgMoveResize {
  KV_FORMS_CLASS(TdlgMoveResizeFAT, TdlgMoveResize)
 public:
  static constexpr int kClientHeightFat = 289;
  TdlgMoveResizeFAT(pf::TComponent* owner, CI_SELECTION* selection, pf::TCursor dragCursor = kDragCursor);

  pf::TLabel* lblClustSize;
  TComboBoxInt* cbxClustSize;

  void UpdateFromCommand(bool reposition) override;
  void FillClusterSizes() override;
  void cbxClustSizeChange(pf::TObject* sender);
};

}  // namespace ui
