// The form translator: walks the components a form owns, replaces the texts of the target
// properties (the property registry, properties.h) by their translations from a dictionary,
// and remembers what it replaced so that it can translate the form again into another
// language.  Right-to-left languages mirror the form (positions and alignments); multi-byte
// languages may enlarge it; a font that the language's character set offers is chosen.
#pragma once
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/forms/component.h"
#include "ui/controls/ivdictionary.h"
#include "ui/controls/ivobject.h"

namespace platform::forms {
class TControl;
class TStrings;
}  // namespace platform::forms

namespace ui {

enum TIvTranslatorOption : unsigned {
  ivtoCheckFont = 1,
  ivtoScaleMultiByte = 2,
  ivtoMirrorBiDirectional = 4,
};

class TIvTranslator;
using TIvTranslateNotifyEvent = std::function<void(TIvTranslator*, platform::forms::TComponent*)>;
using TIvTranslateEvent = std::function<void(TIvTranslator*)>;

class TIvTranslator : public platform::forms::TComponent {
  KV_FORMS_CLASS(TIvTranslator, platform::forms::TComponent)
 public:
  explicit TIvTranslator(platform::forms::TComponent* owner);
  ~TIvTranslator() override;

  TIvDictionary* Dictionary() const { return dictionary_; }
  void SetDictionary(TIvDictionary* d);
  TIvTargetProperties Targets;
  TIvRestrictions Restrictions;
  unsigned Options = ivtoCheckFont | ivtoScaleMultiByte | ivtoMirrorBiDirectional;
  int MultiByteScale = 100;
  TIvTranslateNotifyEvent OnTranslate, OnMirror;
  TIvTranslateEvent OnBeforeTranslate, OnAfterTranslate;

  virtual void Retranslate();
  virtual void TranslateComponent(platform::forms::TComponent* component);
  virtual void TranslateComponentTree(platform::forms::TComponent* component);
  virtual void SelectFont();
  virtual void MirrorComponentTree(platform::forms::TComponent* component);
  virtual void TranslateExtra(platform::forms::TComponent* component);
  virtual void MirrorControl(platform::forms::TComponent* component);
  virtual void Translate(platform::forms::TComponent* root);
  virtual void Restore();
  virtual void Reset();
  virtual void Refresh();
  // Shows the language (locale) dialog and applies the choice on OK; false otherwise.  Defined
  // beside the dialogs (ivdialogs.cpp), which hold a translator of their own.
  virtual bool ExecuteLanguageDialog(const std::string* caption, int helpContext, unsigned options);
  virtual bool ExecuteLocaleDialog(int helpContext);

  int GetLanguageIndex() const;
  void SetLanguageIndex(int index);
  void SetLocale(LCID lcid);
  bool SelectLanguage(int helpContext, bool ownNames);
  std::string TranslateString(const std::string& text);
  void TranslateStrings(platform::forms::TStrings& list);
  bool IsTarget(const platform::forms::TComponent* component, const std::string& property) const;
  bool IsTargetOf(const std::string& className, const std::string& property) const;

  bool Active() const { return state_ & kActive; }
  bool Mirrored() const { return state_ & kMirrored; }
  bool Scaled() const { return state_ & kScaled; }
  platform::forms::TComponent* Root() const { return root_; }
  // The texts translated on the first pass: native text and the text shown in its place.
  struct TableItem {
    std::string native, current;
  };
  const std::vector<TableItem>& Table() const { return table_; }

 protected:
  void Notification(platform::forms::TComponent* component, TOperation operation) override;
  // Whether the root is right-to-left now (language kind 2).
  bool RightToLeft() const;

 private:
  enum : unsigned { kActive = 1, kTableFilled = 2, kScaled = 4, kMirrored = 8 };
  const TIvRestriction* RestrictionOf(const platform::forms::TComponent* c) const;
  void MirrorPosition(platform::forms::TControl* control);
  void RestorePosition(platform::forms::TControl* control);
  void ScaleRoot(int multiplier, int divider);

  unsigned state_ = 0;
  platform::forms::TComponent* root_ = nullptr;
  std::vector<TableItem> table_;
  TIvDictionary* dictionary_ = nullptr;
  int lastIndex_ = 0;
  std::string designFont_;
  struct SavedPosition {
    int left;
    std::string name;
  };
  std::vector<SavedPosition> saved_;
  std::set<const platform::forms::TComponent*> visiting_;
};

class TIvExtendedTranslator : public TIvTranslator {
  KV_FORMS_CLASS(TIvExtendedTranslator, TIvTranslator)
 public:
  using TIvTranslator::TIvTranslator;
  void TranslateExtra(platform::forms::TComponent* component) override;
  void MirrorControl(platform::forms::TComponent* component) override;
};

// The fonts the machine offers for a character set, and the character set of a code page.
int CharsetOfCodePage(uint32_t codePage);
std::vector<std::string> FontsForCharset(int charset);

}  // namespace ui
