// Objects and components: names, tags, and ownership.
//
// A component has an owner and owns an ordered list of components (creation order).  The
// owner deletes what it owns, last created first; a component deleted on its own leaves its
// owner's list.  Ownership is not the toolkit's parent relation: a form owns its labels, menus,
// menu items and timers, while a label's parent is the panel it sits on (controls.h).
//
// Each class names itself (ClassName, with its ancestors through ClassParentName), so that the
// property registry (properties.h) and the translator can find its published properties.
#pragma once
#include <string>
#include <vector>

#include "platform/forms/types.h"

namespace platform::forms {

// Declares the class-name functions of a class of the form layer.
#define KV_FORMS_CLASS(Class, Parent)                                         \
 public:                                                                      \
  static constexpr const char* StaticClassName() { return #Class; }           \
  const char* ClassName() const override { return #Class; }                   \
  const char* ClassParentName() const override { return Parent::StaticClassName(); }  \
  bool InheritsFrom(const std::string& name) const override {                 \
    return ::platform::forms::SameClassName(name, #Class) || Parent::InheritsFrom(name); \
  }

bool SameClassName(const std::string& a, const char* b);  // case-insensitive

class TObject {
 public:
  virtual ~TObject() = default;
  static constexpr const char* StaticClassName() { return "TObject"; }
  virtual const char* ClassName() const { return "TObject"; }
  virtual const char* ClassParentName() const { return ""; }
  // Whether this object's class is `name` or derives from it (by class name).
  virtual bool InheritsFrom(const std::string& name) const { return SameClassName(name, "TObject"); }
};

class TPersistent : public TObject {
  KV_FORMS_CLASS(TPersistent, TObject)
};

enum TComponentState : unsigned { csNone = 0, csLoading = 1, csDestroying = 2, csCreating = 4 };

class TComponent : public TPersistent {
  KV_FORMS_CLASS(TComponent, TPersistent)
 public:
  explicit TComponent(TComponent* owner);
  ~TComponent() override;
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  TComponent* Owner() const { return owner_; }
  const std::vector<TComponent*>& Components() const { return components_; }
  int ComponentCount() const { return static_cast<int>(components_.size()); }
  TComponent* FindComponent(const std::string& name) const;  // case-insensitive, direct children

  const std::string& Name() const { return name_; }
  void SetName(const std::string& name);
  intptr_t Tag = 0;

  unsigned ComponentState() const { return state_; }
  bool Destroying() const { return state_ & csDestroying; }

  // Deletes every owned component, last created first (each through Free).
  void DestroyComponents();

  // Deletes this component the way its owner does: BeforeDestruction runs first, while the
  // object is still whole (a form fires OnDestroy there and lets its owned components go),
  // then the destructor.  Prefer it to a plain delete for forms.
  void Free();
  virtual void BeforeDestruction();
  // The owning form is complete (its constructor has built every component): a component
  // that waits for its siblings' final settings takes them now.  TForm::AfterConstruction
  // calls it on each component the form owns, before OnCreate.
  virtual void Loaded() {}

  // Asks to be told (Notification) when `other` is deleted, also when it is not owned here.
  void FreeNotification(TComponent* other);
  void RemoveFreeNotification(TComponent* other);

 protected:
  enum class TOperation { opInsert, opRemove };
  // Called on the owner when a component joins or leaves it, and on every component that
  // asked for a free notification when `component` is deleted.
  virtual void Notification(TComponent* component, TOperation operation);
  void SetState(unsigned bits) { state_ |= bits; }
  // Drops the owned components without deleting them (they lose their owner).
  void ForgetComponents();
  void ClearState(unsigned bits) { state_ &= ~bits; }

 private:
  void InsertComponent(TComponent* c);
  void RemoveComponent(TComponent* c);

  TComponent* owner_ = nullptr;
  std::vector<TComponent*> components_;
  std::vector<TComponent*> freeNotifies_;
  std::string name_;
  unsigned state_ = csNone;
};

}  // namespace platform::forms
