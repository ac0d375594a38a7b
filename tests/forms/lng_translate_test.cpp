// The form translator over a form of every kind of text: translation into a second language
// and back, texts changed at run time, mirroring and scaling round trips, and the translated
// form base reading its tables and following its owner's language.
#include <gtest/gtest.h>

#include "forms/lng_files.h"
#include "platform/forms/all.h"
#include "ui/controls/ivdialogs.h"
#include "ui/controls/ivexcept.h"
#include "ui/controls/ivtranslator.h"
#include "ui/controls/lngform.h"

// This file's names stay its own when test files are compiled together.
namespace lng_translate_test {

namespace {

using namespace platform::forms;
using lngtest::Encoding;
using lngtest::TempFolder;

// Rows: native, English, German, Hebrew, Japanese.
const char kLanguages[] =
    "Native\tNative\t-1\t\t0\t\r\n"
    "English\tEnglish\t9\t1\t1\t\r\n"
    "German\tDeutsch\t7\t1\t1\t\r\n"
    "Hebrew\tHebrew\t13\t1\t1\t\r\n"
    "Japanese\tJapanese\t17\t\t1\t\r\n";
// The cells of a row follow the order of the rows in kLanguages, so language index n picks cell n:
// "First" is "First" at 1 and "Erste" at 2. Cell 0 is the native text by which a row is found.
const char kTranslations[] =
    "Sizes\tSize\tGr\xC3\xB6\xC3\x9F" "e\t\xD7\x92\xD7\x95\xD7\x93\xD7\x9C\t\xE3\x82\xB5\xE3\x82\xA4\xE3\x82\xBA\r\n"
    "Choose one\tChoose\tW\xC3\xA4hlen\tHe-choose\tJa-choose\r\n"
    "First\tFirst\tErste\tHe-first\tJa-first\r\n"
    "Second\tSecond\tZweite\tHe-second\tJa-second\r\n"
    "Line\tLine\tZeile\tHe-line\tJa-line\r\n"
    "Ready\tReady\tBereit\tHe-ready\tJa-ready\r\n"
    "&File\t&File\t&Datei\tHe-file\tJa-file\r\n"
    "Options\tOptions\tOptionen\tHe-options\tJa-options\r\n";

// A form with one control for each kind of text the translator handles: captions, a hint, list
// items, memo lines, a status panel and a menu item.
class TfrmSample : public ui::TlngForm {
  KV_FORMS_CLASS(TfrmSample, ui::TlngForm)
 public:
  // Each text set here is the native cell of a row in kTranslations. "Sizes" and "Choose one" are
  // used by two controls each, so a test can change one and see that the other is still
  // translated.
  explicit TfrmSample(TComponent* owner) : TlngForm(owner) {
    SetCaption("Options");
    SetClientSize(300, 200);
    menu = new TMainMenu(this);
    fileItem = new TMenuItem(this);
    fileItem->SetCaption("&File");
    menu->Items()->Add(fileItem);
    SetMenu(menu);
    label = Make<TLabel>(8, 8, 60, 13);
    label->SetCaption("Sizes");
    // With automatic sizing off, the label keeps its 60 by 13 box whatever the length of the
    // translated caption.
    label->SetAutoSize(false);
    button = Make<TButton>(200, 8, 75, 25);
    button->SetCaption("Sizes");
    button->SetHint("Choose one");
    combo = Make<TComboBox>(8, 40, 120, 21);
    combo->Items.Add("First");
    combo->Items.Add("Second");
    // A selection other than the first item lets the tests see whether replacing the item texts
    // loses it.
    combo->SetItemIndex(1);
    list = Make<ui::TIvListBox>(8, 70, 120, 60);
    list->Items.Add("Second");
    memo = Make<TMemo>(140, 70, 100, 60);
    memo->Lines.Add("Line");
    memo->Lines.Add("Line");
    status = Make<TStatusBar>(0, 180, 300, 20);
    status->Panels.push_back({"Ready"});
    group = Make<ui::TIvGroupBox>(140, 140, 150, 30);
    group->SetCaption("Choose one");
  }
  // The form is both owner and parent of the new control, so freeing the form frees the control as
  // well.
  template <class C>
  C* Make(int l, int t, int w, int h) {
    auto* c = new C(this);
    c->SetParent(this);
    c->SetBounds(l, t, w, h);
    return c;
  }
  // These pointers do not own anything: the form does, and they are dead after form->Free().
  TMainMenu* menu;
  TMenuItem* fileItem;
  TLabel* label;
  TButton* button;
  TComboBox* combo;
  ui::TIvListBox* list;
  TMemo* memo;
  TStatusBar* status;
  ui::TIvGroupBox* group;
};

// TextsOf and the three constants below fill this struct by position, so a new or moved field has
// to be changed in all of them. Most fields are strings of the same type, and the compiler would
// not notice a swap.
struct Texts {
  std::string caption, label, button, hint, combo0, combo1, list0, memo1, panel, menu, group;
  bool operator==(const Texts&) const = default;
};

Texts TextsOf(TfrmSample* f) {
  return {f->Caption(), f->label->Caption(), f->button->Caption(), f->button->Hint(),
          f->combo->Items[0], f->combo->Items[1], f->list->Items[0], f->memo->Lines[1],
          f->status->Panels[0].Text, f->fileItem->Caption(), f->group->Caption()};
}

const Texts kNative{"Options", "Sizes", "Sizes", "Choose one", "First", "Second", "Second",
                    "Line", "Ready", "&File", "Choose one"};
// Differs from kNative in four fields only: label, button, hint and group. The other rows have the
// same text in the native and English cells.
const Texts kEnglish{"Options", "Size", "Size", "Choose", "First", "Second", "Second",
                     "Line", "Ready", "&File", "Choose"};
const Texts kGerman{"Optionen", "Gr\xC3\xB6\xC3\x9F" "e", "Gr\xC3\xB6\xC3\x9F" "e", "W\xC3\xA4hlen",
                    "Erste", "Zweite", "Zweite", "Zeile", "Bereit", "&Datei", "W\xC3\xA4hlen"};

class Translation : public testing::Test {
 protected:
  void SetUp() override {
    folder.Write("language.lng", kLanguages, Encoding::Utf16Bom);
    folder.Write("translat.lng", kTranslations, Encoding::Utf16Bom);
    // Path("") ends in a separator, which the next line removes to leave the bare folder name.
    // TableFolder returns a reference to a shared setting, so the assignment affects forms created
    // afterwards.
    ui::TlngForm::TableFolder() = folder.Path("");
    ui::TlngForm::TableFolder().pop_back();
  }
  // Without this, later tests would still point at this test's folder, which is deleted when the
  // fixture is destroyed.
  void TearDown() override { ui::TlngForm::TableFolder().clear(); }
  TempFolder folder;
};

TEST_F(Translation, FormOpensInLanguageOneAndRoundTripsThroughASecondLanguage) {
  auto* form = NewForm<TfrmSample>(Application);
  // The form opens in language 1 without being told to, so its native texts have already been
  // replaced by the English ones.
  EXPECT_EQ(form->LanguageIndex(), 1);
  EXPECT_EQ(TextsOf(form), kEnglish);
  EXPECT_EQ(form->combo->ItemIndex(), 1);
  form->Translator()->SetLanguageIndex(2);
  EXPECT_EQ(TextsOf(form), kGerman);
  EXPECT_EQ(form->combo->ItemIndex(), 1) << "the selected item survives";
  EXPECT_EQ(form->TranslateText("Sizes"), "Gr\xC3\xB6\xC3\x9F" "e");
  // A text with no row in the table comes back unchanged.
  EXPECT_EQ(form->TranslateText("%d K"), "%d K");
  form->Translator()->SetLanguageIndex(1);
  EXPECT_EQ(TextsOf(form), kEnglish);
  form->Translator()->SetLanguageIndex(0);
  EXPECT_EQ(TextsOf(form), kNative) << "language 0, the native row, is reachable";
  form->Translator()->Restore();
  EXPECT_EQ(TextsOf(form), kNative);
  EXPECT_FALSE(form->Translator()->Active());
  form->Free();
}

TEST_F(Translation, TextChangedAtRunTimeSurvivesRetranslation) {
  auto* form = NewForm<TfrmSample>(Application);
  form->Translator()->SetLanguageIndex(2);
  // "12 partitions" stands in no row of the table and is not what the translator last put there,
  // so later language changes must leave it alone.
  form->label->SetCaption("12 partitions");
  form->Translator()->SetLanguageIndex(1);
  EXPECT_EQ(form->label->Caption(), "12 partitions");
  EXPECT_EQ(form->button->Caption(), "Size") << "the same native text elsewhere is retranslated";
  form->Translator()->SetLanguageIndex(2);
  EXPECT_EQ(form->label->Caption(), "12 partitions");
  form->Free();
}

TEST_F(Translation, DialogFollowsItsOwnersLanguage) {
  auto* top = NewForm<TfrmSample>(Application);
  top->Translator()->SetLanguageIndex(2);
  // The owner is the German form instead of Application, and that alone makes the dialog open in
  // language 2.
  auto* dialog = NewForm<TfrmSample>(top);
  EXPECT_EQ(dialog->LanguageIndex(), 2);
  EXPECT_EQ(TextsOf(dialog), kGerman);
  // The dialog goes first: top owns it, and freeing top first would leave this pointer dangling.
  dialog->Free();
  top->Free();
}

TEST_F(Translation, MirroringRoundTrips) {
  auto* form = NewForm<TfrmSample>(Application);
  form->Dictionary()->Options = 0;  // the Hebrew code page is not the machine's
  const int left = form->button->Left();
  form->Translator()->SetLanguageIndex(3);
  EXPECT_TRUE(form->Translator()->Mirrored());
  // The button's distance from the left edge becomes its distance from the right. With the
  // constructor's numbers, 300 - 75 - 200 puts it at 25.
  EXPECT_EQ(form->button->Left(), form->ClientWidth() - 75 - left);
  EXPECT_EQ(form->label->Alignment(), TAlignment::taRightJustify);
  EXPECT_EQ(form->group->Alignment(), TAlignment::taRightJustify);
  EXPECT_TRUE(form->list->Bidirectional());
  EXPECT_EQ(form->status->Panels[0].Alignment, TAlignment::taRightJustify);
  EXPECT_EQ(form->label->Caption(), "\xD7\x92\xD7\x95\xD7\x93\xD7\x9C");
  // Going straight from a mirrored language to an unmirrored one must undo positions, alignments
  // and list direction without a call to Restore.
  form->Translator()->SetLanguageIndex(2);
  EXPECT_FALSE(form->Translator()->Mirrored());
  EXPECT_EQ(form->button->Left(), left);
  EXPECT_EQ(form->label->Alignment(), TAlignment::taLeftJustify);
  EXPECT_FALSE(form->list->Bidirectional());
  EXPECT_EQ(TextsOf(form), kGerman);
  form->Free();
}

TEST_F(Translation, MultiByteScalingRoundTrips) {
  auto* form = NewForm<TfrmSample>(Application);
  form->Dictionary()->Options = 0;
  // The scale is a percentage: the client width of 300 becomes 360 and the combo's 120 becomes
  // 144. It has to be set before the switch to language 4, which applies it.
  form->Translator()->MultiByteScale = 120;
  const TRect before = form->combo->BoundsRect();
  const int width = form->ClientWidth();
  form->Translator()->SetLanguageIndex(4);
  EXPECT_TRUE(form->Translator()->Scaled());
  EXPECT_EQ(form->ClientWidth(), 360);
  EXPECT_EQ(form->combo->Width(), 144);
  form->Translator()->SetLanguageIndex(2);
  EXPECT_FALSE(form->Translator()->Scaled());
  EXPECT_EQ(form->ClientWidth(), width);
  // The whole rectangle must come back exactly, though its left of 8 (9.6 when scaled) and height
  // of 21 (25.2) do not scale to whole pixels.
  EXPECT_EQ(form->combo->BoundsRect(), before);
  form->Free();
}

TEST_F(Translation, FontFallsBackToAnInstalledInterfaceFont) {
  auto* form = NewForm<TfrmSample>(Application);
  // The font cell of each row in kLanguages is empty, so the languages themselves ask for no font.
  EXPECT_EQ(form->Font().Name(), "MS Sans Serif");
  form->Free();
  EXPECT_EQ(ui::FontsForCharset(ui::CharsetOfCodePage(932)), std::vector<std::string>{});
}

// This test stands outside the fixture, so it sets and clears the table folder itself. A failed
// load must not stop the form from opening: the index still reads 1 while the texts stay native.
TEST(TranslationWithoutTables, FormKeepsItsDesignTimeTexts) {
  ui::TlngForm::TableFolder() = "/nonexistent";
  auto* form = NewForm<TfrmSample>(Application);
  EXPECT_EQ(TextsOf(form), kNative);
  EXPECT_EQ(form->LanguageIndex(), 1);
  form->Free();
  ui::TlngForm::TableFolder().clear();
}

TEST(Translator, NeedsADictionaryAndTargets) {
  ui::TIvTranslator translator(nullptr);
  // With neither dictionary nor targets, the dictionary is the one reported. Both checks come
  // before the form is used, so a null form is enough here.
  EXPECT_THROW(translator.Translate(nullptr), ui::EIvNoDictionary);
  ui::TIvFileDictionary dict(nullptr);
  translator.SetDictionary(&dict);
  EXPECT_THROW(translator.Translate(nullptr), ui::EIvNoTargets);
  translator.Targets.push_back({"TLabel", ""});
  // An empty property in a target matches any property of that class, and the class name is
  // compared without regard to case.
  EXPECT_TRUE(translator.IsTargetOf("tlabel", "Caption"));
  EXPECT_FALSE(translator.IsTargetOf("TButton", "Caption"));
}

}  // namespace

namespace {

// The language dialog shown through the translator: picking German on OK switches the form;
// Cancel changes nothing.  The "user" is a timer that answers the open dialog.
TEST_F(Translation, LanguageDialogThroughTheTranslatorAppliesTheChoice) {
  auto* form = NewForm<TfrmSample>(Application);
  // Cancel runs first, while the form is still English; after the OK pass it stays German.
  for (bool ok : {false, true}) {
    TTimer timer(nullptr);
    // SelectLanguage does not return until the dialog closes, so the answer has to come from a
    // timer that fires while the dialog is open.
    timer.OnTimer = [&](TObject*) {
      for (TComponent* c : Application->Components()) {
        auto* dialog = dynamic_cast<ui::TIvLanguageSelectDialog*>(c);
        // A tick that comes too early finds no modal dialog and changes nothing; the timer stays
        // enabled and tries again.
        if (!dialog || !dialog->Modal()) continue;
        timer.SetEnabled(false);
        // The list starts with English, leaving out the native row, so position 1 is German
        // although its language index is 2.
        dialog->ListBox->SetItemIndex(1);
        dialog->SetModalResult(ok ? mrOk : mrCancel);
      }
    };
    timer.SetInterval(1);
    timer.SetEnabled(true);
    EXPECT_EQ(form->Translator()->SelectLanguage(0, false), ok);
    EXPECT_EQ(TextsOf(form), ok ? kGerman : kEnglish);
  }
  form->Free();
}

}  // namespace

namespace {

// A language's font that the machine lacks gives way to the form's design-time font, and a
// design-time font the machine lacks to "MS Sans Serif"; never to some other family.
TEST(FontChoice, FallsBackToAnInstalledInterfaceFont) {
  TempFolder folder;
  ui::TIvFileDictionary dict(nullptr);
  dict.LanguageFileName = folder.Write("language.lng",
                                       "Native\tNative\t-1\t\t0\t\r\n"
                                       "English\tEnglish\t9\t1\t1\tNo Such Font\r\n"
                                       "German\tDeutsch\t7\t1\t1\tArial\r\n",
                                       Encoding::Ansi);
  // One row is enough, but it needs three cells, one for each language row above.
  dict.FileName = folder.Write("translat.lng", "a\tb\tc\r\n", Encoding::Ansi);
  struct Case {
    const char* designFont;
    int language;
    const char* chosen;
  };
  // Row by row: the missing language font yields to an installed design font, both fonts are
  // missing, and an installed language font wins over an installed design font.
  const Case cases[] = {{"Times New Roman", 1, "Times New Roman"},
                        {"Bogus Sans", 1, "MS Sans Serif"},
                        {"Times New Roman", 2, "Arial"}};
  for (const Case& c : cases) {
    auto* form = NewForm<TForm>(Application);
    form->Font().SetName(c.designFont);
    ui::TIvTranslator translator(nullptr);
    translator.Targets.push_back({"", "Caption"});
    translator.SetDictionary(&dict);
    translator.Translate(form);
    translator.SetLanguageIndex(c.language);
    EXPECT_EQ(form->Font().Name(), c.chosen) << c.designFont << " " << c.language;
    // The dictionary is shared by all cases, so it is closed before the next translator and form
    // use it.
    dict.Close();
    form->Free();
  }
}

}  // namespace

}  // namespace lng_translate_test
