// The wizard frame: every wizard of both programs is one modal window of this frame, showing
// its pages one at a time in a page host, with four buttons whose states the frame owns.
//
//   TfrmBaseWizard     the window: side picture, page host pnlFormBase, Hints / Back / Next /
//                      Cancel.  A concrete wizard derives from it, adds its pages in order
//                      (AddPage; a page's Tag is its slot) and decides in its own
//                      btnNextClick / btnBackClick which page comes next (ShowPage).
//   TfrmBaseWizardPage a page: texture, header, "Click Next to continue."; pages derive from
//                      it and compute their content in their OnShow.
//
// The Next button's caption comes from the program's message catalogue, one id per button
// state (WizardCaptions: kelvmain's or tessmain's).  Pages belong to the application object
// as owner and are destroyed by their wizard; hidden pages keep their control values.  The
// wizard's HelpContext follows the page shown (each page's HelpContext), and Hints opens it.
//
// What is not the window's is plain: WizardButtonStateFor (the five states as a table),
// ShowInfoIfTrue, and the conversions of sector counts to the megabyte texts the pages show
// and back (with the form layer's number settings).
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/forms/all.h"
#include "ui/controls/formpanel.h"
#include "ui/controls/images.h"
#include "ui/controls/lngform.h"

namespace ui {

namespace pf = platform::forms;

// The five button states.
enum class WizardButtons : uint8_t { kFirst, kMiddle, kLast, kExit, kBusy };

// The catalogue ids of the Next button's caption in each state, for one program.
struct WizardCaptions {
  int first, middle, last, exit, busy;
};
inline constexpr WizardCaptions kKelvaneWizardCaptions{1215, 1214, 1212, 1210, 1213};
inline constexpr WizardCaptions kMapperWizardCaptions{260, 259, 257, 256, 258};

// Which buttons a state enables and the catalogue id of the Next caption.
struct WizardButtonState {
  bool back, next, cancel, hints;
  int captionId;
  bool operator==(const WizardButtonState&) const = default;
};
WizardButtonState WizardButtonStateFor(WizardButtons state, const WizardCaptions& captions);

class TfrmBaseWizardPage : public TlngForm {
  KV_FORMS_CLASS(TfrmBaseWizardPage, TlngForm)
 public:
  static constexpr int kClientWidth = 373, kClientHeight = 264;
  explicit TfrmBaseWizardPage(pf::TComponent* owner);

  TTileImage* imgTexture;
  pf::TLabel* lblPageHeader;
  pf::TLabel* lblContinue;

 // The control that has the keyboard once the page shows: at once when it can take it, else
  // as soon as the page (or the dialog it is) is up.
  void Focus(pf::TWinControl* control);

 protected:
  // A transparent label of the page's body text, wrapped within `width`.
  pf::TLabel* AddText(const char* name, int left, int top, int width, int height, const std::string& text);
};

class TfrmBaseWizard : public TlngForm {
  KV_FORMS_CLASS(TfrmBaseWizard, TlngForm)
 public:
  static constexpr int kClientWidth = 532, kClientHeight = 355;
  TfrmBaseWizard(pf::TComponent* owner, const WizardCaptions& captions);
  ~TfrmBaseWizard() override;

  TFormPanel* pnlFormBase;
  TTileImage* bmpTextureMain;
  pf::TBevel* Bevel1;
  pf::TShape* Shape1;
  pf::TImage* imgMain;
  pf::TBitBtn* btnHint;
  pf::TBitBtn* btnBack;
  pf::TBitBtn* btnNext;
  pf::TBitBtn* btnCancel;

  // ---- button states ----
  void SetFirstPageButtons() { SetButtons(WizardButtons::kFirst); }
  void SetMiddlePageButtons() { SetButtons(WizardButtons::kMiddle); }
  void SetLastPageButtons() { SetButtons(WizardButtons::kLast); }
  void SetExitButtons() { SetButtons(WizardButtons::kExit); }
  void SetBusyButtons() { SetButtons(WizardButtons::kBusy); }
  WizardButtons Buttons() const { return buttons_; }

  // ---- pages ----
  // Creates a page (the application its owner) in the next slot, its Tag the slot and its
  // help context `helpContext`.  The wizard destroys it.
  template <class P, class... A>
  P* AddPage(int helpContext, A&&... args) {
    P* page = pf::NewForm<P>(pf::Application, std::forward<A>(args)...);
    Adopt(page, static_cast<int>(pages_.size()), helpContext);
    pages_.push_back(page);
    return page;
  }
  // Destroys the page of `slot` and puts a new one there with the same Tag and help context.
  template <class P, class... A>
  P* RenewPage(int slot, A&&... args) {
    const int helpContext = pages_.at(static_cast<size_t>(slot))->HelpContext;
    P* page = pf::NewForm<P>(pf::Application, std::forward<A>(args)...);
    pages_[static_cast<size_t>(slot)]->Free();
    pages_[static_cast<size_t>(slot)] = page;
    Adopt(page, slot, helpContext);
    return page;
  }
  int PageCount() const { return static_cast<int>(pages_.size()); }
  TfrmBaseWizardPage* Page(int slot) const;
  // Shows the page of `slot` in the host (the one shown before is hidden), takes its help
  // context and gives the keyboard to the control the page chose as it showed (Next when it
  // chose none).
  void ShowPage(int slot);
  // The page the host shows, and its Tag (-1 when none).
  TfrmBaseWizardPage* CurrentPage() const;
  int CurrentTag() const;

  // ---- handlers ----
  // Next and Back are the concrete wizard's.
  virtual void btnNextClick(pf::TObject* sender);
  virtual void btnBackClick(pf::TObject* sender);
  // Closes the window.
  virtual void btnCancelClick(pf::TObject* sender);
  // The help topic of the current help context.
  void btnHintClick(pf::TObject* sender);
  // Destroys the pages.
  virtual void FormDestroy(pf::TObject* sender);

 private:
  void SetButtons(WizardButtons state);
  void Adopt(TfrmBaseWizardPage* page, int slot, int helpContext);
  WizardCaptions captions_;
  WizardButtons buttons_ = WizardButtons::kFirst;
  std::vector<TfrmBaseWizardPage*> pages_;
};

// Names a form `base`, or base_1, base_2 ... when its owner already has a component of that
// name (a second page or wizard of the same kind).
void SetUniqueName(pf::TComponent* form, const std::string& base);

// When `flag` is 1: a plain information box without owner, caption "Kelvane", and true.
bool ShowInfoIfTrue(int flag, const std::string& text);

// Sectors as megabytes (x 512 / 1024 / 1024), and as the text the pages show: one decimal in
// fixed notation.
double SectorsToMB(uint64_t sectors);
std::string MBText(uint64_t sectors);
// The whole megabytes of a size (its integer part, 0 for a negative one), in sectors; at most
// the 32-bit sector count.  Of a text: EConvertError when the text is no number.
uint32_t WholeMBSectors(double mb);
uint32_t WholeMBSectors(const std::string& text);
// A size text as megabytes; EConvertError when it is no number.
double MBOfText(const std::string& text);

// Runs `call`; a conversion error it raises is shown by the application's exception box and
// false returned, so no exception leaves a handler.
template <class F>
bool ConvertOrShow(F&& call) {
  try {
    call();
    return true;
  } catch (const pf::EConvertError& e) {
    pf::Application->HandleException(e);
    return false;
  }
}

}  // namespace ui
