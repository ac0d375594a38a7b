// The About box and the credits.
//
// TAboutBox shows the product name, the version, the maker's notices and the warning on
// copying; "Tech Support" asks first, then opens the support web page (catalogue 9) through
// the shell service; a click on "Current Build" shows the program file, the build number
// and the file's date.  TdlgCredits lists the people who made the product.
//
// The shell service stands in for the system's shell library: it opens an address in the
// user's browser.  The program's own service starts xdg-open when it is installed; tests
// install one that records the request.
#pragma once
#include <memory>
#include <string>

#include "platform/forms/all.h"
#include "ui/controls/lngform.h"

namespace ui {

namespace pf = platform::forms;

class TShellService {
 public:
  enum class Result {
    Opened,
    NoLibrary,  // the shell library cannot be loaded: no way to open an address here
    NoEntry,    // the library holds no way to run the request
  };
  virtual ~TShellService() = default;
  // Opens `address` with `verb` ("open") in a window shown as `show` (1 normal).
  virtual Result ShellExecute(const std::string& verb, const std::string& address, int show) = 0;
};

// The installed service; the program's own (xdg-open) when none was set.
TShellService& ShellService();
// Installs `service` (null puts the program's own back).
void SetShellService(std::shared_ptr<TShellService> service);

// The build keyword the build number is taken from.
inline constexpr const char* kBuildKeyword = "$Revision: 102 $";

class TAboutBox : public TlngForm {
  KV_FORMS_CLASS(TAboutBox, TlngForm)
 public:
  explicit TAboutBox(pf::TComponent* owner);

  pf::TPanel* Panel1;
  pf::TImage* ProgramIcon;
  pf::TImage* ProgramIcon2;  // hidden at creation
  pf::TLabel* ProductName;
  pf::TLabel* Version;
  pf::TLabel* VersionNum;
  pf::TLabel* Copyright;
  pf::TLabel* Trademark;
  pf::TLabel* Comments;
  pf::TLabel* Warning;
  pf::TButton* OKButton;
  pf::TButton* Button1;

  void FormCreate(pf::TObject* sender);
  void Button1Click(pf::TObject* sender);
  void VersionNumClick(pf::TObject* sender);

  // The build information text VersionNumClick shows; empty when the program file is not
  // found.
  static std::string BuildInformation();
};

class TdlgCredits : public pf::TForm {
  KV_FORMS_CLASS(TdlgCredits, pf::TForm)
 public:
  explicit TdlgCredits(pf::TComponent* owner);

  pf::TLabel* lblMuscle;
  pf::TMemo* mmoNames;
  pf::TButton* btnClose;

  void btnCloseClick(pf::TObject* sender);
};

}  // namespace ui
