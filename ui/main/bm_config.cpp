#include "ui/main/bm_config.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "engine/batch/enbtman.h"
#include "engine/kvcodes.h"
#include "engine/boot_services.h"
#include "engine/kvpref.h"
#include "engine/uibridge.h"
#include "ui/main/dlg_layout.h"

namespace ui {

using namespace platform::forms;

TfBmAddPt* g_pBmAddPt = nullptr;
TfBmProp* g_pBmProp = nullptr;

namespace {

// Catalogue numbers.
constexpr int kMsgError = 30, kMsgRemoveFailed = 31, kMsgAddFailed = 32, kMsgDefaultFailed = 33,
              kMsgPrefsFailed = 34;
constexpr int kMsgLoadYes = 406, kMsgLoadNo = 397;
constexpr int kMsgAddedYes = 405, kMsgAddedNo = 396;
constexpr int kMsgDefaultYes = 404, kMsgDefaultNo = 394;
constexpr int kMsgRenamedYes = 402, kMsgRenamedNo = 393;
constexpr int kMsgReadOnlyCaption = 856, kMsgReadOnlyText = 855;

constexpr int kHeaderHeight = 17;
constexpr int kMargin = 8, kButtonWidth = 75, kButtonHeight = 25;
constexpr int kListWidth = 280, kListHeight = 130;
constexpr int kSideLeft = kMargin + kListWidth + kMargin, kSideWidth = 97;
constexpr int kClientWidth = kSideLeft + kSideWidth + kMargin, kClientHeight = 280;

// The line of a menu list: the name, "|" and the default column's word.
std::string MenuLine(const MENU_ITEM* item, int yesId, int noId) {
  return item->name + "|" + TlngForm::GetMessageText(item->defaultFlag != 0 ? yesId : noId);
}

void AddLine(TColumnList* list, MENU_ITEM* item, int yesId, int noId) {
  list->Items.AddObject(MenuLine(item, yesId, noId), item);
}

// Line `index` shows `item` instead of the item it had, which goes.
void ReplaceLine(TColumnList* list, int index, MENU_ITEM* item, int yesId, int noId) {
  delete TfBmMain::Item(list, index);
  list->Items.Put(index, MenuLine(item, yesId, noId));
  list->Items.PutObject(index, item);
}

void ClearLines(TColumnList* list) {
  for (int i = 0; i < list->Items.Count(); ++i) delete TfBmMain::Item(list, i);
  list->Items.Clear();
}

// The line selected in the list; -1 without one.
int Selection(const TColumnList* list) {
  const int i = list->ItemIndex();
  return i >= 0 && i < list->Items.Count() ? i : -1;
}

TColumnList* MakeColumnList(TComponent* owner, TWinControl* parent, const char* name, int left, int top,
                            int width, int height) {
  auto* list = MakeControl<TColumnList>(owner, parent, name, left, top, width, height);
  list->SetStyle(TListBoxStyle::lbOwnerDrawFixed);
  list->SetItemHeight(16);
  list->SetClipText(true);
  return list;
}

// Column i + 1 starts at section i's left edge, one pixel further left from the second on.
void FollowHeader(THeaderControl* header, TColumnList* list) {
  const int count = std::min<int>(static_cast<int>(header->Sections.size()), TColumnList::kColumns);
  for (int i = 0; i < count; ++i) list->SetPos(i + 1, header->SectionLeft(i) - (i > 0 ? 1 : 0));
  list->Invalidate();
}

TButton* MakeButton(TComponent* owner, TWinControl* parent, const char* name, const char* caption, int left,
                    int top, int width = kButtonWidth) {
  auto* b = MakeControl<TButton>(owner, parent, name, left, top, width, kButtonHeight);
  b->SetCaption(caption);
  return b;
}

// The frame every form of the Boot Manager shares.
void SetUpForm(TForm* form, const char* name, const char* caption, int width, int height, int helpContext) {
  DialogFrame(form, name, caption, width, height);
  form->HelpContext = helpContext;
}

// The row of OK (the default button), Cancel and Help at the bottom right.
void MakeButtonRow(TForm* form, const char* okName, const char* okCaption, TButton** ok, TButton** cancel,
                   TButton** help) {
  const int top = form->ClientHeight() - kMargin - kButtonHeight;
  const int width = form->ClientWidth();
  *ok = MakeButton(form, form, okName, okCaption, width - 3 * (kMargin + kButtonWidth), top);
  (*ok)->SetDefault(true);
  *cancel = MakeButton(form, form, "btnCancel", "&Cancel", width - 2 * (kMargin + kButtonWidth), top);
  (*cancel)->Cancel = true;
  *help = MakeButton(form, form, "btnHelp", "&Help", width - kMargin - kButtonWidth, top);
}

// A number typed in the delay box; 0 for a text that is not one.
uint16_t DelaySeconds(const std::string& text) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || value < 0) return 0;
  return static_cast<uint16_t>(std::min<long>(value, UINT16_MAX));
}

template <class F>
void ForEachRecord(F f) {
  KVDISK* disk = nullptr;
  enGetFirstDisk(&disk);
  for (; disk != nullptr; disk = disk->next)
    for (KVPARTITION* p = disk->firstPartition; p != nullptr; p = p->next) f(p);
}

}  // namespace

// ---- TfBmMain -------------------------------------------------------------------------------

TfBmMain::TfBmMain(TComponent* owner, CI_SELECTION*) : TlngForm(owner) {
  SetUpForm(this, "fBmMain", "IBM Boot Manager Configuration", kClientWidth, kClientHeight, kHelpContext);

  hdrctrlMenuHeader = MakeControl<THeaderControl>(this, this, "hdrctrlMenuHeader", kMargin, kMargin, kListWidth,
                                                   kHeaderHeight);
  hdrctrlMenuHeader->SetAlign(TAlign::alNone);   // above the list only
  hdrctrlMenuHeader->SetBounds(kMargin, kMargin, kListWidth, kHeaderHeight);
  hdrctrlMenuHeader->Sections = {{"Menu Name", 200}, {"Default", kListWidth - 200}};
  clstMenu = MakeColumnList(this, this, "clstMenu", kMargin, kMargin + kHeaderHeight, kListWidth, kListHeight);
  clstMenu->SetPos(1, 0);
  clstMenu->SetPos(2, 199);
  clstMenu->TabOrder = 0;
  clstOriginalMenu = MakeColumnList(this, this, "clstOriginalMenu", kMargin, kMargin + kHeaderHeight, kListWidth,
                                    kListHeight);
  clstOriginalMenu->SetPos(1, 0);
  clstOriginalMenu->SetPos(2, 199);
  clstOriginalMenu->SetVisible(false);

  btnAdd = MakeButton(this, this, "btnAdd", "&Add...", kSideLeft, kMargin, kSideWidth);
  btnDelete = MakeButton(this, this, "btnDelete", "&Delete", kSideLeft, kMargin + 31, kSideWidth);
  btnProp = MakeButton(this, this, "btnProp", "&Properties...", kSideLeft, kMargin + 62, kSideWidth);
  btnDefault = MakeButton(this, this, "btnDefault", "Se&t as Default", kSideLeft, kMargin + 93, kSideWidth);

  const int delayTop = kMargin + kHeaderHeight + kListHeight + 14;
  auto* bvlDelay = MakeControl<TBevel>(this, this, "bvlDelay", kMargin, delayTop - 6, kClientWidth - 2 * kMargin, 2);
  bvlDelay->Shape = TBevelShape::bsTopLine;
  rbtnNone = MakeControl<TRadioButton>(this, this, "rbtnNone", kMargin, delayTop, 90, 17);
  rbtnNone->SetCaption("None");
  rbtnIndefinite = MakeControl<TRadioButton>(this, this, "rbtnIndefinite", kMargin, delayTop + 22, 90, 17);
  rbtnIndefinite->SetCaption("Indefinite");
  rbtnTimed = MakeControl<TRadioButton>(this, this, "rbtnTimed", kMargin, delayTop + 44, 90, 17);
  rbtnTimed->SetCaption("Timed");
  ebxDelaySec = MakeControl<TEdit>(this, this, "ebxDelaySec", kMargin + 96, delayTop + 42, 49, 21);
  ebxDelaySec->SetText("30");
  lblSeconds = MakeControl<TLabel>(this, this, "lblSeconds", kMargin + 152, delayTop + 46, 60, 13);
  lblSeconds->SetCaption("Seconds");
  lblSeconds->FocusControl = ebxDelaySec;
  chkAdvanced = MakeControl<TCheckBox>(this, this, "chkAdvanced", kSideLeft - 70, delayTop, 180, 17);
  chkAdvanced->SetCaption("Advanced Boot Menu Options");

  MakeButtonRow(this, "btnSaveExit", "&Save/Exit", &btnSaveExit, &btnCancel, &btnHelp);

  btnAdd->OnClick = [this](TObject* s) { btnAddClick(s); };
  btnDelete->OnClick = [this](TObject* s) { btnDeleteClick(s); };
  btnProp->OnClick = [this](TObject* s) { btnPropClick(s); };
  clstMenu->OnDblClick = [this](TObject* s) { btnPropClick(s); };
  btnDefault->OnClick = [this](TObject* s) { btnDefaultClick(s); };
  btnSaveExit->OnClick = [this](TObject* s) { btnSaveExitClick(s); };
  btnCancel->OnClick = [this](TObject* s) { btnCancelClick(s); };
  btnHelp->OnClick = [this](TObject* s) { btnHelpClick(s); };
  rbtnNone->OnClick = [this](TObject* s) { rbtnNoneClick(s); };
  rbtnIndefinite->OnClick = [this](TObject* s) { rbtnIndefiniteClick(s); };
  rbtnTimed->OnClick = [this](TObject* s) { rbtnTimedClick(s); };
  hdrctrlMenuHeader->OnSectionResize = [this](THeaderControl* h, THeaderSection& s) {
    hdrctrlMenuHeaderSectionResize(h, s);
  };
  OnClose = [this](TObject* s, TCloseAction& a) { FormClose(s, a); };
  SetActiveControl(clstMenu);

  errorCode_ = enIsBootManagerPresent();
  if (errorCode_ == 1) errorCode_ = ERR_NO_BOOT_MANAGER;   // the engine answers 1 for "none"
  ForEachRecord([this](KVPARTITION* p) {
    RecordState r{p, {}, p->bootMenuFlag, p->bootMenuFlags};
    std::copy(std::begin(p->bootMenuName), std::end(p->bootMenuName), r.bootMenuName);
    records_.push_back(r);
  });
  LoadMenu();
  LoadPreferences();
}

TfBmMain::~TfBmMain() = default;

void TfBmMain::BeforeDestruction() {
  if (g_pBmProp != nullptr) g_pBmProp->Free();
  if (g_pBmAddPt != nullptr) g_pBmAddPt->Free();
  ClearLines(clstMenu);
  ClearLines(clstOriginalMenu);
  TlngForm::BeforeDestruction();
}

MENU_ITEM* TfBmMain::Item(const TColumnList* list, int index) {
  return dynamic_cast<MENU_ITEM*>(list->Items.Objects(index));
}

void TfBmMain::LoadMenu() {
  ClearLines(clstMenu);
  ClearLines(clstOriginalMenu);
  ForEachRecord([this](KVPARTITION* p) {
    if (p->bootMenuFlag != 1) return;
    const int isDefault = (p->bootMenuFlags & BOOTMENU_DEFAULT) != 0 ? 1 : 0;
    for (TColumnList* list : {clstMenu, clstOriginalMenu}) {
      auto* item = new MENU_ITEM(p->bootMenuName, p);
      item->defaultFlag = isDefault;
      AddLine(list, item, kMsgLoadYes, kMsgLoadNo);
    }
  });
  clstMenu->SetItemIndex(clstMenu->Items.Count() > 0 ? 0 : -1);
  clstOriginalMenu->SetItemIndex(clstOriginalMenu->Items.Count() > 0 ? 0 : -1);
}

void TfBmMain::EnableDelay(bool enabled) {
  ebxDelaySec->SetEnabled(enabled);
  lblSeconds->SetEnabled(enabled);
}

void TfBmMain::LoadPreferences() {
  BOOTMAN_PREFS prefs{};
  if (enGetBootManagerPrefs(&prefs) != KV_OK) return;
  if (prefs.indefinite == 1) {
    rbtnIndefinite->SetChecked(true);
    EnableDelay(false);
    ebxDelaySec->SetText("0");
  } else if (prefs.seconds != 0) {
    rbtnTimed->SetChecked(true);
    EnableDelay(true);
    ebxDelaySec->SetText(std::to_string(prefs.seconds));
  } else {
    rbtnNone->SetChecked(true);
    EnableDelay(false);
    ebxDelaySec->SetText("0");
  }
  chkAdvanced->SetChecked(prefs.mode == 1);
}

void TfBmMain::rbtnNoneClick(TObject*) {
  rbtnNone->SetChecked(true);
  EnableDelay(false);
}

void TfBmMain::rbtnIndefiniteClick(TObject*) {
  rbtnIndefinite->SetChecked(true);
  EnableDelay(false);
}

void TfBmMain::rbtnTimedClick(TObject*) {
  rbtnTimed->SetChecked(true);
  EnableDelay(true);
}

void TfBmMain::btnAddClick(TObject*) {
  g_pBmAddPt = NewForm<TfBmAddPt>(this);
  if (g_pBmAddPt->ShowModal() == mrOk && g_pBmAddPt->Selected() != nullptr) {
    auto* item = new MENU_ITEM(g_pBmAddPt->Selected());
    g_pBmProp = NewForm<TfBmProp>(this, item);
    if (g_pBmProp->ShowModal() == mrOk) {
      item->partition->bootMenuFlag = 1;
      bootman(item->partition);
      AddLine(clstMenu, item, kMsgAddedYes, kMsgAddedNo);
      clstMenu->SetItemIndex(clstMenu->Items.Count() - 1);
    } else {
      delete item;
    }
  }
  if (g_pBmProp != nullptr) g_pBmProp->Free();
  if (g_pBmAddPt != nullptr) g_pBmAddPt->Free();
}

void TfBmMain::btnDeleteClick(TObject*) {
  const int i = Selection(clstMenu);
  if (i < 0) return;
  MENU_ITEM* item = Item(clstMenu, i);
  if (item != nullptr) {
    item->partition->bootMenuFlag = 0;
    bootman(item->partition);
  }
  delete item;
  clstMenu->Items.Delete(i);
  const int count = clstMenu->Items.Count();
  clstMenu->SetItemIndex(count == 0 ? -1 : std::min(i, count - 1));
}

void TfBmMain::btnDefaultClick(TObject*) {
  const int selected = Selection(clstMenu);
  if (selected < 0) return;
  for (int i = 0; i < clstMenu->Items.Count(); ++i) {
    auto* copy = new MENU_ITEM(Item(clstMenu, i));
    copy->defaultFlag = i == selected ? 1 : 0;
    ReplaceLine(clstMenu, i, copy, kMsgDefaultYes, kMsgDefaultNo);
  }
  clstMenu->SetItemIndex(selected);
}

void TfBmMain::btnPropClick(TObject*) {
  const int i = Selection(clstMenu);
  if (i < 0) return;
  auto* copy = new MENU_ITEM(Item(clstMenu, i));
  copy->defaultFlag = Item(clstMenu, i)->defaultFlag;
  g_pBmProp = NewForm<TfBmProp>(this, copy);
  if (g_pBmProp->ShowModal() == mrOk) {
    ReplaceLine(clstMenu, i, copy, kMsgRenamedYes, kMsgRenamedNo);
    clstMenu->SetItemIndex(i);
  } else {
    delete copy;
  }
  g_pBmProp->Free();
}

BOOTMAN_PREFS TfBmMain::PreferencesFromControls() const {
  BOOTMAN_PREFS prefs{};
  if (rbtnIndefinite->Checked()) {
    prefs.indefinite = 1;
    prefs.seconds = DelaySeconds(ebxDelaySec->Text());
  } else if (rbtnTimed->Checked()) {
    prefs.seconds = DelaySeconds(ebxDelaySec->Text());
  }
  prefs.mode = chkAdvanced->Checked() ? 1 : 0;
  return prefs;
}

bool TfBmMain::WritesReadOnlyDisk() const {
  if (kvPreferences == nullptr) return false;
  bool readOnly = false;
  const auto check = [&](const KVPARTITION* p) {
    if (p != nullptr && p->disk != nullptr && kvPreferences->IsDriveReadOnly(p->disk->index)) readOnly = true;
  };
  // The preferences and the table lie in the Boot Manager partition; a logical entry's name
  // and flag in the EPBR before it, on its own disk.
  ForEachRecord([&](KVPARTITION* p) {
    if (p->fsClass == FS_BOOT_MANAGER) check(p);
  });
  for (const TColumnList* list : {clstMenu, clstOriginalMenu})
    for (int i = 0; i < list->Items.Count(); ++i)
      if (const MENU_ITEM* item = Item(list, i); item != nullptr && (item->partition->flags & PART_LOGICAL))
        check(item->partition);
  return readOnly;
}

int TfBmMain::WriteMenu(const BOOTMAN_PREFS& prefs) {
  if (enSetBootManagerPrefs(&prefs) != KV_OK) return kMsgPrefsFailed;
  for (int i = 0; i < clstOriginalMenu->Items.Count(); ++i)
    if (enRemoveFromBootManager(Item(clstOriginalMenu, i)->partition) != KV_OK) return kMsgRemoveFailed;
  for (int i = 0; i < clstMenu->Items.Count(); ++i) {
    const MENU_ITEM* item = Item(clstMenu, i);
    if (enAddToBootManager(item->partition, item->name.c_str()) != KV_OK) return kMsgAddFailed;
    if (item->defaultFlag == 1 && enSetBootManagerDefault(item->partition) != KV_OK) return kMsgDefaultFailed;
  }
  return 0;
}

void TfBmMain::btnSaveExitClick(TObject*) {
  const BOOTMAN_PREFS prefs = PreferencesFromControls();
  if (WritesReadOnlyDisk()) {
    kvUiBridge().MessageBox(kMsgReadOnlyCaption, kMsgReadOnlyText, UI_MESSAGE_INFORMATION);
    SetModalResult(mrCancel);
    return;
  }
  // Every sector the save may write, as it is now.
  std::vector<KVPARTITION*> partitions;
  for (const TColumnList* list : {clstOriginalMenu, clstMenu})
    for (int i = 0; i < list->Items.Count(); ++i) partitions.push_back(Item(list, i)->partition);
  BOOTMAN_SECTORS* saved = nullptr;
  if (enReadBootManagerSectors(partitions.data(), partitions.size(), &saved) != KV_OK) {
    ShowSaveFailure(kMsgAddFailed, true);
    SetModalResult(mrCancel);
    return;
  }
  written_ = true;
  const int failed = WriteMenu(prefs);
  if (failed != 0) {
    const bool restored = enRestoreBootManagerSectors(saved) == KV_OK;
    if (restored) RestoreRecords();
    ShowSaveFailure(failed, restored);
  }
  enFreeBootManagerSectors(saved);
  SetModalResult(failed == 0 ? mrOk : mrCancel);
}

void TfBmMain::ShowSaveFailure(int textId, bool restored) {
  const std::string text = GetMessageText(textId) + ".\n\n" +
                           (restored ? "The Boot Manager menu was left as it was."
                                     : "The Boot Manager menu could not be put back as it was; check it before "
                                       "restarting the computer.");
  Application->MessageBox(text, GetMessageText(kMsgError), MB_OK | MB_ICONERROR);
}

void TfBmMain::RestoreRecords() {
  for (const RecordState& r : records_) {
    std::copy(std::begin(r.bootMenuName), std::end(r.bootMenuName), r.record->bootMenuName);
    r.record->bootMenuFlag = r.bootMenuFlag;
    r.record->bootMenuFlags = r.bootMenuFlags;
  }
}

void TfBmMain::btnCancelClick(TObject*) { SetModalResult(mrCancel); }

void TfBmMain::FormClose(TObject*, TCloseAction&) {
  // Closed without writing: the records show the menu on disk again.
  if (!written_) RestoreRecords();
}

void TfBmMain::hdrctrlMenuHeaderSectionResize(THeaderControl* header, THeaderSection&) {
  FollowHeader(header, clstMenu);
}

void TfBmMain::btnHelpClick(TObject*) { Application->HelpContext(kHelpContext); }

// ---- TfBmAddPt ------------------------------------------------------------------------------

namespace {
constexpr int kMsgPrimaryYes = 372, kMsgPrimaryNo = 369;
constexpr int kAddListWidth = 340, kAddClientWidth = kAddListWidth + 2 * kMargin, kAddClientHeight = 210;
}  // namespace

TfBmAddPt::TfBmAddPt(TComponent* owner) : TlngForm(owner) {
  SetUpForm(this, "fBmAddPt", "IBM Boot Manager Add Partition", kAddClientWidth, kAddClientHeight, kHelpContext);

  hdrctrlAddOS = MakeControl<THeaderControl>(this, this, "hdrctrlAddOS", kMargin, kMargin, kAddListWidth,
                                              kHeaderHeight);
  hdrctrlAddOS->SetAlign(TAlign::alNone);
  hdrctrlAddOS->SetBounds(kMargin, kMargin, kAddListWidth, kHeaderHeight);
  hdrctrlAddOS->Sections = {{"Volume Name", 180}, {"Partition Type", 100}, {"Primary", kAddListWidth - 280}};
  const int listTop = kMargin + kHeaderHeight;
  const int buttonTop = kAddClientHeight - kMargin - kButtonHeight;
  clstAddPt = MakeColumnList(this, this, "clstAddPt", kMargin, listTop, kAddListWidth, buttonTop - kMargin - listTop);
  clstAddPt->SetPos(1, 0);
  clstAddPt->SetPos(2, 180);
  clstAddPt->SetPos(3, 280);
  clstAddPt->TabOrder = 0;

  MakeButtonRow(this, "btnOk", "&OK", &btnOk, &btnCancel, &btnHelp);

  OnActivate = [this](TObject* s) { FormActivate(s); };
  btnOk->OnClick = [this](TObject* s) { btnOkClick(s); };
  clstAddPt->OnDblClick = [this](TObject* s) { btnOkClick(s); };
  btnCancel->OnClick = [this](TObject* s) { btnCancelClick(s); };
  btnHelp->OnClick = [this](TObject* s) { btnHelpClick(s); };
  hdrctrlAddOS->OnSectionResize = [this](THeaderControl* h, THeaderSection& s) { hdrctrlAddOSSectionResize(h, s); };
  SetActiveControl(clstAddPt);
  g_pBmAddPt = this;
}

TfBmAddPt::~TfBmAddPt() {
  if (g_pBmAddPt == this) g_pBmAddPt = nullptr;
}

void TfBmAddPt::BeforeDestruction() {
  ClearList();
  TlngForm::BeforeDestruction();
}

void TfBmAddPt::ClearList() {
  for (int i = 0; i < clstAddPt->Items.Count(); ++i) delete TfBmMain::Item(clstAddPt, i);
  clstAddPt->Items.Clear();
}

MENU_ITEM* TfBmAddPt::Selected() const {
  const int i = Selection(clstAddPt);
  return i < 0 ? nullptr : TfBmMain::Item(clstAddPt, i);
}

void TfBmAddPt::FormActivate(TObject*) {
  ClearList();
  ForEachRecord([this](KVPARTITION* p) {
    if (p->bootMenuFlag != 0 || !(p->bootMenuFlags & BOOTMENU_CAN_ADD) || p->fsClass == FS_BOOT_MANAGER) return;
    auto* item = new MENU_ITEM(p->label, p);
    item->defaultFlag = (p->bootMenuFlags & BOOTMENU_DEFAULT) != 0 ? 1 : 0;
    const bool primary = !(p->flags & PART_LOGICAL);
    clstAddPt->Items.AddObject(std::string(p->label) + "|" + enGetTypeName(p) + "|" +
                                   GetMessageText(primary ? kMsgPrimaryYes : kMsgPrimaryNo),
                               item);
    clstAddPt->SetEnabled(true);
    btnOk->SetEnabled(true);
  });
  clstAddPt->SetItemIndex(clstAddPt->Items.Count() > 0 ? 0 : -1);
  if (clstAddPt->Items.Count() == 0) {
    clstAddPt->SetEnabled(false);
    btnOk->SetEnabled(false);
  }
}

void TfBmAddPt::btnOkClick(TObject*) { SetModalResult(mrOk); }
void TfBmAddPt::btnCancelClick(TObject*) { SetModalResult(mrCancel); }

void TfBmAddPt::hdrctrlAddOSSectionResize(THeaderControl* header, THeaderSection&) { FollowHeader(header, clstAddPt); }

void TfBmAddPt::btnHelpClick(TObject*) { Application->HelpContext(kHelpContext); }

// ---- TfBmProp -------------------------------------------------------------------------------

namespace {
constexpr int kMsgIsPrimary = 423, kMsgIsLogical = 421;
constexpr int kPropClientWidth = 300, kPropClientHeight = 220;
}  // namespace

TfBmProp::TfBmProp(TComponent* owner, MENU_ITEM* item) : TlngForm(owner), item_(item) {
  SetUpForm(this, "fBmProp", "IBM Boot Manager Item Properties", kPropClientWidth, kPropClientHeight, kHelpContext);

  const int buttonTop = kPropClientHeight - kMargin - kButtonHeight;
  pgcProp = MakeControl<TPageControl>(this, this, "pgcProp", kMargin, kMargin, kPropClientWidth - 2 * kMargin,
                                      buttonTop - 2 * kMargin);
  tbsGeneral = new TTabSheet(this);
  tbsGeneral->SetName("tbsGeneral");
  tbsGeneral->SetPageControl(pgcProp);
  tbsGeneral->SetCaption("General");

  // Captions on the left, values on the right.
  const struct {
    const char* name;
    const char* caption;
  } captions[] = {{"lblOldNameCaption", "Menu name:"},
                  {"lblNewNameCaption", "New name:"},
                  {"lblVolNameCaption", "Volume label:"},
                  {"lblPartTypeCaption", "Partition type:"},
                  {"lblPrimaryCaption", "Primary partition:"}};
  int top = 14;
  for (const auto& c : captions) {
    auto* caption = MakeControl<TLabel>(this, tbsGeneral, c.name, 10, top, 100, 13);
    caption->SetCaption(c.caption);
    top += 26;
  }
  constexpr int kValueLeft = 116, kValueWidth = 140;
  lblOldName = MakeControl<TLabel>(this, tbsGeneral, "lblOldName", kValueLeft, 14, kValueWidth, 13);
  ebxName = MakeControl<TEdit>(this, tbsGeneral, "ebxName", kValueLeft, 36, 81, 21);
  ebxName->MaxLength = kNameLength;
  ebxName->TabOrder = 0;
  lblVolName = MakeControl<TLabel>(this, tbsGeneral, "lblVolName", kValueLeft, 66, kValueWidth, 13);
  lblPartType = MakeControl<TLabel>(this, tbsGeneral, "lblPartType", kValueLeft, 92, kValueWidth, 13);
  lblPrimaryYN = MakeControl<TLabel>(this, tbsGeneral, "lblPrimaryYN", kValueLeft, 118, kValueWidth, 13);

  MakeButtonRow(this, "btnOK", "&OK", &btnOK, &btnCancel, &btnHelp);

  OnActivate = [this](TObject* s) { FormActivate(s); };
  btnOK->OnClick = [this](TObject* s) { btnOKClick(s); };
  btnCancel->OnClick = [this](TObject* s) { btnCancelClick(s); };
  btnHelp->OnClick = [this](TObject* s) { btnHelpClick(s); };
  ebxName->OnExit = [this](TObject* s) { ebxNameExit(s); };
  SetActiveControl(ebxName);
  g_pBmProp = this;
}

TfBmProp::~TfBmProp() {
  if (g_pBmProp == this) g_pBmProp = nullptr;
}

void TfBmProp::FormActivate(TObject*) {
  lblOldName->SetCaption(item_->name);
  ebxName->SetText(item_->name);
  const KVPARTITION* p = item_->partition;
  lblPrimaryYN->SetCaption(GetMessageText((p->flags & PART_LOGICAL) ? kMsgIsLogical : kMsgIsPrimary));
  lblPartType->SetCaption(enGetTypeName(p));
  lblVolName->SetCaption(p->label);
}

void TfBmProp::ebxNameExit(TObject*) { lblOldName->SetCaption(ebxName->Text()); }

void TfBmProp::btnOKClick(TObject*) {
  item_->name = ebxName->Text();
  SetModalResult(mrOk);
}

void TfBmProp::btnCancelClick(TObject*) { SetModalResult(mrCancel); }

void TfBmProp::btnHelpClick(TObject*) { Application->HelpContext(kHelpContext); }

}  // namespace ui
