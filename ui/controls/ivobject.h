// The translation library's value objects: a base with a change notification, equality,
// copies and persistence, and the lists the translator keeps of them (target properties,
// restrictions).  Target properties persist in an ini-style store: the profile calls over one
// file of the machine (platform/profile.h).
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/forms/component.h"
#include "platform/registry.h"

namespace ui {

// An ini-style store over one profile file of the machine (a Windows path).
class TIvIniFile {
 public:
  explicit TIvIniFile(std::string fileName) : fileName_(std::move(fileName)) {}
  const std::string& FileName() const { return fileName_; }
  std::string ReadString(const std::string& section, const std::string& key, const std::string& def) const;
  // EIvInOutError "Could not write the file " + name when the file cannot be written.
  void WriteString(const std::string& section, const std::string& key, const std::string& value);

 private:
  std::string fileName_;
};

enum class TIvSerializeDirection { sdRead, sdWrite };

class TIvObject : public platform::forms::TPersistent {
  KV_FORMS_CLASS(TIvObject, platform::forms::TPersistent)
 public:
  std::function<void(TIvObject* sender)> OnChange;
  // Copies the notification; the classes copy their values.
  virtual void Assign(const TIvObject& source) { OnChange = source.OnChange; }
  // Fires OnChange when set.
  virtual void Changed() {
    if (OnChange) OnChange(this);
  }
  virtual bool IsEqual(const TIvObject& other) const = 0;
  virtual std::unique_ptr<TIvObject> Clone() const = 0;
  virtual bool IsEmpty() const = 0;
  virtual void Clear() = 0;
  // Optional operations; here they raise EIvNotImplemented naming the class.
  virtual bool Edit();
  virtual void Serialize(TIvIniFile& ini, const std::string& section, TIvSerializeDirection direction);
  virtual void RegistrySerialize(platform::HKEY root, const std::string& key, TIvSerializeDirection direction);
};

// One target of a translator: a class (empty: any) and a property (empty: every text of the
// class).
class TIvTargetProperty : public TIvObject {
  KV_FORMS_CLASS(TIvTargetProperty, TIvObject)
 public:
  TIvTargetProperty() = default;
  TIvTargetProperty(std::string targetClass, std::string targetProperty)
      : TargetClass(std::move(targetClass)), TargetProperty(std::move(targetProperty)) {}
  std::string TargetClass, TargetProperty;
  void Assign(const TIvObject& source) override;
  bool IsEqual(const TIvObject& other) const override;
  std::unique_ptr<TIvObject> Clone() const override { return std::make_unique<TIvTargetProperty>(*this); }
  bool IsEmpty() const override { return TargetClass.empty() && TargetProperty.empty(); }
  void Clear() override;
};

// A component the translator leaves alone: not translated, or not mirrored.
enum TIvRestrictionOption : unsigned { ivroNoTranslation = 1, ivroNoMirroring = 2 };

class TIvRestriction : public TIvObject {
  KV_FORMS_CLASS(TIvRestriction, TIvObject)
 public:
  TIvRestriction() = default;
  TIvRestriction(std::string componentName, unsigned options)
      : ComponentName(std::move(componentName)), Options(options) {}
  std::string ComponentName;
  unsigned Options = 0;
  void Assign(const TIvObject& source) override;
  bool IsEqual(const TIvObject& other) const override;
  std::unique_ptr<TIvObject> Clone() const override { return std::make_unique<TIvRestriction>(*this); }
  bool IsEmpty() const override { return ComponentName.empty() && Options == 0; }
  void Clear() override;
};

// A list of value objects: equal when the counts match and the items are equal in order;
// Assign copies the source's items.
template <class Item>
class TIvObjectList : public TIvObject {
 public:
  void push_back(Item item) {
    items_.push_back(std::move(item));
    Changed();
  }
  bool empty() const { return items_.empty(); }
  int Count() const { return static_cast<int>(items_.size()); }
  const Item& operator[](int i) const { return items_.at(i); }
  typename std::vector<Item>::const_iterator begin() const { return items_.begin(); }
  typename std::vector<Item>::const_iterator end() const { return items_.end(); }

  void Assign(const TIvObject& source) override {
    TIvObject::Assign(source);
    if (auto* list = dynamic_cast<const TIvObjectList*>(&source); list && list != this) {
      items_ = list->items_;
      Changed();
    }
  }
  bool IsEqual(const TIvObject& other) const override {
    auto* list = dynamic_cast<const TIvObjectList*>(&other);
    if (!list || list->items_.size() != items_.size()) return false;
    for (size_t i = 0; i < items_.size(); ++i)
      if (!items_[i].IsEqual(list->items_[i])) return false;
    return true;
  }
  bool IsEmpty() const override { return items_.empty(); }
  void Clear() override {
    items_.clear();
    Changed();
  }

 protected:
  std::vector<Item> items_;
};

class TIvTargetProperties : public TIvObjectList<TIvTargetProperty> {
  KV_FORMS_CLASS(TIvTargetProperties, TIvObjectList<TIvTargetProperty>)
 public:
  std::unique_ptr<TIvObject> Clone() const override { return std::make_unique<TIvTargetProperties>(*this); }
  // The section holds "Count", then "TargetClass<n>" and "TargetProperty<n>" for n from 1.
  // Reading replaces the list (missing keys read as empty); a count that is not a number
  // from 0 to kMaxSerializedTargets raises EIvInvalidParameter and leaves the list as it was.
  void Serialize(TIvIniFile& ini, const std::string& section, TIvSerializeDirection direction) override;
  static constexpr int kMaxSerializedTargets = 1024;
};

class TIvRestrictions : public TIvObjectList<TIvRestriction> {
  KV_FORMS_CLASS(TIvRestrictions, TIvObjectList<TIvRestriction>)
 public:
  std::unique_ptr<TIvObject> Clone() const override { return std::make_unique<TIvRestrictions>(*this); }
};

}  // namespace ui
