// The language and locale dialogs and the group box's caption alignment.
#include <gtest/gtest.h>

#include "forms/lng_files.h"
#include "platform/forms/all.h"
#include "ui/controls/ivdialogs.h"
#include "ui/controls/ivtranslator.h"

// This file's names stay its own when test files are compiled together.
namespace lng_dialogs_test {

namespace {

using namespace platform::forms;
using lngtest::Encoding;
using lngtest::TempFolder;

// A row's position is its language index: the native row is 0, English 1, German 2, Russian 3. The
// second column is the name that ivldOwnNames shows, and the third is the primary language number,
// -1 for the native row.
const char kLanguages[] =
    "Native\tNative\t-1\t\t0\t\r\n"
    "English\tEnglish\t9\t1\t1\t\r\n"
    "German\tDeutsch\t7\t1\t1\t\r\n"
    "Russian\t\xD0\xA0\xD1\x83\xD1\x81\xD1\x81\xD0\xBA\xD0\xB8\xD0\xB9\t25\t\t1\t\r\n";
// The columns follow the order of the language rows, so German words stand in column 2. English
// and Russian have no line here and therefore keep their names in any language.
const char kTranslations[] =
    "German\tGerman\tDeutsch\tNemetskiy\r\n"
    "Language\tLanguage\tSprache\tYazyk\r\n";

// The dictionary is already open when a test starts, with language 1 current.
class Dialogs : public testing::Test {
 protected:
  void SetUp() override {
    dict.LanguageFileName = folder.Write("language.lng", kLanguages, Encoding::Utf16Bom);
    dict.FileName = folder.Write("translat.lng", kTranslations, Encoding::Utf16Bom);
    dict.Open();
  }
  TempFolder folder;
  // Declared after the folder, so it is destroyed before the folder that holds its files.
  ui::TIvFileDictionary dict{nullptr};
};

std::vector<std::string> LinesOf(ui::TIvSelectDialog* d) { return d->ListBox->Items.Lines(); }

TEST_F(Dialogs, LanguageDialogListsEveryLanguageButTheNativeRow) {
  struct Case {
    unsigned options;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {0, {"English", "German", "Russian"}},
      {ui::ivldOwnNames, {"English", "Deutsch", "\xD0\xA0\xD1\x83\xD1\x81\xD1\x81\xD0\xBA\xD0\xB8\xD0\xB9"}},
      {ui::ivldOwnNames | ui::ivldCodePageOnly, {"English", "Deutsch"}},
  };
  for (const Case& c : cases) {
    auto* dialog = NewForm<ui::TIvLanguageSelectDialog>(Application, c.options, 0, &dict);
    EXPECT_EQ(LinesOf(dialog), c.lines) << c.options;
    EXPECT_EQ(dialog->GetSelectedLanguage(), 1) << "the current language is selected";
    dialog->Free();
  }
}

TEST_F(Dialogs, LanguageDialogIsTranslatedIntoTheCurrentLanguage) {
  // The switch comes before the dialog is created, since the dialog must come up already
  // translated.
  dict.SetLanguageIndex(2);
  auto* dialog = NewForm<ui::TIvLanguageSelectDialog>(Application, 0u, 0, &dict);
  EXPECT_EQ(dialog->Caption(), "Sprache");
  EXPECT_EQ(LinesOf(dialog), (std::vector<std::string>{"English", "Deutsch", "Russian"}));
  EXPECT_EQ(dialog->GetSelectedLanguage(), 2);
  EXPECT_EQ(dialog->ListBox->Items[dialog->ListBox->ItemIndex()], "Deutsch");
  dialog->Free();
}

TEST_F(Dialogs, DoubleClickClosesAsOk) {
  auto* dialog = NewForm<ui::TIvLanguageSelectDialog>(Application, 0u, 0, &dict);
  dialog->ListBox->SetItemIndex(1);
  // The dialog is never run modally. The double click alone has to set the modal result.
  dialog->ListBox->DblClick();
  EXPECT_EQ(dialog->ModalResult(), mrOk);
  EXPECT_EQ(dialog->GetSelectedLanguage(), 2);
  dialog->Free();
}

TEST_F(Dialogs, LocaleDialogListsSortedLocalesOfTheCodePage) {
  // 0xC07 is primary language 7 with sub-language 3, as 3 << 10 | 7. The German row lists only
  // sub-language 1, yet this locale must come back as the selected one.
  dict.SetLocale(0xC07);
  auto* dialog = NewForm<ui::TIvLocaleSelectDialog>(Application, 0, &dict);
  std::vector<std::string> lines = LinesOf(dialog);
  // The comparison is by bytes, so the list must be in plain byte order.
  EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end()));
  EXPECT_NE(std::find(lines.begin(), lines.end(), "German (Austria)"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "English (United States)"), lines.end());
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "Russian (Russia)"), lines.end())
      << "another code page";
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "French (France)"), lines.end())
      << "no language row";
  EXPECT_EQ(dialog->GetSelectedLocale(), 0xC07u);
  dialog->Free();
}

TEST(GroupBox, RightJustifiedCaptionEndsEightPixelsFromTheRight) {
  auto* form = NewForm<TForm>(Application);
  // The form is the owner of the box, so freeing the form at the end is enough.
  auto* box = new ui::TIvGroupBox(form);
  box->SetParent(form);
  box->SetBounds(0, 0, 200, 60);
  box->SetCaption("Partitions");
  TBitmap bitmap(200, 60);
  box->SetAlignment(TAlignment::taRightJustify);
  // 200 - 8 = 192. The bitmap only lends its canvas for measuring the caption; the box itself is
  // never painted.
  EXPECT_EQ(box->CaptionRect(bitmap.Canvas()).right, 192);
  box->SetAlignment(TAlignment::taLeftJustify);
  EXPECT_EQ(box->CaptionRect(bitmap.Canvas()).left, 8);
  form->Free();
}

}  // namespace

}  // namespace lng_dialogs_test
