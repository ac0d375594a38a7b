// The property registry: for each class of the form layer, its published texts under the
// names the form library gives them ("Caption", "Hint", "Text", "Items", "Lines", "Sections",
// "Panels" ...), readable and writable by name, so that the translator can walk a form and
// replace its texts without knowing the classes.
//
// A property is a text, a string list, or a collection whose items carry a text (header
// sections, status panels).  A class has the properties registered for it and for its
// ancestors (base classes first).
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "platform/forms/component.h"

namespace platform::forms {

class TStrings;

enum class TPropKind { String, Strings, Collection };

struct TPropertyInfo {
  std::string className;  // the class that publishes it
  std::string name;
  TPropKind kind = TPropKind::String;
  // String
  std::function<std::string(TObject*)> get;
  std::function<void(TObject*, const std::string&)> set;
  // Strings
  std::function<TStrings*(TObject*)> strings;
  // Collection: the items' text property
  std::string itemProperty;
  std::function<int(TObject*)> count;
  std::function<std::string(TObject*, int)> getItem;
  std::function<void(TObject*, int, const std::string&)> setItem;
};

class TPropertyRegistry {
 public:
  // The registry with the layer's own classes registered.
  static TPropertyRegistry& Instance();

  void Register(TPropertyInfo info);
  // Every property of the object's class and its ancestors, base classes first.
  std::vector<const TPropertyInfo*> Properties(const TObject* object) const;
  // The property `name` (case-insensitive) of the object's class; null when it has none.
  const TPropertyInfo* Find(const TObject* object, const std::string& name) const;
  // The classes with properties of their own, in registration order.
  std::vector<std::string> ClassNames() const;

 private:
  std::vector<TPropertyInfo> properties_;
};

}  // namespace platform::forms
