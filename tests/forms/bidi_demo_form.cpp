/*
 * Builds a form with translatable texts and writes the two table files that hold their
 * translations. The link between the halves is the text itself: each caption, item and node the
 * constructor sets appears in the first column of the translation table. A text added to the form
 * therefore needs a row there as well. Writing the tables and making the form are separate calls,
 * and the constructor reads no file.
 */
#include "tests/forms/bidi_demo_form.h"

#include <fstream>

#include "ui/controls/ivtext.h"

namespace formstest {

using namespace platform::forms;

namespace {

// Rows: native, English, Hebrew.
const char kLanguages[] =
    "Native\tNative\t-1\t\t0\t\r\n"
    "English\tEnglish\t9\t1\t1\t\r\n"
    "Hebrew\tHebrew\t13\t1\t1\t\r\n";
const char kTranslations[] =
    "&File\t&File\t\xD7\xA7\xD7\x95\xD7\x91\xD7\xA5\r\n"
    "Small\tSmall\t\xD7\xA7\xD7\x98\xD7\x9F\r\n"
    "Large\tLarge\t\xD7\x92\xD7\x93\xD7\x95\xD7\x9C\r\n"
    "Size\tSize\t\xD7\x92\xD7\x95\xD7\x93\xD7\x9C\r\n"
    "General\tGeneral\tHe-general\r\n"
    "Details\tDetails\tHe-details\r\n"
    "Name\tName\tHe-name\r\n"
    "Disk 1\tDisk 1\tHe-disk 1\r\n"
    "Primary\tPrimary\tHe-primary\r\n"
    "Partitions\tPartitions\tHe-partitions\r\n"
    "OK\tOK\tHe-ok\r\n";

// Writes the byte order mark FF FE and then each unit low byte first. Binary mode keeps the line
// ends, already \r\n in the tables, from being changed.
void WriteUtf16(const std::string& path, const char* utf8) {
  std::u16string text = ui::Utf8ToUtf16(utf8);
  std::ofstream out(path, std::ios::binary);
  out << '\xFF' << '\xFE';
  for (char16_t c : text) out << static_cast<char>(c & 0xFF) << static_cast<char>(c >> 8);
}

}  // namespace

void WriteBidiTables(const std::string& folder) {
  WriteUtf16(folder + "/language.lng", kLanguages);
  WriteUtf16(folder + "/translat.lng", kTranslations);
}

TfrmBidi::TfrmBidi(TComponent* owner) : TlngForm(owner) {
    SetClientSize(400, 300);
    menu = new TMainMenu(this);
    fileItem = new TMenuItem(this);
    fileItem->SetCaption("&File");
    menu->Items()->Add(fileItem);
    SetMenu(menu);
    check = Make<TCheckBox>(this, 8, 8, 100, 17);
    check->SetCaption("Small");
    edit = Make<TEdit>(this, 8, 30, 100, 21);
    combo = Make<ui::TIvComboBox>(this, 8, 56, 100, 21);
    combo->Items.Add("Small");
    combo->Items.Add("Large");
    combo->SetItemIndex(1);
    list = Make<ui::TIvListBox>(this, 120, 8, 100, 60);
    for (int i = 0; i < 10; ++i) list->Items.Add("Large");
    radios = Make<ui::TIvRadioGroup>(this, 230, 8, 160, 60);
    radios->SetCaption("Size");
    radios->SetColumns(2);
    radios->Items.Add("Small");
    radios->Items.Add("Large");
    radios->Items.Add("Small");
    radios->SetItemIndex(1);
    pages = Make<TPageControl>(this, 8, 90, 384, 200);
    // Pages are made without Make because they join through SetPageControl and get no bounds of
    // their own.
    general = new TTabSheet(this);
    general->SetCaption("General");
    general->SetPageControl(pages);
    details = new TTabSheet(this);
    details->SetCaption("Details");
    details->SetPageControl(pages);
    okButton = Make<TButton>(details, 10, 10, 75, 25);
    okButton->SetCaption("OK");
    view = Make<TListView>(general, 8, 8, 200, 140);
    view->Columns = {{"Name", 90}, {"Size", 90}};
    view->AddItem("Disk 1")->SubItems.Add("Large");
    tree = Make<TTreeView>(general, 216, 8, 150, 140);
    TTreeNode* disk = tree->Items.AddChild(nullptr, "Disk 1");
    tree->Items.AddChild(disk, "Primary");
    tree->Items.AddChild(disk, "Partitions");
  }

}  // namespace formstest
