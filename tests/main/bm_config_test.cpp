// The IBM Boot Manager configuration forms over a disk image whose menu the engine's Boot
// Manager support wrote: the menu and preferences they load, the edits (add, rename, default,
// delete, delay, advanced) and the bytes Save leaves in the menu table, the preferences sector
// and the EPBRs; Cancel, a write fault half-way and a read-only disk leave the image as it was
// (by hash) and the partition records' menu flags as they were.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "tests/forms/controls_test_util.h"
#include "tests/main/bm_machine.h"
#include "engine/batch/enbtman.h"
#include "engine/kvpref.h"
#include "platform/forms/all.h"
#include "platform/forms/render.h"
#include "ui/controls/message_catalogue.h"
#include "ui/main/bm_config.h"

// This file's names stay its own when test files are compiled together.
namespace bm_config_test {

namespace {

using namespace platform::forms;
using namespace bmtest;
using ui::TfBmAddPt;
using ui::TfBmMain;
using ui::TfBmProp;

std::vector<std::string> Lines(const ui::TColumnList* list) { return list->Items.Lines(); }

// Runs `step` on the form the reference names once it is shown and activated: the check
// waits in the event loop until the form is visible; its activation is queued by then, so
// the step runs after it.
template <class F>
void WhenShown(F* const& form, std::function<void(F*)> step, int turns = 100000) {
  WidgetSet()->PostCall([&form, step, turns] {
    if (form != nullptr && form->Visible()) {
      WidgetSet()->PostCall([&form, step] { step(form); });
    } else if (turns > 0) {
      WhenShown(form, step, turns - 1);
    } else {
      ADD_FAILURE() << "the form was never shown";
    }
  });
}

// The Add form picks the candidate line, the Properties form names it.
void Add(TfBmMain* dlg, int candidate, const std::string& name) {
  WhenShown<TfBmAddPt>(ui::g_pBmAddPt, [candidate](TfBmAddPt* f) {
    f->clstAddPt->SetItemIndex(candidate);
    f->btnOk->Click();
  });
  WhenShown<TfBmProp>(ui::g_pBmProp, [name](TfBmProp* f) {
    f->ebxName->SetText(name);
    f->btnOK->Click();
  });
  dlg->btnAdd->Click();
}

// The Properties form of the line (opened by the button, or by a double click) renames it.
void Rename(TfBmMain* dlg, int line, const std::string& name, bool doubleClick = false) {
  dlg->clstMenu->SetItemIndex(line);
  WhenShown<TfBmProp>(ui::g_pBmProp, [name](TfBmProp* f) {
    f->ebxName->UserChangedText(name);
    f->ebxName->OnExit(f->ebxName);
    EXPECT_EQ(f->lblOldName->Caption(), name);
    f->btnOK->Click();
  });
  if (doubleClick) {
    dlg->clstMenu->OnDblClick(dlg->clstMenu);
  } else {
    dlg->btnProp->Click();
  }
}

// Opens the form, runs `edits` once it is active and returns its modal result.
TModalResult RunForm(BmMachine& m, const std::function<void(TfBmMain*)>& edits) {
  auto* dlg = NewForm<TfBmMain>(Application, m.selection());
  EXPECT_EQ(dlg->GetErrorCode(), KV_OK);
  dlg->OnActivate = [&](TObject*) { edits(dlg); };
  const TModalResult result = dlg->ShowModal();
  dlg->Free();
  return result;
}

std::string Padded(std::string name) {
  name.resize(8, ' ');
  return name;
}

// The three CHS bytes of a start as the menu keeps them (255 heads, 63 sectors).
std::string Chs(uint32_t lba) {
  const uint32_t cylinder = lba / 63 / 255 & 0x3FF;
  return {static_cast<char>(lba / 63 % 255), static_cast<char>((lba % 63 + 1) | (cylinder >> 2 & 0xC0)),
          static_cast<char>(cylinder & 0xFF)};
}

// One 16-byte entry of a menu block.
std::string Entry(uint8_t disk, uint32_t start, uint8_t flag, const std::string& name) {
  return std::string(1, static_cast<char>(disk)) + Chs(start) + static_cast<char>(flag) + Padded(name) +
         std::string(3, '\0');
}

std::string ReadAt(const std::string& image, uint64_t offset, size_t size) {
  const std::vector<uint8_t> bytes = kvtest::ReadFileRange(image, offset, size);
  return std::string(bytes.begin(), bytes.end());
}

// The bytes as `xxd -p` shows them, and the hex of the expected ones.
std::string Xxd(const std::string& image, uint64_t offset, size_t size) {
  std::string out;
  EXPECT_EQ(kvtest::Run("xxd -p -c 64 -s " + std::to_string(offset) + " -l " + std::to_string(size) + " " +
                            kvtest::Quote(image) + " | tr -d '\\n'",
                        &out),
            0);
  return out;
}
std::string Hex(const std::string& bytes) {
  std::string out;
  char digits[3];
  for (unsigned char b : bytes) {
    snprintf(digits, sizeof digits, "%02x", b);
    out += digits;
  }
  return out;
}

// The flag byte and name of the logical partition's menu entry in the EPBR before it.
std::string EpbrMenu(const std::string& image, uint32_t logical) {
  return ReadAt(image, (uint64_t{logical} - 63) * 512 + 0x18A, 9);
}

std::string Ebr(uint8_t flag, const std::string& name) { return std::string(1, static_cast<char>(flag)) + Padded(name); }

// What the records say of the menu: "name flag bits" for each partition of the machine.
std::string MenuRecords() {
  std::string out;
  for (uint32_t start : {kBm, kAlpha, kBravo, kLogA, kLogB}) {
    const KVPARTITION* p = Record(start);
    char line[64];
    snprintf(line, sizeof line, "%s %u %08x\n", p->bootMenuName, p->bootMenuFlag, p->bootMenuFlags);
    out += line;
  }
  return out;
}

TEST(BootManagerForms, LoadTheMenuAndTheDelayTheEngineWrote) {
  BmMachine m;
  formstest::ScriptedBoxes boxes;
  auto* dlg = NewForm<TfBmMain>(Application, m.selection());
  ASSERT_EQ(dlg->GetErrorCode(), KV_OK);
  EXPECT_EQ(dlg->Caption(), "IBM Boot Manager Configuration");
  EXPECT_EQ(dlg->HelpContext, 109);
  EXPECT_EQ(dlg->DefaultButton(), dlg->btnSaveExit);
  EXPECT_EQ(dlg->hdrctrlMenuHeader->Sections[0].Text, "Menu Name");
  EXPECT_EQ(dlg->hdrctrlMenuHeader->Sections[0].Width, 200);
  EXPECT_EQ(dlg->hdrctrlMenuHeader->Sections[1].Text, "Default");
  EXPECT_EQ(dlg->clstMenu->GetPos(2), 199);
  EXPECT_EQ(Lines(dlg->clstMenu), (std::vector<std::string>{"ALPHA|Yes", "LINUX|No"}));
  EXPECT_EQ(Lines(dlg->clstOriginalMenu), Lines(dlg->clstMenu));
  EXPECT_FALSE(dlg->clstOriginalMenu->Visible());
  EXPECT_EQ(dlg->clstMenu->ItemIndex(), 0);
  EXPECT_EQ(TfBmMain::Item(dlg->clstMenu, 0)->partition, Record(kAlpha));
  EXPECT_EQ(TfBmMain::Item(dlg->clstMenu, 0)->defaultFlag, 1);
  EXPECT_EQ(TfBmMain::Item(dlg->clstMenu, 1)->partition, Record(kLogA));
  // Indefinite: no seconds to type.
  EXPECT_TRUE(dlg->rbtnIndefinite->Checked());
  EXPECT_EQ(dlg->ebxDelaySec->Text(), "0");
  EXPECT_FALSE(dlg->ebxDelaySec->Enabled());
  EXPECT_FALSE(dlg->lblSeconds->Enabled());
  EXPECT_FALSE(dlg->chkAdvanced->Checked());
  dlg->rbtnTimedClick(dlg->rbtnTimed);
  EXPECT_TRUE(dlg->ebxDelaySec->Enabled());
  EXPECT_TRUE(dlg->lblSeconds->Enabled());
  dlg->btnHelp->Click();
  EXPECT_EQ(Application->LastHelpContext(), 109);
  // The columns follow the header: the second starts a pixel left of its section.
  dlg->hdrctrlMenuHeader->ResizeSection(0, 150);
  EXPECT_EQ(dlg->clstMenu->GetPos(2), 149);
  dlg->Free();

  // Without the signature there is no Boot Manager: the opener reports 729.
  WriteAt(m.image(), kBm * 512 + 3, "APJ&WX");
  dlg = NewForm<TfBmMain>(Application, m.selection());
  EXPECT_EQ(dlg->GetErrorCode(), ERR_NO_BOOT_MANAGER);
  dlg->Free();
}

TEST(BootManagerForms, TheAddFormOffersWhatMayBeAddedAndThePropertiesFormShowsIt) {
  BmMachine m;
  formstest::ScriptedBoxes boxes;
  auto* add = NewForm<TfBmAddPt>(Application);
  EXPECT_EQ(ui::g_pBmAddPt, add);
  EXPECT_EQ(add->Caption(), "IBM Boot Manager Add Partition");
  EXPECT_EQ(add->HelpContext, 207);
  add->FormActivate(add);
  const std::string type = enGetTypeName(Record(kBravo));
  ASSERT_FALSE(type.empty());
  // Neither the Boot Manager, the extended partition nor an entry on the menu.
  EXPECT_EQ(Lines(add->clstAddPt), (std::vector<std::string>{"BRAVO|" + type + "|Yes", "LOGB|" + type + "|No"}));
  EXPECT_EQ(add->clstAddPt->GetPos(3), 280);
  add->hdrctrlAddOS->ResizeSection(1, 120);
  EXPECT_EQ(add->clstAddPt->GetPos(3), 299);
  add->btnHelp->Click();
  EXPECT_EQ(Application->LastHelpContext(), 207);
  EXPECT_TRUE(add->btnOk->Enabled());
  add->clstAddPt->SetItemIndex(1);
  ASSERT_NE(add->Selected(), nullptr);
  EXPECT_EQ(add->Selected()->partition, Record(kLogB));

  ui::MENU_ITEM item(add->Selected());
  auto* prop = NewForm<TfBmProp>(Application, &item);
  EXPECT_EQ(prop->Caption(), "IBM Boot Manager Item Properties");
  EXPECT_EQ(prop->HelpContext, 208);
  EXPECT_EQ(prop->tbsGeneral->Caption(), "General");
  prop->FormActivate(prop);
  EXPECT_EQ(prop->lblOldName->Caption(), "LOGB");
  EXPECT_EQ(prop->ebxName->Text(), "LOGB");
  EXPECT_EQ(prop->lblVolName->Caption(), "LOGB");
  EXPECT_EQ(prop->lblPartType->Caption(), type);
  EXPECT_EQ(prop->lblPrimaryYN->Caption(), "No");
  prop->btnHelp->Click();
  EXPECT_EQ(Application->LastHelpContext(), 208);
  // At most 8 characters are typed; Cancel leaves the item.
  prop->ebxName->UserChangedText("WINDOWS98SE");
  EXPECT_EQ(prop->ebxName->Text(), "WINDOWS9");
  prop->btnCancel->Click();
  EXPECT_EQ(item.name, "LOGB");
  prop->Free();
  EXPECT_EQ(ui::g_pBmProp, nullptr);
  add->Free();
  EXPECT_EQ(ui::g_pBmAddPt, nullptr);

  // With every partition on the menu there is nothing to add.
  ASSERT_EQ(enAddToBootManager(Record(kBravo), "BRAVO"), KV_OK);
  ASSERT_EQ(enAddToBootManager(Record(kLogB), "DOS"), KV_OK);
  add = NewForm<TfBmAddPt>(Application);
  add->FormActivate(add);
  EXPECT_EQ(add->clstAddPt->Items.Count(), 0);
  EXPECT_FALSE(add->clstAddPt->Enabled());
  EXPECT_FALSE(add->btnOk->Enabled());
  add->Free();
}

TEST(BootManagerForms, EditsThenSaveWriteTheWholeMenuAsTheEngineReadsItBack) {
  BmMachine m;
  formstest::ScriptedBoxes boxes;
  const std::string prefsBefore = ReadAt(m.image(), kPrefsOffset, 512);
  const std::string partitions = m.DiskTable();
  const TModalResult result = RunForm(m, [](TfBmMain* dlg) {
    Add(dlg, 1, "DOS");   // LOGB
    EXPECT_EQ(Lines(dlg->clstMenu), (std::vector<std::string>{"ALPHA|Yes", "LINUX|No", "DOS|No"}));
    EXPECT_EQ(dlg->clstMenu->ItemIndex(), 2);
    EXPECT_EQ(Record(kLogB)->bootMenuFlag, 1);
    EXPECT_TRUE(Record(kLogB)->bootMenuFlags & BOOTMENU_LISTED);
    Rename(dlg, 0, "OS2");
    EXPECT_EQ(Lines(dlg->clstMenu), (std::vector<std::string>{"OS2|Yes", "LINUX|No", "DOS|No"}));
    dlg->clstMenu->SetItemIndex(1);
    dlg->btnDefault->Click();
    EXPECT_EQ(Lines(dlg->clstMenu), (std::vector<std::string>{"OS2|No", "LINUX|Yes", "DOS|No"}));
    dlg->clstMenu->SetItemIndex(2);
    dlg->btnDefault->Click();
    EXPECT_EQ(Lines(dlg->clstMenu), (std::vector<std::string>{"OS2|No", "LINUX|No", "DOS|Yes"}));
    dlg->clstMenu->SetItemIndex(1);
    dlg->btnDelete->Click();
    EXPECT_EQ(Lines(dlg->clstMenu), (std::vector<std::string>{"OS2|No", "DOS|Yes"}));
    EXPECT_EQ(dlg->clstMenu->ItemIndex(), 1);
    EXPECT_EQ(Record(kLogA)->bootMenuFlag, 0);
    EXPECT_TRUE(Record(kLogA)->bootMenuFlags & BOOTMENU_CAN_ADD);
    EXPECT_EQ(Lines(dlg->clstOriginalMenu), (std::vector<std::string>{"ALPHA|Yes", "LINUX|No"}));
    dlg->rbtnTimed->SetChecked(true);
    dlg->ebxDelaySec->UserChangedText("5");
    dlg->chkAdvanced->SetChecked(true);
    dlg->btnSaveExit->Click();
  });
  EXPECT_EQ(result, mrOk);
  EXPECT_TRUE(boxes.boxes->Requests.empty());
  EXPECT_EQ(m.DiskTable(), partitions) << "sfdisk reads the same partitions";

  // The table: disk 0's block lists the Boot Manager, ALPHA as "OS2", BRAVO and the
  // extended partition; nothing else.
  const std::string table = Entry(0x80, kBm, 0, "") + Entry(0, kAlpha, 1, "OS2") + Entry(0, kBravo, 0, "") +
                            Entry(0, kExtended, 0, "");
  EXPECT_EQ(Xxd(m.image(), kTableOffset, 1536), Hex(table + std::string(1536 - 64, '\0')));
  // The preferences: 5 s = 90 ticks, the advanced menu, "DOS" the default; nothing else moved.
  std::string prefs = prefsBefore;
  prefs[6] = 90;
  prefs[7] = 0;
  prefs[9] = 1;
  prefs.replace(20, 8, Padded("DOS"));
  EXPECT_EQ(Xxd(m.image(), kPrefsOffset, 512), Hex(prefs));
  // The logical entries: LOGB on the menu, LOGA off it, its start as its name.
  EXPECT_EQ(EpbrMenu(m.image(), kLogB), Ebr(1, "DOS"));
  EXPECT_EQ(EpbrMenu(m.image(), kLogA), Ebr(0, "0004e753"));
  // The engine reads the same menu back.
  m.Rescan();
  // On the menu: may be removed (29), renamed (27), made the default (28, not for the
  // default), listed (1), the default (0); off it: may be added (30).
  EXPECT_EQ(MenuRecords(),
            " 0 00000000\n"
            "OS2 1 38000002\n"
            " 0 40000000\n"
            "0004e753 0 40000000\n"
            "DOS 1 28000003\n");
  BOOTMAN_PREFS read{};
  ASSERT_EQ(enGetBootManagerPrefs(&read), KV_OK);
  EXPECT_EQ(read.indefinite, 0);
  EXPECT_EQ(read.seconds, 5);
  EXPECT_EQ(read.mode, 1);
}

// The delay and the menu mode as Save writes them; the menu itself is written again as it was.
TEST(BootManagerForms, SaveWritesTheDelayAsTicksAndTheMode) {
  struct Case {
    const char* what;
    int radio;   // 0 None, 1 Indefinite, 2 Timed
    const char* text;
    bool advanced;
    uint16_t ticks;
  };
  const Case cases[] = {
      {"timed, 5 s", 2, "5", true, 90},     {"timed, 90 s", 2, "90", false, 1620},
      {"timed, not a number", 2, "abc", false, 0}, {"timed, 0", 2, "0", true, 0},
      {"none", 0, "12", false, 0},         {"indefinite", 1, "0", true, 0xFFFF},
  };
  BmMachine m;
  formstest::ScriptedBoxes boxes;
  const std::string table = ReadAt(m.image(), kTableOffset, 1536);
  const std::string ebrs = EpbrMenu(m.image(), kLogA) + EpbrMenu(m.image(), kLogB);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string prefs = ReadAt(m.image(), kPrefsOffset, 512);
    EXPECT_EQ(RunForm(m,
                      [&](TfBmMain* dlg) {
                        TRadioButton* radio[] = {dlg->rbtnNone, dlg->rbtnIndefinite, dlg->rbtnTimed};
                        radio[c.radio]->SetChecked(true);
                        EXPECT_EQ(dlg->ebxDelaySec->Enabled(), c.radio == 2);
                        dlg->ebxDelaySec->UserChangedText(c.text);
                        dlg->chkAdvanced->SetChecked(c.advanced);
                        dlg->btnSaveExit->Click();
                      }),
              mrOk);
    prefs[6] = static_cast<char>(c.ticks & 0xFF);
    prefs[7] = static_cast<char>(c.ticks >> 8);
    prefs[9] = c.advanced ? 1 : 0;
    EXPECT_EQ(ReadAt(m.image(), kPrefsOffset, 512), prefs);
    EXPECT_EQ(ReadAt(m.image(), kTableOffset, 1536), table);
    EXPECT_EQ(EpbrMenu(m.image(), kLogA) + EpbrMenu(m.image(), kLogB), ebrs);
  }
  EXPECT_TRUE(boxes.boxes->Requests.empty());
}

// Add, delete, rename and a new default, then Cancel or the window closed: nothing is written,
// and the records say what the disk says again.
TEST(BootManagerForms, CancelWritesNothingAndPutsTheRecordsBack) {
  for (bool closeWindow : {false, true}) {
    SCOPED_TRACE(closeWindow ? "window closed" : "Cancel");
    BmMachine m;
    formstest::ScriptedBoxes boxes;
    const std::string hash = kvtest::ContentDigest(m.image());
    const std::string records = MenuRecords();
    const TModalResult result = RunForm(m, [&](TfBmMain* dlg) {
      Add(dlg, 0, "NEW");   // BRAVO
      dlg->clstMenu->SetItemIndex(0);
      dlg->btnDelete->Click();   // ALPHA
      // ALPHA may be added again; the Add form cancelled adds nothing.
      WhenShown<TfBmAddPt>(ui::g_pBmAddPt, [](TfBmAddPt* f) {
        EXPECT_EQ(TfBmMain::Item(f->clstAddPt, 0)->partition, Record(kAlpha));
        f->btnCancel->Click();
      });
      dlg->btnAdd->Click();
      EXPECT_EQ(Lines(dlg->clstMenu), (std::vector<std::string>{"LINUX|No", "NEW|No"}));
      Rename(dlg, 0, "TUX", true);
      dlg->btnDefault->Click();
      // The last line deleted: the new last one is selected.
      dlg->clstMenu->SetItemIndex(1);
      dlg->btnDelete->Click();
      EXPECT_EQ(Lines(dlg->clstMenu), (std::vector<std::string>{"TUX|Yes"}));
      EXPECT_EQ(dlg->clstMenu->ItemIndex(), 0);
      EXPECT_NE(MenuRecords(), records);
      if (closeWindow) {
        dlg->Close();
      } else {
        dlg->btnCancel->Click();
      }
    });
    EXPECT_EQ(result, mrCancel);
    EXPECT_EQ(kvtest::ContentDigest(m.image()), hash);
    EXPECT_EQ(MenuRecords(), records);
    m.Rescan();
    EXPECT_EQ(MenuRecords(), records) << "the disk says the same";
  }
}

// A write that fails half-way: what was written before it is put back, the step's message
// says the menu was left as it was, and the records are as they were at opening.
TEST(BootManagerForms, AWriteFaultPutsBackWhatTheSaveHadWritten) {
  struct Case {
    const char* what;
    uint64_t badSector;
    int message;
  };
  // The save writes the preferences, takes LINUX off (its EPBR), puts it back as "TUX", then
  // BRAVO on (the table).
  const Case cases[] = {
      {"the menu table", kBm + 3, 32},
      {"the preferences", kBm + 1, 34},
      {"LINUX's EPBR", kExtended, 31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BmMachine m;
    // Only a logical entry on the menu, so that the first write of the table is BRAVO's.
    ASSERT_EQ(enRemoveFromBootManager(Record(kAlpha)), KV_OK);
    m.Rescan();
    formstest::ScriptedBoxes boxes;
    const std::string hash = kvtest::ContentDigest(m.image());
    const std::string records = MenuRecords();
    platform::DiskDriver::Instance().Unit(0)->Faults().badWrite[c.badSector] = platform::kErrorWriteFault;
    const TModalResult result = RunForm(m, [&](TfBmMain* dlg) {
      ASSERT_EQ(Lines(dlg->clstMenu), (std::vector<std::string>{"LINUX|No"}));
      Rename(dlg, 0, "TUX");
      Add(dlg, 1, "BRAVO");   // ALPHA, BRAVO, LOGB
      dlg->rbtnTimed->SetChecked(true);
      dlg->ebxDelaySec->UserChangedText("5");
      dlg->btnSaveExit->Click();
    });
    platform::DiskDriver::Instance().Unit(0)->Faults().badWrite.clear();
    EXPECT_EQ(result, mrCancel);
    EXPECT_EQ(kvtest::ContentDigest(m.image()), hash);
    EXPECT_EQ(MenuRecords(), records);
    ASSERT_EQ(boxes.boxes->Requests.size(), 1u);
    EXPECT_EQ(boxes.boxes->Requests[0].caption, "Boot Manager Error");
    EXPECT_EQ(boxes.boxes->Requests[0].text,
              ui::MessageText(c.message) + ".\n\nThe Boot Manager menu was left as it was.");
  }
}

TEST(BootManagerForms, SaveWritesNothingOnADiskReadOnlyInThePreferences) {
  BmMachine m;
  formstest::ScriptedBoxes boxes;
  ASSERT_NE(kvPreferences, nullptr);
  kvPreferences->SetDriveReadOnly(0, true);
  const std::string hash = kvtest::ContentDigest(m.image());
  const std::string records = MenuRecords();
  const TModalResult result = RunForm(m, [&](TfBmMain* dlg) {
    Add(dlg, 0, "NEW");
    dlg->rbtnTimed->SetChecked(true);
    dlg->btnSaveExit->Click();
  });
  kvPreferences->SetDriveReadOnly(0, false);
  EXPECT_EQ(result, mrCancel);
  EXPECT_EQ(kvtest::ContentDigest(m.image()), hash);
  EXPECT_EQ(MenuRecords(), records);
  const auto shown = m.bridge().EventsOf(kvtest::BridgeCall::MessageBox);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].titleId, 856);
  EXPECT_EQ(shown[0].textId, 855);
  EXPECT_TRUE(boxes.boxes->Requests.empty());
}

}  // namespace

}  // namespace bm_config_test
