// What every fuzz target shares: its entry points and its seed inputs.  With
// KV_FUZZ_WRITE_SEEDS=DIR a target writes its seeds into DIR and ends (scripts/fuzz.sh asks
// every target for them before it runs).
//
//   void WriteSeeds(const std::string& folder) { ... kvfuzz::WriteSeed(folder, ...); }
//   KV_FUZZ_TARGET(WriteSeeds) {   // or KV_FUZZ_TARGET(nullptr): no seeds
//     ... one input in data, size; return 0;
//   }
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/debug_output.h"

namespace kvfuzz {

// When KV_FUZZ_WRITE_SEEDS names a folder: makes it, lets `write` fill it, ends the program.
inline void WriteSeedsWhenAsked(void (*write)(const std::string& folder)) {
  if (const char* folder = std::getenv("KV_FUZZ_WRITE_SEEDS")) {
    std::filesystem::create_directories(folder);
    write(folder);
    std::exit(0);
  }
}

// One seed file of the folder.
inline void WriteSeed(const std::string& folder, const std::string& name, const void* data,
                      size_t bytes) {
  std::ofstream(folder + "/" + name, std::ios::binary)
      .write(static_cast<const char*>(data), static_cast<std::streamsize>(bytes));
}

// One seed file of the folder holding `bytes` (a string or a vector of bytes).
template <typename Bytes>
void WriteSeed(const std::string& folder, const std::string& name, const Bytes& bytes) {
  WriteSeed(folder, name, bytes.data(), bytes.size() * sizeof(*bytes.data()));
}

// Seeds (texts, or vectors of bytes) as the files seed0, seed1, ... of the folder.
template <typename Seeds>
void WriteNumberedSeeds(const std::string& folder, const Seeds& seeds) {
  int n = 0;
  for (const auto& seed : seeds) {
    const std::string name = "seed" + std::to_string(n++);
    if constexpr (std::is_convertible_v<decltype(seed), std::string>)
      WriteSeed(folder, name, std::string(seed));
    else
      WriteSeed(folder, name, seed);
  }
}

// Once, before the first input: the seeds when asked for them; the debug output silenced (the
// log of every engine start would drown the fuzzer's).
inline void StartTarget(void (*writeSeeds)(const std::string& folder)) {
  if (writeSeeds != nullptr) WriteSeedsWhenAsked(writeSeeds);
  platform::SetDebugOutputSink({});
}

}  // namespace kvfuzz

// libFuzzer's entry points; the body that follows the macro takes one input.
#define KV_FUZZ_TARGET(writeSeeds)                                          \
  static int KvFuzzOneInput(const uint8_t* data, size_t size);              \
  extern "C" int LLVMFuzzerInitialize(int*, char***) {                      \
    kvfuzz::StartTarget(writeSeeds);                                        \
    return 0;                                                               \
  }                                                                         \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { \
    return KvFuzzOneInput(data, size);                                      \
  }                                                                         \
  static int KvFuzzOneInput(const uint8_t* data, size_t size)
