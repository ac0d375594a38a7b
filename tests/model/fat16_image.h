// A disk image of 100 cylinders (255/63) with one FAT16 partition of ten cylinders at sector
// 63, formatted by mkfs.fat.
#pragma once
#include <string>

#include "tests/support/test_support.h"

namespace modeltest {

// The image's path in `dir`; empty when mkfs.fat failed.
inline std::string MakeFat16Image(const kvtest::TempDir& dir, const std::string& label = "") {
  constexpr uint32_t kCyl = 255 * 63;
  const std::string image = dir / "disk.img";
  kvtest::MakeSparseImage(image, 100 * kCyl);
  kvtest::Sfdisk(image, "label: dos\nstart=63, size=" + std::to_string(10 * kCyl - 63) + ", type=6\n");
  const std::string name = label.empty() ? "" : "-n " + kvtest::Quote(label) + " ";
  if (kvtest::Run("mkfs.fat -F 16 " + name + "--offset 63 " + kvtest::Quote(image) + " " +
                  std::to_string((10 * kCyl - 63) / 2) + " >/dev/null 2>&1") != 0)
    return "";
  return image;
}

}  // namespace modeltest
