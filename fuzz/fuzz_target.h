// The seed inputs of a fuzz target: with KV_FUZZ_WRITE_SEEDS=DIR a target writes them into DIR
// and ends (scripts/fuzz.sh asks every target for them before it runs).
#pragma once
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

// Seeds as the files seed0, seed1, ... of the folder.
template <typename Seeds>
void WriteNumberedSeeds(const std::string& folder, const Seeds& seeds) {
  int n = 0;
  for (const auto& seed : seeds) {
    const std::string text(seed);
    WriteSeed(folder, "seed" + std::to_string(n++), text.data(), text.size());
  }
}

}  // namespace kvfuzz
