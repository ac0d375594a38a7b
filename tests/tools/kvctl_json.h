// A small JSON writer for the test driver's output.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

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
