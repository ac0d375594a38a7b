// Fuzz target of the placeholder formatter: any format with any typed arguments gives a text
// of bounded length and never reads past the arguments.  The input's first bytes choose the
// argument kinds and values, the rest is the format.
//
// With KV_FUZZ_WRITE_SEEDS=DIR the program writes its seed inputs into DIR and ends.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_target.h"
#include "ui/controls/message_catalogue.h"
#include "ui/controls/message_format.h"

namespace {

void WriteSeeds(const std::string& folder) {
  std::vector<std::string> seeds;
  for (int n : {8, 133, 610, 794, 1081, 1095, 542}) seeds.push_back(std::string("\x03\x01\x02\x00", 4) + ui::MessageText(n));
  seeds.push_back(std::string("\x00", 1) + "%999999999.999999999f%%%-0+ #5.3lu%I64d%");
  kvfuzz::WriteNumberedSeeds(folder, seeds);
}

}  // namespace

KV_FUZZ_TARGET(WriteSeeds) {
  if (size == 0) return 0;
  // Byte 0: the argument count (0-7); then one kind byte per argument (kinds 0-4), each taking
  // its value from the following 8 bytes when there are enough.
  size_t at = 1;
  size_t count = data[0] % 8;
  std::vector<std::string> texts;
  texts.reserve(count);
  std::vector<ui::FormatArg> args;
  for (size_t i = 0; i < count && at < size; ++i) {
    uint8_t kind = data[at++] % 5;
    uint64_t v = 0;
    if (size - at >= 8) {
      std::memcpy(&v, data + at, 8);
      at += 8;
    }
    switch (kind) {
      case 0: args.emplace_back(static_cast<long long>(v)); break;
      case 1: args.emplace_back(static_cast<unsigned long long>(v)); break;
      case 2: {
        double d;
        std::memcpy(&d, &v, sizeof d);
        args.emplace_back(d);
        break;
      }
      case 3: args.emplace_back(static_cast<char>(v)); break;
      default:
        texts.push_back(std::string(reinterpret_cast<const char*>(&v), 8));
        args.emplace_back(texts.back());
        break;
    }
  }
  std::string format(reinterpret_cast<const char*>(data + at), size - at);
  std::string out = ui::FormatMessage(format, args.data(), args.size());
  // Every byte of the format yields at most one field of bounded width.
  if (out.size() > format.size() * (ui::kMaxFieldWidth + 400) + 1) std::abort();
  return 0;
}
