// A small JSON writer for the test driver's output.  Text is written as UTF-8: what it is
// given must be UTF-8 (text the engine keeps in the machine's ANSI code page goes through
// AnsiText first); a byte that starts no valid UTF-8 sequence becomes U+FFFD.  Control
// characters are escaped.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The UTF-8 form of text in the machine's ANSI code page (1252), as the engine keeps labels,
// Windows paths and the texts of its files; and the ANSI form of UTF-8 text (a label given on
// the command line), a character the code page lacks as '?'.
std::string AnsiText(const std::string& text);
std::string AnsiFromUtf8(const std::string& text);

class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray(const char* key = nullptr);
  JsonWriter& EndArray();
  JsonWriter& Key(const char* key);
  JsonWriter& Value(const std::string& text);
  JsonWriter& Value(const char* text) { return Value(std::string(text)); }
  JsonWriter& Value(uint64_t number);
  JsonWriter& Value(bool flag);
  template <typename T>
  JsonWriter& Field(const char* key, T value) {
    return Key(key).Value(value);
  }
  const std::string& Text() const { return text_; }

 private:
  void Separate();
  void AppendString(const std::string& text);
  std::string text_;
  std::vector<bool> first_;   // per open container: no element written yet
  bool afterKey_ = false;
};
