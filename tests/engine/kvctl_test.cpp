// The test driver end to end: machine folders, images given directly, and bad input.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/test_support.h"

namespace {

using kvtest::Quote;
using kvtest::Run;
using kvtest::TempDir;

constexpr uint64_t kCylinder = 255 * 63;

int Kvctl(const std::string& arguments, std::string* out, const std::string& env = "") {
  return Run(env + " " + Quote(KVCTL_PATH) + " " + arguments + " 2>&1", out);
}

TEST(Kvctl, ListsTheDisksOfImagesGivenDirectly) {
  TempDir dir;
  std::string a = dir / "a.img", b = dir / "b.img";
  kvtest::MakeSparseImage(a, 8 * kCylinder);
  kvtest::Sfdisk(a, "label-id: 0xCAFE0001\nstart=63, size=64197, type=6\n");
  kvtest::MakeSparseImage(b, 130 * 1008);
  std::string out;
  ASSERT_EQ(Kvctl("--disk " + Quote(a) + " --disk " + Quote(b + ":16/63") + " disks", &out), 0)
      << out;
  EXPECT_EQ(out,
            "{\"disks\":["
            "{\"unit\":128,\"index\":0,\"cylinders\":8,\"heads\":255,\"sectorsPerTrack\":63,"
            "\"totalSectors\":128520,\"usableSectors\":128520,\"sectorsBelow1024\":16450560,"
            "\"extendedBios\":false,\"tooLarge\":false,\"signature\":3405643777},"
            "{\"unit\":129,\"index\":1,\"cylinders\":130,\"heads\":16,\"sectorsPerTrack\":63,"
            "\"totalSectors\":131040,\"usableSectors\":131040,\"sectorsBelow1024\":1032192,"
            "\"extendedBios\":false,\"tooLarge\":false,\"signature\":0}"
            "],\"result\":0,\"stopResult\":0}\n");
}

TEST(Kvctl, DebugEchoDoesNotMixWithTheJson) {
  TempDir dir;
  std::string a = dir / "a.img";
  kvtest::MakeSparseImage(a, kCylinder);
  std::string out;
  ASSERT_EQ(kvtest::Run(Quote(KVCTL_PATH) + " --disk " + Quote(a) + " --switches /DBG disks 2>/dev/null",
                &out),
            0);
  EXPECT_EQ(out.rfind("{\"disks\":[", 0), 0u) << out;
}

TEST(Kvctl, RunsOnAMachineFolderAndCreatesTheDefaultOne) {
  TempDir home;
  std::string out;
  const std::string env = "XDG_DATA_HOME=" + Quote(home.path()) + " KV_MACHINE=";
  ASSERT_EQ(Kvctl("disks", &out, env), 0) << out;
  // The demo machine: a 512 MiB disk of 65 whole cylinders.
  EXPECT_NE(out.find("\"totalSectors\":1044225"), std::string::npos) << out;
  std::string image = home / "kelvane/machine/disks/disk0.img";
  EXPECT_EQ(std::filesystem::file_size(image), 512u * 1024 * 1024);
  // Its FAT16 C: and its logical FAT32 D:, with their labels.
  ASSERT_EQ(Kvctl("list", &out, env), 0) << out;
  EXPECT_NE(out.find("\"start\":63,\"count\":481887,\"end\":481949,\"type\":6,\"class\":1,"
                     "\"kind\":\"primary\",\"letter\":\"C\",\"label\":\"KELVANE\""),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\"type\":11,\"class\":13,\"kind\":\"logical\",\"letter\":\"D\","
                     "\"label\":\"DEMO DATA\""),
            std::string::npos)
      << out;

  // The same machine named explicitly.
  ASSERT_EQ(Kvctl("--machine " + Quote(home / "kelvane/machine") + " disks", &out), 0) << out;
  EXPECT_NE(out.find("\"unit\":128"), std::string::npos);
}

TEST(Kvctl, BadInputGivesAClearErrorNeverACrash) {
  TempDir dir;
  std::string odd = dir / "odd.img";
  kvtest::WriteFileText(odd, std::string(1000, 'x'));
  std::string broken = dir / "broken";
  kvtest::Run("mkdir -p " + Quote(broken));
  kvtest::WriteFileText(broken + "/machine.ini", "[machine]\nwindows = 98\nthis is not a line\n");
  std::string unknown = dir / "unknown";
  kvtest::Run("mkdir -p " + Quote(unknown));
  kvtest::WriteFileText(unknown + "/machine.ini", "[machine]\nflux_capacitor = 1\n");
  std::string zero = dir / "zero";
  kvtest::Run("mkdir -p " + Quote(zero));
  kvtest::MakeSparseImage(zero + "/d.img", kCylinder);
  kvtest::WriteFileText(zero + "/machine.ini", "[disk0]\npath = d.img\ngeometry = 0/63\n");

  struct Case {
    const char* name;
    std::string arguments;
    std::string message;
  };
  const Case cases[] = {
      {"missing image", "--disk " + Quote(dir / "nope.img") + " disks", "nope.img"},
      {"image not a whole number of sectors", "--disk " + Quote(odd) + " disks", "odd.img"},
      {"a folder as image", "--disk " + Quote(dir.path()) + " disks", dir.path()},
      {"zero heads on the command line", "--disk " + Quote(odd + ":0/63") + " disks",
       "bad geometry"},
      {"broken machine.ini line", "--machine " + Quote(broken) + " disks",
       "machine.ini line 3"},
      {"unknown machine.ini key", "--machine " + Quote(unknown) + " disks",
       "machine.ini line 2"},
      {"zero heads in machine.ini", "--machine " + Quote(zero) + " disks", "machine.ini line 3"},
      {"unknown command", "--disk " + Quote(odd) + " frobnicate", "unknown command"},
      {"no command", "", "no command"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(Kvctl(c.arguments, &out), 2) << c.name << "\n" << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << c.name << "\n" << out;
    EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << c.name << "\n" << out;
  }
}

TEST(Kvctl, AnUnsupportedWindowsFailsTheStartWithItsCode) {
  TempDir dir;
  kvtest::MakeSparseImage(dir / "d.img", kCylinder);
  kvtest::WriteFileText(dir / "machine.ini", "[machine]\nwindows = nt\n[disk0]\npath = d.img\n");
  std::string out;
  EXPECT_EQ(Kvctl("--machine " + Quote(dir.path()) + " disks", &out), 1) << out;
  EXPECT_NE(out.find("\"result\":23"), std::string::npos) << out;
}

}  // namespace
