// The test driver end to end: machine folders, images given directly, and bad input.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

// This file's names stay its own when test files are compiled together.
namespace kvctl_test {

namespace {

using kvtest::Quote;
using kvtest::Run;
using kvtest::TempDir;

// One cylinder of the 255-head, 63-sector geometry holds 16065 sectors. Sizes built from it end on
// cylinder boundaries: a partition from 63 with 64197 sectors ends where cylinder 4 begins, at
// 64260.
constexpr uint64_t kCylinder = 255 * 63;

// The command is a shell line, so env can put assignments before the program and the caller must
// quote paths itself. Standard error is merged into out, which lets a test search messages and
// JSON together. The returned exit status is 1 when the engine's result is a failure and 2 for bad
// input.
int Kvctl(const std::string& arguments, std::string* out, const std::string& env = "") {
  return Run(env + " " + Quote(KVCTL_PATH) + " " + arguments + " 2>&1", out);
}

TEST(Kvctl, ListsTheDisksOfImagesGivenDirectly) {
  TempDir dir;
  std::string a = dir / "a.img", b = dir / "b.img";
  kvtest::MakeSparseImage(a, 8 * kCylinder);
  kvtest::Sfdisk(a, "label-id: 0xCAFE0001\nstart=63, size=64197, type=6\n");
  // 130 cylinders of 16 * 63 = 1008 sectors make 131040. That is no whole number of 255/63
  // cylinders, so totalSectors matches the image size because of the ":16/63" suffix.
  kvtest::MakeSparseImage(b, 130 * 1008);
  std::string out;
  ASSERT_EQ(Kvctl("--disk " + Quote(a) + " --disk " + Quote(b + ":16/63") + " disks", &out), 0)
      << out;
  // The whole text is compared, so field order matters too. The signature is the label-id
  // 0xCAFE0001 in decimal, and 0 for the image without a partition table. sectorsBelow1024 is 1024
  // * heads * 63, a limit of the geometry and not of the disk's size.
  EXPECT_EQ(out,
            "{\"disks\":["
            "{\"unit\":128,\"index\":0,\"cylinders\":8,\"heads\":255,\"sectorsPerTrack\":63,"
            "\"totalSectors\":128520,\"usableSectors\":128520,\"sectorsBelow1024\":16450560,"
            "\"extendedBios\":false,\"tooLarge\":false,\"signature\":3405643777,"
            "\"writable\":true},"
            "{\"unit\":129,\"index\":1,\"cylinders\":130,\"heads\":16,\"sectorsPerTrack\":63,"
            "\"totalSectors\":131040,\"usableSectors\":131040,\"sectorsBelow1024\":1032192,"
            "\"extendedBios\":false,\"tooLarge\":false,\"signature\":0,\"writable\":true}"
            "],\"result\":0,\"stopResult\":0}\n");
}

TEST(Kvctl, DebugEchoDoesNotMixWithTheJson) {
  TempDir dir;
  std::string a = dir / "a.img";
  kvtest::MakeSparseImage(a, kCylinder);
  std::string out;
  // Run is called directly because Kvctl merges standard error into out, and here the two streams
  // must stay apart.
  ASSERT_EQ(kvtest::Run(Quote(KVCTL_PATH) + " --disk " + Quote(a) + " --switches /DBG disks 2>/dev/null",
                &out),
            0);
  // rfind with position 0 tests for a prefix: an echo printed ahead of the JSON would fail it.
  EXPECT_EQ(out.rfind("{\"disks\":[", 0), 0u) << out;
}

TEST(Kvctl, RunsOnAMachineFolderAndCreatesTheDefaultOne) {
  TempDir home;
  std::string out;
  // KV_MACHINE is set empty so that a value inherited from the caller's environment cannot select
  // another machine.
  const std::string env = "XDG_DATA_HOME=" + Quote(home.path()) + " KV_MACHINE=";
  ASSERT_EQ(Kvctl("disks", &out, env), 0) << out;
  // The demo machine: a 512 MiB disk of 65 whole cylinders.
  EXPECT_NE(out.find("\"totalSectors\":1044225"), std::string::npos) << out;
  // The file keeps its full 1048576 sectors, while the disk reports 65 * 16065 = 1044225; the 4351
  // sectors after the last whole cylinder are not counted.
  std::string image = home / "kelvane/machine/disks/disk0.img";
  EXPECT_EQ(std::filesystem::file_size(image), 512u * 1024 * 1024);
  // Its FAT16 C: and its logical FAT32 D:, with their labels.
  ASSERT_EQ(Kvctl("list", &out, env), 0) << out;
  // The end is inclusive: 63 + 481887 - 1 = 481949, the last sector of cylinder 29 counted from 0.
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
  // 1000 bytes is not a multiple of the 512-byte sector.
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
  // The line numbers expected from machine.ini count from 1 and include the section header. Two
  // rows use the odd image, which is refused for its size elsewhere, yet their message must name
  // the geometry or the command.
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
    // Sanitizer reports go to standard error, which Kvctl merges into out, so a memory error fails
    // the case even if the status and message fit.
    EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << c.name << "\n" << out;
  }
}

TEST(Kvctl, AnUnsupportedWindowsFailsTheStartWithItsCode) {
  TempDir dir;
  kvtest::MakeSparseImage(dir / "d.img", kCylinder);
  kvtest::WriteFileText(dir / "machine.ini", "[machine]\nwindows = nt\n[disk0]\npath = d.img\n");
  std::string out;
  // The ini file itself is well formed, so this ends with status 1 and a JSON result, not with the
  // status 2 of bad input.
  EXPECT_EQ(Kvctl("--machine " + Quote(dir.path()) + " disks", &out), 1) << out;
  EXPECT_NE(out.find("\"result\":23"), std::string::npos) << out;
}

// --- What the output says -------------------------------------------------------------------

constexpr uint64_t kFatStart = 63;
// 4 * 16065 - 63 = 64197 sectors, so the volume fills the first four cylinders after the leading
// track.
constexpr uint64_t kFatSectors = 4 * kCylinder - kFatStart;

// A disk with one FAT16 volume, labelled and holding one file, through mtools (code page 850).
std::string MakeFatDisk(const TempDir& dir) {
  const std::string image = dir / "fat.img";
  kvtest::MakeSparseImage(image, 8 * kCylinder);
  kvtest::Sfdisk(image, "start=63, size=" + std::to_string(kFatSectors) + ", type=6\n");
  const std::string at = Quote(image + "@@" + std::to_string(kFatStart * 512));
  // mkfs.fat takes its offset in sectors but its size in 1024-byte blocks, hence the division by
  // 2; mtools takes the offset after "@@" in bytes, 63 * 512 = 32256. The && chain turns a failure
  // of one tool into a nonzero status. EXPECT is used because ASSERT cannot return from a function
  // with a result.
  EXPECT_EQ(kvtest::Run("mkfs.fat -F 16 --offset 63 " + Quote(image) + " " + std::to_string(kFatSectors / 2) +
                " >/dev/null 2>&1 && printf hi > " + Quote(dir / "hi.txt") + " && mcopy -i " + at +
                " " + Quote(dir / "hi.txt") + " '::Été café.txt' && mlabel -i " + at + " ::ÉTÉ"),
            0);
  return image;
}

// Whether the text is one JSON value in strict UTF-8, as Python's reader takes it.
bool IsStrictUtf8Json(const std::string& text, const TempDir& dir) {
  kvtest::WriteFileText(dir / "out.json", text);
  // Bytes that do not decode, or text after the first JSON value, raise an exception in Python and
  // so give a nonzero exit status.
  return kvtest::Run("python3 -c 'import json,sys; json.loads(open(sys.argv[1], \"rb\").read()"
             ".decode(\"utf-8\", \"strict\"))' " + Quote(dir / "out.json")) == 0;
}

TEST(KvctlOutput, IsUtf8WithNamesAndLabelsDecodedFromTheVolumesCodePage) {
  TempDir dir;
  const std::string image = MakeFatDisk(dir);
  std::string out;
  ASSERT_EQ(Kvctl("--disk " + Quote(image) + " ls 0 63 2>/dev/null", &out), 0) << out;
  // In code page 850 É is the single byte 0x90, which is not valid UTF-8 by itself, so names
  // copied raw from the volume would fail here.
  EXPECT_TRUE(IsStrictUtf8Json(out, dir)) << out;
  EXPECT_NE(out.find("\"name\":\"Été café.txt\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"shortName\":\"ÉTÉCAF~1.TXT\""), std::string::npos) << out;
  for (const char* command : {" list", " label 0 63"}) {
    SCOPED_TRACE(command);
    ASSERT_EQ(Kvctl("--disk " + Quote(image) + command + " 2>/dev/null", &out), 0) << out;
    EXPECT_TRUE(IsStrictUtf8Json(out, dir)) << out;
    EXPECT_NE(out.find("\"label\":\"ÉTÉ\""), std::string::npos) << out;
  }
  // A label given in UTF-8 reaches the volume in its code page, as mtools reads it back.
  ASSERT_EQ(Kvctl("--disk " + Quote(image) + " label 0 63 Ñandú 2>/dev/null", &out), 0) << out;
  // The label comes back in capitals, accented letters included.
  EXPECT_NE(out.find("\"label\":\"ÑANDÚ\""), std::string::npos) << out;
  EXPECT_EQ(kvtest::Run("mlabel -s -i " + Quote(image + "@@32256") + " ::", &out), 0);
  EXPECT_NE(out.find("Volume label is ÑANDÚ"), std::string::npos) << out;
}

TEST(KvctlOutput, AFailingResultCarriesTheEnginesText) {
  TempDir dir;
  const std::string image = dir / "d.img";
  kvtest::MakeSparseImage(image, kCylinder);
  std::string out;
  EXPECT_EQ(Kvctl("--disk " + Quote(image) + " enDelete 0 12345 2>/dev/null", &out), 1);
  // The match runs to the closing brace, so it also fixes the place of resultText between the two
  // results.
  EXPECT_NE(out.find("\"result\":4,\"resultText\":\"Bad argument/parameter\",\"stopResult\":0}"),
            std::string::npos)
      << out;
  ASSERT_EQ(Kvctl("--disk " + Quote(image) + " disks 2>/dev/null", &out), 0);
  EXPECT_EQ(out.find("resultText"), std::string::npos) << "a success carries no text";
}

TEST(KvctlOutput, NumbersAreDecimalOrHexadecimal) {
  TempDir dir;
  const std::string image = dir / "d.img";
  kvtest::MakeSparseImage(image, 2 * kCylinder);
  kvtest::Sfdisk(image, "start=63, size=16002, type=83\n");
  struct Case {
    const char* start;
    int status;   // 0: the partition at 63, 1: no partition there, 2: not a number
  };
  // "077" tells decimal from octal: read as octal it would be 63 and find the partition, but as
  // decimal 77 it finds none. 4294967296 is 2^32, one more than 32 bits hold.
  const Case cases[] = {{"063", 0}, {"0X3f", 0}, {"077", 1},  {"-63", 2},
                        {" 63", 2},  {"0x", 2},   {"6e1", 2}, {"4294967296", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("'") + c.start + "'");
    std::string out;
    // Quoting keeps the leading blank of " 63" from being dropped by the shell.
    EXPECT_EQ(Kvctl("--disk " + Quote(image) + " info 0 " + Quote(c.start), &out), c.status) << out;
    if (c.status == 2) {
      EXPECT_NE(out.find("is not a number"), std::string::npos) << out;
    }
  }
}

TEST(KvctlOutput, AResultThatCannotBeWrittenEndsWithStatusThree) {
  TempDir dir;
  const std::string image = dir / "d.img";
  kvtest::MakeSparseImage(image, kCylinder);
  for (const std::string& arguments : {"--disk " + Quote(image) + " disks", std::string("help")}) {
    SCOPED_TRACE(arguments);
    std::string out;
    // The order of the redirections matters: standard error first takes over the captured output,
    // then standard output alone goes to /dev/full, where writes fail for lack of space.
    EXPECT_EQ(kvtest::Run(Quote(KVCTL_PATH) + " " + arguments + " 2>&1 >/dev/full", &out), 3);
    EXPECT_NE(out.find("cannot write the result to standard output"), std::string::npos) << out;
  }
}

TEST(KvctlOutput, HelpGoesToStandardOutput) {
  TempDir dir;
  for (const char* arguments : {"help", "--help", "-h"}) {
    SCOPED_TRACE(arguments);
    std::string out;
    EXPECT_EQ(kvtest::Run(Quote(KVCTL_PATH) + " " + arguments + " 2>" + Quote(dir / "err"), &out), 0);
    EXPECT_EQ(out.rfind("usage: kvctl ", 0), 0u) << out;
    EXPECT_NE(out.find("\n  list\n"), std::string::npos) << out;
    EXPECT_EQ(kvtest::ReadFileText(dir / "err"), "");
  }
}

TEST(KvctlOutput, ADiskPathWithAColonIsAPathAndAGeometryIsChecked) {
  TempDir dir;
  std::filesystem::create_directories(dir / "a:b");
  const std::string image = dir / "a:b/d.img";
  // 32130 sectors are not a whole number of 16 * 63 cylinders, yet that geometry is accepted
  // below; the image need not divide evenly.
  kvtest::MakeSparseImage(image, 2 * kCylinder);
  struct Case {
    std::string disk;
    int status;
    const char* says;
  };
  // Heads run from 1 to 255 and sectors from 1 to 63, with both limits tried from each side. The
  // suffix ":0x10/63" is not taken as a geometry at all: it stays part of the path, and no such
  // file exists.
  const Case cases[] = {
      {image, 0, "\"heads\":255,\"sectorsPerTrack\":63"},
      {image + ":16/63", 0, "\"heads\":16,\"sectorsPerTrack\":63"},
      {image + ":255/1", 0, "\"heads\":255,\"sectorsPerTrack\":1"},
      {image + ":256/63", 2, "bad geometry '256/63'"},
      {image + ":255/64", 2, "bad geometry '255/64'"},
      {image + ":0/63", 2, "bad geometry '0/63'"},
      {image + ":16/0", 2, "bad geometry '16/0'"},
      {image + ":0x10/63", 2, "cannot open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disk);
    std::string out;
    EXPECT_EQ(Kvctl("--disk " + Quote(c.disk) + " disks", &out), c.status) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
  }
}

}  // namespace

}  // namespace kvctl_test
