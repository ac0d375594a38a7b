// The ScanDisk stand-in over a machine whose disk holds one FAT16 volume (sfdisk, mkfs.fat,
// mcopy): a clean volume reports no problem; a cross-linked chain made by a targeted FAT edit
// is reported, as fsck.fat -n reports it; the image is never written.  With KV_SCANDISK_PNG
// set, the window with the findings is written there for a person to look at.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/forms/render.h"
#include "support/engine_fixture.h"
#include "support/launch_machine.h"
#include "ui/tools/scandisk.h"

// This file's names stay its own when test files are compiled together.
namespace tools_scandisk_test {

namespace {

using scandisk::Report;

constexpr uint32_t kStart = 63, kSize = 2 * 255 * 63 - 63;
constexpr uint32_t kSectorsPerCluster = 4;

// A machine with one disk: C: is the FAT16 volume holding A.BIN and B.BIN (3 clusters each).
class ScanDiskMachine {
 public:
  ScanDiskMachine() : m_("C:\\PROGRA~1\\KELVANE", "[disk0]\npath = disks/disk0.img\n") {
    image_ = m_.Host("disks/disk0.img");
    std::filesystem::create_directories(m_.Host("disks"));
    kvtest::MakeSparseImage(image_, 3 * 255 * 63);
    kvtest::Sfdisk(image_, "label: dos\nstart=" + std::to_string(kStart) + ", size=" + std::to_string(kSize) + ", type=6\n");
    EXPECT_EQ(kvtest::Run("mkfs.fat -F 16 -s " + std::to_string(kSectorsPerCluster) + " -i 1234ABCD -h 63 --offset 63 " +
                          kvtest::Quote(image_) + " " + std::to_string(kSize / 2) + " >/dev/null 2>&1"),
              0);
    const std::string src = m_.Host("src");
    std::filesystem::create_directories(src);
    kvtest::Run("head -c 5000 /dev/urandom > " + kvtest::Quote(src + "/A.BIN") + " && head -c 5000 /dev/urandom > " +
                kvtest::Quote(src + "/B.BIN"));
    EXPECT_EQ(kvtest::Run("MTOOLS_SKIP_CHECK=1 mcopy -i " + kvtest::Quote(image_) + "@@" + std::to_string(kStart * 512) +
                          " " + kvtest::Quote(src + "/A.BIN") + " " + kvtest::Quote(src + "/B.BIN") + " ::"),
              0);
    setenv("KV_MACHINE", m_.folder().c_str(), 1);
  }
  ~ScanDiskMachine() { unsetenv("KV_MACHINE"); }

  // B.BIN's chain (clusters 5, 6, 7) made to run on into A.BIN's (2, 3, 4): 5 -> 3, in both FATs.
  void CrossLink() {
    const std::vector<uint8_t> boot = kvtest::ReadFileRange(image_, uint64_t{kStart} * 512, 512);
    const uint32_t reserved = boot[14] | boot[15] << 8, fats = boot[16], fatSectors = boot[22] | boot[23] << 8;
    for (uint32_t f = 0; f < fats; ++f) {
      const uint64_t entry = (uint64_t{kStart} + reserved + f * fatSectors) * 512 + 5 * 2;
      ASSERT_EQ(kvtest::Run("printf '\\003\\000' | dd of=" + kvtest::Quote(image_) + " bs=1 seek=" +
                            std::to_string(entry) + " conv=notrunc status=none"),
                0);
    }
  }
  // What fsck.fat -n says of the volume; empty when clean.
  std::string Fsck() {
    const std::string part = m_.Host("part.img");
    kvtest::Run("dd if=" + kvtest::Quote(image_) + " of=" + kvtest::Quote(part) + " bs=512 skip=" +
                std::to_string(kStart) + " count=" + std::to_string(kSize) + " status=none");
    std::string out;
    return kvtest::Run("fsck.fat -n " + kvtest::Quote(part) + " 2>&1", &out) == 0 ? "" : out;
  }
  Report Check(char letter) {
    Report report;
    std::string error;
    EXPECT_TRUE(scandisk::CheckMachineDrive(letter, report, error)) << error;
    return report;
  }
  const std::string& image() const { return image_; }

 private:
  kvtest::DebugCapture quiet_;
  kvtest::LaunchMachine m_;
  std::string image_;
};

TEST(ScanDiskArgument, IsOneDriveLetterAndAColon) {
  const struct {
    const char* text;
    char letter;   // 0: refused
  } cases[] = {{"C:", 'C'}, {"d:", 'D'}, {"C", 0}, {"C:\\", 0}, {"1:", 0}, {"", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    char letter = 0;
    EXPECT_EQ(scandisk::ParseDriveArgument(c.text, letter), c.letter != 0);
    if (c.letter != 0) {
      EXPECT_EQ(letter, c.letter);
    }
  }
}

TEST(ScanDisk, ACleanVolumeReportsNoProblem) {
  ScanDiskMachine m;
  ASSERT_EQ(m.Fsck(), "");
  const std::string before = kvtest::Sha256(m.image());
  const Report report = m.Check('C');
  EXPECT_EQ(report.problem, "");
  EXPECT_TRUE(report.findings.empty());
  EXPECT_EQ(report.result, 0u);
  EXPECT_EQ(scandisk::ReportLines(report), std::vector<std::string>{"ScanDisk did not find any problems on drive C:."});
  EXPECT_EQ(kvtest::Sha256(m.image()), before);
  EXPECT_EQ(m.Check('E').problem, "There is no drive E: on this computer.");
}

TEST(ScanDisk, ACrossLinkedChainIsReportedAndNothingIsWritten) {
  ScanDiskMachine m;
  ASSERT_NO_FATAL_FAILURE(m.CrossLink());
  const std::string fsck = m.Fsck();
  EXPECT_NE(fsck.find("share clusters"), std::string::npos) << fsck;
  const std::string before = kvtest::Sha256(m.image());
  const Report report = m.Check('C');
  ASSERT_FALSE(report.findings.empty());
  std::string all;
  for (const std::string& line : scandisk::ReportLines(report)) all += line + "\n";
  EXPECT_NE(all.find("ross"), std::string::npos) << "a cross-link is named:\n" << all;
  EXPECT_NE(all.find("and fixed none of them"), std::string::npos) << all;
  EXPECT_EQ(kvtest::Sha256(m.image()), before) << "fix offers answered No; the disks are read-only";
  EXPECT_EQ(m.Fsck(), fsck);

  // The window, for a person to look at.
  if (const char* png = std::getenv("KV_SCANDISK_PNG")) {
    auto* form = new scandisk::TfrmScanDisk(nullptr);
    form->ShowReport(report);
    form->Show();
    EXPECT_TRUE(platform::forms::RenderToPng(form, png));
    form->Free();
    EXPECT_EQ(kvtest::ReadFileRange(png, 0, 4), (std::vector<uint8_t>{0x89, 'P', 'N', 'G'}));
  }
}

}  // namespace

}  // namespace tools_scandisk_test
