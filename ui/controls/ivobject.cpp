/*
 * Gives the translator's value objects their copying, comparison and clearing, and stores the
 * target list as numbered keys through the platform's profile calls. Copying and comparing test
 * the other object's run-time type first, so mixed types are tolerated. Optional operations that a
 * class does not override throw.
 */
#include "ui/controls/ivobject.h"

#include <cerrno>
#include <cstdlib>

#include "platform/profile.h"
#include "ui/controls/ivexcept.h"

namespace ui {

std::string TIvIniFile::ReadString(const std::string& section, const std::string& key,
                                   const std::string& def) const {
  std::vector<char> buffer(4096);
  uint32_t n = platform::GetPrivateProfileStringA(section.c_str(), key.c_str(), def.c_str(), buffer.data(),
                                                  static_cast<uint32_t>(buffer.size()), fileName_.c_str());
  // Uses the returned length, so the unused rest of the buffer stays out of the result.
  return std::string(buffer.data(), n);
}

void TIvIniFile::WriteString(const std::string& section, const std::string& key, const std::string& value) {
  if (!platform::WritePrivateProfileStringA(section.c_str(), key.c_str(), value.c_str(), fileName_.c_str()))
    throw EIvInOutError("Could not write the file " + fileName_);
}

bool TIvObject::Edit() {
  throw EIvNotImplemented(std::string("Edit method not implemented for the class ") + ClassName());
}

void TIvObject::Serialize(TIvIniFile&, const std::string&, TIvSerializeDirection) {
  throw EIvNotImplemented(std::string("Serialize method not implemented for the class ") + ClassName());
}

void TIvObject::RegistrySerialize(platform::HKEY, const std::string&, TIvSerializeDirection) {
  throw EIvNotImplemented(std::string("RegistrySerialize method not implemented for the class ") + ClassName());
}

// The notification is copied even when the source is of another class; the values only when the
// type matches. Changed is not called, unlike in the list's Assign.
void TIvTargetProperty::Assign(const TIvObject& source) {
  TIvObject::Assign(source);
  if (auto* t = dynamic_cast<const TIvTargetProperty*>(&source)) {
    TargetClass = t->TargetClass;
    TargetProperty = t->TargetProperty;
  }
}

bool TIvTargetProperty::IsEqual(const TIvObject& other) const {
  auto* t = dynamic_cast<const TIvTargetProperty*>(&other);
  return t && t->TargetClass == TargetClass && t->TargetProperty == TargetProperty;
}

void TIvTargetProperty::Clear() {
  TargetClass.clear();
  TargetProperty.clear();
}

void TIvRestriction::Assign(const TIvObject& source) {
  TIvObject::Assign(source);
  if (auto* r = dynamic_cast<const TIvRestriction*>(&source)) {
    ComponentName = r->ComponentName;
    Options = r->Options;
  }
}

bool TIvRestriction::IsEqual(const TIvObject& other) const {
  auto* r = dynamic_cast<const TIvRestriction*>(&other);
  // Options must match as a whole mask: 1 and 3 differ although they share a bit.
  return r && r->ComponentName == ComponentName && r->Options == Options;
}

void TIvRestriction::Clear() {
  ComponentName.clear();
  Options = 0;
}

void TIvTargetProperties::Serialize(TIvIniFile& ini, const std::string& section,
                                    TIvSerializeDirection direction) {
  if (direction == TIvSerializeDirection::sdWrite) {
    // Entries left from a longer list stay in the section, but reading stops at Count and ignores
    // them.
    ini.WriteString(section, "Count", std::to_string(items_.size()));
    for (size_t i = 0; i < items_.size(); ++i) {
      std::string n = std::to_string(i + 1);
      ini.WriteString(section, "TargetClass" + n, items_[i].TargetClass);
      ini.WriteString(section, "TargetProperty" + n, items_[i].TargetProperty);
    }
    return;
  }
  std::string text = ini.ReadString(section, "Count", "0");
  char* end = nullptr;
  // strtol sets errno on overflow but does not reset it on success.
  errno = 0;
  long count = std::strtol(text.c_str(), &end, 10);
  // Empty text needs its own test, since strtol would return 0 with end at the terminator. The end
  // test rejects trailing characters, as in "12x".
  if (text.empty() || *end || errno || count < 0 || count > kMaxSerializedTargets)
    throw EIvInvalidParameter("Invalid target count \"" + text + "\" in section " + section);
  // Collected apart, so an exception while reading leaves items_ unchanged.
  std::vector<TIvTargetProperty> read;
  for (long i = 1; i <= count; ++i) {
    std::string n = std::to_string(i);
    read.emplace_back(ini.ReadString(section, "TargetClass" + n, ""), ini.ReadString(section, "TargetProperty" + n, ""));
  }
  items_ = std::move(read);
  // Fired once, after the swap, so a handler sees the complete new list.
  Changed();
}

}  // namespace ui
