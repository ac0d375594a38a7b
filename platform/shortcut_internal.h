// What the shortcut and program group files share: little-endian fields in byte buffers and
// whole files through the file calls.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/byteorder.h"

namespace platform::linkfile {


// Appends little-endian fields to a growing file.
class ByteWriter {
 public:
  explicit ByteWriter(std::vector<uint8_t>& out) : out_(out) {}
  void Put8(uint8_t v) { out_.push_back(v); }
  void Put16(uint16_t v) {
    Put8(static_cast<uint8_t>(v));
    Put8(static_cast<uint8_t>(v >> 8));
  }
  void Put32(uint32_t v) {
    Put16(static_cast<uint16_t>(v));
    Put16(static_cast<uint16_t>(v >> 16));
  }
  void Put64(uint64_t v) {
    Put32(static_cast<uint32_t>(v));
    Put32(static_cast<uint32_t>(v >> 32));
  }
  void PutBytes(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    out_.insert(out_.end(), p, p + size);
  }
  // A string with its zero.
  void PutString(const std::string& text) { PutBytes(text.c_str(), text.size() + 1); }
  void Patch16(size_t at, uint16_t v) {
    out_[at] = static_cast<uint8_t>(v);
    out_[at + 1] = static_cast<uint8_t>(v >> 8);
  }
  void Patch32(size_t at, uint32_t v) {
    Patch16(at, static_cast<uint16_t>(v));
    Patch16(at + 2, static_cast<uint16_t>(v >> 16));
  }
  size_t Size() const { return out_.size(); }

 private:
  std::vector<uint8_t>& out_;
};

// The zero-terminated string at `offset` that ends before `end`; false when no zero comes.
bool StringWithin(const uint8_t* data, size_t offset, size_t end, std::string& out);

// Whole files through the file calls (Windows paths), at most `limit` bytes (more:
// kErrorBadFormat); 0 or a Windows error.
uint32_t ReadWholeFile(const char* path, size_t limit, std::vector<uint8_t>& out);
uint32_t WriteWholeFile(const char* path, const std::vector<uint8_t>& bytes);

}  // namespace platform::linkfile
