/*
 * Turns a registration script into registry changes in three steps: placeholders are filled in,
 * the whole text is parsed into a tree of ScriptKey, and the tree is then walked to write or
 * delete keys under HKEY_CLASSES_ROOT. Parsing finishes before the first registry call, so a
 * script that does not read changes nothing. The two walks treat failure differently: writing a
 * key stops at its first error, while removal still tries the remaining siblings.
 */
#include "kvutil/registrar.h"

#include <cctype>
#include <memory>
#include <vector>

#include "platform/registry.h"

namespace kvutil {
namespace {

// One key of the script with everything below it. hasDefault tells an empty default text from no
// default at all; only the former is written.
struct ScriptKey {
  std::string name;
  bool forceRemove = false;
  bool noRemove = false;
  bool hasDefault = false;
  std::string defaultValue;
  std::vector<std::pair<std::string, std::string>> values;
  std::vector<ScriptKey> subkeys;
};

// A recursive-descent reader used for one pass over its text. Token moves at_ forward and sets
// quoted_ for the token just read, which is how a quoted 'val' or '}' can serve as a key name
// instead of syntax.
class ScriptReader {
 public:
  explicit ScriptReader(std::string text) : text_(std::move(text)) {}

  bool ReadRoot(ScriptKey& root) {
    std::string name;
    if (!Token(name) || name != "HKCR") return false;
    if (!ReadBody(root, 0)) return false;
    std::string rest;
    return !Token(rest);
  }

 private:
  // Bounds the recursion of ReadBody: the body of HKCR is depth 0, and a body at depth 33 makes
  // the script fail.
  static constexpr int kMaxDepth = 32;

  void SkipBlanks() {
    while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
  }
  // The next word, quoted text, or one of { } =; false at the end.
  bool Token(std::string& token) {
    SkipBlanks();
    token.clear();
    quoted_ = false;
    if (at_ >= text_.size()) return false;
    char c = text_[at_];
    if (c == '{' || c == '}' || c == '=') {
      token = c;
      ++at_;
      return true;
    }
    if (c == '\'') {
      quoted_ = true;
      for (++at_; at_ < text_.size(); ++at_) {
        if (text_[at_] == '\'') {
          // A doubled quote is one quote of the text: 'it''s' reads as it's.
          if (at_ + 1 < text_.size() && text_[at_ + 1] == '\'') {
            token += '\'';
            ++at_;
            continue;
          }
          ++at_;
          return true;
        }
        token += text_[at_];
      }
      return false;   // unterminated
    }
    while (at_ < text_.size() && !std::isspace(static_cast<unsigned char>(text_[at_])) &&
           text_[at_] != '{' && text_[at_] != '}' && text_[at_] != '=') {
      token += text_[at_++];
    }
    return true;
  }
  // Only the position is put back. quoted_ afterwards describes the peeked token, so callers must
  // test it for their own token before they peek.
  bool Peek(const char* expected) {
    size_t saved = at_;
    std::string token;
    bool match = Token(token) && !quoted_ && token == expected;
    at_ = saved;
    return match;
  }
  // "= s 'text'"
  bool ReadStringValue(std::string& value) {
    std::string token;
    if (!Token(token) || token != "s") return false;
    return Token(value) && quoted_;
  }
  bool ReadBody(ScriptKey& key, int depth) {
    std::string token;
    if (depth > kMaxDepth || !Token(token) || token != "{") return false;
    for (;;) {
      if (!Token(token)) return false;
      if (token == "}" && !quoted_) return true;
      if (token == "val" && !quoted_) {
        std::string name, value, equals;
        if (!Token(name) || !Token(equals) || equals != "=" || !ReadStringValue(value)) {
          return false;
        }
        key.values.emplace_back(name, value);
        continue;
      }
      ScriptKey sub;
      // Both modifiers may precede one name, in either order. The first other token, or a quoted
      // one, is the key's name.
      while (!quoted_ && (token == "ForceRemove" || token == "NoRemove")) {
        (token == "ForceRemove" ? sub.forceRemove : sub.noRemove) = true;
        if (!Token(token)) return false;
      }
      sub.name = token;
      if (Peek("=")) {
        Token(token);
        if (!ReadStringValue(sub.defaultValue)) return false;
        sub.hasDefault = true;
      }
      // Peek leaves the brace unread because ReadBody expects to consume it itself.
      if (Peek("{") && !ReadBody(sub, depth + 1)) return false;
      key.subkeys.push_back(std::move(sub));
    }
  }

  std::string text_;
  size_t at_ = 0;
  bool quoted_ = false;
};

// A null name sets the key's default value. The stored size counts the terminating null, so "abc"
// takes 4 bytes.
bool SetText(platform::HKEY key, const char* name, const std::string& text) {
  return platform::RegSetValueExA(key, name, platform::REG_SZ,
                                  reinterpret_cast<const uint8_t*>(text.c_str()),
                                  static_cast<uint32_t>(text.size() + 1)) == 0;
}

// Writes the key and its values before its subkeys. After a failure the remaining values and
// subkeys are skipped, and what was already written stays.
bool Register(const std::string& parent, const ScriptKey& key) {
  std::string path = parent.empty() ? key.name : parent + "\\" + key.name;
  // The result is ignored, since on a first registration there is no key to delete.
  if (key.forceRemove) platform::RegDeleteKeyA(platform::HKEY_CLASSES_ROOT, path.c_str());
  platform::HKEY handle;
  if (platform::RegCreateKeyExA(platform::HKEY_CLASSES_ROOT, path.c_str(),
                                platform::kKeyAllAccess, &handle, nullptr) != 0) {
    return false;
  }
  bool ok = !key.hasDefault || SetText(handle, nullptr, key.defaultValue);
  for (const auto& [name, value] : key.values) ok = ok && SetText(handle, name.c_str(), value);
  platform::RegCloseKey(handle);
  for (const ScriptKey& sub : key.subkeys) ok = ok && Register(path, sub);
  return ok;
}

// A NoRemove key stays with its values, and only its subkeys are visited. Any other key is deleted
// by a single call without descending. A key that is already gone counts as removed, so
// unregistering twice succeeds.
bool Unregister(const std::string& parent, const ScriptKey& key) {
  std::string path = parent.empty() ? key.name : parent + "\\" + key.name;
  if (!key.noRemove) {
    uint32_t error = platform::RegDeleteKeyA(platform::HKEY_CLASSES_ROOT, path.c_str());
    return error == 0 || error == platform::kErrorFileNotFound;
  }
  bool ok = true;
  for (const ScriptKey& sub : key.subkeys) ok = Unregister(path, sub) && ok;
  return ok;
}

// Inserted text is not scanned again. An unknown name keeps its percent sign and scanning resumes
// right after it, so the closing sign can open the next name: in "%X%MODULE%" with only MODULE
// known, "%X" stays and "%MODULE%" is replaced.
std::string Substitute(const std::string& script,
                       const std::map<std::string, std::string>& substitutions) {
  std::string out;
  for (size_t i = 0; i < script.size(); ++i) {
    if (script[i] == '%') {
      size_t end = script.find('%', i + 1);
      if (end != std::string::npos) {
        auto found = substitutions.find(script.substr(i + 1, end - i - 1));
        if (found != substitutions.end()) {
          // Quoted texts double their quotes.
          for (char c : found->second) {
            out += c;
            if (c == '\'') out += '\'';
          }
          // The loop's own increment then steps past the closing percent sign.
          i = end;
          continue;
        }
      }
    }
    out += script[i];
  }
  return out;
}

}  // namespace

com::HRESULT RunRegistrationScript(const std::string& script,
                                   const std::map<std::string, std::string>& substitutions,
                                   bool registering) {
  ScriptKey root;
  if (!ScriptReader(Substitute(script, substitutions)).ReadRoot(root)) return com::E_FAIL;
  bool ok = true;
  for (const ScriptKey& key : root.subkeys) {
    // The call stands left of "&& ok" so that one failing top-level key does not keep the others
    // from being handled.
    ok = (registering ? Register("", key) : Unregister("", key)) && ok;
  }
  return ok ? com::S_OK : com::SELFREG_E_CLASS;
}

}  // namespace kvutil
