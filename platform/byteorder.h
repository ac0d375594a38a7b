// Little-endian fields: the one byte-order layer of everything that reads or writes records of
// disks and files (partition tables, boot sectors, the file systems, swap areas, shortcuts).
// A field inside a buffer is read and written with GetLe* / PutLe*; a field of a record is an
// LE16 / LE32 / LE64, a byte array behind accessors (alignment 1: records need no packing and
// are copied in and out of buffers with memcpy).  Never read a host integer out of a buffer.
#pragma once
#include <cstdint>

constexpr uint16_t GetLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
constexpr uint32_t GetLe32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
constexpr uint64_t GetLe64(const uint8_t* p) {
  return uint64_t{GetLe32(p)} | uint64_t{GetLe32(p + 4)} << 32;
}
constexpr void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
constexpr void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
constexpr void PutLe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

struct LE16 {
  uint8_t b[2];
  constexpr uint16_t Get() const { return GetLe16(b); }
  constexpr void Set(uint16_t v) { PutLe16(b, v); }
};
struct LE32 {
  uint8_t b[4];
  constexpr uint32_t Get() const { return GetLe32(b); }
  constexpr void Set(uint32_t v) { PutLe32(b, v); }
};
struct LE64 {
  uint8_t b[8];
  constexpr uint64_t Get() const { return GetLe64(b); }
  constexpr void Set(uint64_t v) { PutLe64(b, v); }
};
static_assert(sizeof(LE16) == 2 && alignof(LE16) == 1);
static_assert(sizeof(LE32) == 4 && alignof(LE32) == 1);
static_assert(sizeof(LE64) == 8 && alignof(LE64) == 1);
