// Test images made once per build and shared by every test process that asks for the same one.
//
// Making an image (a file system built and filled by outside tools) often costs far more than
// the test that uses it, and each test runs in a process of its own.  An image is named by a
// key: everything its making depends on (the builder's arguments, a digest of the builder's
// script).  The first process to ask makes it in a folder of its own and renames the folder
// into the cache whole, under a lock of that key, so parallel test processes neither make the
// same image twice nor see one half made; each asker then gets its own sparse copy to change.
//
// Python3() names the interpreter the same way, asked once per build.
//
// The cache lives in the build folder ("test-image-cache" of KV_PROGRAM_DIR, or the folder
// KV_IMAGE_CACHE names): a fresh build starts with none.
#pragma once
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_support.h"

namespace kvtest {

// FNV-1a, 64 bits: the same on every run, unlike std::hash.
inline uint64_t StableDigest(const std::string& bytes, uint64_t digest = 0xCBF29CE484222325ull) {
  for (unsigned char c : bytes) digest = (digest ^ c) * 0x100000001B3ull;
  return digest;
}

inline std::string HexDigest(uint64_t digest) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(digest));
  return text;
}

// A digest of a file's contents, for keys of images made by a script.
inline std::string FileDigest(const std::string& path) {
  return HexDigest(StableDigest(ReadFileText(path)));
}

inline std::string ImageCacheFolder() {
  if (const char* set = std::getenv("KV_IMAGE_CACHE"); set != nullptr && *set != '\0') return set;
  return std::string(KV_PROGRAM_DIR) + "/test-image-cache";
}

// The interpreter "python3" names, as a path to run directly.  The name may be a version
// manager's wrapper that costs far more to start than the scripts it runs, so it is asked once
// per build and the answer kept in the cache folder.
inline const std::string& Python3() {
  static const std::string path = [] {
    const std::string folder = ImageCacheFolder(), file = folder + "/python3";
    const std::string known = ReadFileText(file);
    if (!known.empty() && ::access(known.c_str(), X_OK) == 0) return known;
    std::string found;
    if (Run("python3 -c 'import sys; sys.stdout.write(sys.executable)'", &found) != 0 ||
        found.empty() || ::access(found.c_str(), X_OK) != 0)
      return std::string("python3");
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const std::string temp = file + "." + std::to_string(::getpid());
    WriteFileText(temp, found);
    std::rename(temp.c_str(), file.c_str());
    return found;
  }();
  return path;
}

// The sha256 of an image's content: every 4 KiB block that is not all zeros, with its offset,
// holes passed over without being read, so that a large sparse image is hashed in a moment.
// Two images hash alike exactly when their bytes are alike.
inline std::string ContentHash(const std::string& image) {
  static const char* const kScript =
      "import hashlib, os, sys\n"
      "f = os.open(sys.argv[1], os.O_RDONLY); size = os.fstat(f).st_size\n"
      "h = hashlib.sha256(str(size).encode()); at = 0; zero = bytes(4096)\n"
      "while at < size:\n"
      "    try: at = os.lseek(f, at, os.SEEK_DATA)\n"
      "    except OSError: break\n"
      "    end = os.lseek(f, at, os.SEEK_HOLE)\n"
      "    at -= at % 4096\n"
      "    while at < end:\n"
      "        block = os.pread(f, 4096, at)\n"
      "        if block.rstrip(b'\\0'): h.update(at.to_bytes(8, 'little') + block)\n"
      "        at += 4096\n"
      "print(h.hexdigest())\n";
  std::string out;
  Run(Quote(Python3()) + " -c " + Quote(kScript) + " " + Quote(image), &out);
  EXPECT_EQ(out.size(), 65u) << out;
  return out;
}

// `from` copied whole to `to` (replaced), its holes left holes.
inline bool CopySparse(const std::string& from, const std::string& to) {
  return CopyRangeSparse(from, 0, ~uint64_t{0} / 2, to, 0, true);
}

// The files of the image named `key`, each {its name in the image's folder, the path to copy it
// to}.  `make(folder)` makes them in `folder` when the cache has no such image yet.
using CachedFiles = std::vector<std::pair<std::string, std::string>>;
inline void FromImageCache(const std::string& key, const CachedFiles& files,
                           const std::function<void(const std::string& folder)>& make) {
  namespace fs = std::filesystem;
  const fs::path root = ImageCacheFolder();
  std::error_code ec;
  fs::create_directories(root, ec);
  const fs::path entry = root / HexDigest(StableDigest(key));
  const std::string keyFile = "key";
  auto copyOut = [&](const fs::path& from) {
    for (const auto& [name, to] : files)
      ASSERT_TRUE(CopySparse(from / name, to)) << (from / name).string();
  };

  // One maker per key at a time; the others wait for it and then find its image.
  const int lock = ::open((entry.string() + ".lock").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(lock, 0) << entry.string() << ".lock";
  while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
  }
  if (fs::exists(entry / keyFile) && ReadFileText(entry / keyFile) == key) {
    ::close(lock);
    copyOut(entry);
    return;
  }
  // An image is kept only when its making failed nothing; a test already failing, or two keys
  // with one digest, make theirs without the cache.
  if (fs::exists(entry / keyFile) || ::testing::Test::HasFailure()) {
    ::close(lock);
    const TempDir own;
    make(own.path());
    copyOut(own.path());
    return;
  }
  const fs::path made = entry.string() + ".making";
  fs::remove_all(made, ec);
  fs::create_directories(made, ec);
  make(made.string());
  const bool whole = !::testing::Test::HasFailure();
  if (whole) {
    WriteFileText(made / keyFile, key);
    fs::rename(made, entry, ec);
  }
  copyOut(whole && !ec ? entry : made);
  if (!whole || ec) fs::remove_all(made, ec);
  ::close(lock);
}

}  // namespace kvtest
