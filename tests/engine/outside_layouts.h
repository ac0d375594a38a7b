// Disk images laid out by other tools for the move, copy and format tests: sfdisk tables
// (1 MiB aligned, or packed as tightly as the format allows), FAT volumes made by mkfs.fat and
// filled by mcopy, and what sfdisk, fsck.fat and mtools say of the result.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "engine/fat/kvfat.h"
#include "engine/kvcreate.h"
#include "engine/kvlib2.h"
#include "engine/kvlimits.h"
#include "move_disk.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/image_cache.h"
#include "tests/support/test_support.h"

namespace outside {

using kvtest::Quote;

inline std::string N(uint64_t v) { return std::to_string(v); }

inline void MustRun(const std::string& command) {
  std::string out;
  ASSERT_EQ(kvtest::Run(command + " 2>&1", &out), 0) << command << "\n" << out;
}

// A partition of the layout: where sfdisk puts it, and what goes into it ("" nothing,
// "fat12", "fat16", "fat32", "random").
struct Part {
  uint32_t start, count;
  unsigned type;
  std::string content;
};

// An image of `sectors` sectors whose table sfdisk writes from `parts` (an entry of type 5
// opens the extended partition; the entries after it are logical), each partition filled.
// FAT volumes get one file of `fileBytes` random bytes (and a folder with a few small ones).
inline std::string MakeLayout(const kvtest::TempDir& dir, const std::string& name,
                              uint64_t sectors, const std::vector<Part>& parts,
                              uint32_t fileBytes = 1000000) {
  const std::string image = dir / name;
  kvtest::MakeSparseImage(image, sectors);
  std::string script = "label: dos\n";
  for (const Part& p : parts) {
    char line[128];
    std::snprintf(line, sizeof line, "start=%u, size=%u, type=%x\n", p.start, p.count, p.type);
    script += line;
  }
  kvtest::Sfdisk(image, script);
  for (const Part& p : parts) {
    if (p.content.empty()) continue;
    const std::string volume = dir / ("v" + N(p.start) + ".img");
    kvtest::MakeSparseImage(volume, p.count);
    if (p.content == "random") {
      EXPECT_TRUE(kvtest::WriteRandomFile(volume, uint64_t{p.count} * 512)) << volume;
    } else {
      MustRun("mkfs.fat -F " + p.content.substr(3) + " -h " + N(p.start) + " " + Quote(volume) +
              " >/dev/null");
      const std::string tree = dir / ("t" + N(p.start));
      std::filesystem::create_directories(tree + "/SUB");
      EXPECT_TRUE(kvtest::WriteRandomFile(tree + "/DATA.BIN", fileBytes)) << tree;
      for (int i = 1; i <= 5; ++i)
        EXPECT_TRUE(kvtest::WriteRandomFile(tree + "/SUB/F" + N(i) + ".TXT", i * 700)) << tree;
      MustRun("MTOOLS_SKIP_CHECK=1 mcopy -s -i " + Quote(volume) + " " + Quote(tree) + "/* ::/");
    }
    kvtest::CopySectors(volume, 0, p.count, image, p.start, false);
  }
  return image;
}

using kvtest::ContentDigest;

// Drive C: of the replay disks: a FAT12 volume of mkfs.fat in [spt, cylinder) of the image.
inline void PutSystemDrive(const kvtest::TempDir& dir, const std::string& image, uint32_t spt,
                           uint32_t cylinder) {
  const std::string system = dir / "c.img";
  kvtest::MakeSparseImage(system, cylinder - spt);
  MustRun("mkfs.fat -F 12 -h " + N(spt) + " " + Quote(system) + " >/dev/null");
  kvtest::CopySectors(system, 0, cylinder - spt, image, spt, false);
}

// The sha256 of the sectors [start, start + count) of an image.
inline std::string HashOf(const std::string& image, uint32_t start, uint32_t count) {
  return kvtest::SectorsSha256(image, start, count);
}

// Every file of the FAT volume at `start` with its sha256, as mtools reads them: "path hash"
// lines, sorted.  Empty when mtools cannot read the volume.
inline std::string FileHashes(const kvtest::TempDir& dir, const std::string& image,
                              uint32_t start) {
  const std::string out = dir / ("files" + N(start));
  std::error_code ec;
  std::filesystem::remove_all(out, ec);
  std::filesystem::create_directories(out, ec);
  if (kvtest::Run("MTOOLS_SKIP_CHECK=1 mcopy -s -n -i " + Quote(image + "@@" + N(uint64_t{start} * 512)) +
                  " ::/ " + Quote(out) + " >/dev/null 2>&1") != 0)
    return "";
  return kvtest::TreeSha256sums(out);
}

// fsck.fat -n of the volume at [start, start + count): its exit code, and its report.
inline int FsckExit(const std::string& image, uint32_t start, uint32_t count,
                    std::string* report = nullptr) {
  const std::string part = image + ".fsck";
  kvtest::CopySectors(image, start, count, part, 0, true);
  std::string text;
  const int status = kvtest::Run("fsck.fat -n " + Quote(part) + " 2>&1", &text);
  if (report != nullptr) *report = text;
  std::remove(part.c_str());
  return status;
}

// What sfdisk -d lists: start -> (size, type).
struct Entry {
  uint32_t count;
  unsigned type;
};
inline std::map<uint32_t, Entry> SfdiskEntries(const std::string& image) {
  std::string out;
  kvtest::Run("sfdisk -d " + Quote(image) + " 2>/dev/null", &out);
  std::map<uint32_t, Entry> entries;
  const std::regex line(R"(start=\s*(\d+), size=\s*(\d+), type=([0-9a-f]+))");
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
    entries[static_cast<uint32_t>(std::stoul((*it)[1]))] = {
        static_cast<uint32_t>(std::stoul((*it)[2])),
        static_cast<unsigned>(std::stoul((*it)[3], nullptr, 16))};
  return entries;
}

inline int SfdiskVerify(const std::string& image, std::string* report = nullptr) {
  std::string text;
  const int status = kvtest::Run("sfdisk --verify " + Quote(image) + " 2>&1", &text);
  if (report != nullptr) *report = text;
  return status;
}

// The engine on image files, with the given switches.
class ImageSession {
 public:
  ImageSession(const std::vector<std::string>& images, const std::string& switches)
      : session_(kvtest::ImageDisks(images), switches) {}
  platform::Disk& Disk(uint32_t index = 0) { return session_.Disk(index); }
  KVRET Stop() { return session_.Stop(); }
  static KVPARTITION* At(uint32_t start, int disk = 0) {
    return movedisk::Session::At(start, disk);
  }
  static KVPARTITION* FreeAt(uint32_t start, int disk = 0) {
    return movedisk::Session::FreeAt(start, disk);
  }

 private:
  movedisk::Session session_;
};

// Stops the engine of a session; a run that changed drive letters asks for a restart then.
inline void StopEngine(ImageSession& session) {
  const KVRET ret = session.Stop();
  EXPECT_TRUE(ret == KV_OK || ret == ERR_MUST_REBOOT) << ret;
}

// The FAT volume's size through the engine's resize limits, its cluster and root size kept.
inline KVRET ResizeFat(KVPARTITION* p, uint32_t size) {
  PARTITION_LIMITS* limits = nullptr;
  KVRET ret = enGetResizeLimits(p, &limits, 0);
  if (ret != KV_OK) return ret;
  auto* fat = dynamic_cast<FAT_LIMITS*>(limits);
  if (fat == nullptr) {
    delete limits;
    return ERR_NOT_SUPPORTED_FOR_FS;
  }
  fat->SetClusterSize(fat->CurrentClusterSize());
  fat->SetSize(size);
  if (fat->FatType() != FAT_TYPE_32) fat->SetRootEntries(fat->OriginalRootEntries());
  ret = enResize(p, limits, 0);
  delete limits;
  return ret;
}

}  // namespace outside
