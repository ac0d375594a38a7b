// Forms on the offscreen platform: two-phase creation, modal results, CloseQuery, OnActivate,
// ownership, exceptions in handlers, message boxes, help, menus, the translated form base and
// rendering.
#include <gtest/gtest.h>

#include <filesystem>

#include "forms/demo_form.h"
#include "platform/forms/all.h"
#include "ui/controls/lngform.h"

// This file's names stay its own when test files are compiled together.
namespace forms_test {

namespace {

using namespace platform::forms;
using formstest::TfrmDemo;

// Installs a scripted message-box service for one test.
class ScriptedBoxes {
 public:
  // The service is shared between the application and this object, so a test can still read
  // Requests and set Answers through boxes while it is installed.
  ScriptedBoxes() : boxes(std::make_shared<TScriptedMessageBoxes>()) { Application->SetMessageBoxService(boxes); }
  // Takes the script out again, so that it doesn't answer the boxes of later tests.
  ~ScriptedBoxes() { Application->SetMessageBoxService(nullptr); }
  std::shared_ptr<TScriptedMessageBoxes> boxes;
};

// A dialog with OK and Cancel buttons that records what happened to it.
class TdlgProbe : public TForm {
  KV_FORMS_CLASS(TdlgProbe, TForm)
 public:
  // The log may be null, and then nothing is recorded. Otherwise it has to outlive the form,
  // because OnDestroy still writes to it. The handlers are set in the constructor, in time for
  // OnCreate, which NewForm fires afterwards.
  explicit TdlgProbe(TComponent* owner, std::vector<std::string>* log) : TForm(owner), log_(log) {
    SetBorderStyle(TFormBorderStyle::bsDialog);
    SetClientSize(200, 80);
    btnOK = new TButton(this);
    btnOK->SetParent(this);
    btnOK->SetBounds(20, 40, 75, 25);
    btnOK->SetCaption("&OK");
    btnOK->ModalResult = mrOk;
    btnOK->SetDefault(true);
    btnCancel = new TButton(this);
    btnCancel->SetParent(this);
    btnCancel->SetBounds(105, 40, 75, 25);
    btnCancel->SetCaption("&Cancel");
    btnCancel->ModalResult = mrCancel;
    btnCancel->Cancel = true;
    OnCreate = [this](TObject*) { Log("create:" + std::to_string(ComponentCount())); };
    OnActivate = [this](TObject*) {
      Log("activate");
      if (onActivate) onActivate();
    };
    OnCloseQuery = [this](TObject*, bool& canClose) {
      Log("closequery");
      // Counts down on each request, refused ones included. At 0 the request is refused and the
      // counter goes to -1, so the form keeps refusing until a test sets it to a positive number.
      canClose = allowClose-- > 0;
    };
    OnDestroy = [this](TObject*) { Log("destroy"); };
  }
  void Log(const std::string& s) {
    if (log_) log_->push_back(s);
  }
  TButton* btnOK;
  TButton* btnCancel;
  std::function<void()> onActivate;
  int allowClose = 1000;

 private:
  std::vector<std::string>* log_;
};

// The log is compared as a whole: OnCreate ran once, saw both buttons, and nothing else was
// recorded before it.
TEST(Forms, TwoPhaseCreationBuildsTheControlsBeforeOnCreate) {
  std::vector<std::string> log;
  auto* dlg = NewForm<TdlgProbe>(nullptr, &log);
  ASSERT_EQ(log, std::vector<std::string>{"create:2"});
  dlg->Free();
  EXPECT_EQ(log.back(), "destroy");
}

TEST(Forms, AModalFormReturnsItsButtonsModalResult) {
  for (bool ok : {true, false}) {
    std::vector<std::string> log;
    auto* dlg = NewForm<TdlgProbe>(nullptr, &log);
    // ShowModal doesn't return until the form closes, so the click has to be arranged beforehand
    // and happens from inside the modal loop.
    dlg->onActivate = [dlg, ok] { (ok ? dlg->btnOK : dlg->btnCancel)->Click(); };
    EXPECT_EQ(dlg->ShowModal(), ok ? mrOk : mrCancel);
    // The form is hidden but still exists after ShowModal, which is why the caller reads it here
    // and then frees it.
    EXPECT_FALSE(dlg->Visible());
    dlg->Free();
  }
}

TEST(Forms, ARefusedCloseQueryKeepsTheFormOpen) {
  std::vector<std::string> log;
  auto* dlg = NewForm<TdlgProbe>(nullptr, &log);
  dlg->allowClose = 0;  // the first request is refused
  bool checked = false;
  dlg->onActivate = [&] { dlg->btnOK->Click(); };
  // Replaces the handler from the constructor, so it has to log for itself. The first click finds
  // allowClose at 0 and is refused; the posted call then sets it to 1 and clicks Cancel, which
  // passes. That makes two "closequery" entries and the result mrCancel.
  dlg->OnCloseQuery = [&](TObject*, bool& canClose) {
    dlg->Log("closequery");
    canClose = dlg->allowClose-- > 0;
    if (canClose) return;
    // After the refusal the form is still up, without a result; a second click closes it.
    WidgetSet()->PostCall([&] {
      checked = dlg->Visible() && dlg->ModalResult() == mrNone;
      dlg->allowClose = 1;
      dlg->btnCancel->Click();
    });
  };
  EXPECT_EQ(dlg->ShowModal(), mrCancel);
  EXPECT_TRUE(checked);
  EXPECT_EQ(std::count(log.begin(), log.end(), "closequery"), 2);
  dlg->Free();
}

TEST(Forms, TheWindowsCloseBoxEndsAModalFormWithCancel) {
  auto* dlg = NewForm<TdlgProbe>(nullptr, nullptr);
  // The constructor's OnCloseQuery still has its large allowance here, so the close request goes
  // through.
  dlg->onActivate = [dlg] { dlg->SystemClose(); };
  EXPECT_EQ(dlg->ShowModal(), mrCancel);
  dlg->Free();
}

TEST(Forms, EnterAndEscapePressTheDefaultAndCancelButtons) {
  auto* dlg = NewForm<TdlgProbe>(nullptr, nullptr);
  EXPECT_EQ(dlg->DefaultButton(), dlg->btnOK);
  EXPECT_EQ(dlg->CancelButton(), dlg->btnCancel);
  dlg->onActivate = [dlg] { dlg->DialogKey(VK_ESCAPE, 0); };
  EXPECT_EQ(dlg->ShowModal(), mrCancel);
  // The same form is shown a second time with a new action. The result is mrOk, so nothing of the
  // earlier mrCancel remains, and OnActivate has to fire again for the form to close at all.
  dlg->onActivate = [dlg] { dlg->DialogKey(VK_RETURN, 0); };
  EXPECT_EQ(dlg->ShowModal(), mrOk);
  dlg->Free();
}

TEST(Forms, TheFirstOnActivateFiresExactlyOnceAfterShowing) {
  std::vector<std::string> log;
  auto* dlg = NewForm<TdlgProbe>(nullptr, &log);
  int ticks = 0;
  dlg->onActivate = [&] {
    // Let the toolkit deliver whatever activation it has, then close.
    for (int i = 0; i < 5; ++i) Application->ProcessMessages();
    // The click is posted so that it runs after the activation handler has returned. A second
    // activation would post a second call, which ticks would count.
    WidgetSet()->PostCall([&] {
      ++ticks;
      dlg->btnOK->Click();
    });
  };
  EXPECT_EQ(dlg->ShowModal(), mrOk);
  EXPECT_EQ(std::count(log.begin(), log.end(), "activate"), 1);
  EXPECT_EQ(ticks, 1);
  dlg->Free();
}

TEST(Forms, DeletingAnOwnerDeletesItsComponentsAndTheyLeaveTheirOwner) {
  std::vector<std::string> log;
  auto* owner = NewForm<TdlgProbe>(nullptr, &log);
  auto* child = NewForm<TdlgProbe>(owner, &log);
  auto* timer = new TTimer(child);
  auto* menu = new TMainMenu(child);
  auto* item = new TMenuItem(child);
  menu->Items()->Add(item);
  child->SetMenu(menu);
  auto* panel = new TPanel(child);
  panel->SetParent(child);
  auto* label = new TLabel(child);
  label->SetParent(panel);
  child->Show();
  Application->ProcessMessages();
  // The timer, menu, item, panel and label count for the child form, their direct owner, and not
  // for the outer one.
  EXPECT_EQ(owner->ComponentCount(), 3);  // two buttons and the child form
  // Components are listed in creation order under their owner. The label comes last there although
  // its parent is the panel.
  EXPECT_EQ(child->Components().back(), label);
  delete item;  // a menu item deleted on its own leaves its menu and its owner
  EXPECT_EQ(menu->Items()->Count(), 0);
  // No component is given a name here, and a search for the empty name still finds none of them.
  EXPECT_EQ(child->FindComponent(""), nullptr);
  (void)timer;
  owner->Free();  // the child form, its timer, menu, panel and label go too (ASan checks)
  // One "destroy" from each of the two forms, though Free was called on the owner alone.
  EXPECT_EQ(std::count(log.begin(), log.end(), "destroy"), 2);
}

TEST(Forms, AnExceptionInAHandlerIsShownAndTheLoopGoesOn) {
  ScriptedBoxes s;
  Application->Title = "Kelvane";
  auto* dlg = NewForm<TdlgProbe>(nullptr, nullptr);
  dlg->btnOK->OnClick = [](TObject*) { throw std::runtime_error("Disk full"); };
  dlg->onActivate = [dlg] {
    // The posted calls run in order inside the modal loop. The first click throws before its mrOk
    // can take effect; the second closes the form, so the result mrCancel proves that the loop
    // survived.
    WidgetSet()->PostCall([dlg] { dlg->btnOK->Click(); });
    WidgetSet()->PostCall([dlg] { dlg->btnCancel->Click(); });
  };
  EXPECT_EQ(dlg->ShowModal(), mrCancel);
  ASSERT_EQ(s.boxes->Requests.size(), 1u);
  EXPECT_EQ(s.boxes->Requests[0].text, "Disk full");
  EXPECT_EQ(s.boxes->Requests[0].caption, "Kelvane");
  EXPECT_EQ(s.boxes->Requests[0].flags, MB_OK | MB_ICONERROR);
  dlg->Free();
}

TEST(Application, MessageBoxesGoThroughTheScriptedService) {
  ScriptedBoxes s;
  // Holds a single answer. The first box uses it up, and the five boxes after it fall back to
  // their default button.
  s.boxes->Answers = {IDNO};
  EXPECT_EQ(Application->MessageBox("Apply changes?", "Kelvane", MB_YESNO | MB_ICONQUESTION), IDNO);
  // Script used up: the default button answers.
  struct {
    unsigned flags;
    int answer;
  } defaults[] = {{MB_OK, IDOK}, {MB_OKCANCEL, IDOK}, {MB_YESNO | MB_DEFBUTTON2, IDNO},
                  {MB_YESNOCANCEL | MB_DEFBUTTON3, IDCANCEL}, {MB_RETRYCANCEL, IDRETRY}};
  // Without a default-button flag the first button answers, so MB_OKCANCEL gives IDOK.
  // MB_DEFBUTTON2 picks No from Yes and No, and MB_DEFBUTTON3 picks Cancel from three buttons.
  // With the scripted box above, that makes six requests.
  for (auto& d : defaults) EXPECT_EQ(Application->MessageBox("t", "c", d.flags), d.answer) << d.flags;
  EXPECT_EQ(s.boxes->Requests.size(), 6u);
  EXPECT_EQ(s.boxes->Requests[0].text, "Apply changes?");
}

TEST(Application, HelpRecordsTheContextAndSaysItIsNotAvailable) {
  ScriptedBoxes s;
  // The call reports failure, yet the context number is still recorded and the user gets a message
  // box.
  EXPECT_FALSE(Application->HelpContext(200));
  EXPECT_EQ(Application->LastHelpContext(), 200);
  ASSERT_EQ(s.boxes->Requests.size(), 1u);
  EXPECT_EQ(s.boxes->Requests[0].text, "Help is not available.");
}

// The first part compares with the link that Linux keeps for the running program. The table then
// fixes the edge cases of FolderOfPath: a program in the root gives "/", a name without a slash
// comes back unchanged, and a backslash is an ordinary character.
TEST(Application, TheProgramFolderIsTheFolderOfTheRunningProgram) {
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(Application->ExeName(), exe);
  EXPECT_EQ(Application->ProgramFolder(), std::filesystem::path(exe).parent_path().string());
  struct {
    const char* path;
    const char* folder;
  } cases[] = {{"/opt/kelvane/kelvmain", "/opt/kelvane"},
               {"/kelvmain", "/"},
               {"kelvmain", "kelvmain"},
               {"/a/b\\c/kelvmain", "/a/b\\c"}};
  for (auto& c : cases) EXPECT_EQ(FolderOfPath(c.path), c.folder);
  std::string deep = "/" + std::string(300, 'd') + "/kelvmain";  // no 259-character limit
  EXPECT_EQ(FolderOfPath(deep), "/" + std::string(300, 'd'));
}

TEST(Application, HintsOfControlsReachTheApplication) {
  TLabel label(nullptr);
  // The bar splits the hint in two. The application receives the long part after it when the mouse
  // enters, and GetShortHint returns the part before it.
  label.SetHint("Resize|Resize or move the partition");
  std::string seen;
  Application->OnHint = [&](TObject*) { seen = Application->Hint(); };
  label.MouseEnter();
  EXPECT_EQ(seen, "Resize or move the partition");
  label.MouseLeave();
  EXPECT_EQ(seen, "");
  // The handler refers to the local variable seen, so it must be removed before the test returns.
  Application->OnHint = nullptr;
  EXPECT_EQ(GetShortHint(label.Hint()), "Resize");
}

TEST(Menus, AMergedMenuReplacesItemsOfTheSameGroup) {
  TMainMenu main(nullptr), page(nullptr);
  // Each item is owned by the menu it is added to, so the items go when the two local menus are
  // destroyed.
  auto item = [](TMainMenu& m, const char* caption, int group) {
    auto* i = new TMenuItem(&m);
    i->SetCaption(caption);
    i->GroupIndex = group;
    m.Items()->Add(i);
    return i;
  };
  TMenuItem* file = item(main, "&File", 0);
  item(main, "&Edit", 1);
  TMenuItem* help = item(main, "&Help", 9);
  TMenuItem* pageEdit = item(page, "&Edit page", 1);
  TMenuItem* pageTools = item(page, "&Tools", 5);
  // Items are placed by group number. The page's group 1 replaces Edit, its group 5 has no
  // counterpart and goes between 1 and 9, and groups 0 and 9 of the main menu stay.
  main.Merge(&page);
  EXPECT_EQ(main.VisibleItems(), (std::vector<TMenuItem*>{file, pageEdit, pageTools, help}));
  main.Unmerge(&page);
  EXPECT_EQ(main.VisibleItems().size(), 3u);
}

TEST(Menus, ShortcutsAndRadioItems) {
  auto* dlg = NewForm<TdlgProbe>(nullptr, nullptr);
  auto* menu = new TMainMenu(dlg);
  auto* a = new TMenuItem(dlg);
  auto* b = new TMenuItem(dlg);
  // Both items keep the same default group, so they exclude each other. The shortcut then acts
  // like a click on a: its handler runs, it becomes checked and b loses its mark.
  a->RadioItem = b->RadioItem = true;
  a->ShortCut = scCtrl | 'A';
  int clicks = 0;
  a->OnClick = [&](TObject*) { ++clicks; };
  menu->Items()->Add(a);
  menu->Items()->Add(b);
  dlg->SetMenu(menu);
  b->SetChecked(true);
  EXPECT_TRUE(dlg->DialogKey('A', ssCtrl));
  EXPECT_EQ(clicks, 1);
  EXPECT_TRUE(a->Checked());
  EXPECT_FALSE(b->Checked());
  dlg->Free();
}

TEST(Menus, AShortcutIsShownAsTheMenuNamesIt) {
  const struct {
    TShortCut shortcut;
    const char* text;
  } cases[] = {{scCtrl | 'A', "Ctrl+A"}, {scShift | scCtrl | '5', "Shift+Ctrl+5"}, {scAlt | 115, "Alt+F4"},
               {VK_DELETE, "Del"}, {0, ""}, {scCtrl | 0xBA, ""}};
  // Shift is named before Ctrl whatever the order in the expression. A key without a name gives an
  // empty text as a whole, not a lone "Ctrl+".
  for (const auto& c : cases) EXPECT_EQ(ShortCutToText(c.shortcut), c.text) << c.shortcut;
}

TEST(Controls, StandardControlsKeepThePropertiesTheFormsUse) {
  auto* form = NewForm<TfrmDemo>(nullptr);
  EXPECT_TRUE(form->rbtnPrimary->Checked());
  form->rbtnLogical->SetChecked(true);
  EXPECT_FALSE(form->rbtnPrimary->Checked()) << "radio buttons of one parent exclude each other";
  int clicks = 0;
  form->chkActive->OnClick = [&](TObject*) { ++clicks; };
  form->chkActive->SetChecked(false);
  EXPECT_EQ(clicks, 1) << "changing Checked fires OnClick";
  EXPECT_EQ(form->lbxPlain->ItemIndex(), 1);
  form->lbxPlain->Items.Clear();
  EXPECT_EQ(form->lbxPlain->ItemIndex(), -1);
  form->cbxDrives->SetItemIndex(1);
  EXPECT_EQ(form->cbxDrives->Text(), "Disk 2");
  form->cbxDrives->SetItemIndex(7);
  EXPECT_EQ(form->cbxDrives->ItemIndex(), -1);
  EXPECT_EQ(form->mmoNotes->Text(), "A memo with two lines\r\nof text.");
  form->udCount->Step(TUDBtnType::btNext);
  EXPECT_EQ(form->edtCount->Text(), "33");
  EXPECT_EQ(form->ClientWidth(), 560);
  EXPECT_EQ(form->ClientHeight(), 400);
  // The frame adds 6 pixels to both width and height. The caption and menu bar add to the height
  // alone, so the client area keeps its full 400.
  EXPECT_EQ(form->Width(), 560 + 6);
  EXPECT_EQ(form->Height(), 400 + 6 + kCaptionHeight + 1 + kMenuBarHeight);
  // The status bar and the header are aligned to the client area's edges.
  EXPECT_EQ(form->stbMain->BoundsRect(), Rect(0, 381, 560, 400));
  // The header was created 17 pixels high by its own default and the status bar 19, as 381 to 400
  // shows. Both span the width of 560.
  EXPECT_EQ(form->hdrColumns->BoundsRect(), Rect(0, 0, 560, 17));
  form->Free();
}

TEST(Properties, TheRegistryListsTheTranslatableTextsByClass) {
  // Collects the names in the registry's own order, which the comparisons check too: Hint comes
  // first for controls but second for menu items, and a timer has no translatable text.
  auto names = [](const TObject* o) {
    std::vector<std::string> out;
    for (auto* p : TPropertyRegistry::Instance().Properties(o)) out.push_back(p->name);
    return out;
  };
  auto* form = NewForm<TfrmDemo>(nullptr);
  using V = std::vector<std::string>;
  EXPECT_EQ(names(form), (V{"Hint", "Caption"}));
  EXPECT_EQ(names(form->lblName), (V{"Hint", "Caption"}));
  EXPECT_EQ(names(form->edtName), (V{"Hint", "Text"}));
  EXPECT_EQ(names(form->mmoNotes), (V{"Hint", "Lines"}));
  EXPECT_EQ(names(form->lbxPlain), (V{"Hint", "Items"}));
  EXPECT_EQ(names(form->cbxDrives), (V{"Hint", "Items", "Text"}));
  EXPECT_EQ(names(form->hdrColumns), (V{"Hint", "Sections"}));
  EXPECT_EQ(names(form->stbMain), (V{"Hint", "Panels", "SimpleText"}));
  EXPECT_EQ(names(form->mnuFileOpen), (V{"Caption", "Hint"}));
  EXPECT_EQ(names(form->tmrTick), V{});
  // Read and written by name.
  auto* caption = TPropertyRegistry::Instance().Find(form->btnOK, "caption");
  // The lower-case name finds the property Caption, so the lookup ignores case. The test stops
  // here on null because the next line calls through the pointer.
  ASSERT_NE(caption, nullptr);
  caption->set(form->btnOK, "&Yes");
  EXPECT_EQ(form->btnOK->Caption(), "&Yes");
  auto* sections = TPropertyRegistry::Instance().Find(form->hdrColumns, "Sections");
  EXPECT_EQ(sections->count(form->hdrColumns), 4);
  EXPECT_EQ(sections->getItem(form->hdrColumns, 1), "Type");
  auto* items = TPropertyRegistry::Instance().Find(form->lbxPlain, "Items");
  EXPECT_EQ(items->strings(form->lbxPlain)->Get(0), "FAT");
  // Owned components in creation order, as the translator walks them.
  EXPECT_EQ(form->Components().front(), form->mnuMain);
  form->Free();
}

// Notes the language index at the moment OnCreate runs. The field starts at 0, so the 1 that the
// test expects can't be its initial value.
class TfrmLng : public ui::TlngForm {
  KV_FORMS_CLASS(TfrmLng, ui::TlngForm)
 public:
  explicit TfrmLng(TComponent* owner) : TlngForm(owner) {
    OnCreate = [this](TObject*) { createdIn = LanguageIndex(); };
  }
  int createdIn = 0;
};

TEST(TlngForm, CreatesItsFormsInTwoPhasesAndGivesCatalogueTexts) {
  auto* top = NewForm<TfrmLng>(Application);
  auto* dialog = NewForm<TfrmLng>(top);
  // The top form is owned by the application, which is no language form, and gets 1. The dialog
  // takes the index of the form that owns it.
  EXPECT_EQ(top->GetOwnerLanguageIndex(), 1);
  EXPECT_EQ(dialog->GetOwnerLanguageIndex(), top->LanguageIndex());
  EXPECT_EQ(dialog->createdIn, 1) << "localised before OnCreate";
  EXPECT_EQ(ui::TlngForm::GetMessageText(1), "About Kelvane");
  // An unknown message number gives an empty text, while an unknown text passed to TranslateText
  // comes back unchanged.
  EXPECT_EQ(ui::TlngForm::GetMessageText(1444), "");
  EXPECT_EQ(top->TranslateText("%d K"), "%d K");
  EXPECT_EQ(std::vector<std::string>(std::begin(ui::TlngForm::kTargetProperties), std::end(ui::TlngForm::kTargetProperties)),
            (std::vector<std::string>{"Caption", "Hint", "DisplayLabel", "Items", "Lines", "Tabs", "Text"}));
  EXPECT_EQ(ui::TlngForm::TranslationTablePath(), Application->ProgramFolder() + "/translat.lng");
  EXPECT_EQ(ui::TlngForm::LanguageTablePath(), Application->ProgramFolder() + "/language.lng");
  // Counted while the dialog is still owned by top, so freeing it must lower the count by exactly
  // one.
  int before = top->ComponentCount();
  dialog->Free();
  EXPECT_EQ(top->ComponentCount(), before - 1) << "nothing of the dialog stays with its owner";
  top->Free();
}

TEST(Render, TheDemoFormRendersWithItsFrame) {
  auto* form = NewForm<TfrmDemo>(nullptr);
  TBitmap shot;
  RenderForm(form, shot);
  // The pixel reads below depend on these sizes, so the test stops here if they differ.
  ASSERT_EQ(shot.Width(), form->Width());
  ASSERT_EQ(shot.Height(), form->Height());
  EXPECT_EQ(shot.GetPixel(10, 10), ColorToRGB(clActiveCaption)) << "caption bar";
  EXPECT_EQ(shot.GetPixel(0, 0), ColorToRGB(cl3DLight)) << "raised frame";
  EXPECT_EQ(shot.GetPixel(shot.Width() - 1, shot.Height() - 1), ColorToRGB(cl3DDkShadow));
  // The raised panel's top-left bevel pixel, in window coordinates.
  TRect frame = form->FrameInsets();
  // The panel sits at (228, 24) in the client area, but the picture starts at the window's corner,
  // so the frame's insets are added.
  EXPECT_EQ(shot.GetPixel(frame.left + 228, frame.top + 24), clWhite);
  std::string path = ::testing::TempDir() + "demo.png";
  EXPECT_TRUE(RenderToPng(form, path));
  EXPECT_GT(std::filesystem::file_size(path), 1000u);
  form->Free();
}

}  // namespace

namespace {

TEST(Forms, AltAndALabelsAcceleratorFocusesItsControl) {
  struct {
    int key;
    const char* caption;
    bool accel;
  } cases[] = {{'L', "&Label:", true}, {'l', "&Label:", true}, {'A', "&Label:", false},
               {'B', "R&&D &Budget", true}, {'D', "R&&D", false}, {'X', "E&xit", true}, {'X', "", false}};
  // The key matches in either case. A doubled ampersand is a literal one and marks no letter, so
  // 'D' fails in "R&&D", while the later "&B" still counts.
  for (auto& c : cases) EXPECT_EQ(IsAccel(c.key, c.caption), c.accel) << c.caption << " " << char(c.key);

  auto* form = NewForm<TfrmDemo>(nullptr);
  form->Show();
  Application->ProcessMessages();
  EXPECT_TRUE(form->DialogKey('L', ssAlt));
  EXPECT_EQ(form->ActiveControl(), form->edtName);
  // No caption on the form marks a Q, so the key is reported as not handled.
  EXPECT_FALSE(form->DialogKey('Q', ssAlt));
  form->Free();
}

TEST(Forms, ATimerFiresInsideTheModalLoopAndStopsWithItsForm) {
  auto* dlg = NewForm<TdlgProbe>(nullptr, nullptr);
  auto* timer = new TTimer(dlg);
  timer->SetInterval(1);
  int ticks = 0;
  // The third tick closes the form from inside the modal loop. The count must still be 3 after the
  // form is freed and the waiting messages are processed.
  timer->OnTimer = [&](TObject*) {
    if (++ticks == 3) dlg->btnOK->Click();
  };
  EXPECT_EQ(dlg->ShowModal(), mrOk);
  EXPECT_EQ(ticks, 3);
  dlg->Free();  // the timer goes with its owner; nothing fires afterwards
  Application->ProcessMessages();
  EXPECT_EQ(ticks, 3);
}

TEST(Controls, AnOwnerDrawnListDrawsEachVisibleLineInItsRectangle) {
  auto* form = NewForm<TfrmDemo>(nullptr);
  TListBox* list = form->lbxDrawn;
  std::vector<std::pair<int, TRect>> drawn;
  unsigned firstState = 0;
  list->OnDrawItem = [&](TWinControl*, int index, const TRect& r, unsigned state) {
    if (index == 0) firstState = state;
    drawn.push_back({index, r});
  };
  TBitmap shot;
  RenderControl(list, shot);
  ASSERT_GE(drawn.size(), 3u);
  // The list may be painted more than once, so extra entries are allowed and the first three are
  // compared: lines of 16 pixels, one below the other.
  drawn.resize(3);
  int w = list->ClientWidth();
  EXPECT_EQ(drawn, (std::vector<std::pair<int, TRect>>{{0, Rect(0, 0, w, 16)}, {1, Rect(0, 16, w, 32)}, {2, Rect(0, 32, w, 48)}}));
  EXPECT_TRUE(firstState & odSelected);
  // Clicking the third line selects it and fires OnClick.
  int clicks = 0;
  list->OnClick = [&](TObject*) { ++clicks; };
  list->MouseDown(TMouseButton::mbLeft, 0, 10, 2 + 40);
  EXPECT_EQ(list->ItemIndex(), 2);
  EXPECT_EQ(clicks, 1);
  form->Free();
}

// The horizontal extent: lines wider than the list get a scroll bar at the bottom (which may
// bring the vertical one), the lines start left by the scroll, and a click on the bar's arrows
// scrolls within the extent.
TEST(Controls, AListWiderThanItsLinesScrollsThemSideways) {
  TListBox list(nullptr);
  list.SetBounds(0, 0, 104, 4 + 3 * 16);   // 100 x 48 inside the border: three lines
  list.SetStyle(TListBoxStyle::lbOwnerDrawFixed);
  list.SetItemHeight(16);
  for (const char* s : {"a", "b", "c"}) list.Items.Add(s);
  EXPECT_EQ(list.ClientWidth(), 100) << "no extent: no bar";
  EXPECT_EQ(list.VisibleLines(), 3);
  list.SetScrollWidth(300);
  // The width lost to the vertical bar, which the next checks also use as the height of the bottom
  // one.
  const int bar = 100 - list.ClientWidth();
  EXPECT_GT(bar, 0) << "the bottom bar leaves room for fewer lines, so the vertical bar comes";
  EXPECT_EQ(list.ClientHeight(), 48 - bar);
  EXPECT_LT(list.VisibleLines(), 3);
  list.SetLeftOffset(1000);
  // The offset is limited so that the extent's right end meets the right side of the view. With
  // bars of 16, for example, that would be 300 - 84 = 216.
  EXPECT_EQ(list.LeftOffset(), 300 - list.ClientWidth()) << "at most the extent";
  EXPECT_EQ(list.ItemRect(0).left, -list.LeftOffset());
  list.SetLeftOffset(0);
  // The x position is just left of the corner where the two bars meet, and y is the middle of the
  // bottom bar.
  list.MouseDown(TMouseButton::mbLeft, 0, 100 - bar - 2, 2 + 48 - bar / 2);   // the right arrow
  EXPECT_GT(list.LeftOffset(), 0);
  // Without an extent the bars go away, and the offset must return to 0 or the lines would stay
  // shifted with no bar to bring them back.
  list.SetScrollWidth(0);
  EXPECT_EQ(list.LeftOffset(), 0);
  EXPECT_EQ(list.ClientWidth(), 100);
}

}  // namespace

namespace {

TEST(Controls, ShowHintFollowsTheParentUnlessSetOnTheControl) {
  TPanel parent(nullptr);
  auto* child = new TPanel(&parent);
  child->SetParent(&parent);
  auto* own = new TPanel(&parent);
  own->SetParent(&parent);
  // Setting the value on the control itself cuts the link to the parent, even though it is set to
  // false. When the parent later turns hints on, child follows and own does not.
  own->SetShowHint(false);
  parent.SetShowHint(true);
  EXPECT_TRUE(child->ShowHint());
  EXPECT_FALSE(own->ShowHint());
  EXPECT_FALSE(own->ParentShowHint());
  parent.SetShowHint(false);
  EXPECT_FALSE(child->ShowHint());
}

}  // namespace

namespace {

TEST(Forms, AFormShownInsideAPanelFillsItAsAPage) {
  auto* host = NewForm<TfrmDemo>(nullptr);
  host->Show();
  auto* page = NewForm<TForm>(nullptr);
  // Without a border the page has no frame of its own, so its client width equals the full width
  // of the area it fills.
  page->SetBorderStyle(TFormBorderStyle::bsNone);
  page->SetParent(host->pnlLowered);
  page->SetAlign(TAlign::alClient);
  page->SetColor(clYellow);
  page->Show();
  Application->ProcessMessages();
  // The area the panel leaves for aligned children. The page must match it exactly, and the yellow
  // pixel is read 3 pixels inside it.
  TRect inner = host->pnlLowered->AlignRect();
  EXPECT_EQ(page->BoundsRect(), inner);
  EXPECT_EQ(page->ClientWidth(), inner.Width());
  TBitmap shot;
  RenderControl(host->pnlLowered, shot);
  EXPECT_EQ(shot.GetPixel(inner.left + 3, inner.top + 3), clYellow);
  // The page has a parent but no owner. It is freed first, while the panel it sits in still
  // exists.
  page->Free();
  host->Free();
}

}  // namespace

}  // namespace forms_test
