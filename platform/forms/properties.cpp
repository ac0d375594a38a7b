/*
 * Describes the texts of form controls and menu items as named entries, so that code holding just
 * a TObject can read and write them. Small templates wrap typed accessors into type-erased
 * functions, and RegisterLayer files them in one shared registry when it is first used. Lookups
 * filter that list by the object's class; registration order decides both the order of results and
 * which entry wins on a shared name.
 */
#include "platform/forms/properties.h"

#include <strings.h>

#include "platform/forms/comctrls.h"
#include "platform/forms/extctrls.h"
#include "platform/forms/forms.h"
#include "platform/forms/menus.h"
#include "platform/forms/stdctrls.h"

namespace platform::forms {

namespace {

// The casts are unchecked: call get and set just with an object that is a C, as the entries
// returned by Properties for that object ensure.
template <class C>
TPropertyInfo Text(const char* name, std::string (*get)(C*), void (*set)(C*, const std::string&)) {
  TPropertyInfo p;
  p.className = C::StaticClassName();
  p.name = name;
  p.get = [get](TObject* o) { return get(static_cast<C*>(o)); };
  p.set = [set](TObject* o, const std::string& v) { set(static_cast<C*>(o), v); };
  return p;
}

template <class C>
TPropertyInfo CaptionOf() {
  return Text<C>("Caption", [](C* c) { return c->Caption(); }, [](C* c, const std::string& v) { c->SetCaption(v); });
}

template <class C>
TPropertyInfo List(const char* name, TStrings* (*get)(C*)) {
  TPropertyInfo p;
  p.className = C::StaticClassName();
  p.name = name;
  p.kind = TPropKind::Strings;
  p.strings = [get](TObject* o) { return get(static_cast<C*>(o)); };
  return p;
}

// Item must have a Text member. An index out of range reads as an empty text and writes nothing,
// though the control is still invalidated.
template <class C, class Item>
TPropertyInfo Collection(const char* name, std::vector<Item>& (*items)(C*)) {
  TPropertyInfo p;
  p.className = C::StaticClassName();
  p.name = name;
  p.kind = TPropKind::Collection;
  p.itemProperty = "Text";
  p.count = [items](TObject* o) { return static_cast<int>(items(static_cast<C*>(o)).size()); };
  p.getItem = [items](TObject* o, int i) {
    auto& v = items(static_cast<C*>(o));
    return i >= 0 && i < static_cast<int>(v.size()) ? v[i].Text : std::string();
  };
  p.setItem = [items](TObject* o, int i, const std::string& s) {
    auto& v = items(static_cast<C*>(o));
    if (i >= 0 && i < static_cast<int>(v.size())) v[i].Text = s;
    static_cast<C*>(o)->Invalidate();
  };
  return p;
}

// The page captions and the list view's column headers.
void RegisterCommonControls(TPropertyRegistry& r) {
  r.Register(CaptionOf<TTabSheet>());
  // Filled in by hand because a column's text is its Caption, while Collection works on Text.
  TPropertyInfo columns;
  columns.className = TListView::StaticClassName();
  columns.name = "Columns";
  columns.kind = TPropKind::Collection;
  columns.itemProperty = "Caption";
  columns.count = [](TObject* o) { return static_cast<int>(static_cast<TListView*>(o)->Columns.size()); };
  columns.getItem = [](TObject* o, int i) { return static_cast<TListView*>(o)->Columns.at(i).Caption; };
  columns.setItem = [](TObject* o, int i, const std::string& s) {
    auto* view = static_cast<TListView*>(o);
    view->Columns.at(i).Caption = s;
    view->Invalidate();
  };
  r.Register(std::move(columns));
}

// Order matters here. A base class must come before its descendants, since a later entry replaces
// an earlier one of the same name, and the entries of one class must stay together for ClassNames.
void RegisterLayer(TPropertyRegistry& r) {
  r.Register(Text<TControl>("Hint", [](TControl* c) { return c->Hint(); }, [](TControl* c, const std::string& v) { c->SetHint(v); }));
  r.Register(CaptionOf<TForm>());
  r.Register(CaptionOf<TLabel>());
  r.Register(CaptionOf<TButton>());
  r.Register(CaptionOf<TCheckBox>());
  r.Register(CaptionOf<TRadioButton>());
  r.Register(CaptionOf<TGroupBox>());
  r.Register(CaptionOf<TPanel>());
  r.Register(Text<TEdit>("Text", [](TEdit* c) { return c->Text(); }, [](TEdit* c, const std::string& v) { c->SetText(v); }));
  r.Register(List<TMemo>("Lines", [](TMemo* c) { return &c->Lines; }));
  r.Register(List<TCustomListBox>("Items", [](TCustomListBox* c) { return &c->Items; }));
  r.Register(List<TCustomComboBox>("Items", [](TCustomComboBox* c) { return &c->Items; }));
  r.Register(Text<TCustomComboBox>("Text", [](TCustomComboBox* c) { return c->Text(); },
                                   [](TCustomComboBox* c, const std::string& v) { c->SetText(v); }));
  r.Register(Collection<THeaderControl, THeaderSection>("Sections", [](THeaderControl* c) -> std::vector<THeaderSection>& { return c->Sections; }));
  r.Register(Collection<TStatusBar, TStatusPanel>("Panels", [](TStatusBar* c) -> std::vector<TStatusPanel>& { return c->Panels; }));
  // SimpleText is a plain field, so the setter itself has to ask for the repaint.
  r.Register(Text<TStatusBar>("SimpleText", [](TStatusBar* c) { return c->SimpleText; },
                              [](TStatusBar* c, const std::string& v) { c->SimpleText = v; c->Invalidate(); }));
  RegisterCommonControls(r);
  r.Register(Text<TMenuItem>("Caption", [](TMenuItem* c) { return c->Caption(); }, [](TMenuItem* c, const std::string& v) { c->SetCaption(v); }));
  // TMenuItem descends from TComponent, not TControl, so the Hint registered for TControl doesn't
  // reach it.
  r.Register(Text<TMenuItem>("Hint", [](TMenuItem* c) { return c->Hint; }, [](TMenuItem* c, const std::string& v) { c->Hint = v; }));
}

}  // namespace

TPropertyRegistry& TPropertyRegistry::Instance() {
  static TPropertyRegistry registry = [] {
    TPropertyRegistry r;
    RegisterLayer(r);
    return r;
  }();
  return registry;
}

// Adding an entry can move the vector's storage, so pointers got earlier from Properties or Find
// must not be used afterwards.
void TPropertyRegistry::Register(TPropertyInfo info) { properties_.push_back(std::move(info)); }

std::vector<const TPropertyInfo*> TPropertyRegistry::Properties(const TObject* object) const {
  std::vector<const TPropertyInfo*> out;
  if (!object) return out;
  for (const TPropertyInfo& p : properties_)
    if (object->InheritsFrom(p.className)) {
      // A class's own property replaces an ancestor's of the same name.
      bool replaced = false;
      for (auto& q : out)
        if (strcasecmp(q->name.c_str(), p.name.c_str()) == 0) {
          // The newer entry takes over the ancestor's slot, so the name appears once and keeps its
          // place in the order.
          q = &p;
          replaced = true;
        }
      if (!replaced) out.push_back(&p);
    }
  return out;
}

// Searching the filtered list rather than properties_ gives the descendant's entry when it
// replaces an ancestor's. A null object has no entries, so the result is null.
const TPropertyInfo* TPropertyRegistry::Find(const TObject* object, const std::string& name) const {
  for (const TPropertyInfo* p : Properties(object))
    if (strcasecmp(p->name.c_str(), name.c_str()) == 0) return p;
  return nullptr;
}

std::vector<std::string> TPropertyRegistry::ClassNames() const {
  std::vector<std::string> out;
  // Just the last name added is compared: the two neighbouring TCustomComboBox entries give one
  // name, but entries of a class registered apart would list it again.
  for (const TPropertyInfo& p : properties_)
    if (out.empty() || out.back() != p.className) out.push_back(p.className);
  return out;
}

}  // namespace platform::forms
