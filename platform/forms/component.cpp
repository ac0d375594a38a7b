/*
 * Keeps the ownership tree of components and tells linked components when one of them dies. The
 * constructor puts a component in its owner's list; the destructor frees what it owns, notifies
 * its links and then leaves that list. Free is the fuller way out, since it runs the virtual
 * BeforeDestruction while the derived parts still exist. The csDestroying bit keeps Free from
 * running that hook again and mutes removal notices to a dying owner.
 */
#include "platform/forms/component.h"

#include <algorithm>
#include <strings.h>

namespace platform::forms {

namespace {
bool SameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}
}  // namespace

bool SameClassName(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

TComponent::TComponent(TComponent* owner) {
  if (owner) owner->InsertComponent(this);
}

TComponent::~TComponent() {
  SetState(csDestroying);
  DestroyComponents();  // for a plain delete
  // Tell everyone who asked; they drop their references to this component.
  std::vector<TComponent*> notify;
  // The list moves to a local first, so a Notification override that calls RemoveFreeNotification
  // cannot change the vector being walked.
  notify.swap(freeNotifies_);
  for (TComponent* c : notify) {
    auto& back = c->freeNotifies_;
    back.erase(std::remove(back.begin(), back.end(), this), back.end());
    c->Notification(this, TOperation::opRemove);
  }
  if (owner_) owner_->RemoveComponent(this);
}

void TComponent::DestroyComponents() {
  while (!components_.empty()) components_.back()->Free();  // each leaves this list
}

void TComponent::ForgetComponents() {
  for (TComponent* c : components_) c->owner_ = nullptr;
  components_.clear();
}

void TComponent::Free() {
  if (!Destroying()) BeforeDestruction();
  delete this;
}

void TComponent::BeforeDestruction() {
  SetState(csDestroying);
  DestroyComponents();
}

TComponent* TComponent::FindComponent(const std::string& name) const {
  if (name.empty()) return nullptr;
  for (TComponent* c : components_)
    if (SameText(c->name_, name)) return c;
  return nullptr;
}

void TComponent::SetName(const std::string& name) {
  if (owner_ && !name.empty()) {
    TComponent* other = owner_->FindComponent(name);
    // Thrown before name_ changes, so the old name stays. Recasing a component's own name, Edit1
    // to EDIT1, passes because the match is the component itself.
    if (other && other != this) throw EFormError("A component named " + name + " already exists");
  }
  name_ = name;
}

// The link is stored on both sides, so whichever of the two dies first leaves the other's list and
// notifies it.
void TComponent::FreeNotification(TComponent* other) {
  if (!other || other == this) return;
  if (std::find(other->freeNotifies_.begin(), other->freeNotifies_.end(), this) == other->freeNotifies_.end())
    other->freeNotifies_.push_back(this);
  if (std::find(freeNotifies_.begin(), freeNotifies_.end(), other) == freeNotifies_.end())
    freeNotifies_.push_back(other);
}

void TComponent::RemoveFreeNotification(TComponent* other) {
  if (!other) return;
  auto& a = other->freeNotifies_;
  a.erase(std::remove(a.begin(), a.end(), this), a.end());
  freeNotifies_.erase(std::remove(freeNotifies_.begin(), freeNotifies_.end(), other), freeNotifies_.end());
}

void TComponent::Notification(TComponent*, TOperation) {}

void TComponent::InsertComponent(TComponent* c) {
  components_.push_back(c);
  c->owner_ = this;
  // Runs from c's base constructor, so the derived parts of c do not exist yet.
  Notification(c, TOperation::opInsert);
}

void TComponent::RemoveComponent(TComponent* c) {
  auto it = std::find(components_.begin(), components_.end(), c);
  if (it == components_.end()) return;
  components_.erase(it);
  c->owner_ = nullptr;
  if (!Destroying()) Notification(c, TOperation::opRemove);
}

}  // namespace platform::forms
